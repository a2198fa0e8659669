// Files and paths on POSIX.
#include "host/fs.h"

#include "host/linux/path_resolve_internal.h"

#include <SDL2/SDL.h>
#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

// The system's text for an error, in the program's own words where the system's are unclear.
static const char *errno_text(int e) { return e == ENOSPC ? "no space left on the device" : strerror(e); }

static bool fail_errno(void) {
  SDL_SetError("%s", errno_text(errno));
  return false;
}

bool host_get_path_info(const char *path, HostPathInfo *info) {
  HostPathInfo result = {HOST_PATH_NONE, 0, 0};
  struct stat st;
  bool ok = stat(path, &st) == 0;
  if (ok) {
    result.type = S_ISREG(st.st_mode) ? HOST_PATH_FILE : S_ISDIR(st.st_mode) ? HOST_PATH_DIRECTORY : HOST_PATH_OTHER;
    result.size = result.type == HOST_PATH_FILE ? (uint64_t)st.st_size : 0;
    result.modify_time_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  }
  if (info) *info = result;
  return ok ? true : fail_errno();
}

bool host_path_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool host_is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool host_create_directory(const char *path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return true;
  // Create each missing component from the top down.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0777) == 0)
      host_resolve_note_created(part);
    else if (errno != EEXIST)
      return fail_errno();
  }
  if (!host_is_directory(p.c_str())) {
    SDL_SetError("%s is not a folder", path);
    return false;
  }
  return true;
}

bool host_remove_path(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return fail_errno();
  int rc = S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
  if (rc != 0) return fail_errno();
  host_resolve_note_removed(path);
  return true;
}

bool host_rename_path(const char *from, const char *to) {
  if (rename(from, to) != 0) return fail_errno();
  host_resolve_note_renamed(from, to);
  return true;
}

bool host_enumerate_directory(const char *folder, HostEnumCallback callback, void *user) {
  DIR *dir = opendir(folder);
  if (!dir) return fail_errno();
  while (struct dirent *entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    if (callback(user, folder, entry->d_name) == HOST_ENUM_STOP) break;
  }
  closedir(dir);
  return true;
}

char **host_glob_directory(const char *folder, const char *pattern, bool case_insensitive, int *count) {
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

// A limit as a reader would say it: "64 MiB", "16 KiB" or "4000 bytes".
static void size_text(uint64_t bytes, char *out, size_t size) {
  if (bytes && bytes % (1u << 20) == 0)
    snprintf(out, size, "%llu MiB", (unsigned long long)(bytes >> 20));
  else if (bytes && bytes % 1024 == 0)
    snprintf(out, size, "%llu KiB", (unsigned long long)(bytes >> 10));
  else
    snprintf(out, size, "%llu bytes", (unsigned long long)bytes);
}

// Refuses anything but a regular file, with the sentence the caller shows as it is.
static bool refuse_kind(const char *path, const struct stat &st, HostLoadResult *result) {
  if (S_ISREG(st.st_mode)) return false;
  if (S_ISDIR(st.st_mode)) {
    *result = HOST_LOAD_FOLDER;
    SDL_SetError("%s is a folder, not a file", path);
  } else {
    *result = HOST_LOAD_NOT_REGULAR;
    SDL_SetError("%s is not a regular file", path);
  }
  return true;
}

static bool refuse_size(const char *path, uint64_t bytes, uint64_t limit, const char *kind, HostLoadResult *result) {
  if (bytes <= limit) return false;
  char most[32];
  size_text(limit, most, sizeof most);
  *result = HOST_LOAD_TOO_LARGE;
  SDL_SetError("%s is too large to be %s (%llu bytes, more than %s)", path, kind, (unsigned long long)bytes, most);
  return true;
}

void *host_load_file_limited(const char *path, uint64_t limit, const char *kind, size_t *size, HostPieceFn on_piece,
                            void *user, HostLoadResult *result) {
  enum : size_t { PIECE = 1 << 20 };
  HostLoadResult scratch;
  if (!result) result = &scratch;
  *result = HOST_LOAD_FAILED;
  if (limit > (uint64_t)SIZE_MAX - 1) limit = (uint64_t)SIZE_MAX - 1;
  // The kind is checked before opening, so no device is opened, and again on the open file, in
  // case the path changed in between. A pipe is opened without waiting for a writer.
  struct stat st;
  if (stat(path, &st) != 0) {
    *result = errno == ENOENT || errno == ENOTDIR ? HOST_LOAD_MISSING : HOST_LOAD_FAILED;
    fail_errno();
    return nullptr;
  }
  if (refuse_kind(path, st, result) || refuse_size(path, (uint64_t)st.st_size, limit, kind, result)) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *result = errno == ENOENT ? HOST_LOAD_MISSING : HOST_LOAD_FAILED;
    fail_errno();
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || refuse_kind(path, st, result) ||
      refuse_size(path, (uint64_t)st.st_size, limit, kind, result)) {
    if (*result == HOST_LOAD_FAILED) fail_errno();
    close(fd);
    return nullptr;
  }
  // One buffer of the file's size; it grows only when the file grows while it is read (or tells
  // no size, as some system files do), and never past the limit.
  size_t capacity = (size_t)st.st_size + 1, used = 0;
  char *data = (char *)SDL_malloc(capacity);
  bool ok = data != nullptr;
  if (!ok) SDL_SetError("out of memory for the %llu bytes of %s", (unsigned long long)st.st_size, path);
  while (ok) {
    if (used + 1 == capacity) {
      // The buffer is full: a byte more means the file grew (or told no size). Only then is the
      // buffer made larger, so a file read at its size is held once.
      char probe;
      ssize_t n = read(fd, &probe, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) ok = fail_errno();
        break;
      }
      if (used >= limit) {
        ok = !refuse_size(path, (uint64_t)used + 1, limit, kind, result);
        break;
      }
      size_t grown = (size_t)SDL_min((uint64_t)SDL_max(used * 2, (size_t)4096), limit) + 1;
      char *bigger = (char *)SDL_realloc(data, grown);
      if (!bigger) {
        ok = false;
        SDL_SetError("out of memory for %s", path);
        break;
      }
      data = bigger;
      capacity = grown;
      data[used] = probe;
      if (on_piece) on_piece(user, data + used, 1);
      used++;
      continue;
    }
    ssize_t n = read(fd, data + used, SDL_min(capacity - 1 - used, (size_t)PIECE));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = fail_errno();
      break;
    }
    if (n == 0) break;
    if (on_piece) on_piece(user, data + used, (size_t)n);
    used += (size_t)n;
  }
  close(fd);
  if (!ok) {
    SDL_free(data);
    return nullptr;
  }
  data[used] = 0;
  if (size) *size = used;
  *result = HOST_LOAD_OK;
  return data;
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

bool host_save_file(const char *path, const void *data, size_t size) {
  static std::atomic<unsigned> serial{0};
  std::string temp = std::string(path) + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  bool ok = write_all(fd, data, size) && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path) == 0) {
    host_resolve_note_created(path);
    return true;
  }
  if (ok) saved = errno;
  unlink(temp.c_str());
  errno = saved;
  return fail_errno();
}

char host_separator(void) { return '/'; }

bool host_is_symlink(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool host_find_entry(const char *folder, const char *name, char *out, size_t size) {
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

struct HostStream {
  FILE *file;
};

HostStream *host_stream_create(const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) {
    fail_errno();
    return nullptr;
  }
  HostStream *s = new HostStream{f};
  return s;
}

bool host_stream_write(HostStream *stream, const void *data, size_t size) {
  if (fwrite(data, 1, size, stream->file) != size || fflush(stream->file) != 0) return fail_errno();
  return true;
}

bool host_stream_close(HostStream *stream) {
  if (!stream) return true;
  bool ok = fclose(stream->file) == 0 || fail_errno();
  delete stream;
  return ok;
}

bool host_write_at(const char *path, uint64_t offset, const void *data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  host_resolve_note_created(path);
  const char *p = (const char *)data;
  bool ok = true;
  while (ok && size > 0) {
    ssize_t n = pwrite(fd, p, size, (off_t)offset);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      size -= (size_t)n;
      offset += (uint64_t)n;
    }
  }
  if (!ok) fail_errno();
  close(fd);
  return ok;
}

// The end of the file's data: just past its last non-zero byte, scanning backwards in chunks and
// skipping chunks the file system holds no data for. The file size when a read fails.
static uint64_t data_end(int fd, uint64_t size) {
  enum : uint64_t { CHUNK = 0x100000 };
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(CHUNK);
  } catch (const std::bad_alloc &) {
    return size;
  }
  uint64_t end = size;
  while (end > 0) {
    uint64_t start = end % CHUNK ? end - end % CHUNK : end - CHUNK;
    off_t data = lseek(fd, (off_t)start, SEEK_DATA);
    if (data >= 0 && (uint64_t)data >= end) data = -1;
    if (data < 0 && errno != ENXIO && errno != EINVAL) data = (off_t)start;  // no answer: read it
    if (data >= 0) {
      size_t length = (size_t)(end - start), done = 0;
      while (done < length) {
        ssize_t n = pread(fd, buffer.data() + done, length - done, (off_t)(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return size;
        done += (size_t)n;
      }
      for (size_t i = length; i > 0; i--)
        if (buffer[i - 1]) return start + i;
    }
    end = start;
  }
  return 0;
}

bool host_trim_zero_tail(const char *path, uint64_t granularity, uint64_t *old_size, uint64_t *new_size) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail_errno();
  host_resolve_note_created(path);
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  uint64_t size = ok ? (uint64_t)st.st_size : 0, end = size;
  if (ok && size > 0) {
    end = data_end(fd, size);
    if (granularity > 1 && end % granularity) end += granularity - end % granularity;
    if (end < size && ftruncate(fd, (off_t)end) != 0) ok = false;
  }
  if (!ok) fail_errno();
  close(fd);
  if (old_size) *old_size = size;
  if (new_size) *new_size = ok ? std::min(end, size) : size;
  return ok;
}

std::string host_absolute_path(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd;
  if (char *here = getcwd(nullptr, 0)) {
    cwd = here;
    free(here);
  }
  if (path.empty() || path == ".") return cwd;
  if (path.compare(0, 2, "./") == 0) return cwd + path.substr(1);
  return cwd + (cwd.size() > 1 ? "/" : "") + path;
}

std::string host_local_data_folder(void) {
  const char *xdg = SDL_getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char *home = SDL_getenv("HOME");
  if (home && home[0]) return std::string(home) + "/.local/share";
  return std::string();
}
