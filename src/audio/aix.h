// AIX movie sound files: a container of big-endian chunks whose AIXP chunks carry the pieces of up
// to eight interleaved ADX streams. Loading gathers each stream's pieces and decodes every stream
// from 4-bit ADX into interleaved 16-bit PCM in host memory. Only plain 4-bit ADX (type 3, frames
// of 18 bytes, one or two channels) is accepted; encrypted streams are refused undecoded.
#pragma once
#include <cstddef>
#include <cstdint>

enum {
  AIX_MAX_STREAMS = 8,
  AIX_FRAME_BYTES = 18,      // a scale word and 32 four-bit codes
  AIX_FRAME_SAMPLES = 32,
};

// A decoded AIX file; owns its sample buffers from a successful load until aix_free.
struct AixSoundtrack {
  uint32_t stream_count;                          // 1 + the highest stream index found
  uint32_t stream_channels[AIX_MAX_STREAMS];      // 1 or 2
  uint32_t stream_rates[AIX_MAX_STREAMS];         // Hz
  uint32_t stream_frames[AIX_MAX_STREAMS];        // samples per channel
  int16_t *stream_samples[AIX_MAX_STREAMS];       // stream_frames x stream_channels, interleaved
};

// A byte buffer that grows by doubling from 1 MiB.
struct AixBuffer {
  uint8_t *data;
  size_t size, capacity;
};

// ---- loading ----
// Reads the whole file through the host layer and decodes it. False (out all zero) when the file
// is missing or unreadable, lacks the AIXF magic, holds no stream, or any stream is refused.
bool aix_load(const char *path, AixSoundtrack *out);
// The same on a file's bytes already in memory (size bytes at data; not kept).
bool aix_load_memory(const uint8_t *data, size_t size, AixSoundtrack *out);
void aix_free(AixSoundtrack *track);  // frees the sample buffers and zeroes the record; null is ignored

// ---- the pieces (tests, fuzzing) ----
// Decodes one concatenated ADX stream into out's entries for stream index (< AIX_MAX_STREAMS);
// false when the stream is refused (entries untouched).
bool aix_decode_adx(const uint8_t *data, size_t length, AixSoundtrack *out, uint32_t index);
// Appends count bytes; false, the buffer as it was, when it cannot grow.
bool aix_buffer_append(AixBuffer *buffer, const void *bytes, size_t count);
void aix_buffer_free(AixBuffer *buffer);
// The ADX predictor's two coefficients for a high-pass cutoff (Hz) at a sample rate (not 0).
void aix_coefficients(uint32_t cutoff, uint32_t rate, int32_t *coefficient1, int32_t *coefficient2);
inline uint16_t aix_read_u16be(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t aix_read_u32be(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
