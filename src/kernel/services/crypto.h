// The kernel's Xc crypto services: SHA-1 (FIPS 180-1), HMAC-SHA1 (RFC 2104, 64-byte block) and
// RC4, working in place on the caller's records, and the public-key services answered with fixed
// results. The records keep the guest's layouts; the guest-address forms check every pointer and
// length against mapped guest memory and do nothing when one is refused.
#pragma once
#include <cstdint>

enum : uint32_t {
  SHA1_CONTEXT_BYTES = 92,  // u32 state[5] at 0, bit count low at 20, high at 24, block at 28
  SHA1_DIGEST_BYTES = 20,
  RC4_STATE_BYTES = 258,    // permutation at 0..255, i at 256, j at 257
};

// ---- host forms (host pointers to the records; null pointers and length 0 as the services say) ----
void xbox_Sha1Block(uint32_t state[5], const uint8_t block[64]);  // the compression of one block
void xbox_Sha1Init(uint8_t *context);                              // initial state, counts and buffer zeroed
void xbox_Sha1Update(uint8_t *context, const uint8_t *data, uint32_t length);  // any split gives the same digest
void xbox_Sha1Final(uint8_t *context, uint8_t *digest);            // pads, writes 20 bytes; context not cleared
// Digest of key and the two optional parts (a part counts when its pointer and length are non-zero).
void xbox_HmacSha1(const uint8_t *key, uint32_t key_length, const uint8_t *data1, uint32_t length1,
                   const uint8_t *data2, uint32_t length2, uint8_t *digest);
void xbox_Rc4Key(uint8_t *state, uint32_t key_length, const uint8_t *key);  // key scheduling, i = j = 0
void xbox_Rc4Crypt(uint8_t *state, uint32_t length, uint8_t *buffer);       // encrypts or decrypts in place

// ---- guest forms of the exports (guest addresses; the EAX value returned) ----
uint32_t xbox_XcSHAInit(uint32_t context);
uint32_t xbox_XcSHAUpdate(uint32_t context, uint32_t data, uint32_t length);
uint32_t xbox_XcSHAFinal(uint32_t context, uint32_t digest);
uint32_t xbox_XcRC4Key(uint32_t state, uint32_t key_length, uint32_t key);
uint32_t xbox_XcRC4Crypt(uint32_t state, uint32_t length, uint32_t buffer);
uint32_t xbox_XcHMAC(uint32_t key, uint32_t key_length, uint32_t data1, uint32_t length1, uint32_t data2,
                     uint32_t length2, uint32_t digest);
// Public-key and further services: nothing is written; the WARN lines of the stubs go to "CRYPTO".
uint32_t xbox_XcPKEncPublic(uint32_t key, uint32_t input, uint32_t output);   // 0
uint32_t xbox_XcPKDecPrivate(uint32_t key, uint32_t input, uint32_t output);  // 0
uint32_t xbox_XcPKGetKeySize(uint32_t key);                                   // 0
uint32_t xbox_XcVerifyPKCS1Signature(uint32_t hash, uint32_t key, uint32_t digest);  // 1
uint32_t xbox_XcModExp(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t length);  // 0
uint32_t xbox_XcFurtherService(void);  // ordinals 346 to 351: 0, buffers unchanged
