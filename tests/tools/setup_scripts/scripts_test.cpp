// The set-up scripts: the program copy that scripts/run.sh starts keeps its data outside the build
// tree, the package install waits for another one, and one variable sets the number of jobs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

const std::string scripts = std::string(KVR_SOURCE_DIR) + "/scripts";

ProgramRun run_script(const std::string &script, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env) {
  std::vector<std::string> all = {scripts + "/" + script};
  all.insert(all.end(), args.begin(), args.end());
  return run_process("/bin/bash", all, env, KVR_SOURCE_DIR, 120);
}

void make_executable(const std::string &path, const std::string &text) {
  write_text(path, text);
  chmod(path.c_str(), 0755);
}

// A build tree whose program was started before: portable.txt and its data beside it.
struct OldBuild {
  TempDir root;
  std::string src = root / "build/src", home = root / "home", data = home + "/KavoRecomp/KavoRecomp";
  OldBuild() {
    make_dirs(src + "/saves/E/UDATA/4A4B0031/slot");
    make_dirs(src + "/game/media");
    write_text(src + "/KavoRecomp", read_text(KVR_PROGRAM_BINARY));
    write_text(src + "/portable.txt", "portable\n");
    write_text(src + "/kavorecomp.ini", "# Kavo Recomp settings\ngame_dir=" + src + "/game\nmsaa=4\n");
    write_text(src + "/saves/E/UDATA/4A4B0031/slot/save.dat", "my save");
    write_text(src + "/game/default.xbe", "xbe");
    write_text(src + "/kavorecomp.log", "old log");
  }
  ProgramRun install() { return run_script("install-program.sh", {src + "/KavoRecomp"}, {{"XDG_DATA_HOME", home}}); }
};

}  // namespace

TEST(RunScript, TheProgramRunsFromTheUserFolderAndTakesTheBuildTreesDataAlong) {
  OldBuild b;
  ProgramRun r = b.install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, b.data + "/KavoRecomp\n");
  EXPECT_NE(r.err.find("moved kavorecomp.ini kavorecomp.log saves game from " + b.src + " to " + b.data),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_text(b.data + "/saves/E/UDATA/4A4B0031/slot/save.dat"), "my save");
  EXPECT_EQ(read_text(b.data + "/game/default.xbe"), "xbe");
  EXPECT_EQ(read_text(b.data + "/kavorecomp.ini"), "# Kavo Recomp settings\ngame_dir=" + b.data + "/game\nmsaa=4\n");
  for (const char *gone : {"portable.txt", "saves", "game", "kavorecomp.ini"})
    EXPECT_FALSE(path_exists(b.src + "/" + gone)) << gone;
  // The copy keeps its data in that folder; deleting the build tree loses nothing.
  std::filesystem::remove_all(b.root / "build");
  ProgramRun check = run_process(b.data + "/KavoRecomp", {"--check"}, {{"XDG_DATA_HOME", b.home}}, b.root.path());
  EXPECT_NE(check.err.find("data folder: " + b.data + "/"), std::string::npos) << check.err;
  EXPECT_NE(check.err.find(b.data + "/game"), std::string::npos) << check.err;  // the stored game folder followed
}

TEST(RunScript, DataTheUserFolderAlreadyHasIsNotOverwritten) {
  OldBuild b;
  make_dirs(b.data + "/saves");
  write_text(b.data + "/saves/other.dat", "newer save");
  ProgramRun r = b.install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(b.src + " still holds saves from an earlier run"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(b.src + "/saves/E/UDATA/4A4B0031/slot/save.dat"), "my save");
  EXPECT_EQ(read_text(b.data + "/saves/other.dat"), "newer save");
  EXPECT_TRUE(path_exists(b.src + "/portable.txt"));  // the build tree's data stays findable
  // A build tree without portable.txt is left alone.
  OldBuild clean;
  std::filesystem::remove(clean.src + "/portable.txt");
  r = clean.install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(path_exists(clean.src + "/saves"));
  EXPECT_EQ(r.err, "");
}

TEST(InstallDeps, WaitsForAnotherInstallThenGivesUpAfterItsLimit) {
  TempDir fake;
  // One package reported missing; apt-get finds the lock taken as often as the counter file says.
  make_executable(fake / "dpkg-query", "#!/bin/sh\n[ \"$3\" = cmake ] && exit 1\necho 'install ok installed'\n");
  make_executable(fake / "sudo", "#!/bin/sh\nexec \"$@\"\n");
  make_executable(fake / "apt-get",
                  "#!/bin/bash\nn=$(cat " + fake.path() + "/busy)\nif ((n > 0)); then echo $((n - 1)) >" +
                      fake.path() + "/busy\n  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend.' >&2\n  exit 100\nfi\n"
                      "echo \"apt-get $*\" >>" + fake.path() + "/calls\n");
  std::map<std::string, std::string> env = {{"PATH", fake.path() + ":/usr/bin:/bin"}, {"KVR_APT_WAIT", "60"}};
  write_text(fake / "busy", "1");
  ProgramRun r = run_script("install-deps.sh", {}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("another package install is running; waiting for it (up to 60s)"), std::string::npos) << r.err;
  std::string calls = read_text(fake / "calls");
  EXPECT_NE(calls.find("install -y -qq --no-install-recommends cmake"), std::string::npos) << calls;

  write_text(fake / "busy", "1000");
  env["KVR_APT_WAIT"] = "0";
  r = run_script("install-deps.sh", {}, env);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("the package manager stayed busy for 0s"), std::string::npos) << r.err;
}

TEST(Jobs, OneVariableSetsTheJobCountAndABadOneIsRefused) {
  for (const char *script : {"build.sh", "test.sh", "sanitize.sh"}) {
    ProgramRun r = run_script(script, {}, {{"KVR_JOBS", "many"}});
    EXPECT_EQ(r.exit_code, 2) << script;
    EXPECT_NE(r.err.find("KVR_JOBS must be a number of jobs (1 or more), not 'many'"), std::string::npos) << script;
  }
  EXPECT_NE(read_text(scripts + "/build.sh").find("cmake --build build -j \"$jobs\""), std::string::npos);
  EXPECT_NE(read_text(std::string(KVR_SOURCE_DIR) + "/README.md").find("cmake --build build -j \"${KVR_JOBS:-$(nproc)}\""),
            std::string::npos);
}
