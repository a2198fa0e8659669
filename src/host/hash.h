// FNV-1a hashes, 32 and 64 bits: of a whole buffer, or fed one byte at a time (start from the
// offset basis, or from an earlier result to go on hashing).
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t HOST_FNV1A32_OFFSET = 0x811C9DC5u;
inline constexpr uint32_t HOST_FNV1A32_PRIME = 16777619u;
inline constexpr uint64_t HOST_FNV1A64_OFFSET = 0xCBF29CE484222325ull;
inline constexpr uint64_t HOST_FNV1A64_PRIME = 0x100000001B3ull;

inline uint32_t host_fnv1a32_byte(uint32_t hash, uint8_t byte) { return (hash ^ byte) * HOST_FNV1A32_PRIME; }
inline uint64_t host_fnv1a64_byte(uint64_t hash, uint8_t byte) { return (hash ^ byte) * HOST_FNV1A64_PRIME; }

inline uint32_t host_fnv1a32(const void *data, size_t size, uint32_t hash = HOST_FNV1A32_OFFSET) {
  const uint8_t *p = (const uint8_t *)data;
  for (size_t i = 0; i < size; i++) hash = host_fnv1a32_byte(hash, p[i]);
  return hash;
}

inline uint64_t host_fnv1a64(const void *data, size_t size, uint64_t hash = HOST_FNV1A64_OFFSET) {
  const uint8_t *p = (const uint8_t *)data;
  for (size_t i = 0; i < size; i++) hash = host_fnv1a64_byte(hash, p[i]);
  return hash;
}
