// AIX containers and their ADX streams, decoded whole into host memory.
#include "audio/aix.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/fs.h"

enum : size_t {
  FIRST_CAPACITY = 1u << 20,
  CHUNK_HEADER = 8,
  PIECE_START = 8,  // an AIXP body's stream data follows its first 8 bytes
  ADX_MIN_BYTES = 20,
};

// ---- growable buffers ----

bool aix_buffer_append(AixBuffer *buffer, const void *bytes, size_t count) {
  if (count == 0) return true;
  if (count > SIZE_MAX - buffer->size) return false;
  size_t need = buffer->size + count;
  if (need > buffer->capacity) {
    size_t capacity = buffer->capacity ? buffer->capacity : FIRST_CAPACITY;
    if (buffer->capacity && capacity > SIZE_MAX / 2) return false;
    if (buffer->capacity) capacity *= 2;
    while (capacity < need) {
      if (capacity > SIZE_MAX / 2) return false;
      capacity *= 2;
    }
    uint8_t *grown = (uint8_t *)std::realloc(buffer->data, capacity);
    if (!grown) return false;
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  std::memcpy(buffer->data + buffer->size, bytes, count);
  buffer->size = need;
  return true;
}

void aix_buffer_free(AixBuffer *buffer) {
  std::free(buffer->data);
  *buffer = AixBuffer{};
}

// ---- ADX ----

void aix_coefficients(uint32_t cutoff, uint32_t rate, int32_t *coefficient1, int32_t *coefficient2) {
  const double a = std::sqrt(2.0) - std::cos(2.0 * M_PI * (double)cutoff / (double)rate);
  const double b = std::sqrt(2.0) - 1.0;
  const double c = (a - std::sqrt((a + b) * (a - b))) / b;
  *coefficient1 = (int32_t)(c * 8192.0);
  *coefficient2 = (int32_t)(c * c * -4096.0);
}

bool aix_decode_adx(const uint8_t *data, size_t length, AixSoundtrack *out, uint32_t index) {
  if (index >= AIX_MAX_STREAMS || !data || length < ADX_MIN_BYTES || data[0] != 0x80 || data[1] != 0x00)
    return false;
  const uint32_t type = data[4], frame_bytes = data[5], bits = data[6], channels = data[7];
  const uint32_t rate = aix_read_u32be(data + 8), header_samples = aix_read_u32be(data + 12);
  const uint32_t cutoff = aix_read_u16be(data + 16), flags = data[19];
  const size_t start = (size_t)aix_read_u16be(data + 2) + 4;
  if (type != 3 || frame_bytes != AIX_FRAME_BYTES || bits != 4 || channels < 1 || channels > 2 || rate == 0 ||
      start >= length) {
    SDL_Log("aix: stream %d is not plain ADX (type %d, frame %d, bits %d, %d ch)", (int)index, (int)type,
            (int)frame_bytes, (int)bits, (int)channels);
    return false;
  }
  if (flags == 8 || flags == 9) {
    SDL_Log("aix: stream %d is encrypted", (int)index);
    return false;
  }
  const size_t frames = (length - start) / (channels * AIX_FRAME_BYTES);
  uint64_t n = (uint64_t)frames * AIX_FRAME_SAMPLES;
  if (header_samples != 0 && header_samples < n) n = header_samples;
  if (n > UINT32_MAX) {
    SDL_Log("aix: stream %d is too long (%llu samples per channel)", (int)index, (unsigned long long)n);
    return false;
  }
  int16_t *samples = (int16_t *)std::calloc((size_t)(n ? n : 1) * channels, sizeof(int16_t));
  if (!samples) return false;

  int32_t coefficient1, coefficient2;
  aix_coefficients(cutoff, rate, &coefficient1, &coefficient2);
  int32_t history1[2] = {0, 0}, history2[2] = {0, 0};
  uint64_t done = 0;
  const uint8_t *frame = data + start;
  for (size_t f = 0; f < frames && done < n; f++) {
    bool ended = false;
    for (uint32_t c = 0; c < channels; c++, frame += AIX_FRAME_BYTES) {
      const uint16_t word = aix_read_u16be(frame);
      if (word & 0x8000) {
        ended = true;
        break;
      }
      const int32_t scale = (int32_t)(word & 0x1FFF) + 1;
      int32_t s1 = history1[c], s2 = history2[c];
      for (uint32_t i = 0; i < AIX_FRAME_SAMPLES && done + i < n; i++) {
        const uint8_t byte = frame[2 + i / 2];
        int32_t code = i & 1 ? byte & 0x0F : byte >> 4;
        if (code >= 8) code -= 16;
        int32_t sample = code * scale + ((coefficient1 * s1 + coefficient2 * s2) >> 12);
        sample = sample < -32768 ? -32768 : sample > 32767 ? 32767 : sample;
        s2 = s1;
        s1 = sample;
        samples[(size_t)(done + i) * channels + c] = (int16_t)sample;
      }
      history1[c] = s1, history2[c] = s2;
    }
    if (ended) break;
    done += AIX_FRAME_SAMPLES;
  }
  out->stream_channels[index] = channels;
  out->stream_rates[index] = rate;
  out->stream_frames[index] = (uint32_t)(done < n ? done : n);
  std::free(out->stream_samples[index]);
  out->stream_samples[index] = samples;
  return true;
}

// ---- AIX ----

void aix_free(AixSoundtrack *track) {
  if (!track) return;
  for (int16_t *samples : track->stream_samples) std::free(samples);
  *track = AixSoundtrack{};
}

bool aix_load_memory(const uint8_t *data, size_t size, AixSoundtrack *out) {
  *out = AixSoundtrack{};
  if (!data || size < 8 || std::memcmp(data, "AIXF", 4) != 0) return false;
  AixBuffer streams[AIX_MAX_STREAMS] = {};
  uint32_t count = 0;
  bool ok = true;
  // Chunk ends are computed in 64 bits: a size near 4 GiB must end the scan, not wrap round.
  for (uint64_t offset = 0; ok && offset + CHUNK_HEADER <= size;) {
    const uint8_t *chunk = data + offset;
    const uint32_t body = aix_read_u32be(chunk + 4);
    const uint64_t next = offset + CHUNK_HEADER + body;
    if (next > size) break;
    if (std::memcmp(chunk, "AIXE", 4) == 0) break;
    if (std::memcmp(chunk, "AIXP", 4) == 0 && body >= PIECE_START && chunk[CHUNK_HEADER] < AIX_MAX_STREAMS) {
      const uint32_t index = chunk[CHUNK_HEADER];
      if (index + 1 > count) count = index + 1;
      ok = aix_buffer_append(&streams[index], chunk + CHUNK_HEADER + PIECE_START, body - PIECE_START);
    }
    offset = next;
  }
  for (uint32_t i = 0; ok && i < count; i++) ok = aix_decode_adx(streams[i].data, streams[i].size, out, i);
  for (AixBuffer &b : streams) aix_buffer_free(&b);
  out->stream_count = count;
  if (ok && count != 0) return true;
  aix_free(out);
  return false;
}

bool aix_load(const char *path, AixSoundtrack *out) {
  *out = AixSoundtrack{};
  size_t size = 0;
  uint8_t *bytes = path ? (uint8_t *)host_load_file(path, &size) : nullptr;
  if (!bytes) return false;
  bool ok = aix_load_memory(bytes, size, out);
  SDL_free(bytes);
  return ok;
}
