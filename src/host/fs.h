// Files and paths: what the runtime needs beyond SDL2's file functions.
// Every function that fails returns false (or null) and leaves the reason in SDL_GetError(),
// so callers can print ": %s" with SDL's error text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum FsxPathType { FSX_PATH_NONE, FSX_PATH_FILE, FSX_PATH_DIRECTORY, FSX_PATH_OTHER };

struct FsxPathInfo {
  FsxPathType type;
  uint64_t size;         // bytes, files only
  int64_t modify_time_ns;  // since the Unix epoch
};

// ---- path information ----
bool fsx_get_path_info(const char *path, FsxPathInfo *info);  // false (type NONE) when it does not exist
bool fsx_path_exists(const char *path);
bool fsx_is_directory(const char *path);

// ---- creating, removing, renaming (each keeps the case-insensitive lookup of path_resolve.h current) ----
bool fsx_create_directory(const char *path);  // creates missing parents too; true when it already exists
bool fsx_remove_path(const char *path);       // a file, or an empty folder
bool fsx_rename_path(const char *from, const char *to);  // replaces a file at `to`

// ---- listing ----
enum FsxEnumResult { FSX_ENUM_CONTINUE, FSX_ENUM_STOP };
typedef FsxEnumResult (*FsxEnumCallback)(void *user, const char *folder, const char *name);
// Calls back once per entry (without "." and ".."), in the order the system lists them.
bool fsx_enumerate_directory(const char *folder, FsxEnumCallback callback, void *user);
// Names in `folder` matching the shell pattern (*, ?), sorted; case-insensitive when asked.
// Returns a null-terminated array freed with one SDL_free, or null on failure.
char **fsx_glob_directory(const char *folder, const char *pattern, bool case_insensitive, int *count);

// ---- whole files ----
// Loads the file with a NUL after its bytes; free with SDL_free. Null on failure. Only a regular
// file is read (a pipe or a device is refused without waiting on it).
void *fsx_load_file(const char *path, size_t *size);

enum FsxLoadResult {
  FSX_LOAD_OK,
  FSX_LOAD_MISSING,      // nothing at the path
  FSX_LOAD_FOLDER,       // "%s is a folder, not a file"
  FSX_LOAD_NOT_REGULAR,  // "%s is not a regular file": a pipe, a device, a socket
  FSX_LOAD_TOO_LARGE,    // "%s is too large to be %s (%llu bytes, more than %s)"
  FSX_LOAD_FAILED,       // it could not be opened or read, or memory ran out
};
// Each piece of the file as it is read, in order, before the next is read.
typedef void (*FsxPieceFn)(void *user, const void *bytes, size_t count);
// Loads a regular file of at most limit bytes into one buffer of its size, with a NUL after its
// bytes; free with SDL_free. `kind` names what the file should be in the too-large message ("an
// Xbox executable"). on_piece (may be null) sees the bytes as they arrive, so a digest is made in
// the same pass. Null on failure, with the reason in SDL_GetError() and *result (may be null).
void *fsx_load_file_limited(const char *path, uint64_t limit, const char *kind, size_t *size, FsxPieceFn on_piece,
                            void *user, FsxLoadResult *result);
// Writes the file through a temp file beside it and a rename, so a crash leaves the old file.
bool fsx_save_file(const char *path, const void *data, size_t size);

// ---- files written a line at a time (logs) ----
struct FsxStream;
FsxStream *fsx_stream_create(const char *path);  // created empty (an existing file is truncated); null on failure
bool fsx_stream_write(FsxStream *stream, const void *data, size_t size);  // written and flushed; false on failure
bool fsx_stream_close(FsxStream *stream);  // false when the last bytes could not be written; null is ignored

// ---- parts of files ----
// Writes size bytes at offset, creating the file when absent and keeping the rest of it.
bool fsx_write_at(const char *path, uint64_t offset, const void *data, size_t size);
// Creates the file when absent, then cuts it just after its last non-zero byte, rounded up to a
// multiple of granularity. False when it cannot be opened or cut; the sizes say what it did.
bool fsx_trim_zero_tail(const char *path, uint64_t granularity, uint64_t *old_size, uint64_t *new_size);

// ---- folders of the program ----
// The executable's folder, ending with a separator; empty when unknown. Decided once.
const char *fsx_base_folder(void);
// The per-user data folder for org/app, created when missing and ending with a separator;
// null when there is none. Free with SDL_free.
char *fsx_user_folder(const char *org, const char *app);
char fsx_separator(void);
std::string fsx_absolute_path(const std::string &path);  // relative ones joined to the current folder
// The per-user application-data folder (XDG_DATA_HOME, else ~/.local/share); empty when unknown.
std::string fsx_local_data_folder(void);

// ---- links and case-insensitive lookup ----
bool fsx_is_symlink(const char *path);  // the path itself is a symbolic link (whatever it points at)
// The entry of folder whose name equals name ignoring ASCII case, an exact match first; out is
// the folder joined with the entry's own name. False when there is none or out is too small.
bool fsx_find_entry(const char *folder, const char *name, char *out, size_t size);
