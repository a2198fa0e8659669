// Xbox executables (XBE): the reader, its SHA-256 digests and the verdict on a player's copy.
// Shared by the program and the recompiler.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/fs.h"

enum { XBE_MAX_SECTIONS = 64, XBE_MAX_LIBRARIES = 64 };

struct XbeSectionInfo {
  char name[16];
  uint32_t virtual_address, virtual_size, raw_offset, raw_size;
};

struct XbeLibraryInfo {
  char name[8];  // the file's 8 name bytes, not NUL-terminated
  uint16_t build;
};

// Verdicts on an executable.
enum { XBE_KNOWN_DUMP = 0, XBE_LAYOUT_MATCHES = 1, XBE_OTHER_GAME = 2, XBE_NOT_XBE = 3 };

struct XbeInfo {
  uint32_t base;
  uint32_t entry;         // decoded
  uint32_t kernel_thunk;  // decoded
  uint32_t title_id;
  char title[41];
  uint32_t section_count;
  XbeSectionInfo sections[XBE_MAX_SECTIONS];
  uint32_t library_count;
  XbeLibraryInfo libraries[XBE_MAX_LIBRARIES];
  uint16_t max_build;
  uint8_t xbe_sha256[32];    // of the whole file
  uint8_t image_sha256[32];  // of the section data
  int32_t verdict;
  uint8_t has_more_files;
};

// The title identifier of the supported game.
enum : uint32_t { XBE_SUPPORTED_TITLE_ID = 0x4A4B0031 };

// XOR keys of the encoded entry point and kernel thunk address.
enum : uint32_t {
  XBE_ENTRY_KEY_RETAIL = 0xA8FC57AB,
  XBE_THUNK_KEY_RETAIL = 0x5B6D40B6,
  XBE_ENTRY_KEY_DEBUG = 0x94859D4B,
  XBE_THUNK_KEY_DEBUG = 0xEFB1F152,
};

// The largest file that can be an executable: it has to fit the console's 64 MiB of memory.
enum : uint64_t { XBE_FILE_MAX = 64ull << 20 };

// ---- reading ----
// Reads a whole executable in memory into info (cleared first, but for verdict and has_more_files).
// False with the reason in message; no address is followed before it is checked.
bool parse_xbe(const uint8_t *data, size_t size, XbeInfo *info, char *message, size_t message_size);
// The same with the whole file's SHA-256 already made (by xbe_load_file), so it is not made again.
bool parse_xbe_digested(const uint8_t *data, size_t size, const uint8_t file_sha256[32], XbeInfo *info,
                        char *message, size_t message_size);
// Loads an executable whole: a regular file of at most XBE_FILE_MAX bytes, its SHA-256 made in the
// same pass. Free with SDL_free. Null with the reason in SDL_GetError() and *result (may be null).
uint8_t *xbe_load_file(const char *path, size_t *size, uint8_t file_sha256[32], HostLoadResult *result);
uint32_t read_u32_le(const uint8_t *p);  // from any alignment
// True when some section holds the address (virtual address <= address < virtual address + size).
bool xbe_va_in_section(const XbeInfo *info, uint32_t address);
// True when n bytes at the image address lie in the file; offset = address - base.
bool xbe_file_span(uint32_t address, uint32_t base, size_t file_size, size_t n, size_t *offset);

// ---- the verdict ----
int xbe_verdict(const XbeInfo *info);  // XBE_KNOWN_DUMP, XBE_LAYOUT_MATCHES or XBE_OTHER_GAME
// For tests: one more whole-file digest (64 hex digits) that counts as a known dump; null forgets it.
void xbe_test_set_known_dump(const char *hex);

// ---- texts ----
const char *xbe_verdict_text(int verdict);
void sha256_hex(const uint8_t digest[32], char out[65]);  // lower-case hex and a NUL
