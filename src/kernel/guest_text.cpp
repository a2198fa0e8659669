// Windows-1252 <-> UTF-8.
#include "kernel/guest_text.h"

#include <cstdint>

namespace {

// Code points of the bytes 0x80 to 0x9F; the five bytes Windows-1252 leaves unassigned map to
// the control characters of the same value, as the host's conversion does.
const uint16_t kHighBytes[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

void append_utf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back((char)cp);
  } else if (cp < 0x800) {
    out->push_back((char)(0xC0 | cp >> 6));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  } else {
    out->push_back((char)(0xE0 | cp >> 12));
    out->push_back((char)(0x80 | (cp >> 6 & 0x3F)));
    out->push_back((char)(0x80 | (cp & 0x3F)));
  }
}

// The code point at text[*at], advancing *at; 0xFFFFFFFF for a malformed sequence.
uint32_t next_code_point(std::string_view text, size_t *at) {
  unsigned char lead = (unsigned char)text[(*at)++];
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  if (extra < 0 || lead >= 0xF8) return 0xFFFFFFFF;
  uint32_t cp = lead & (0x3F >> extra);
  for (int i = 0; i < extra; i++) {
    if (*at >= text.size() || ((unsigned char)text[*at] & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = cp << 6 | ((unsigned char)text[(*at)++] & 0x3F);
  }
  return cp;
}

}  // namespace

void xbox_GuestTextToHost(std::string_view guest, std::string *host) {
  for (char c : guest) {
    unsigned char b = (unsigned char)c;
    append_utf8(host, b >= 0x80 && b < 0xA0 ? kHighBytes[b - 0x80] : b);
  }
}

std::string xbox_HostTextToGuest(std::string_view host) {
  std::string out;
  for (size_t at = 0; at < host.size();) {
    uint32_t cp = next_code_point(host, &at);
    char byte = '?';
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) byte = (char)cp;
    for (int i = 0; i < 32 && byte == '?' && cp != '?'; i++)
      if (kHighBytes[i] == cp) byte = (char)(0x80 + i);
    out.push_back(byte);
  }
  return out;
}
