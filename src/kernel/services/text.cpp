// Guest 8-bit text (Windows-1252) to and from host UTF-8.
#include "kernel/services/text.h"

#include <cstdint>

#include "kernel/services/codepage_1252.h"

namespace {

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
  for (char c : guest) append_utf8(host, xbox_Cp1252ToWide((uint8_t)c));
}

std::string xbox_HostTextToGuest(std::string_view host) {
  std::string out;
  for (size_t at = 0; at < host.size();) {
    uint32_t cp = next_code_point(host, &at);
    out.push_back(cp > 0xFFFF ? '?' : (char)xbox_Cp1252FromWide((uint16_t)cp));
  }
  return out;
}
