// Helpers shared by the tests: temp folders, files and child processes.
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kvr-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  path_ = mkdtemp(buf.data()) ? buf.data() : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool path_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

PipeWithLateWriter::PipeWithLateWriter(const std::string &path) : path_(path) {
  ok_ = mkfifo(path.c_str(), 0600) == 0;
  if (!ok_) return;
  writer_ = std::thread([this] {
    for (int i = 0; i < 300 && !done_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
}

PipeWithLateWriter::~PipeWithLateWriter() {
  done_ = true;
  if (writer_.joinable()) writer_.join();
}

ProgramRun run_process(const std::string &exe, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env, const std::string &cwd, int timeout_s) {
  return run_process_signalled(exe, args, env, cwd, timeout_s, nullptr);
}

ProgramRun run_process_signalled(const std::string &exe, const std::vector<std::string> &args,
                                 const std::map<std::string, std::string> &env, const std::string &cwd,
                                 int timeout_s, const ProgramSignal *send) {
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; e++) {
    const char *eq = strchr(*e, '=');
    if (eq) vars[std::string(*e, (size_t)(eq - *e))] = eq + 1;
  }
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  for (auto &kv : env) {
    if (kv.second == kUnsetEnv)
      vars.erase(kv.first);
    else
      vars[kv.first] = kv.second;
  }
  std::vector<std::string> env_text;
  for (auto &kv : vars) env_text.push_back(kv.first + "=" + kv.second);
  std::vector<char *> envp, argv;
  for (auto &s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = {exe};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (auto &s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Output goes to temp files, so a chatty child never blocks on a full pipe.
  TempDir io;
  std::string out_path = io / "out", err_path = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Stop requests reach the child as they would from a terminal, even when this process ignores them.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  ProgramRun result = {-1, "", ""};
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return result;

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool sent = false;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (send && !sent && read_text(send->file).find(send->text) != std::string::npos) {
      kill(pid, send->signal);
      sent = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}
