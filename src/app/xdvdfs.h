// Xbox disc images (XDVDFS): opening a volume, walking its directory tree, copying files out.
#pragma once
#include <cstddef>
#include <cstdint>

struct SDL_RWops;

enum : uint32_t {
  XDVDFS_SECTOR = 2048,
  XDVDFS_MAX_DEPTH = 32,
  XDVDFS_MAX_TABLE = 0x1000000,        // bytes of one directory table
  XDVDFS_MAX_ENTRIES = 200000,         // entries of the whole tree
  XDVDFS_MAX_DIRECTORY_BYTES = 0x4000000,  // bytes of all tables one walk reads
  XDVDFS_ATTRIBUTE_FOLDER = 0x10,
};

struct XdvdfsImage {
  SDL_RWops *stream;
  uint64_t volume_offset;  // byte offset of the volume in the image file
  uint32_t root_sector, root_size;
  int32_t entry_count;        // entries visited in the current walk
  uint64_t directory_bytes;   // table bytes read in the current walk
  uint64_t image_size;        // bytes of the image file (of the stream), 0 when unknown
};

// True when size bytes from the volume's sector lie inside the image (always for 0 bytes, and when
// the image's size is unknown).
bool xdvdfs_extent_inside(const XdvdfsImage *image, uint32_t sector, uint32_t size);

// Called per entry with its path from the disc root ("/" between folders). False stops the walk.
typedef bool (*XdvdfsEntryFn)(void *user, const char *path, bool is_folder, uint32_t sector, uint32_t size);
// Told the size of every piece copied (at least one call per file, 0 for an empty one).
typedef void (*XdvdfsCountFn)(void *user, uint64_t bytes);

// ---- the image ----
XdvdfsImage *xdvdfs_open(const char *path, char *message, size_t size);  // null with the reason
// The same on an open stream, which the image then owns (closed on failure too).
XdvdfsImage *xdvdfs_open_stream(SDL_RWops *stream, char *message, size_t size);
void xdvdfs_close(XdvdfsImage *image);  // null is allowed
bool xdvdfs_read_at(XdvdfsImage *image, uint64_t offset, void *buffer, size_t n);  // exactly n bytes

// ---- walking ----
// Visits every entry, each table's right subtree before its left, a folder's contents right after
// the folder. True also when the callback stopped it; false on a bad or unreadable tree: a folder
// whose table overlaps the table of a folder above it (a loop) is malformed, and a table that lies
// past the end of the image is refused before it is read.
bool xdvdfs_walk(XdvdfsImage *image, XdvdfsEntryFn callback, void *user, char *message, size_t size);
// No empty name, ".", "..", "/", "\\", ":" or control character.
bool xdvdfs_safe_name(const char *name, size_t length);

// ---- copying ----
// Copies one file's data into a new file at target in pieces of at most 1 MiB. False with the
// reason; a partly written target is left for the caller to remove.
bool xdvdfs_extract_file(XdvdfsImage *image, uint32_t sector, uint32_t size, const char *target, XdvdfsCountFn counter,
                         void *user, char *message, size_t message_size);
