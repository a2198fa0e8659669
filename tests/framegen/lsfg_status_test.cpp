// Frame generation's status text and the Lossless.dll search.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "framegen/lsfg_status.h"
#include "host/fs.h"
#include "support/log_capture.h"
#include "support/test_support.h"

TEST(LsfgStatus, LogsEachNewNonEmptyTextOnce) {
  LogCapture log;
  lsfg_set_status("");
  const char *steps[] = {"Frame generation failed to start: x", "Frame generation failed to start: x", "", "",
                         "Frame generation failed to start: x", "other"};
  for (const char *s : steps) lsfg_set_status(s);
  EXPECT_EQ(log.count("lsfg: Frame generation failed to start: x"), 2);
  EXPECT_EQ(log.count("lsfg: other"), 1);
  EXPECT_EQ(log.count_prefix("lsfg: "), 3);  // the empty text is never logged
  EXPECT_STREQ(lsfg_status_text(), "other");
  lsfg_set_status("");
  EXPECT_STREQ(lsfg_status_text(), "");
}

// Every base-folder case in one test: the file there is shared by the whole executable.
TEST(LsfgFindDll, CandidatesInOrderRegularFilesOnly) {
  TempDir data;
  std::string folder = data.path() + "/";
  std::string base = host_base_folder();
  ASSERT_FALSE(base.empty());
  std::string base_dll = base + "Lossless.dll";
  ASSERT_FALSE(path_exists(base_dll));
  char out[1024];

  memset(out, 'q', sizeof out);
  EXPECT_FALSE(lsfg_find_dll(folder.c_str(), out, sizeof out));
  EXPECT_EQ(out[0], 'q');  // untouched

  make_dirs(data / "lossless_scaling/Lossless.dll");  // a folder of that name is passed over
  EXPECT_FALSE(lsfg_find_dll(folder.c_str(), out, sizeof out));
  write_text(base_dll, "MZ");
  EXPECT_TRUE(lsfg_find_dll(folder.c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), base_dll);
  EXPECT_TRUE(lsfg_find_dll(nullptr, out, sizeof out));  // no data folder: the executable's folder first
  EXPECT_EQ(std::string(out), base_dll);

  std::filesystem::remove(data / "lossless_scaling/Lossless.dll");
  write_text(data / "lossless_scaling/Lossless.dll", "MZ");
  EXPECT_TRUE(lsfg_find_dll(folder.c_str(), out, sizeof out));  // the data folder wins
  std::string found = folder + "lossless_scaling/Lossless.dll";
  EXPECT_EQ(std::string(out), found);

  // A buffer too small for the path found: false, out untouched, instead of a cut path.
  struct {
    size_t size;
    bool found;
  } sizes[] = {{found.size(), false}, {found.size() + 1, true}, {8, false}};
  for (const auto &c : sizes) {
    memset(out, 'q', sizeof out);
    EXPECT_EQ(lsfg_find_dll(folder.c_str(), out, c.size), c.found) << c.size;
    if (c.found) EXPECT_EQ(std::string(out), found);
    else EXPECT_EQ(out[0], 'q');
  }
  std::filesystem::remove(base_dll);

  // The two Steam install paths come last. They are not absolute here, so a folder of that shape
  // under the current folder stands for them.
  std::filesystem::remove(data / "lossless_scaling/Lossless.dll");
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(data.path());
  const char *steam = "C:/Program Files/Steam/steamapps/common/Lossless Scaling/Lossless.dll";
  const char *steam_x86 = "C:/Program Files (x86)/Steam/steamapps/common/Lossless Scaling/Lossless.dll";
  make_dirs(std::filesystem::path(steam).parent_path().string());
  write_text(steam, "MZ");
  bool found_steam = lsfg_find_dll(folder.c_str(), out, sizeof out);
  std::string first = out;
  make_dirs(std::filesystem::path(steam_x86).parent_path().string());
  write_text(steam_x86, "MZ");
  bool found_x86 = lsfg_find_dll(nullptr, out, sizeof out);
  std::filesystem::current_path(before);
  EXPECT_TRUE(found_steam);
  EXPECT_EQ(first, steam);
  EXPECT_TRUE(found_x86);
  EXPECT_EQ(std::string(out), steam_x86);
}
