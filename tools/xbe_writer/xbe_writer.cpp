// Writes minimal Xbox executables.
#include "xbe_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>

enum : uint32_t {
  ENTRY_KEY_RETAIL = 0xA8FC57AB,
  THUNK_KEY_RETAIL = 0x5B6D40B6,
  ENTRY_KEY_DEBUG = 0x94859D4B,
  THUNK_KEY_DEBUG = 0xEFB1F152,
  IMAGE_HEADER_SIZE = 0x178,
  CERTIFICATE_SIZE = 0x1D0,
  SECTION_HEADER_SIZE = 56,
  LIBRARY_SIZE = 16,
  RAW_ALIGN = 0x1000,
};

static void put_u16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = (uint8_t)v;
  b[at + 1] = (uint8_t)(v >> 8);
}

static void put_u32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

static size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

static uint32_t section_size(const XbeWriterSection &s) {
  return s.virtual_size ? s.virtual_size : (uint32_t)s.bytes.size();
}

bool xbe_write(const XbeWriterInput &input, std::vector<uint8_t> *out, std::string *error) {
  std::vector<XbeWriterSection> sections = input.sections;
  uint32_t thunk_address = input.kernel_thunk_address;
  std::vector<uint8_t> thunks((input.kernel_imports.size() + 1) * 4, 0);
  for (size_t i = 0; i < input.kernel_imports.size(); i++) {
    uint32_t v = 0x80000000u | input.kernel_imports[i];
    for (int k = 0; k < 4; k++) thunks[4 * i + k] = (uint8_t)(v >> (8 * k));
  }
  if (thunk_address == 0) {
    uint32_t end = input.base;
    for (const XbeWriterSection &s : sections) end = std::max(end, s.virtual_address + section_size(s));
    XbeWriterSection table;
    table.name = ".kthunk";
    table.virtual_address = (uint32_t)align_up(end, RAW_ALIGN);
    table.bytes = thunks;
    table.flags = XBE_SECTION_WRITABLE | XBE_SECTION_PRELOAD;
    sections.push_back(table);
    thunk_address = table.virtual_address;
  } else {
    bool placed = false;
    for (XbeWriterSection &s : sections) {
      if (thunk_address < s.virtual_address || thunk_address - s.virtual_address >= section_size(s)) continue;
      size_t at = thunk_address - s.virtual_address;
      if (at + thunks.size() > s.bytes.size()) {
        *error = "the kernel thunk table does not fit in section " + s.name;
        return false;
      }
      memcpy(s.bytes.data() + at, thunks.data(), thunks.size());
      placed = true;
      break;
    }
    if (!placed) {
      *error = "the kernel thunk address lies in no section";
      return false;
    }
  }
  for (const XbeWriterLibrary &l : input.libraries)
    if (l.name.size() > 8) {
      *error = "library name longer than 8 characters: " + l.name;
      return false;
    }

  // Headers: image header, certificate, section table, names, shared page counters, libraries.
  size_t certificate = IMAGE_HEADER_SIZE;
  size_t section_table = certificate + CERTIFICATE_SIZE;
  size_t names = section_table + sections.size() * SECTION_HEADER_SIZE;
  std::vector<size_t> name_at;
  size_t cursor = names;
  for (const XbeWriterSection &s : sections) {
    name_at.push_back(cursor);
    cursor += s.name.size() + 1;
  }
  size_t page_counters = align_up(cursor, 4);
  size_t libraries = align_up(page_counters + (sections.size() + 1) * 2, 4);
  size_t debug_name = libraries + input.libraries.size() * LIBRARY_SIZE;
  static const char debug_file[] = "default.exe";
  size_t headers_end = align_up(debug_name + sizeof debug_file, 4);

  std::vector<size_t> raw_at;
  cursor = align_up(headers_end, RAW_ALIGN);
  for (const XbeWriterSection &s : sections) {
    raw_at.push_back(cursor);
    cursor = align_up(cursor + s.bytes.size(), RAW_ALIGN);
  }
  size_t file_size = sections.empty() ? headers_end : raw_at.back() + sections.back().bytes.size();
  std::vector<uint8_t> b(std::max(file_size, headers_end), 0);

  uint32_t base = input.base;
  uint32_t image_end = base + (uint32_t)headers_end;
  for (const XbeWriterSection &s : sections) image_end = std::max(image_end, s.virtual_address + section_size(s));

  memcpy(b.data(), "XBEH", 4);
  put_u32(b, 0x104, base);
  put_u32(b, 0x108, (uint32_t)headers_end);
  put_u32(b, 0x10C, (uint32_t)align_up(image_end - base, 0x20));
  put_u32(b, 0x110, IMAGE_HEADER_SIZE);
  put_u32(b, 0x118, base + (uint32_t)certificate);
  put_u32(b, 0x11C, (uint32_t)sections.size());
  put_u32(b, 0x120, base + (uint32_t)section_table);
  put_u32(b, 0x128, input.entry ^ (input.debug_keys ? ENTRY_KEY_DEBUG : ENTRY_KEY_RETAIL));
  put_u32(b, 0x130, 0x10000);   // stack commit
  put_u32(b, 0x134, 0x100000);  // heap reserve
  put_u32(b, 0x138, 0x1000);    // heap commit
  put_u32(b, 0x13C, base);      // PE base
  put_u32(b, 0x140, (uint32_t)align_up(image_end - base, 0x20));
  put_u32(b, 0x150, base + (uint32_t)debug_name);
  put_u32(b, 0x158, thunk_address ^ (input.debug_keys ? THUNK_KEY_DEBUG : THUNK_KEY_RETAIL));
  put_u32(b, 0x160, (uint32_t)input.libraries.size());
  put_u32(b, 0x164, input.libraries.empty() ? 0 : base + (uint32_t)libraries);
  for (size_t i = 0; i < input.libraries.size(); i++) {
    uint32_t address = base + (uint32_t)(libraries + i * LIBRARY_SIZE);
    if (input.libraries[i].name == "XBOXKRNL") put_u32(b, 0x168, address);
    if (input.libraries[i].name == "XAPILIB") put_u32(b, 0x16C, address);
  }

  put_u32(b, certificate, CERTIFICATE_SIZE);
  put_u32(b, certificate + 8, input.title_id);
  for (size_t i = 0; i < input.title.size() && i < 40; i++)
    put_u16(b, certificate + 12 + 2 * i, (uint8_t)input.title[i]);
  put_u32(b, certificate + 0x9C, 0x00000003);  // allowed media: hard disk, DVD
  put_u32(b, certificate + 0xA0, 0x00000001);  // region: North America

  for (size_t i = 0; i < sections.size(); i++) {
    const XbeWriterSection &s = sections[i];
    size_t h = section_table + i * SECTION_HEADER_SIZE;
    put_u32(b, h, s.flags);
    put_u32(b, h + 4, s.virtual_address);
    put_u32(b, h + 8, section_size(s));
    put_u32(b, h + 12, (uint32_t)raw_at[i]);
    put_u32(b, h + 16, (uint32_t)s.bytes.size());
    put_u32(b, h + 20, base + (uint32_t)name_at[i]);
    put_u32(b, h + 28, base + (uint32_t)(page_counters + 2 * i));
    put_u32(b, h + 32, base + (uint32_t)(page_counters + 2 * i + 2));
    memcpy(b.data() + name_at[i], s.name.c_str(), s.name.size() + 1);
    if (!s.bytes.empty()) memcpy(b.data() + raw_at[i], s.bytes.data(), s.bytes.size());
  }
  for (size_t i = 0; i < input.libraries.size(); i++) {
    const XbeWriterLibrary &l = input.libraries[i];
    size_t at = libraries + i * LIBRARY_SIZE;
    memcpy(b.data() + at, l.name.data(), l.name.size());
    put_u16(b, at + 8, l.major);
    put_u16(b, at + 10, l.minor);
    put_u16(b, at + 12, l.build);
    put_u16(b, at + 14, l.flags);
  }
  memcpy(b.data() + debug_name, debug_file, sizeof debug_file);
  *out = std::move(b);
  return true;
}

bool xbe_write_file(const XbeWriterInput &input, const std::string &path, std::string *error) {
  std::vector<uint8_t> bytes;
  if (!xbe_write(input, &bytes, error)) return false;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  file.close();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

XbeWriterInput xbe_writer_sample_game(void) {
  struct Row {
    const char *name;
    uint32_t address;
  };
  static const Row rows[] = {{".text", 0x11000},   {"D3D", 0x2AD9A0},    {"DSOUND", 0x2C1140}, {"XGRPH", 0x2FD740},
                             {"XPP", 0x3067A0},    {".rdata", 0x30C8A0}, {"APPDATA", 0x340900}};
  XbeWriterInput in;
  in.title_id = 0x4A4B0031;
  in.title = "Tessarin Kavo";
  for (const Row &r : rows) {
    XbeWriterSection s;
    s.name = r.name;
    s.virtual_address = r.address;
    s.virtual_size = 0x100;
    for (int i = 0; i < 64; i++) s.bytes.push_back((uint8_t)(i * 7 + r.address));
    in.sections.push_back(s);
  }
  in.sections[0].bytes[0] = 0xC3;  // ret at the entry point
  in.entry = 0x11000;
  in.kernel_thunk_address = 0x30C8A0;  // the start of .rdata
  in.kernel_imports = {49, 156};       // HalReturnToFirmware, KeTickCount
  in.libraries = {{"XAPILIB", 1, 0, 5849, 0}, {"D3D8", 1, 0, 5788, 0}};
  return in;
}
