// File and folder dialogs through zenity or kdialog: the argument list is built here, the tool is
// started with posix_spawn (never through a shell), and a detached thread reads its answer.
#include "host/dialog.h"

#include <SDL2/SDL.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

enum { TOOL_PATH_MAX = 4096 };
const char *const empty_list[1] = {nullptr};  // an answer of no paths

bool find_on_path(const char *name, char *out, size_t size) {
  const char *path = getenv("PATH");
  if (!path) return false;
  std::string list = path;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0 &&
        candidate.size() < size) {
      snprintf(out, size, "%s", candidate.c_str());
      return true;
    }
    start = end + 1;
  }
  return false;
}

struct DialogJob {
  std::string tool;
  std::vector<std::string> args;  // args[0] is the tool's name
  HostDialogCallback callback;
  void *user;
};

void answer_failed(DialogJob *job, const char *reason) { job->callback(job->user, nullptr, 0, reason); }

int run_dialog(void *data) {
  DialogJob *job = (DialogJob *)data;
  int fds[2];
  if (pipe(fds) != 0) {
    answer_failed(job, strerror(errno));
    delete job;
    return 0;
  }
  std::vector<char *> argv;
  for (std::string &a : job->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child;
  int rc = posix_spawn(&child, job->tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    std::string reason = "cannot start " + job->tool + ": " + strerror(rc);
    answer_failed(job, reason.c_str());
    delete job;
    return 0;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, (size_t)n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  bool exited = WIFEXITED(status);
  int code = exited ? WEXITSTATUS(status) : -1;
  if (exited && (code == 0 || code == 1)) {
    // Exit 1 is a cancel for both tools; an empty answer chooses nothing either.
    if (code == 0 && !out.empty()) {
      const char *paths[1] = {out.c_str()};
      job->callback(job->user, paths, 1, nullptr);
    } else {
      job->callback(job->user, empty_list, 0, nullptr);
    }
  } else {
    std::string reason = job->args[0] + (exited ? " ended with status " + std::to_string(code) : " was killed");
    answer_failed(job, reason.c_str());
  }
  delete job;
  return 0;
}

void start(DialogJob *job) {
  SDL_Thread *t = SDL_CreateThread(run_dialog, "dialog", job);
  if (!t) {
    std::string reason = std::string("cannot start the dialog thread: ") + SDL_GetError();
    answer_failed(job, reason.c_str());
    delete job;
    return;
  }
  SDL_DetachThread(t);
}

DialogJob *new_job(HostDialogCallback callback, void *user, char *tool_path, const char *tool) {
  DialogJob *job = new DialogJob;
  job->tool = tool_path;
  job->args.push_back(tool);
  job->callback = callback;
  job->user = user;
  return job;
}

// zenity's "Name | *.a *.b" and kdialog's "Name (*.a *.b)" from "a;b"; "*" stays "*".
std::string glob_list(const char *pattern) {
  std::string out, p = pattern ? pattern : "*";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(';', start);
    if (end == std::string::npos) end = p.size();
    std::string ext = p.substr(start, end - start);
    if (!ext.empty()) {
      if (!out.empty()) out += " ";
      out += ext == "*" ? "*" : "*." + ext;
    }
    start = end + 1;
  }
  return out.empty() ? "*" : out;
}

void no_tool(HostDialogCallback callback, void *user) {
  SDL_Log("dialog: no file dialog available; install zenity (or kdialog) to choose files here");
  callback(user, empty_list, 0, nullptr);
}

}  // namespace

const char *host_dialog_tool(char *out, unsigned size) {
  if (find_on_path("zenity", out, size)) return "zenity";
  if (find_on_path("kdialog", out, size)) return "kdialog";
  return nullptr;
}

// A job for the tool found on PATH; null (answered "nothing chosen") when there is none.
static DialogJob *begin(HostDialogCallback callback, void *user) {
  char path[TOOL_PATH_MAX];
  const char *tool = host_dialog_tool(path, sizeof path);
  if (!tool) {
    no_tool(callback, user);
    return nullptr;
  }
  return new_job(callback, user, path, tool);
}

void host_dialog_open_file(const char *title, const HostDialogFilter *filters, int filter_count,
                           HostDialogCallback callback, void *user) {
  DialogJob *job = begin(callback, user);
  if (!job) return;
  const bool zenity = job->args[0] == "zenity";
  std::vector<std::string> &a = job->args;
  if (zenity) {
    a.insert(a.end(), {"--file-selection", "--title", title ? title : ""});
    for (int i = 0; i < filter_count; i++)
      a.insert(a.end(), {"--file-filter", std::string(filters[i].name) + " | " + glob_list(filters[i].pattern)});
  } else {
    std::string filter;
    for (int i = 0; i < filter_count; i++)
      filter += (i ? "|" : "") + std::string(filters[i].name) + " (" + glob_list(filters[i].pattern) + ")";
    a.insert(a.end(), {"--title", title ? title : "", "--getopenfilename", "."});
    if (filter_count > 0) a.push_back(filter);
  }
  start(job);
}

void host_dialog_open_folder(const char *title, HostDialogCallback callback, void *user) {
  DialogJob *job = begin(callback, user);
  if (!job) return;
  const bool zenity = job->args[0] == "zenity";
  if (zenity)
    job->args.insert(job->args.end(), {"--file-selection", "--directory", "--title", title ? title : ""});
  else
    job->args.insert(job->args.end(), {"--title", title ? title : "", "--getexistingdirectory", "."});
  start(job);
}
