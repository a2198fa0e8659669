// Files and paths: what the runtime needs beyond SDL2's file functions.
// Every function that fails returns false (or null) and leaves the reason in SDL_GetError(),
// so callers can print ": %s" with SDL's error text.
#pragma once
#include <cstddef>
#include <cstdint>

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

// ---- creating, removing, renaming ----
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
// Loads the file with a NUL after its bytes; free with SDL_free. Null on failure.
void *fsx_load_file(const char *path, size_t *size);
// Writes the file through a temp file beside it and a rename, so a crash leaves the old file.
bool fsx_save_file(const char *path, const void *data, size_t size);

// ---- files written a line at a time (logs) ----
struct FsxStream;
FsxStream *fsx_stream_create(const char *path);  // created empty (an existing file is truncated); null on failure
bool fsx_stream_write(FsxStream *stream, const void *data, size_t size);  // written and flushed; false on failure
void fsx_stream_close(FsxStream *stream);  // null is ignored

// ---- folders of the program ----
// The executable's folder, ending with a separator; empty when unknown. Decided once.
const char *fsx_base_folder(void);
// The per-user data folder for org/app, created when missing and ending with a separator;
// null when there is none. Free with SDL_free.
char *fsx_user_folder(const char *org, const char *app);
char fsx_separator(void);

// ---- links and case-insensitive lookup ----
bool fsx_is_symlink(const char *path);  // the path itself is a symbolic link (whatever it points at)
// The entry of folder whose name equals name ignoring ASCII case, an exact match first; out is
// the folder joined with the entry's own name. False when there is none or out is too small.
bool fsx_find_entry(const char *folder, const char *name, char *out, size_t size);
