// Probes of guest memory for the executor's report: words at given addresses, pointer chains and
// searches of guest RAM for NaN matrices and 640/480 pairs. Every word is read checked; an
// address without mapped memory reads as absent.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/nv2a.h"
#include "debug/nv2a_stats.h"
#include "debug/pushbuffer.h"

namespace {

constexpr uint32_t kProbeLow = 0x1000, kProbeEnd = 0x4000000;

// Up to max numbers in C notation separated by ",", from the first 255 characters of text.
int parse_list(const char *text, uint32_t *out, int max) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s", text);
  int n = 0;
  for (char *p = buf; *p && n < max;) {
    char *end;
    unsigned long v = strtoul(p, &end, 0);
    if (end == p) break;
    out[n++] = (uint32_t)v;
    p = end;
    while (*p == ',' || *p == ' ') p++;
  }
  return n;
}

// The word at guest word index i of RAM, or false outside mapped memory.
bool ram_word(uint32_t i, uint32_t *w) { return xbox_PushBufferReadWord(i * 4, w); }

}  // namespace

void xbox_Nv2aPeek(void) {
  const char *text = getenv("RECOMP_PEEK");
  if (!text) return;
  uint32_t addresses[128];
  int n = parse_list(text, addresses, 128);
  for (int i = 0; i < n; i++) {
    uint32_t a = addresses[i], w;
    if (a < kProbeLow || (uint64_t)a + 4 > kProbeEnd || !xbox_PushBufferReadWord(a, &w)) continue;
    fprintf(stderr, "  [PEEK] 0x%08X = %08X  (%g)\n", a, w, xbox_Nv2aFloat(w));
  }
  fflush(stderr);
}

void xbox_Nv2aPeekChain(void) {
  const char *text = getenv("RECOMP_PEEK_CHAIN");
  if (!text) return;
  uint32_t list[128];
  int n = parse_list(text, list, 128);
  if (n < 1) return;
  uint32_t at = list[0];
  fprintf(stderr, "  [CHAIN] start 0x%08X\n", at);
  for (int step = 1; step < n; step++) {
    uint32_t w;
    if (at < kProbeLow || (uint64_t)at + 4 > 0x3FFFFFF || !xbox_PushBufferReadWord(at, &w)) {
      fprintf(stderr, "  [CHAIN] step %d: 0x%08X is not a guest pointer -- chain ends\n", step, at);
      fflush(stderr);
      return;
    }
    uint32_t next = w + list[step];
    fprintf(stderr, "  [CHAIN] step %d: deref +0x%X -> 0x%08X\n", step, list[step], next);
    at = next;
  }
  uint32_t w;
  if (at >= kProbeLow && (uint64_t)at + 4 <= kProbeEnd && xbox_PushBufferReadWord(at, &w))
    fprintf(stderr, "  [CHAIN] final value at 0x%08X = 0x%08X\n", at, w);
  fflush(stderr);
}

void xbox_Nv2aFindNanMatrices(void) {
  fprintf(stderr, "[GPU] searching guest RAM for NaN matrices...\n");
  int hits = 0;
  for (uint32_t i = kProbeLow / 4; i <= 0xFFFFEB && hits < 10;) {
    uint32_t a, b, c;
    if (!ram_word(i, &a) || a != 0xFFC00000 || !ram_word(i + 1, &b) || b != 0xFFC00000 || !ram_word(i + 2, &c) ||
        c != 0xFFC00000) {
      i++;
      continue;
    }
    fprintf(stderr, "  [GPU]   0x%08X:", i * 4);
    for (uint32_t k = 0; k < 16; k++) {
      uint32_t w = 0;
      ram_word(i + k, &w);
      fprintf(stderr, " %08X", w);
    }
    fprintf(stderr, "\n");
    hits++;
    i += 17;
  }
  if (hits == 0) fprintf(stderr, "  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n");
  fflush(stderr);
}

void xbox_Nv2aFindQuad(void) {
  fprintf(stderr, "[GPU] searching guest RAM for 640.0f/480.0f pairs...\n");
  int hits = 0;
  for (uint32_t j = kProbeLow / 4; j + 7 <= 0xFFFFF7 && hits < 12;) {
    uint32_t w;
    if (!ram_word(j, &w) || (w != 0x44200000 && w != 0x43F00000)) {
      j++;
      continue;
    }
    uint32_t words[8] = {};
    bool has640 = false, has480 = false;
    for (uint32_t k = 0; k < 8; k++) {
      ram_word(j + k, &words[k]);
      has640 |= words[k] == 0x44200000;
      has480 |= words[k] == 0x43F00000;
    }
    if (!has640 || !has480) {
      j++;
      continue;
    }
    fprintf(stderr, "  [GPU]   0x%08X:", j * 4);
    for (uint32_t k = 0; k < 8; k++) fprintf(stderr, " %08X", words[k]);
    fprintf(stderr, "\n");
    hits++;
    j += 9;
  }
  if (hits == 0) fprintf(stderr, "  [GPU]   none found -- the quad is not in RAM in that form\n");
  fflush(stderr);
}
