// One recorded game frame and the texture records stored in it. Records live in a pool of
// GFX_FRAME_POOL for the whole run; their arrays only grow and are emptied for reuse.
#pragma once
#include <cstdint>

#include "gfx/draw_records.h"

struct GpuTexture;
struct GpuBuffer;
struct TextureEntry;  // the texture cache's entry (texture_cache.h)

// A texture stage's texture at replay: a cached texture, or a render target by address and size.
struct TextureRef {
  GpuTexture *texture;
  uint32_t address;
  uint32_t width;
  uint32_t height;
};

// One level of texture data to upload before the frame is drawn.
struct TextureUpload {
  TextureEntry *entry;
  uint32_t offset;  // in upload_data
  uint32_t level;
  uint32_t width;
  uint32_t height;
  uint32_t bytes;
};

static_assert(sizeof(TextureRef) == 24 && sizeof(TextureUpload) == 32);

enum : uint32_t {
  GFX_FRAME_POOL = 6,
  GFX_MAX_UPLOADS = 2048,  // texture uploads a record holds
  GFX_STREAM_TAIL = 8,     // zero bytes after every stream copy
};

struct FrameRecord {
  uint64_t number;  // frame number, stamped at hand-off
  FrameCommand *commands;
  uint32_t command_count, command_capacity;
  CpuVertex *vertices;
  uint32_t vertex_count, vertex_capacity;
  uint32_t *indices;
  uint32_t index_count, index_capacity;
  uint8_t *stream_data;
  uint32_t stream_bytes, stream_capacity;
  float (*constants)[4];  // 16-byte units, VSH_CONSTANT_UNITS a block
  uint32_t constant_units, constant_capacity;
  int32_t last_constants;  // first unit of the newest block, -1 for none
  FfDrawBlock *ff_blocks;
  uint32_t ff_block_count, ff_block_capacity;
  TextureRef *texture_refs;  // four per command
  uint32_t texture_ref_capacity;
  uint8_t *upload_data;
  uint32_t upload_bytes, upload_capacity;
  TextureUpload *uploads;  // GFX_MAX_UPLOADS, allocated once
  int32_t upload_count;
  uint32_t *program_words;  // copy of the program-word store
  uint32_t program_word_count, program_word_capacity;
  uint8_t has_program_words;
  uint8_t has_gamma;
  uint8_t gamma[256][4];  // red, green, blue, 255
  uint64_t due_ns;        // when the frame is to be shown
  uint8_t movie_rect_valid;
  float movie_rect[4];  // x0, y0, x1, y1 in back-buffer pixels
  // ---- on the GPU, made by frame execution ----
  GpuBuffer *gpu_vertices, *gpu_indices, *gpu_stream_data, *gpu_constants;
  uint32_t gpu_vertices_capacity, gpu_indices_capacity, gpu_stream_data_capacity, gpu_constants_capacity;
  GpuBuffer *gpu_prepass;
  uint32_t gpu_prepass_capacity;
  uint8_t prepass_done;
  uint8_t gpu_filled;
};
