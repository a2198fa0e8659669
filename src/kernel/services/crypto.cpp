// SHA-1, HMAC-SHA1 and RC4 on the guest's records, and the public-key stubs.
#include "kernel/services/crypto.h"

#include <cstring>

#include "guest/guest_access.h"
#include "kernel/services/common.h"

enum : uint32_t { SHA1_COUNT_LOW = 20, SHA1_COUNT_HIGH = 24, SHA1_BUFFER = 28, HMAC_BLOCK = 64 };

static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
static inline uint32_t load32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static inline void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Word i of the message schedule, kept in a ring of 16 and extended as the rounds need it.
static inline uint32_t sha1_word(uint32_t w[16], int i) {
  if (i >= 16) w[i & 15] = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
  return w[i & 15];
}

void xbox_Sha1Block(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
           block[4 * i + 3];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Five rounds at a time with the working values named in place, so the rotation needs no moves.
#define SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F2(b, c, d) (b ^ c ^ d)
#define SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))
#define SHA1_ROUND(a, b, c, d, e, F, k, i) \
  e += rotl(a, 5) + F(b, c, d) + k + sha1_word(w, i); \
  b = rotl(b, 30);
#define SHA1_FIVE(F, k, i)                 \
  SHA1_ROUND(a, b, c, d, e, F, k, i)       \
  SHA1_ROUND(e, a, b, c, d, F, k, i + 1)   \
  SHA1_ROUND(d, e, a, b, c, F, k, i + 2)   \
  SHA1_ROUND(c, d, e, a, b, F, k, i + 3)   \
  SHA1_ROUND(b, c, d, e, a, F, k, i + 4)
#pragma GCC unroll 4
  for (int i = 0; i < 20; i += 5) { SHA1_FIVE(SHA1_F1, 0x5A827999u, i) }
#pragma GCC unroll 4
  for (int i = 20; i < 40; i += 5) { SHA1_FIVE(SHA1_F2, 0x6ED9EBA1u, i) }
#pragma GCC unroll 4
  for (int i = 40; i < 60; i += 5) { SHA1_FIVE(SHA1_F3, 0x8F1BBCDCu, i) }
#pragma GCC unroll 4
  for (int i = 60; i < 80; i += 5) { SHA1_FIVE(SHA1_F2, 0xCA62C1D6u, i) }
#undef SHA1_FIVE
#undef SHA1_ROUND
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

void xbox_Sha1Init(uint8_t *context) {
  if (!context) return;
  static const uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memcpy(context, initial, sizeof initial);
  memset(context + SHA1_COUNT_LOW, 0, (uint32_t)SHA1_CONTEXT_BYTES - (uint32_t)SHA1_COUNT_LOW);
}

void xbox_Sha1Update(uint8_t *context, const uint8_t *data, uint32_t length) {
  if (!context || !data || length == 0) return;
  uint32_t low = load32(context + SHA1_COUNT_LOW), high = load32(context + SHA1_COUNT_HIGH);
  uint32_t used = (low >> 3) & 63;
  uint32_t added = low + (length << 3);
  high += (added < low) + (length >> 29);
  store32(context + SHA1_COUNT_LOW, added);
  store32(context + SHA1_COUNT_HIGH, high);
  uint32_t state[5];
  memcpy(state, context, sizeof state);
  uint8_t *buffer = context + SHA1_BUFFER;
  if (used) {
    uint32_t take = 64 - used < length ? 64 - used : length;
    memcpy(buffer + used, data, take);
    data += take, length -= take, used += take;
    if (used < 64) return;
    xbox_Sha1Block(state, buffer);
  }
  for (; length >= 64; data += 64, length -= 64) xbox_Sha1Block(state, data);
  memcpy(buffer, data, length);
  memcpy(context, state, sizeof state);
}

void xbox_Sha1Final(uint8_t *context, uint8_t *digest) {
  if (!context || !digest) return;
  uint32_t low = load32(context + SHA1_COUNT_LOW), high = load32(context + SHA1_COUNT_HIGH);
  uint8_t length_bytes[8];
  for (int i = 0; i < 4; i++) length_bytes[i] = (uint8_t)(high >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) length_bytes[4 + i] = (uint8_t)(low >> (24 - 8 * i));
  static const uint8_t padding[64] = {0x80};
  uint32_t used = (low >> 3) & 63;
  xbox_Sha1Update(context, padding, used < 56 ? 56 - used : 120 - used);
  xbox_Sha1Update(context, length_bytes, 8);
  for (int i = 0; i < 5; i++) {
    uint32_t s = load32(context + 4 * i);
    for (int k = 0; k < 4; k++) digest[4 * i + k] = (uint8_t)(s >> (24 - 8 * k));
  }
}

// One SHA-1 pass over the padded key XOR pad and up to two parts.
static void hmac_pass(const uint8_t *key_block, uint8_t pad, const uint8_t *a, uint32_t la, const uint8_t *b,
                      uint32_t lb, uint8_t *digest) {
  uint8_t context[SHA1_CONTEXT_BYTES];
  uint8_t padded[HMAC_BLOCK];
  for (uint32_t i = 0; i < HMAC_BLOCK; i++) padded[i] = key_block[i] ^ pad;
  xbox_Sha1Init(context);
  xbox_Sha1Update(context, padded, HMAC_BLOCK);
  if (a && la) xbox_Sha1Update(context, a, la);
  if (b && lb) xbox_Sha1Update(context, b, lb);
  xbox_Sha1Final(context, digest);
  memset(padded, 0, sizeof padded);
  memset(context, 0, sizeof context);
}

void xbox_HmacSha1(const uint8_t *key, uint32_t key_length, const uint8_t *data1, uint32_t length1,
                   const uint8_t *data2, uint32_t length2, uint8_t *digest) {
  if (!key || !digest) return;
  uint8_t key_block[HMAC_BLOCK] = {};
  if (key_length > HMAC_BLOCK) {
    uint8_t context[SHA1_CONTEXT_BYTES];
    xbox_Sha1Init(context);
    xbox_Sha1Update(context, key, key_length);
    xbox_Sha1Final(context, key_block);
    memset(context, 0, sizeof context);
  } else {
    memcpy(key_block, key, key_length);
  }
  uint8_t inner[SHA1_DIGEST_BYTES];
  hmac_pass(key_block, 0x36, data1, length1, data2, length2, inner);
  hmac_pass(key_block, 0x5C, inner, SHA1_DIGEST_BYTES, nullptr, 0, digest);
  memset(key_block, 0, sizeof key_block);
  memset(inner, 0, sizeof inner);
}

void xbox_Rc4Key(uint8_t *state, uint32_t key_length, const uint8_t *key) {
  if (!state || !key || key_length == 0) return;
  for (int k = 0; k < 256; k++) state[k] = (uint8_t)k;
  uint8_t j = 0;
  for (int k = 0; k < 256; k++) {
    j = (uint8_t)(j + state[k] + key[k % key_length]);
    uint8_t t = state[k];
    state[k] = state[j], state[j] = t;
  }
  state[256] = state[257] = 0;
}

void xbox_Rc4Crypt(uint8_t *state, uint32_t length, uint8_t *buffer) {
  if (!state || !buffer) return;
  uint8_t i = state[256], j = state[257];
  for (uint32_t n = 0; n < length; n++) {
    i = (uint8_t)(i + 1);
    j = (uint8_t)(j + state[i]);
    uint8_t t = state[i];
    state[i] = state[j], state[j] = t;
    buffer[n] ^= state[(uint8_t)(state[i] + state[j])];
  }
  state[256] = i, state[257] = j;
}

// ---- guest forms ----
// A guest range the host may follow: null for address 0 or a range outside mapped memory.
static uint8_t *guest_bytes(uint32_t va, uint32_t length) { return xbox_ServiceBytes("CRYPTO", va, length); }

uint32_t xbox_XcSHAInit(uint32_t context) {
  xbox_Sha1Init(guest_bytes(context, SHA1_CONTEXT_BYTES));
  return 0;
}

uint32_t xbox_XcSHAUpdate(uint32_t context, uint32_t data, uint32_t length) {
  if (length) xbox_Sha1Update(guest_bytes(context, SHA1_CONTEXT_BYTES), guest_bytes(data, length), length);
  return 0;
}

uint32_t xbox_XcSHAFinal(uint32_t context, uint32_t digest) {
  xbox_Sha1Final(guest_bytes(context, SHA1_CONTEXT_BYTES), guest_bytes(digest, SHA1_DIGEST_BYTES));
  return 0;
}

uint32_t xbox_XcRC4Key(uint32_t state, uint32_t key_length, uint32_t key) {
  if (key_length) xbox_Rc4Key(guest_bytes(state, RC4_STATE_BYTES), key_length, guest_bytes(key, key_length));
  return 0;
}

uint32_t xbox_XcRC4Crypt(uint32_t state, uint32_t length, uint32_t buffer) {
  if (length) xbox_Rc4Crypt(guest_bytes(state, RC4_STATE_BYTES), length, guest_bytes(buffer, length));
  return 0;
}

uint32_t xbox_XcHMAC(uint32_t key, uint32_t key_length, uint32_t data1, uint32_t length1, uint32_t data2,
                     uint32_t length2, uint32_t digest) {
  const uint8_t *k = guest_bytes(key, key_length);
  uint8_t *out = guest_bytes(digest, SHA1_DIGEST_BYTES);
  // A part given but outside mapped memory refuses the whole call rather than hashing less.
  const uint8_t *a = data1 && length1 ? guest_bytes(data1, length1) : nullptr;
  const uint8_t *b = data2 && length2 ? guest_bytes(data2, length2) : nullptr;
  if ((data1 && length1 && !a) || (data2 && length2 && !b)) return 0;
  xbox_HmacSha1(k, key_length, a, length1, b, length2, out);
  return 0;
}

uint32_t xbox_XcPKEncPublic(uint32_t, uint32_t, uint32_t) {
  xbox_ServiceLog(1, "CRYPTO", "XcPKEncPublic: stubbed (no Xbox Live)");
  return 0;
}

uint32_t xbox_XcPKDecPrivate(uint32_t, uint32_t, uint32_t) {
  xbox_ServiceLog(1, "CRYPTO", "XcPKDecPrivate: stubbed (no Xbox Live)");
  return 0;
}

uint32_t xbox_XcPKGetKeySize(uint32_t) { return 0; }

uint32_t xbox_XcVerifyPKCS1Signature(uint32_t, uint32_t, uint32_t) { return 1; }

uint32_t xbox_XcModExp(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  xbox_ServiceLog(1, "CRYPTO", "XcModExp: stubbed");
  return 0;
}

uint32_t xbox_XcFurtherService(void) { return 0; }
