// Files and paths: what the runtime needs beyond SDL2's file functions.
// Every function that fails returns false (or null) and leaves the reason in SDL_GetError(),
// so callers can print ": %s" with SDL's error text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum HostPathType { HOST_PATH_NONE, HOST_PATH_FILE, HOST_PATH_DIRECTORY, HOST_PATH_OTHER };

struct HostPathInfo {
  HostPathType type;
  uint64_t size;         // bytes, files only
  int64_t modify_time_ns;  // since the Unix epoch
};

// ---- path information ----
bool host_get_path_info(const char *path, HostPathInfo *info);  // false (type NONE) when it does not exist
bool host_path_exists(const char *path);
bool host_is_directory(const char *path);

// ---- creating, removing, renaming (each keeps the case-insensitive lookup of path_resolve.h current) ----
bool host_create_directory(const char *path);  // creates missing parents too; true when it already exists
bool host_remove_path(const char *path);       // a file, or an empty folder
bool host_rename_path(const char *from, const char *to);  // replaces a file at `to`

// ---- listing ----
enum HostEnumResult { HOST_ENUM_CONTINUE, HOST_ENUM_STOP };
typedef HostEnumResult (*HostEnumCallback)(void *user, const char *folder, const char *name);
// Calls back once per entry (without "." and ".."), in the order the system lists them.
bool host_enumerate_directory(const char *folder, HostEnumCallback callback, void *user);
// Names in `folder` matching the shell pattern (*, ?), sorted; case-insensitive when asked.
// Returns a null-terminated array freed with one SDL_free, or null on failure.
char **host_glob_directory(const char *folder, const char *pattern, bool case_insensitive, int *count);

// ---- whole files ----
// Loads the file with a NUL after its bytes; free with SDL_free. Null on failure. Only a regular
// file is read (a pipe or a device is refused without waiting on it).
void *host_load_file(const char *path, size_t *size);

enum HostLoadResult {
  HOST_LOAD_OK,
  HOST_LOAD_MISSING,      // nothing at the path
  HOST_LOAD_FOLDER,       // "%s is a folder, not a file"
  HOST_LOAD_NOT_REGULAR,  // "%s is not a regular file": a pipe, a device, a socket
  HOST_LOAD_TOO_LARGE,    // "%s is too large to be %s (%llu bytes, more than %s)"
  HOST_LOAD_FAILED,       // it could not be opened or read, or memory ran out
};
// Each piece of the file as it is read, in order, before the next is read.
typedef void (*HostPieceFn)(void *user, const void *bytes, size_t count);
// Loads a regular file of at most limit bytes into one buffer of its size, with a NUL after its
// bytes; free with SDL_free. `kind` names what the file should be in the too-large message ("an
// Xbox executable"). on_piece (may be null) sees the bytes as they arrive, so a digest is made in
// the same pass. Null on failure, with the reason in SDL_GetError() and *result (may be null).
void *host_load_file_limited(const char *path, uint64_t limit, const char *kind, size_t *size, HostPieceFn on_piece,
                            void *user, HostLoadResult *result);
// Writes the file through a temp file beside it and a rename, so a crash leaves the old file.
bool host_save_file(const char *path, const void *data, size_t size);

// ---- files written a line at a time (logs) ----
struct HostStream;
HostStream *host_stream_create(const char *path);  // created empty (an existing file is truncated); null on failure
bool host_stream_write(HostStream *stream, const void *data, size_t size);  // written and flushed; false on failure
bool host_stream_close(HostStream *stream);  // false when the last bytes could not be written; null is ignored

// ---- parts of files ----
// Writes size bytes at offset, creating the file when absent and keeping the rest of it.
bool host_write_at(const char *path, uint64_t offset, const void *data, size_t size);
// Creates the file when absent, then cuts it just after its last non-zero byte, rounded up to a
// multiple of granularity. False when it cannot be opened or cut; the sizes say what it did.
bool host_trim_zero_tail(const char *path, uint64_t granularity, uint64_t *old_size, uint64_t *new_size);

// ---- folders of the program ----
// The executable's folder, ending with a separator; empty when unknown. Decided once.
const char *host_base_folder(void);
// The per-user data folder for org/app, created when missing and ending with a separator;
// null when there is none. Free with SDL_free.
char *host_user_folder(const char *org, const char *app);
char host_separator(void);
std::string host_absolute_path(const std::string &path);  // relative ones joined to the current folder
// The per-user application-data folder (XDG_DATA_HOME, else ~/.local/share); empty when unknown.
std::string host_local_data_folder(void);

// ---- links and case-insensitive lookup ----
bool host_is_symlink(const char *path);  // the path itself is a symbolic link (whatever it points at)
// The entry of folder whose name equals name ignoring ASCII case, an exact match first; out is
// the folder joined with the entry's own name. False when there is none or out is too small.
bool host_find_entry(const char *folder, const char *name, char *out, size_t size);

#include "host/fsx_names.h"
