// Xbox executables: the reader, the digests, the verdict and their texts.
#include "guest/xbe.h"

#include <cstdio>
#include <cstring>

#include "guest/sha256.h"

// Whole-file digests of copies of the executable known to be good, ending with an empty entry.
// The build that carries the translated code names its own copy through KVR_KNOWN_XBE_SHA256.
#ifndef KVR_KNOWN_XBE_SHA256
#define KVR_KNOWN_XBE_SHA256 ""
#endif
static const char *const known_dumps[] = {KVR_KNOWN_XBE_SHA256, ""};
static char test_known_dump[65];

struct XbeLayoutRow {
  const char *name;
  uint32_t virtual_address;
};

// Where the supported executable's sections begin, ending with an empty row.
static const XbeLayoutRow layout_rows[] = {
    {".text", 0x11000},    {"D3D", 0x2AD9A0},    {"DSOUND", 0x2C1140}, {"XGRPH", 0x2FD740},
    {"XPP", 0x3067A0},     {".rdata", 0x30C8A0}, {"APPDATA", 0x340900}, {nullptr, 0},
};

enum {
  XBE_HEADER_SIZE = 0x178,
  XBE_CERTIFICATE_SIZE = 92,  // up to the end of the title name
  XBE_SECTION_HEADER_SIZE = 56,
  XBE_LIBRARY_SIZE = 16,
  XBE_TITLE_CHARS = 40,
};

uint32_t read_u32_le(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t read_u16_le(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

bool xbe_file_span(uint32_t address, uint32_t base, size_t file_size, size_t n, size_t *offset) {
  if (address < base) return false;
  size_t at = (size_t)(address - base);
  if (at > file_size || file_size - at < n) return false;
  if (offset) *offset = at;
  return true;
}

bool xbe_va_in_section(const XbeInfo *info, uint32_t address) {
  for (uint32_t i = 0; i < info->section_count && i < XBE_MAX_SECTIONS; i++) {
    const XbeSectionInfo &s = info->sections[i];
    if (s.virtual_address <= address && address - s.virtual_address < s.virtual_size) return true;
  }
  return false;
}

static bool fail(char *message, size_t size, const char *text, unsigned value = 0) {
  if (message && size) snprintf(message, size, text, value);
  return false;
}

bool parse_xbe(const uint8_t *data, size_t size, XbeInfo *info, char *message, size_t message_size) {
  return parse_xbe_digested(data, size, nullptr, info, message, message_size);
}

static void hash_piece(void *user, const void *bytes, size_t count) {
  sha256_update((Sha256Context *)user, bytes, count);
}

uint8_t *xbe_load_file(const char *path, size_t *size, uint8_t file_sha256[32], HostLoadResult *result) {
  Sha256Context ctx;
  sha256_init(&ctx);
  uint8_t *data =
      (uint8_t *)host_load_file_limited(path, XBE_FILE_MAX, "an Xbox executable", size, hash_piece, &ctx, result);
  if (data) sha256_final(&ctx, file_sha256);
  return data;
}

bool parse_xbe_digested(const uint8_t *data, size_t size, const uint8_t file_sha256[32], XbeInfo *info,
                        char *message, size_t message_size) {
  int32_t verdict = info->verdict;
  uint8_t has_more_files = info->has_more_files;
  memset(info, 0, sizeof *info);
  info->verdict = verdict;
  info->has_more_files = has_more_files;

  if (size < 4 || memcmp(data, "XBEH", 4) != 0)
    return fail(message, message_size, "not an Xbox executable (no XBEH header)");
  if (size < XBE_HEADER_SIZE)
    return fail(message, message_size, "truncated Xbox executable (%u bytes, shorter than its 376-byte header)",
                (unsigned)size);
  uint32_t base = read_u32_le(data + 0x104);
  uint32_t certificate = read_u32_le(data + 0x118);
  uint32_t section_count = read_u32_le(data + 0x11C);
  uint32_t section_table = read_u32_le(data + 0x120);
  uint32_t entry_encoded = read_u32_le(data + 0x128);
  uint32_t thunk_encoded = read_u32_le(data + 0x158);
  uint32_t library_count = read_u32_le(data + 0x160);
  uint32_t library_table = read_u32_le(data + 0x164);
  info->base = base;

  if (section_count == 0 || section_count > XBE_MAX_SECTIONS)
    return fail(message, message_size, "unexpected section count %u", section_count);
  info->section_count = section_count;

  size_t at;
  if (!xbe_file_span(certificate, base, size, XBE_CERTIFICATE_SIZE, &at))
    return fail(message, message_size, "certificate outside the file");
  info->title_id = read_u32_le(data + at + 8);
  for (int i = 0; i < XBE_TITLE_CHARS; i++) {
    uint16_t c = read_u16_le(data + at + 12 + 2 * i);
    if (c == 0) break;
    info->title[i] = c >= 0x20 && c <= 0x7E ? (char)c : '?';
  }

  size_t table;
  if (!xbe_file_span(section_table, base, size, (size_t)section_count * XBE_SECTION_HEADER_SIZE, &table))
    return fail(message, message_size, "section table outside the file");
  for (uint32_t i = 0; i < section_count; i++) {
    const uint8_t *h = data + table + (size_t)i * XBE_SECTION_HEADER_SIZE;
    XbeSectionInfo &s = info->sections[i];
    s.virtual_address = read_u32_le(h + 4);
    s.virtual_size = read_u32_le(h + 8);
    s.raw_offset = read_u32_le(h + 12);
    s.raw_size = read_u32_le(h + 16);
    if (s.raw_offset > size || s.raw_size > size - s.raw_offset)
      return fail(message, message_size, "section %u data outside the file", i);
    size_t name;
    if (xbe_file_span(read_u32_le(h + 20), base, size, 1, &name)) {
      for (size_t k = 0; k < sizeof s.name - 1 && name + k < size && data[name + k]; k++) s.name[k] = (char)data[name + k];
    }
  }

  size_t libraries;
  if (library_count <= XBE_MAX_LIBRARIES &&
      xbe_file_span(library_table, base, size, (size_t)library_count * XBE_LIBRARY_SIZE, &libraries)) {
    info->library_count = library_count;
    for (uint32_t i = 0; i < library_count; i++) {
      const uint8_t *l = data + libraries + (size_t)i * XBE_LIBRARY_SIZE;
      memcpy(info->libraries[i].name, l, sizeof info->libraries[i].name);
      info->libraries[i].build = read_u16_le(l + 12);
      if (info->libraries[i].build > info->max_build) info->max_build = info->libraries[i].build;
    }
  }

  info->entry = entry_encoded ^ XBE_ENTRY_KEY_RETAIL;
  info->kernel_thunk = thunk_encoded ^ XBE_THUNK_KEY_RETAIL;
  if (!xbe_va_in_section(info, info->entry)) {
    info->entry = entry_encoded ^ XBE_ENTRY_KEY_DEBUG;
    info->kernel_thunk = thunk_encoded ^ XBE_THUNK_KEY_DEBUG;
  }

  if (file_sha256)
    memcpy(info->xbe_sha256, file_sha256, sizeof info->xbe_sha256);
  else
    sha256(data, size, info->xbe_sha256);
  Sha256Context ctx;
  sha256_init(&ctx);
  for (uint32_t i = 0; i < section_count; i++)
    sha256_update(&ctx, data + info->sections[i].raw_offset, info->sections[i].raw_size);
  sha256_final(&ctx, info->image_sha256);
  return true;
}

void xbe_test_set_known_dump(const char *hex) {
  test_known_dump[0] = 0;
  if (hex) snprintf(test_known_dump, sizeof test_known_dump, "%s", hex);
}

static bool is_known_dump(const char *hex) {
  for (const char *const *known = known_dumps; (*known)[0]; known++)
    if (!strcmp(*known, hex)) return true;
  return test_known_dump[0] && !strcmp(test_known_dump, hex);
}

int xbe_verdict(const XbeInfo *info) {
  if (info->title_id != XBE_SUPPORTED_TITLE_ID) return XBE_OTHER_GAME;
  char hex[65];
  sha256_hex(info->xbe_sha256, hex);
  if (is_known_dump(hex)) return XBE_KNOWN_DUMP;
  for (const XbeLayoutRow *row = layout_rows; row->name; row++) {
    bool found = false;
    for (uint32_t i = 0; i < info->section_count && i < XBE_MAX_SECTIONS && !found; i++)
      found = !strcmp(info->sections[i].name, row->name) && info->sections[i].virtual_address == row->virtual_address;
    if (!found) return XBE_OTHER_GAME;
  }
  return XBE_LAYOUT_MATCHES;
}

const char *xbe_verdict_text(int verdict) {
  switch (verdict) {
    case XBE_KNOWN_DUMP: return "Tessarin Kavo (USA), known dump";
    case XBE_LAYOUT_MATCHES: return "Tessarin Kavo (USA), layout matches but this exact dump has not been seen before";
    case XBE_OTHER_GAME: return "a different game or region; only the USA release is supported";
    default: return "not an Xbox executable";
  }
}

void sha256_hex(const uint8_t digest[32], char out[65]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[64] = 0;
}
