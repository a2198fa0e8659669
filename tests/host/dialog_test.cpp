// File and folder dialogs with stand-in zenity and kdialog scripts first on a test PATH: which tool
// is chosen, the arguments it receives, and how its answer arrives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/dialog.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

struct Answer {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  std::vector<std::string> paths;
  std::string reason;
};

void on_answer(void *user, const char *const *paths, int count, const char *reason) {
  Answer *a = (Answer *)user;
  std::lock_guard<std::mutex> g(a->m);
  a->failed = paths == nullptr;
  for (int i = 0; paths && i < count; i++) a->paths.push_back(paths[i]);
  a->reason = reason ? reason : "";
  a->done = true;
  a->cv.notify_all();
}

bool wait_for(Answer &a) {
  std::unique_lock<std::mutex> g(a.m);
  return a.cv.wait_for(g, std::chrono::seconds(20), [&] { return a.done; });
}

class Dialog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *p = getenv("PATH");
    old_path = p ? p : "";
    setenv("PATH", dir.path().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
  // A stand-in tool that writes its arguments, one a line, beside itself, prints output and exits.
  void tool(const std::string &name, const std::string &output, int status) {
    std::string script = "#!/bin/sh\n: > '" + dir.path() + "/" + name + ".args'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                         dir.path() + "/" + name + ".args'; done\nprintf '%s' '" + output + "'\nexit " +
                         std::to_string(status) + "\n";
    write_text(dir / name, script);
    chmod((dir / name).c_str(), 0755);
  }
  std::string args(const std::string &name) { return read_text(dir / (name + ".args")); }
  TempDir dir;
  std::string old_path;
};

const HostDialogFilter image_filters[] = {{"Xbox disc images", "iso;xiso"}, {"All files", "*"}};

TEST_F(Dialog, ZenityFirstWithTheFiltersAsArguments) {
  tool("zenity", "/games/disc image; rm -rf x.iso\n", 0);
  tool("kdialog", "/wrong", 0);
  Answer a;
  host_dialog_open_file("Choose a disc image", image_filters, 2, on_answer, &a);
  ASSERT_TRUE(wait_for(a));
  EXPECT_FALSE(a.failed);
  ASSERT_EQ(a.paths.size(), 1u);
  EXPECT_EQ(a.paths[0], "/games/disc image; rm -rf x.iso");  // the line end goes, the text stays whole
  EXPECT_EQ(args("zenity"),
            "--file-selection\n--title\nChoose a disc image\n--file-filter\nXbox disc images | *.iso *.xiso\n"
            "--file-filter\nAll files | *\n");
  EXPECT_FALSE(path_exists(dir / "kdialog.args"));
}

TEST_F(Dialog, KdialogWhenZenityIsAbsent) {
  tool("kdialog", "/games/folder\n", 0);
  Answer a;
  host_dialog_open_folder("Choose the game folder", on_answer, &a);
  ASSERT_TRUE(wait_for(a));
  ASSERT_EQ(a.paths.size(), 1u);
  EXPECT_EQ(a.paths[0], "/games/folder");
  EXPECT_EQ(args("kdialog"), "--title\nChoose the game folder\n--getexistingdirectory\n.\n");
  Answer b;
  host_dialog_open_file("Image", image_filters, 2, on_answer, &b);
  ASSERT_TRUE(wait_for(b));
  EXPECT_EQ(args("kdialog"), "--title\nImage\n--getopenfilename\n.\nXbox disc images (*.iso *.xiso)|All files (*)\n");
}

TEST_F(Dialog, CancelEmptyAnswerAndFailure) {
  struct Case {
    const char *output;
    int status;
    bool failed;
  };
  const Case cases[] = {{"/ignored", 1, false}, {"", 0, false}, {"\n", 0, false}, {"", 5, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " '" + c.output + "'");
    tool("zenity", c.output, c.status);
    Answer a;
    host_dialog_open_folder("Folder", on_answer, &a);
    ASSERT_TRUE(wait_for(a));
    EXPECT_EQ(a.failed, c.failed);
    EXPECT_TRUE(a.paths.empty());
    if (c.failed) {
      EXPECT_EQ(a.reason, "zenity ended with status 5");
    }
  }
  EXPECT_NE(args("zenity").find("--directory\n"), std::string::npos);
}

TEST_F(Dialog, NeitherToolSaysWhatToInstall) {
  LogCapture log;
  Answer a;
  host_dialog_open_file("Image", image_filters, 2, on_answer, &a);
  ASSERT_TRUE(wait_for(a));
  EXPECT_FALSE(a.failed);
  EXPECT_TRUE(a.paths.empty());
  EXPECT_TRUE(log.has("dialog: no file dialog available; install zenity (or kdialog) to choose files here"));
  char path[256];
  EXPECT_EQ(host_dialog_tool(path, sizeof path), nullptr);
}

}  // namespace
