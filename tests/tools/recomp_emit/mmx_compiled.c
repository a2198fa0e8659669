/* MMX code as a compiler writes it from intrinsics (-march=pentium3: MMX and the SSE integer
   extensions on mm registers): pixel rows averaged and mixed with saturation, sums of absolute
   differences, word dot products, word selection and masked byte stores. Each routine takes its
   buffers as arguments and leaves its results in `results`. */
#include <mmintrin.h>
#include <xmmintrin.h>

typedef unsigned char u8;
typedef short s16;
typedef unsigned short u16;

u8 row_a[64] = {0,   1,   2,   127, 128, 129, 254, 255, 10,  20,  30,  40,  50,  60,  70,  80,
                200, 201, 202, 203, 100, 99,  98,  97,  3,   250, 7,   240, 15,  230, 31,  220,
                1,   3,   5,   7,   9,   11,  13,  15,  255, 255, 255, 255, 0,   0,   0,   0,
                17,  34,  51,  68,  85,  102, 119, 136, 153, 170, 187, 204, 221, 238, 1,   2};
u8 row_b[64] = {255, 254, 2,   128, 127, 0,   1,   255, 11,  19,  31,  39,  51,  59,  71,  79,
                100, 101, 102, 103, 200, 199, 198, 197, 250, 3,   240, 7,   230, 15,  220, 31,
                0,   0,   0,   0,   0,   0,   0,   0,   255, 254, 253, 252, 1,   2,   3,   4,
                136, 119, 102, 85,  68,  51,  34,  17,  2,   1,   238, 221, 204, 187, 170, 153};
s16 words_a[32] = {32767, -32768, 1,     -1,    16384, -16384, 300,  -300, 1000, 2000, 3000,
                   4000,  -5000,  -6000, 7000,  -8000, 123,    -456, 789,  -1011, 32000, -32000,
                   12345, -12345, 0,     0,     1,     -1,     255,  256,  -255, -256};
s16 words_b[32] = {1,     1,     32767, -32768, 16384, 16384, -300, 300,  -1000, 2000, -3000,
                   4000,  5000,  -6000, -7000,  8000,  321,   654,  -987, 1101,  1000, -1000,
                   23456, 23456, 0,     -1,     1,      32767, -255, 256,  255,   -256};
u16 results[128];

/* results[0..31] bytes: the rows averaged, then mixed with unsigned saturation. */
__attribute__((noinline)) void blend_rows(u8 *dst, const u8 *a, const u8 *b, int n) {
  for (int i = 0; i + 8 <= n; i += 8) {
    __m64 x = *(const __m64 *)(a + i), y = *(const __m64 *)(b + i);
    __m64 avg = _mm_avg_pu8(x, y);
    __m64 mix = _mm_adds_pu8(_mm_subs_pu8(avg, _mm_set1_pi8(16)), _mm_min_pu8(x, y));
    *(__m64 *)(dst + i) = _mm_max_pu8(mix, _mm_set1_pi8(8));
  }
  _mm_empty();
}

/* Signed word arithmetic: saturated sums and differences, high and low products, packed back. */
__attribute__((noinline)) void mix_words(s16 *dst, const s16 *a, const s16 *b, int n) {
  for (int i = 0; i + 4 <= n; i += 4) {
    __m64 x = *(const __m64 *)(a + i), y = *(const __m64 *)(b + i);
    __m64 sum = _mm_adds_pi16(x, y), diff = _mm_subs_pi16(x, y);
    __m64 hi = _mm_mulhi_pi16(x, y), lo = _mm_mullo_pi16(x, y), uhi = _mm_mulhi_pu16(x, y);
    __m64 bytes = _mm_packs_pi16(_mm_srai_pi16(sum, 4), _mm_srai_pi16(diff, 5));
    __m64 ubytes = _mm_packs_pu16(_mm_srli_pi16(hi, 8), _mm_slli_pi16(lo, 3));
    __m64 mask = _mm_cmpgt_pi16(x, y);
    *(__m64 *)(dst + 2 * i) = _mm_or_si64(_mm_and_si64(mask, sum), _mm_andnot_si64(mask, uhi));
    *(__m64 *)(dst + 2 * i + 4) = _mm_xor_si64(bytes, ubytes);
  }
  _mm_empty();
}

/* The sum of absolute differences of two byte rows, n a multiple of 8. */
__attribute__((noinline)) int sad_total(const u8 *a, const u8 *b, int n) {
  __m64 total = _mm_setzero_si64();
  for (int i = 0; i + 8 <= n; i += 8) total = _mm_add_pi32(total, _mm_sad_pu8(*(const __m64 *)(a + i), *(const __m64 *)(b + i)));
  int r = _mm_cvtsi64_si32(total);
  _mm_empty();
  return r;
}

/* The dot product of two word rows with pmaddwd, the two dword halves added at the end. */
__attribute__((noinline)) int dot_words(const s16 *a, const s16 *b, int n) {
  __m64 acc = _mm_setzero_si64();
  for (int i = 0; i + 4 <= n; i += 4)
    acc = _mm_add_pi32(acc, _mm_madd_pi16(*(const __m64 *)(a + i), *(const __m64 *)(b + i)));
  acc = _mm_add_pi32(acc, _mm_srli_si64(acc, 32));
  int r = _mm_cvtsi64_si32(acc);
  _mm_empty();
  return r;
}

/* Words reordered, extracted, inserted; byte masks; a masked store; dword unpacks and shifts. */
__attribute__((noinline)) int word_games(u16 *dst, const s16 *a, const u8 *b) {
  __m64 x = *(const __m64 *)a, y = *(const __m64 *)b;
  __m64 r = _mm_shuffle_pi16(x, 0x1B);
  int w = _mm_extract_pi16(r, 2);
  r = _mm_insert_pi16(r, w + 7, 0);
  *(__m64 *)dst = r;
  *(__m64 *)(dst + 4) = _mm_max_pi16(_mm_min_pi16(x, r), _mm_sub_pi16(y, x));
  *(__m64 *)(dst + 8) = _mm_unpackhi_pi8(x, y);
  *(__m64 *)(dst + 12) = _mm_unpacklo_pi16(_mm_srl_si64(x, _mm_cvtsi32_si64(12)), _mm_sll_pi32(y, _mm_cvtsi32_si64(3)));
  *(__m64 *)(dst + 16) = _mm_unpackhi_pi32(_mm_srai_pi32(x, 3), _mm_cmpeq_pi8(x, y));
  *(__m64 *)(dst + 20) = _mm_avg_pu16(x, y);
  _mm_maskmove_si64(y, _mm_cmpgt_pi8(y, x), (char *)(dst + 24));
  int m = _mm_movemask_pi8(y);
  _mm_empty();
  return m * 65536 + w;
}

void _start(void) {
  blend_rows((u8 *)results, row_a, row_b, 64);
  mix_words((s16 *)results, words_a, words_b, 32);
  results[0] = (u16)sad_total(row_a, row_b, 64);
  results[1] = (u16)dot_words(words_a, words_b, 32);
  results[2] = (u16)word_games(results + 8, words_a, row_a);
  for (;;) {
  }
}
