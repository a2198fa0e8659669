// Helpers shared by the tests.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_text(const std::string &path);  // whole file; empty when missing
void write_text(const std::string &path, const std::string &text);
bool path_exists(const std::string &path);
void make_dirs(const std::string &path);

// A named pipe that gets a writer only after a few seconds, which closes it again at once. Code
// that waited on the pipe then reads nothing, so waiting shows as a wrong result instead of a test
// that never ends.
class PipeWithLateWriter {
 public:
  explicit PipeWithLateWriter(const std::string &path);
  ~PipeWithLateWriter();
  PipeWithLateWriter(const PipeWithLateWriter &) = delete;
  PipeWithLateWriter &operator=(const PipeWithLateWriter &) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  std::thread writer_;
  std::atomic<bool> done_{false};
  bool ok_ = false;
};

// Asks done() every 10 ms until it holds or limit_ms have passed; what it says last.
inline bool wait_until(const std::function<bool()> &done, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline const std::string kUnsetEnv = "\x01";

struct ProgramRun {
  int exit_code;  // -1 when it did not end by itself
  std::string out, err;
};

// Runs an executable with arguments and extra environment (the value kUnsetEnv removes the
// variable). DISPLAY and WAYLAND_DISPLAY are removed unless env names them (a test's private X
// server), so no window or message box can appear elsewhere; stdin is /dev/null. Kills it after
// timeout_s seconds.
ProgramRun run_process(const std::string &exe, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env = {}, const std::string &cwd = "",
                       int timeout_s = 60);

// A signal run_process_signalled sends once the file holds the text (looked at every 5 ms).
struct ProgramSignal {
  int signal;
  std::string file, text;
};
ProgramRun run_process_signalled(const std::string &exe, const std::vector<std::string> &args,
                                 const std::map<std::string, std::string> &env, const std::string &cwd,
                                 int timeout_s, const ProgramSignal *send);

#ifdef KVR_PROGRAM_BINARY
// The program copied into a temp folder (a first start writes beside the executable), run with
// XDG_DATA_HOME in a temp folder of its own and without a display.
class ProgramSandbox {
 public:
  ProgramSandbox();
  const std::string &exe_folder() const { return exe_; }
  // A game folder beside the program holding the executable and the other files (name, contents).
  std::string game_folder(const std::string &xbe, const std::map<std::string, std::string> &files = {});
  const std::string &user_home() const { return home_; }  // XDG_DATA_HOME
  ProgramRun run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                 int timeout_s = 60);
  // run, sending a signal once the program's log in its folder holds the text.
  ProgramRun run_signalled(const std::vector<std::string> &args, int signal, const std::string &log_text,
                           int timeout_s);
  // The program's log once it holds text, or as it is after 10 s: a process started by a relaunch
  // goes on after the first one ended.
  std::string log_when(const std::string &text) const;

 private:
  std::map<std::string, std::string> environment(const std::map<std::string, std::string> &env) const;
  TempDir root_;
  std::string exe_, home_;
};

inline ProgramSandbox::ProgramSandbox() {
  exe_ = root_ / "bin";
  home_ = root_ / "home";
  make_dirs(exe_);
  make_dirs(home_);
  write_text(exe_ + "/KavoRecomp", read_text(KVR_PROGRAM_BINARY));
  namespace fs = std::filesystem;
  fs::permissions(exe_ + "/KavoRecomp", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
}

inline std::string ProgramSandbox::game_folder(const std::string &xbe,
                                               const std::map<std::string, std::string> &files) {
  std::string folder = exe_ + "/game";
  make_dirs(folder);
  write_text(folder + "/default.xbe", xbe);
  for (auto &f : files) write_text(folder + "/" + f.first, f.second);
  return folder;
}

inline std::map<std::string, std::string> ProgramSandbox::environment(
    const std::map<std::string, std::string> &env) const {
  std::map<std::string, std::string> all = {{"XDG_DATA_HOME", home_}, {"SDL_VIDEODRIVER", "dummy"},
                                            {"SDL_AUDIODRIVER", "dummy"}};
  for (auto &kv : env) all[kv.first] = kv.second;
  return all;
}

inline ProgramRun ProgramSandbox::run(const std::vector<std::string> &args,
                                      const std::map<std::string, std::string> &env, int timeout_s) {
  return run_process(exe_ + "/KavoRecomp", args, environment(env), root_.path(), timeout_s);
}

inline std::string ProgramSandbox::log_when(const std::string &text) const {
  std::string log;
  for (int i = 0; i < 1000; i++) {
    log = read_text(exe_ + "/kavorecomp.log");
    if (log.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

inline ProgramRun ProgramSandbox::run_signalled(const std::vector<std::string> &args, int signal,
                                                const std::string &log_text, int timeout_s) {
  ProgramSignal send = {signal, exe_ + "/kavorecomp.log", log_text};
  return run_process_signalled(exe_ + "/KavoRecomp", args, environment({}), root_.path(), timeout_s, &send);
}
#endif
