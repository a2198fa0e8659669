// Writes minimal Xbox executables (XBE) from sections: the image header, a certificate with the
// title identifier and name, the section table, library versions and a kernel thunk table, with
// the entry point and thunk address encoded with the retail or the debug keys.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Section flags of the format.
enum : uint32_t {
  XBE_SECTION_WRITABLE = 0x1,
  XBE_SECTION_PRELOAD = 0x2,
  XBE_SECTION_EXECUTABLE = 0x4,
};

struct XbeWriterSection {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;  // 0: the size of bytes
  std::vector<uint8_t> bytes;  // the raw data in the file
  uint32_t flags = XBE_SECTION_WRITABLE | XBE_SECTION_PRELOAD | XBE_SECTION_EXECUTABLE;
};

struct XbeWriterLibrary {
  std::string name;  // up to 8 characters, e.g. "XAPILIB", "D3D8"
  uint16_t major = 1, minor = 0, build = 0, flags = 0;
};

struct XbeWriterInput {
  uint32_t base = 0x10000;
  uint32_t entry = 0;  // guest address, written encoded
  uint32_t title_id = 0;
  std::string title;  // up to 40 characters; each byte becomes one UTF-16 character (Latin-1)
  std::vector<XbeWriterSection> sections;
  std::vector<XbeWriterLibrary> libraries;
  // Kernel imports by ordinal, written as 0x80000000 | ordinal and ended with a 0 entry.
  std::vector<uint32_t> kernel_imports;
  // Where the thunk table goes: inside one of the sections (which must have room), or 0 for a
  // section ".kthunk" of its own after the highest section.
  uint32_t kernel_thunk_address = 0;
  bool debug_keys = false;  // encode with the debug keys instead of the retail ones
};

// ---- writing ----
// The whole file. False with the reason in error (bad section names, overlapping thunk table...).
bool xbe_write(const XbeWriterInput &input, std::vector<uint8_t> *out, std::string *error);
bool xbe_write_file(const XbeWriterInput &input, const std::string &path, std::string *error);

// ---- a ready-made test executable ----
// A small executable with the seven sections of the supported game at their addresses, its title
// identifier and name, two libraries (builds 5849 and 5788) and two kernel imports.
XbeWriterInput xbe_writer_sample_game(void);
