// The texture cache as the frame hand-off sees it: the entry of a cached texture and the one call
// that resolves and hashes a frame's textures when it is handed over.
#pragma once
#include <cstdint>

struct FrameRecord;
struct GpuTexture;

struct TextureEntry {
  uint32_t address;
  uint32_t format;  // NV2A FORMAT word
  uint32_t size;    // NV2A SIZE word
  uint64_t content_hash;
  uint8_t uploaded;
  uint64_t record_stamp;  // number of the newest record whose uploads hold this entry
  uint64_t frame_stamp;
  uint32_t stable_count;
  uint64_t sample_hash;
  uint32_t width;
  uint32_t height;
  int32_t bc_kind;
  GpuTexture *texture;
};
static_assert(sizeof(TextureEntry) == 88);

// Game thread, at hand-off: resolves the four stage bindings of every draw into the record's
// texture_refs (room for four per command is made by the caller), then hashes the frame's textures
// and appends the changed ones to its upload data and list (upload_bytes and upload_count start
// at 0).
void gfx_texture_frame(FrameRecord *record);
