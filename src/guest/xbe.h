// Xbox executables (XBE): the reader, its SHA-256 digests and the verdict on a player's copy.
// Shared by the program and the recompiler.
#pragma once
#include <cstddef>
#include <cstdint>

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

// ---- texts ----
const char *xbe_verdict_text(int verdict);
void sha256_hex(const uint8_t digest[32], char out[65]);  // lower-case hex and a NUL
