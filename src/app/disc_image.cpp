// Disc-image import: reads an XDVDFS volume and copies its files into the game folder.
#include <SDL2/SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/game_files.h"
#include "app/xdvdfs.h"
#include "guest/xbe.h"
#include "host/file.h"
#include "host/fs.h"

enum { IMPORT_PATH_MAX = 1024, COPY_PIECE = 1 << 20 };
// The most the copy reports: less than 100% when shown as a whole percent.
static const double IMPORT_COPIED_FRACTION = 0.999;

static const char volume_magic[] = "MICROSOFT*XBOX*MEDIA";
// Where the volume may start in the image file: a plain image, then the layouts of full-disc dumps.
static const uint64_t volume_offsets[] = {0, 0x18300000, 0x0FD90000, 0x02080000};

static uint8_t copy_buffer[COPY_PIECE];  // one import at a time

static uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

static bool fail(char *message, size_t size, const char *format, ...) SDL_PRINTF_VARARG_FUNC(3);
static bool fail(char *message, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (message && size) vsnprintf(message, size, format, args);
  va_end(args);
  return false;
}

// SDL's error text, or a plain one when SDL has none (a stream that just ended).
static const char *error_text(const char *otherwise) {
  const char *text = SDL_GetError();
  return text && text[0] ? text : otherwise;
}

// ---- the image ----

XdvdfsImage *xdvdfs_open_stream(SDL_RWops *stream, char *message, size_t size) {
  XdvdfsImage *image = (XdvdfsImage *)SDL_calloc(1, sizeof *image);
  if (!image) {
    SDL_RWclose(stream);
    fail(message, size, "out of memory");
    return nullptr;
  }
  image->stream = stream;
  Sint64 stream_size = SDL_RWsize(stream);
  image->image_size = stream_size > 0 ? (uint64_t)stream_size : 0;
  uint8_t sector[XDVDFS_SECTOR];
  for (uint64_t offset : volume_offsets) {
    if (!xdvdfs_read_at(image, offset + 0x10000, sector, sizeof sector)) continue;
    if (memcmp(sector, volume_magic, 20) || memcmp(sector + 2028, volume_magic, 20)) continue;
    image->volume_offset = offset;
    image->root_sector = read_u32_le(sector + 20);
    image->root_size = read_u32_le(sector + 24);
    return image;
  }
  fail(message, size, "not an Xbox disc image (no XDVDFS volume found)");
  xdvdfs_close(image);
  return nullptr;
}

XdvdfsImage *xdvdfs_open(const char *path, char *message, size_t size) {
  SDL_RWops *stream = SDL_RWFromFile(path, "rb");
  if (!stream) {
    fail(message, size, "cannot open %s: %s", path, SDL_GetError());
    return nullptr;
  }
  return xdvdfs_open_stream(stream, message, size);
}

void xdvdfs_close(XdvdfsImage *image) {
  if (!image) return;
  if (image->stream) SDL_RWclose(image->stream);
  SDL_free(image);
}

static bool seek_to(XdvdfsImage *image, uint64_t offset) {
  return offset <= (uint64_t)INT64_MAX && SDL_RWseek(image->stream, (Sint64)offset, RW_SEEK_SET) >= 0;
}

bool xdvdfs_extent_inside(const XdvdfsImage *image, uint32_t sector, uint32_t size) {
  if (size == 0) return true;  // nothing is read, wherever it starts
  uint64_t end = image->volume_offset + (uint64_t)sector * XDVDFS_SECTOR + size;
  return image->image_size == 0 || end <= image->image_size;
}

bool xdvdfs_read_at(XdvdfsImage *image, uint64_t offset, void *buffer, size_t n) {
  if (!seek_to(image, offset)) return false;
  return n == 0 || SDL_RWread(image->stream, buffer, 1, n) == n;
}

// ---- walking ----

bool xdvdfs_safe_name(const char *name, size_t length) {
  if (length == 0) return false;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c < 0x20 || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

struct XdvdfsWalk {
  XdvdfsImage *image;
  XdvdfsEntryFn callback;
  void *user;
  char *message;
  size_t message_size;
  bool stopped;
  // The tables of the folders from the root down to the one being read, as byte ranges of the volume.
  uint64_t open_start[XDVDFS_MAX_DEPTH + 2], open_end[XDVDFS_MAX_DEPTH + 2];
};

static bool xdvdfs_read_directory(XdvdfsWalk *walk, uint32_t sector, uint32_t size, const char *path, int depth);

// Walks one table held in memory; entries are visited from the root, right subtree first.
static bool xdvdfs_walk_directory(XdvdfsWalk *walk, const uint8_t *table, uint32_t size, const char *path, int depth) {
  uint32_t slots = size / 4 + 1;
  uint32_t *stack = (uint32_t *)SDL_malloc(slots * sizeof *stack);
  uint8_t *visited = (uint8_t *)SDL_calloc(slots / 8 + 1, 1);
  if (!stack || !visited) {
    SDL_free(stack);
    SDL_free(visited);
    return fail(walk->message, walk->message_size, "out of memory");
  }
  uint32_t top = 0;
  stack[top++] = 0;
  bool ok = true;
  while (ok && top > 0 && !walk->stopped) {
    uint32_t offset = stack[--top];
    if ((uint64_t)offset + 14 > size) continue;
    const uint8_t *e = table + offset;
    uint16_t left = read_u16(e), right = read_u16(e + 2);
    if (left == 0xFFFF) continue;
    uint32_t position = offset / 4;
    if (visited[position / 8] & (1u << (position % 8))) {
      ok = fail(walk->message, walk->message_size, "disc image directory is malformed");
      break;
    }
    visited[position / 8] |= (uint8_t)(1u << (position % 8));
    if (++walk->image->entry_count > (int32_t)XDVDFS_MAX_ENTRIES) {
      ok = fail(walk->message, walk->message_size, "disc image has too many files");
      break;
    }
    uint32_t entry_sector = read_u32_le(e + 4), entry_size = read_u32_le(e + 8);
    bool is_folder = (e[12] & XDVDFS_ATTRIBUTE_FOLDER) != 0;
    uint32_t name_length = e[13];
    if ((uint64_t)offset + 14 + name_length > size) {
      ok = fail(walk->message, walk->message_size, "disc image directory is truncated");
      break;
    }
    const char *name = (const char *)e + 14;
    if (!xdvdfs_safe_name(name, name_length)) {
      ok = fail(walk->message, walk->message_size, "disc image contains an unsafe file name");
      break;
    }
    if (left && top < slots) stack[top++] = (uint32_t)left * 4;
    if (right && top < slots) stack[top++] = (uint32_t)right * 4;
    // A path that does not fit is refused: cutting it would name another file.
    char entry_path[IMPORT_PATH_MAX];
    int length = snprintf(entry_path, sizeof entry_path, "%s%s%.*s", path, path[0] ? "/" : "", (int)name_length, name);
    if (length < 0 || (size_t)length >= sizeof entry_path) {
      ok = fail(walk->message, walk->message_size, "disc image holds a path longer than %d characters",
                IMPORT_PATH_MAX - 1);
      break;
    }
    if (!walk->callback(walk->user, entry_path, is_folder, entry_sector, entry_size)) {
      walk->stopped = true;
      break;
    }
    if (is_folder && entry_size != 0) ok = xdvdfs_read_directory(walk, entry_sector, entry_size, entry_path, depth + 1);
  }
  SDL_free(stack);
  SDL_free(visited);
  return ok;
}

static bool xdvdfs_read_directory(XdvdfsWalk *walk, uint32_t sector, uint32_t size, const char *path, int depth) {
  if (depth > (int)XDVDFS_MAX_DEPTH || size > XDVDFS_MAX_TABLE)
    return fail(walk->message, walk->message_size, "disc image directory is malformed");
  // A folder whose table overlaps one above it leads back into itself: a loop of folders.
  uint64_t start = (uint64_t)sector * XDVDFS_SECTOR, end = start + size;
  for (int i = 0; i < depth; i++)
    if (start < walk->open_end[i] && walk->open_start[i] < end)
      return fail(walk->message, walk->message_size, "disc image directory is malformed (the folder %s contains itself)",
                  path);
  walk->open_start[depth] = start;
  walk->open_end[depth] = end;
  if (!xdvdfs_extent_inside(walk->image, sector, size))
    return fail(walk->message, walk->message_size, "cannot read disc image: the table of %s lies past its end",
                path[0] ? path : "the root folder");
  // Many folders may point at one large table: the bytes read by one walk are bounded too.
  walk->image->directory_bytes += size;
  if (walk->image->directory_bytes > XDVDFS_MAX_DIRECTORY_BYTES)
    return fail(walk->message, walk->message_size, "disc image directories are too large");
  uint8_t *table = (uint8_t *)SDL_malloc(size);
  if (!table) return fail(walk->message, walk->message_size, "out of memory");
  SDL_ClearError();
  bool ok = xdvdfs_read_at(walk->image, walk->image->volume_offset + (uint64_t)sector * XDVDFS_SECTOR, table, size);
  if (!ok)
    fail(walk->message, walk->message_size, "cannot read disc image: %s", error_text("the image ends too early"));
  else
    ok = xdvdfs_walk_directory(walk, table, size, path, depth);
  SDL_free(table);
  return ok;
}

bool xdvdfs_walk(XdvdfsImage *image, XdvdfsEntryFn callback, void *user, char *message, size_t size) {
  image->entry_count = 0;
  image->directory_bytes = 0;
  if (image->root_size == 0) return true;
  XdvdfsWalk walk = {image, callback, user, message, size, false, {}, {}};
  return xdvdfs_read_directory(&walk, image->root_sector, image->root_size, "", 0);
}

// ---- copying ----

bool xdvdfs_extract_file(XdvdfsImage *image, uint32_t sector, uint32_t size, const char *target, XdvdfsCountFn counter,
                         void *user, char *message, size_t message_size) {
  if (!seek_to(image, image->volume_offset + (uint64_t)sector * XDVDFS_SECTOR))
    return fail(message, message_size, "cannot seek in disc image: %s", SDL_GetError());
  HostStream *out = host_stream_create(target);
  if (!out) return fail(message, message_size, "cannot create %s: %s", target, SDL_GetError());
  uint32_t left = size;
  do {
    size_t piece = left < (uint32_t)COPY_PIECE ? left : (size_t)COPY_PIECE;
    SDL_ClearError();
    if (piece && SDL_RWread(image->stream, copy_buffer, 1, piece) != piece) {
      host_stream_close(out);
      return fail(message, message_size, "disc image ended early: %s", error_text("end of file"));
    }
    // The host's reason names the cause, such as "no space left on the device".
    if (piece && !host_stream_write(out, copy_buffer, piece)) {
      fail(message, message_size, "cannot write %s: %s", target, SDL_GetError());
      host_stream_close(out);
      return false;
    }
    left -= (uint32_t)piece;
    if (counter) counter(user, piece);
  } while (left > 0);
  if (!host_stream_close(out))
    return fail(message, message_size, "cannot finish writing %s: %s", target, SDL_GetError());
  return true;
}

// ---- removing a tree ----

static bool path_present(const char *path) { return host_is_symlink(path) || host_path_exists(path); }

bool remove_tree(const char *path) {
  if (!path_present(path)) return true;
  // A link is removed itself, never what it points at.
  if (host_is_directory(path) && !host_is_symlink(path)) {
    int count = 0;
    char **names = host_glob_directory(path, nullptr, false, &count);
    if (!names) return false;
    bool ok = true;
    for (int i = 0; i < count; i++) {
      char child[IMPORT_PATH_MAX];
      if (!path_join(child, sizeof child, path, names[i])) {
        SDL_SetError("path too long in %s", path);
        ok = false;
        continue;
      }
      ok = remove_tree(child) && ok;
    }
    SDL_free(names);
    if (!ok) return false;
  }
  return host_remove_path(path);
}

// ---- the import ----

struct ImportJob {
  XdvdfsImage *image;
  char extract_folder[IMPORT_PATH_MAX];  // target + ".partial"
  ImportProgressFn progress;
  void *user;
  uint64_t total_bytes, copied_bytes;
  const char *current;
  char *message;
  size_t message_size;
  bool failed;
  bool found_xbe;
  uint32_t xbe_sector, xbe_size;
};

static bool is_root_xbe(const char *path) { return SDL_strcasecmp(path, "default.xbe") == 0; }

static void import_count_bytes(void *user, uint64_t bytes) {
  ImportJob *job = (ImportJob *)user;
  job->copied_bytes += bytes;
  if (!job->progress) return;
  double fraction = job->total_bytes ? (double)job->copied_bytes / (double)job->total_bytes : 1.0;
  // The check and the swap come after the last byte: 100% is reported only once they succeeded.
  job->progress(job->user, SDL_min(fraction, IMPORT_COPIED_FRACTION), job->current);
}

static bool import_scan_entry(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size) {
  ImportJob *job = (ImportJob *)user;
  if (is_folder) return true;
  // Refused before anything is created: such a file could only be copied in part.
  if (!xdvdfs_extent_inside(job->image, sector, size)) {
    fail(job->message, job->message_size, "disc image ended early: %s lies past its end", path);
    job->failed = true;
    return false;
  }
  job->total_bytes += size;
  if (!job->found_xbe && is_root_xbe(path)) {
    job->found_xbe = true;
    job->xbe_sector = sector;
    job->xbe_size = size;
  }
  return true;
}

static bool import_extract_entry(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size) {
  ImportJob *job = (ImportJob *)user;
  char target[IMPORT_PATH_MAX];
  if (!path_join(target, sizeof target, job->extract_folder, path)) {
    fail(job->message, job->message_size, "path too long: %s/%s", job->extract_folder, path);
    job->failed = true;
    return false;
  }
  if (is_folder) {
    if (!host_create_directory(target)) {
      fail(job->message, job->message_size, "cannot create %s: %s", target, SDL_GetError());
      job->failed = true;
    }
    return !job->failed;
  }
  if (is_root_xbe(path)) return true;
  job->current = path;
  job->failed = !xdvdfs_extract_file(job->image, sector, size, target, import_count_bytes, job, job->message,
                                     job->message_size);
  return !job->failed;
}

// ---- the swap of the game folder ----
//
// The extracted folder replaces the target in steps that a kill may interrupt at any point:
//   1. the journal target + ".swap" is written: the ".partial" folder is complete, its default.xbe
//      of the right game;
//   2. the previous target is moved aside to target + ".old";
//   3. the ".partial" folder is moved to the target;
//   4. the new target is checked (a failure puts the previous one back);
//   5. the ".old" folder is removed;
//   and the journal is removed last.
// import_recover reads what is left at the next start (or before the next import) and either
// finishes the swap or undoes it, whichever leaves a complete, checked folder.

static ImportStepHook step_hook;

void import_set_step_hook(ImportStepHook hook) { step_hook = hook; }

static void reached(ImportStep step) {
  if (step_hook) step_hook(step);
}

struct SwapPaths {
  char partial[IMPORT_PATH_MAX], aside[IMPORT_PATH_MAX], journal[IMPORT_PATH_MAX], lock[IMPORT_PATH_MAX];
};

static bool swap_paths(const char *target, SwapPaths *paths, char *message, size_t size) {
  struct {
    char *out;
    const char *suffix;
  } names[] = {{paths->partial, ".partial"}, {paths->aside, ".old"}, {paths->journal, ".swap"}, {paths->lock, ".lock"}};
  for (auto &n : names)
    if ((size_t)snprintf(n.out, IMPORT_PATH_MAX, "%s%s", target, n.suffix) >= IMPORT_PATH_MAX)
      return fail(message, size, "path too long: %s%s", target, n.suffix);
  return true;
}

static bool is_real_folder(const char *path) { return host_is_directory(path) && !host_is_symlink(path); }

static const char journal_text[] = "Kavo Recomp: the .partial folder beside this file holds a complete import.\n";

// Steps 2 to 5 and the journal's removal; the journal is in place and `partial` holds a complete import.
static bool swap_in(const SwapPaths *paths, const char *target, XbeInfo *info, char *message, size_t size) {
  bool have_previous = false;
  if (path_present(target)) {
    if (!remove_tree(paths->aside) || !host_rename_path(target, paths->aside)) {
      fail(message, size, "cannot move the game into %s: %s", target, SDL_GetError());
      host_remove_path(paths->journal);  // nothing was swapped
      return false;
    }
    have_previous = true;
  } else if (is_real_folder(paths->aside)) {
    have_previous = true;  // moved aside by a swap that stopped before this one
  }
  reached(IMPORT_STEP_ASIDE);
  if (!host_rename_path(paths->partial, target)) {
    fail(message, size, "cannot move the game into %s: %s", target, SDL_GetError());
    if (have_previous && !host_rename_path(paths->aside, target))
      SDL_Log("import: the previous game files stay in %s: %s", paths->aside, SDL_GetError());
    host_remove_path(paths->journal);
    return false;
  }
  reached(IMPORT_STEP_MOVED);
  if (!check_game_files(target, info, message, size)) {
    remove_tree(target);
    if (have_previous && !host_rename_path(paths->aside, target))
      SDL_Log("import: the previous game files stay in %s: %s", paths->aside, SDL_GetError());
    host_remove_path(paths->journal);
    return false;
  }
  reached(IMPORT_STEP_CHECKED);
  if (have_previous && !remove_tree(paths->aside)) SDL_Log("import: cannot remove %s: %s", paths->aside, SDL_GetError());
  reached(IMPORT_STEP_CLEANED);
  if (!host_remove_path(paths->journal)) SDL_Log("import: cannot remove %s: %s", paths->journal, SDL_GetError());
  return true;
}

// Puts the extracted folder in place of target. The previous target is moved aside first and
// deleted only once the new one is in and passes the check; every failure puts it back.
static bool import_replace_target(const SwapPaths *paths, const char *target, XbeInfo *info, char *message,
                                  size_t size) {
  if (!host_save_file(paths->journal, journal_text, sizeof journal_text - 1))
    return fail(message, size, "cannot write %s: %s", paths->journal, SDL_GetError());
  reached(IMPORT_STEP_MARKED);
  return swap_in(paths, target, info, message, size);
}

// What an interrupted import left beside target, put right; the import lock is held.
static ImportRecovery recover_locked(const SwapPaths *paths, const char *target) {
  XbeInfo info;
  char reason[512];
  if (path_present(paths->journal)) {
    if (is_real_folder(paths->partial)) {
      // Stopped before the new game was moved in: the extracted copy is complete; put it in.
      if (check_game_files(paths->partial, &info, reason, sizeof reason) &&
          swap_in(paths, target, &info, reason, sizeof reason)) {
        SDL_Log("import: an interrupted import was finished; %s holds the new game files", target);
        return IMPORT_RECOVERY_FINISHED;
      }
      SDL_Log("import: the interrupted import could not be finished (%s)", reason);
      remove_tree(paths->partial);
    } else if (check_game_files(target, &info, reason, sizeof reason)) {
      // Stopped after the new game was moved in and checked: only the clean-up was left.
      remove_tree(paths->aside);
      host_remove_path(paths->journal);
      SDL_Log("import: an interrupted import was finished; %s holds the new game files", target);
      return IMPORT_RECOVERY_FINISHED;
    }
    host_remove_path(paths->journal);
  } else if (path_present(paths->partial)) {
    // No journal: the copying had not ended, so the extracted folder is incomplete.
    remove_tree(paths->partial);
    SDL_Log("import: removed %s, left by an import that did not finish", paths->partial);
  }
  // Undo: the previous game files come back when the target is not usable.
  if (!is_real_folder(paths->aside)) return IMPORT_RECOVERY_NONE;
  if (check_game_files(target, &info, reason, sizeof reason)) {
    SDL_Log("import: %s is left as it is (%s holds usable game files)", paths->aside, target);
    return IMPORT_RECOVERY_NONE;
  }
  if (!check_game_files(paths->aside, &info, reason, sizeof reason)) {
    SDL_Log("import: %s is left as it is: %s", paths->aside, reason);
    return IMPORT_RECOVERY_FAILED;
  }
  if (!remove_tree(target) || !host_rename_path(paths->aside, target)) {
    SDL_Log("import: the previous game files stay in %s: %s", paths->aside, SDL_GetError());
    return IMPORT_RECOVERY_FAILED;
  }
  SDL_Log("import: an interrupted import was undone; %s holds the previous game files again", target);
  return IMPORT_RECOVERY_UNDONE;
}

ImportRecovery import_recover(const char *target) {
  SwapPaths paths;
  char reason[256];
  if (!swap_paths(target, &paths, reason, sizeof reason)) return IMPORT_RECOVERY_NONE;
  // Nothing was left: no lock file is made just to find that out.
  if (!path_present(paths.journal) && !path_present(paths.partial) && !path_present(paths.aside))
    return IMPORT_RECOVERY_NONE;
  HostFileLock *lock = nullptr;
  HostLockResult locked = host_file_lock_try(paths.lock, &lock);
  if (locked == HOST_LOCK_BUSY) {
    SDL_Log("import: another import is running; its folders beside %s are left alone", target);
    return IMPORT_RECOVERY_NONE;
  }
  if (locked != HOST_LOCK_TAKEN) SDL_Log("import: %s", SDL_GetError());  // go on: nothing else can be done
  ImportRecovery result = recover_locked(&paths, target);
  host_file_unlock(lock);
  return result;
}

static bool import_run(ImportJob *job, const SwapPaths *paths, const char *target, XbeInfo *info, bool *made_folder) {
  char *message = job->message;
  size_t size = job->message_size;
  if (!xdvdfs_walk(job->image, import_scan_entry, job, message, size) || job->failed) return false;
  if (!job->found_xbe) return fail(message, size, "This disc image has no default.xbe.");

  char *extracted = job->extract_folder;
  SDL_strlcpy(extracted, paths->partial, sizeof job->extract_folder);
  if (!remove_tree(extracted) || !host_create_directory(extracted))
    return fail(message, size, "cannot create %s: %s", extracted, SDL_GetError());
  *made_folder = true;

  char xbe_path[IMPORT_PATH_MAX];
  if (!path_join(xbe_path, sizeof xbe_path, extracted, "default.xbe"))
    return fail(message, size, "path too long: %s/default.xbe", extracted);
  job->current = "default.xbe";
  if (!xdvdfs_extract_file(job->image, job->xbe_sector, job->xbe_size, xbe_path, import_count_bytes, job, message, size))
    return false;
  size_t xbe_size = 0;
  uint8_t xbe_digest[32];
  uint8_t *xbe = xbe_load_file(xbe_path, &xbe_size, xbe_digest, nullptr);
  if (!xbe) return fail(message, size, "cannot read back default.xbe: %s", SDL_GetError());
  bool parsed = parse_xbe_digested(xbe, xbe_size, xbe_digest, info, message, size);
  SDL_free(xbe);
  if (!parsed) return false;
  info->verdict = xbe_verdict(info);
  if (info->verdict >= XBE_OTHER_GAME) return fail(message, size, "This disc is %s.", xbe_verdict_text(info->verdict));

  if (!xdvdfs_walk(job->image, import_extract_entry, job, message, size) || job->failed) return false;
  return import_replace_target(paths, target, info, message, size);
}

// The import with the lock held: what an interrupted one left is put right first.
static bool import_locked(const SwapPaths *paths, const char *image_path, const char *target, ImportProgressFn progress,
                          void *user, XbeInfo *info, char *message, size_t size) {
  recover_locked(paths, target);
  XdvdfsImage *image = xdvdfs_open(image_path, message, size);
  if (!image) return false;
  ImportJob job = {};
  job.image = image;
  job.progress = progress;
  job.user = user;
  job.current = "";
  job.message = message;
  job.message_size = size;
  bool made_folder = false;
  bool ok = import_run(&job, paths, target, info, &made_folder);
  xdvdfs_close(image);
  if (!ok && made_folder) remove_tree(job.extract_folder);
  if (ok && progress) progress(user, 1.0, "");
  return ok;
}

bool import_disc_image(const char *image_path, const char *target, ImportProgressFn progress, void *user,
                       XbeInfo *info, char *message, size_t size) {
  memset(info, 0, sizeof *info);
  SwapPaths paths;
  if (!swap_paths(target, &paths, message, size)) return false;
  // One import at a time per target: a second one touches nothing.
  HostFileLock *lock = nullptr;
  HostLockResult locked = host_file_lock_try(paths.lock, &lock);
  if (locked == HOST_LOCK_BUSY) return fail(message, size, "another import is running");
  if (locked != HOST_LOCK_TAKEN) return fail(message, size, "cannot lock the import: %s", SDL_GetError());
  bool ok = import_locked(&paths, image_path, target, progress, user, info, message, size);
  host_file_unlock(lock);
  return ok;
}
