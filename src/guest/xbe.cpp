// Xbox executables: verdict texts and digest text.
#include "guest/xbe.h"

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
