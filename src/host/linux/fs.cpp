// Files and paths on POSIX.
#include "host/fs.h"

#include <SDL2/SDL.h>
#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

static bool fail_errno(void) {
  SDL_SetError("%s", strerror(errno));
  return false;
}

bool fsx_get_path_info(const char *path, FsxPathInfo *info) {
  FsxPathInfo result = {FSX_PATH_NONE, 0, 0};
  struct stat st;
  bool ok = stat(path, &st) == 0;
  if (ok) {
    result.type = S_ISREG(st.st_mode) ? FSX_PATH_FILE : S_ISDIR(st.st_mode) ? FSX_PATH_DIRECTORY : FSX_PATH_OTHER;
    result.size = result.type == FSX_PATH_FILE ? (uint64_t)st.st_size : 0;
    result.modify_time_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  }
  if (info) *info = result;
  return ok ? true : fail_errno();
}

bool fsx_path_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool fsx_is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool fsx_create_directory(const char *path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  // Create each missing component from the top down.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno();
  }
  if (!fsx_is_directory(p.c_str())) {
    SDL_SetError("%s is not a folder", path);
    return false;
  }
  return true;
}

bool fsx_remove_path(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return fail_errno();
  int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
  return rc == 0 ? true : fail_errno();
}

bool fsx_rename_path(const char *from, const char *to) {
  return rename(from, to) == 0 ? true : fail_errno();
}

bool fsx_enumerate_directory(const char *folder, FsxEnumCallback callback, void *user) {
  DIR *dir = opendir(folder);
  if (!dir) return fail_errno();
  while (struct dirent *entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    if (callback(user, folder, entry->d_name) == FSX_ENUM_STOP) break;
  }
  closedir(dir);
  return true;
}

char **fsx_glob_directory(const char *folder, const char *pattern, bool case_insensitive, int *count) {
  DIR *dir = opendir(folder);
  if (!dir) {
    fail_errno();
    return nullptr;
  }
  std::vector<std::string> names;
  int flags = case_insensitive ? FNM_CASEFOLD : 0;
  while (struct dirent *entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    if (!pattern || fnmatch(pattern, entry->d_name, flags) == 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  // One block: the pointer array, then the strings it points at.
  size_t bytes = (names.size() + 1) * sizeof(char *);
  for (const std::string &n : names) bytes += n.size() + 1;
  char **list = (char **)SDL_malloc(bytes);
  if (!list) {
    SDL_OutOfMemory();
    return nullptr;
  }
  char *text = (char *)(list + names.size() + 1);
  for (size_t i = 0; i < names.size(); i++) {
    memcpy(text, names[i].c_str(), names[i].size() + 1);
    list[i] = text;
    text += names[i].size() + 1;
  }
  list[names.size()] = nullptr;
  if (count) *count = (int)names.size();
  return list;
}

void *fsx_load_file(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail_errno();
    return nullptr;
  }
  std::vector<char> data;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail_errno();
      close(fd);
      return nullptr;
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  close(fd);
  char *out = (char *)SDL_malloc(data.size() + 1);
  if (!out) {
    SDL_OutOfMemory();
    return nullptr;
  }
  if (!data.empty()) memcpy(out, data.data(), data.size());
  out[data.size()] = 0;
  if (size) *size = data.size();
  return out;
}

static bool write_all(int fd, const void *data, size_t size) {
  const char *p = (const char *)data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    p += n;
    size -= (size_t)n;
  }
  return true;
}

bool fsx_save_file(const char *path, const void *data, size_t size) {
  static std::atomic<unsigned> serial{0};
  std::string temp = std::string(path) + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  bool ok = write_all(fd, data, size) && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path) == 0) return true;
  if (ok) saved = errno;
  unlink(temp.c_str());
  errno = saved;
  return fail_errno();
}

const char *fsx_base_folder(void) {
  static std::string base = [] {
    std::string result;
    if (char *p = SDL_GetBasePath()) {
      result = p;
      SDL_free(p);
    }
    return result;
  }();
  return base.c_str();
}

char *fsx_user_folder(const char *org, const char *app) {
  return SDL_GetPrefPath(org, app);
}

char fsx_separator(void) { return '/'; }

bool fsx_is_symlink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool fsx_find_entry(const char *folder, const char *name, char *out, size_t size) {
  DIR *dir = opendir(folder);
  if (!dir) return fail_errno();
  std::string found;
  while (struct dirent *entry = readdir(dir)) {
    if (!strcmp(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
    if (found.empty() && !strcasecmp(entry->d_name, name)) found = entry->d_name;
  }
  closedir(dir);
  if (found.empty()) {
    SDL_SetError("no %s in %s", name, folder);
    return false;
  }
  size_t length = strlen(folder);
  const char *separator = length && (folder[length - 1] == '/' || folder[length - 1] == '\\') ? "" : "/";
  size_t needed = (size_t)snprintf(out, size, "%s%s%s", folder, separator, found.c_str());
  if (needed >= size) {
    SDL_SetError("the path of %s in %s is too long", name, folder);
    return false;
  }
  return true;
}

struct FsxStream {
  FILE *file;
};

FsxStream *fsx_stream_create(const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) {
    fail_errno();
    return nullptr;
  }
  FsxStream *s = new FsxStream{f};
  return s;
}

bool fsx_stream_write(FsxStream *stream, const void *data, size_t size) {
  if (fwrite(data, 1, size, stream->file) != size || fflush(stream->file) != 0) return fail_errno();
  return true;
}

void fsx_stream_close(FsxStream *stream) {
  if (!stream) return;
  fclose(stream->file);
  delete stream;
}
