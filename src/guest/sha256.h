// SHA-256 (FIPS 180-4): the digests of the executable check.
#pragma once
#include <cstddef>
#include <cstdint>

struct Sha256Context {
  uint32_t state[8];
  uint64_t count;      // bytes hashed so far
  uint8_t block[64];   // bytes of the block being filled
  uint32_t block_used;
};

// ---- hashing ----
void sha256_init(Sha256Context *ctx);
void sha256_update(Sha256Context *ctx, const void *data, size_t size);  // any split of the input gives the same digest
void sha256_final(Sha256Context *ctx, uint8_t digest[32]);              // pads, writes the digest; ctx is spent
void sha256_block(uint32_t state[8], const uint8_t block[64]);          // the compression of one block
void sha256(const void *data, size_t size, uint8_t digest[32]);         // the digest of one buffer
