// Open files with Windows-like semantics: dispositions, positioned reads and writes over an own
// file position, information in 1601-based times, delete-on-close, rename by handle, volume space.
// Failures are HostFileError values; the reason is also left in SDL_GetError().
#pragma once
#include <cstddef>
#include <cstdint>

enum HostFileError {
  HOST_FILE_OK,
  HOST_FILE_NOT_FOUND,       // the name does not exist in an existing folder
  HOST_FILE_PATH_NOT_FOUND,  // a folder on the way does not exist
  HOST_FILE_ACCESS_DENIED,
  HOST_FILE_EXISTS,          // create-new or a no-replace rename onto an existing name
  HOST_FILE_END,             // a read at or past the end of the file
  HOST_FILE_FAILED,          // any other failure
};

enum : uint32_t {
  HOST_FILE_READ = 1,
  HOST_FILE_WRITE = 2,
  HOST_FILE_APPEND = 4,
  HOST_FILE_DIRECTORY = 8,   // open (or create) a folder
  HOST_FILE_READ_ONLY = 16,  // a created file gets no write permission
};

enum HostFileDisposition {
  HOST_CREATE_NEW,
  HOST_CREATE_ALWAYS,
  HOST_OPEN_EXISTING,
  HOST_OPEN_ALWAYS,
  HOST_TRUNCATE_EXISTING,
};

struct HostFile;

struct HostFileInfo {
  uint64_t size, allocation;  // allocation: size rounded up to 4096
  uint64_t creation_time, access_time, write_time, change_time;  // 100-ns units since 1601
  uint32_t attributes;  // 0x1 read-only, 0x10 directory, 0x80 normal
  uint32_t links;
  bool directory;
};

// ---- opening and closing ----
// *created tells whether the open made the file. Null on failure with *error set.
HostFile *host_file_open(const char *path, uint32_t flags, HostFileDisposition disposition, bool *created,
                         HostFileError *error);
void host_file_close(HostFile *file);  // removes the file when delete-on-close was set; null ignored

// ---- data ----
// offset < 0 reads at the file's position; the position then follows the bytes read (both cases).
HostFileError host_file_read(HostFile *file, void *buffer, size_t length, int64_t offset, size_t *done);
HostFileError host_file_write(HostFile *file, const void *buffer, size_t length, int64_t offset, size_t *done);
uint64_t host_file_position(HostFile *file);
void host_file_set_position(HostFile *file, uint64_t position);
HostFileError host_file_flush(HostFile *file);

// ---- information ----
HostFileError host_file_info(HostFile *file, HostFileInfo *info);
HostFileError host_file_info_path(const char *path, HostFileInfo *info);
// Times in 100-ns units since 1601; 0 leaves that time unchanged.
HostFileError host_file_set_times(HostFile *file, uint64_t access_time, uint64_t write_time);
HostFileError host_file_set_size(HostFile *file, uint64_t size);
HostFileError host_file_set_allocation(HostFile *file, uint64_t size);  // reserves space; never shrinks
void host_file_set_delete_on_close(HostFile *file, bool on);
// Renames the open file; an existing target is replaced only when replace is set.
HostFileError host_file_rename(HostFile *file, const char *to, bool replace);

// ---- volumes ----
bool host_volume_space(const char *path, uint64_t *total, uint64_t *available);

// ---- exclusive locks between processes ----
// An advisory lock on a lock file (created when missing, never removed: removing it would let two
// holders lock two different files). The lock ends with host_file_unlock or with the process.
enum HostLockResult { HOST_LOCK_TAKEN, HOST_LOCK_BUSY, HOST_LOCK_FAILED };
struct HostFileLock;
// BUSY: another holder has it (also another lock in this process). FAILED: the reason in SDL_GetError().
HostLockResult host_file_lock_try(const char *path, HostFileLock **lock);
void host_file_unlock(HostFileLock *lock);  // null ignored
