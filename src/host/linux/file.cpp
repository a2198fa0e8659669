// Open files on Linux: open(2) with flags per disposition, pread/pwrite over an own position kept
// under the file's mutex, statx for the times, unlink at close for delete-on-close.
#include "host/file.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "host/linux/path_resolve_internal.h"

enum : uint64_t {
  UNIX_EPOCH_100NS = 116444736000000000ull,  // 1970-01-01 in 100-ns units since 1601
  ALLOCATION_UNIT = 4096,
};

struct HostFile {
  int fd;
  std::string path;
  std::mutex lock;  // position and path
  uint64_t position;
  bool delete_on_close;
  bool directory;
};

static HostFileError error_of(int e, const char *path) {
  switch (e) {
    case 0: return HOST_FILE_OK;
    case EACCES:
    case EPERM:
    case EROFS: return HOST_FILE_ACCESS_DENIED;
    case EEXIST:
    case ENOTEMPTY: return HOST_FILE_EXISTS;
    case ENOTDIR: return HOST_FILE_PATH_NOT_FOUND;
    case ENOENT: {
      if (!path) return HOST_FILE_NOT_FOUND;
      std::string parent(path);
      size_t slash = parent.find_last_of('/');
      if (slash == std::string::npos) return HOST_FILE_NOT_FOUND;
      parent.resize(slash ? slash : 1);
      struct stat st;
      return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? HOST_FILE_NOT_FOUND : HOST_FILE_PATH_NOT_FOUND;
    }
    default: return HOST_FILE_FAILED;
  }
}

static HostFileError fail(int e, const char *what, const char *path) {
  SDL_SetError("%s %s: %s", what, path ? path : "", strerror(e));
  return error_of(e, path);
}

// ---- opening and closing ----

HostFile *host_file_open(const char *path, uint32_t flags, HostFileDisposition disposition, bool *created,
                         HostFileError *error) {
  if (created) *created = false;
  HostFileError scratch;
  if (!error) error = &scratch;
  int o = O_CLOEXEC;
  bool made = false;
  if (flags & HOST_FILE_DIRECTORY) {
    if (disposition == HOST_CREATE_NEW || disposition == HOST_OPEN_ALWAYS) {
      if (mkdir(path, 0777) == 0) {
        made = true;
        host_resolve_note_created(path);
      }
    }
    o |= O_RDONLY | O_DIRECTORY;
  } else {
    bool write = flags & (HOST_FILE_WRITE | HOST_FILE_APPEND);
    o |= write ? O_RDWR : O_RDONLY;
    switch (disposition) {
      case HOST_CREATE_NEW: o |= O_CREAT | O_EXCL; break;
      case HOST_CREATE_ALWAYS: o |= O_CREAT | O_TRUNC; break;
      case HOST_OPEN_EXISTING: break;
      case HOST_OPEN_ALWAYS: o |= O_CREAT; break;
      case HOST_TRUNCATE_EXISTING: o |= O_TRUNC; break;
    }
    if ((o & O_TRUNC) && !write) o = (o & ~O_RDONLY) | O_RDWR;
    if (o & O_CREAT) {
      struct stat st;
      made = stat(path, &st) != 0;
    }
  }
  int fd = open(path, o, (flags & HOST_FILE_READ_ONLY) ? 0444 : 0666);
  if (fd < 0) {
    *error = fail(errno, "open", path);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && !(flags & HOST_FILE_DIRECTORY) && (o & O_ACCMODE) != O_RDONLY) {
    close(fd);
    fail(EISDIR, "open", path);
    *error = HOST_FILE_ACCESS_DENIED;
    return nullptr;
  }
  if (made && !(flags & HOST_FILE_DIRECTORY)) host_resolve_note_created(path);
  HostFile *f = new HostFile;
  f->fd = fd;
  f->path = path;
  f->position = 0;
  f->delete_on_close = false;
  f->directory = S_ISDIR(st.st_mode);
  if (created) *created = made;
  *error = HOST_FILE_OK;
  return f;
}

void host_file_close(HostFile *file) {
  if (!file) return;
  close(file->fd);
  if (file->delete_on_close) {
    int r = file->directory ? rmdir(file->path.c_str()) : unlink(file->path.c_str());
    if (r == 0) host_resolve_note_removed(file->path);
  }
  delete file;
}

// ---- data ----

HostFileError host_file_read(HostFile *file, void *buffer, size_t length, int64_t offset, size_t *done) {
  *done = 0;
  std::lock_guard guard(file->lock);
  uint64_t at = offset >= 0 ? (uint64_t)offset : file->position;
  size_t got = 0;
  while (got < length) {
    ssize_t n = pread(file->fd, (char *)buffer + got, length - got, (off_t)(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      file->position = at + got;
      *done = got;
      return fail(errno, "read", file->path.c_str());
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  file->position = at + got;
  *done = got;
  return got == 0 && length ? HOST_FILE_END : HOST_FILE_OK;
}

HostFileError host_file_write(HostFile *file, const void *buffer, size_t length, int64_t offset, size_t *done) {
  *done = 0;
  std::lock_guard guard(file->lock);
  uint64_t at = offset >= 0 ? (uint64_t)offset : file->position;
  size_t put = 0;
  while (put < length) {
    ssize_t n = pwrite(file->fd, (const char *)buffer + put, length - put, (off_t)(at + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      file->position = at + put;
      *done = put;
      return fail(errno, "write", file->path.c_str());
    }
    put += (size_t)n;
  }
  file->position = at + put;
  *done = put;
  return HOST_FILE_OK;
}

uint64_t host_file_position(HostFile *file) {
  std::lock_guard guard(file->lock);
  return file->position;
}

void host_file_set_position(HostFile *file, uint64_t position) {
  std::lock_guard guard(file->lock);
  file->position = position;
}

HostFileError host_file_flush(HostFile *file) {
  if (file->directory) return HOST_FILE_OK;
  return fdatasync(file->fd) == 0 ? HOST_FILE_OK : fail(errno, "flush", file->path.c_str());
}

// ---- information ----

static uint64_t to_1601(const struct statx_timestamp &t) {
  return UNIX_EPOCH_100NS + (uint64_t)((int64_t)t.tv_sec * 10000000 + t.tv_nsec / 100);
}

static HostFileError info_of(int dirfd, const char *path, int at_flags, HostFileInfo *info) {
  struct statx sx;
  if (statx(dirfd, path, at_flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fail(errno, "stat", *path ? path : nullptr);
  bool dir = S_ISDIR(sx.stx_mode);
  info->directory = dir;
  info->size = dir ? 0 : sx.stx_size;
  info->allocation = (info->size + ALLOCATION_UNIT - 1) / ALLOCATION_UNIT * ALLOCATION_UNIT;
  info->write_time = to_1601(sx.stx_mtime);
  info->access_time = to_1601(sx.stx_atime);
  info->change_time = info->write_time;
  info->creation_time = (sx.stx_mask & STATX_BTIME) ? to_1601(sx.stx_btime) : info->write_time;
  info->links = sx.stx_nlink;
  uint32_t a = dir ? 0x10 : 0;
  if (!(sx.stx_mode & 0222)) a |= 0x1;
  info->attributes = a ? a : 0x80;
  return HOST_FILE_OK;
}

HostFileError host_file_info(HostFile *file, HostFileInfo *info) {
  return info_of(file->fd, "", AT_EMPTY_PATH, info);
}

HostFileError host_file_info_path(const char *path, HostFileInfo *info) { return info_of(AT_FDCWD, path, 0, info); }

static struct timespec from_1601(uint64_t t) {
  struct timespec ts;
  if (!t) {
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t unix100 = (int64_t)(t - UNIX_EPOCH_100NS);
  ts.tv_sec = unix100 / 10000000;
  ts.tv_nsec = (unix100 % 10000000) * 100;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec--;
  }
  return ts;
}

HostFileError host_file_set_times(HostFile *file, uint64_t access_time, uint64_t write_time) {
  struct timespec ts[2] = {from_1601(access_time), from_1601(write_time)};
  return futimens(file->fd, ts) == 0 ? HOST_FILE_OK : fail(errno, "set times", file->path.c_str());
}

HostFileError host_file_set_size(HostFile *file, uint64_t size) {
  return ftruncate(file->fd, (off_t)size) == 0 ? HOST_FILE_OK : fail(errno, "set size", file->path.c_str());
}

HostFileError host_file_set_allocation(HostFile *file, uint64_t size) {
  if (!size) return HOST_FILE_OK;
  return fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)size) == 0 ? HOST_FILE_OK
                                                                         : fail(errno, "allocate", file->path.c_str());
}

void host_file_set_delete_on_close(HostFile *file, bool on) { file->delete_on_close = on; }

HostFileError host_file_rename(HostFile *file, const char *to, bool replace) {
  std::lock_guard guard(file->lock);
  int r = renameat2(AT_FDCWD, file->path.c_str(), AT_FDCWD, to, replace ? 0 : RENAME_NOREPLACE);
  if (r != 0) return fail(errno, "rename", to);
  host_resolve_note_renamed(file->path, to);
  file->path = to;
  return HOST_FILE_OK;
}

// ---- volumes ----

bool host_volume_space(const char *path, uint64_t *total, uint64_t *available) {
  struct statvfs v;
  if (statvfs(path, &v) != 0) {
    fail(errno, "statvfs", path);
    return false;
  }
  *total = (uint64_t)v.f_blocks * v.f_frsize;
  *available = (uint64_t)v.f_bavail * v.f_frsize;
  return true;
}

// ---- exclusive locks between processes ----

struct HostFileLock {
  int fd;
};

HostLockResult host_file_lock_try(const char *path, HostFileLock **lock) {
  *lock = nullptr;
  // Each lock opens the file itself: flock locks belong to the open file, so a second lock in
  // this process is refused just as one in another process is.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail(errno, "cannot open", path);
    return HOST_LOCK_FAILED;
  }
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return HOST_LOCK_BUSY;
    fail(e, "cannot lock", path);
    return HOST_LOCK_FAILED;
  }
  HostFileLock *held = new (std::nothrow) HostFileLock{fd};
  if (!held) {
    close(fd);
    SDL_SetError("out of memory");
    return HOST_LOCK_FAILED;
  }
  *lock = held;
  return HOST_LOCK_TAKEN;
}

void host_file_unlock(HostFileLock *lock) {
  if (!lock) return;
  close(lock->fd);  // closing the last descriptor of the open file releases the lock
  delete lock;
}
