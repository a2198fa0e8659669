// The texture cache: guest textures resolved to GPU textures at hand-off, hashed by content, and
// decoded into the record's uploads when their data changed.
#pragma once
#include <cstdint>

struct FrameRecord;
struct GpuTexture;
struct TextureRef;
struct DrawStageBinding;

struct TextureEntry {
  uint32_t address;
  uint32_t format;  // NV2A FORMAT word
  uint32_t size;    // NV2A SIZE word
  uint64_t content_hash;
  uint8_t uploaded;
  uint64_t record_stamp;  // number of the newest record whose uploads hold this entry
  uint64_t frame_stamp;
  uint64_t ref_stamp;  // number of the newest record whose texture references hold this entry
  uint32_t stable_count;
  uint64_t sample_hash;
  uint32_t width;
  uint32_t height;
  int32_t bc_kind;
  GpuTexture *texture;
};
static_assert(sizeof(TextureEntry) == 96);

enum : uint32_t { GFX_TEXTURE_ENTRIES = 4096, GFX_HASH_PIECE = 262144 };

// Game thread, at hand-off: resolves the four stage bindings of every draw into the record's
// texture_refs (room for four per command is made by the caller), then hashes the frame's textures
// and appends the changed ones to its upload data and list (upload_bytes and upload_count start
// at 0).
void gfx_texture_frame(FrameRecord *record);
// One stage's binding: a cached texture, a render target by address and size (a surface noted as
// one), or the empty reference (the default texture).
void gfx_resolve_texture(TextureRef *ref, const DrawStageBinding &binding);
// Hashes the textures resolved since the last call; the changed ones become uploads of the record.
void gfx_hash_textures(FrameRecord *record);
// The data's extent of a texture's first `levels` levels: to the end of the last one.
struct TextureDesc;
uint64_t gfx_texture_extent(const TextureDesc &desc, uint32_t levels);
// Cheap hash of up to four 1 KiB samples of n bytes (the start, near one and two thirds, the end).
uint64_t gfx_sample_hash(const uint8_t *data, uint32_t n);
// Main thread: the texture to bind for a reference: a render target's colour, or its depth for a
// shadow map; the default texture for the empty one and a target that does not exist.
GpuTexture *gfx_stage_texture(const TextureRef &ref);
uint32_t gfx_texture_entry_count(void);  // entries in use
// Pieces and bytes hashed by the last hash pass.
void gfx_texture_hash_counts(uint32_t *pieces, uint64_t *bytes);
// Entries made over again for other textures, since the cache was last reset.
uint32_t gfx_texture_evictions(void);
// The entry of a texture, or null (tests and diagnostics).
const TextureEntry *gfx_texture_entry(uint32_t address, uint32_t format, uint32_t size);
// Test seam: the table holds at most this many entries (0: GFX_TEXTURE_ENTRIES).
void gfx_set_texture_limit_for_test(uint32_t limit);
// Every entry slot made so far, below gfx_texture_slots (an evicted one is empty: no address, no
// texture), and the cache's clock of frame_stamp: resolution passes so far, one per hand-off.
uint32_t gfx_texture_slots(void);
const TextureEntry *gfx_texture_entry_at(uint32_t slot);
uint64_t gfx_texture_pass(void);
// The content hash the cache keeps for a texture's n bytes of guest data (hashed in 256 KiB pieces).
uint64_t gfx_texture_content_hash(const uint8_t *data, uint32_t n);
// Main thread: the sampler of a stage's filter and address bytes (64 kept; null when none can be made).
struct GpuSampler;
GpuSampler *gfx_get_sampler(const DrawStageBinding &binding);
void gfx_samplers_reset(void);  // releases the samplers
// Releases every cached texture and forgets the entries (the device is going away).
void gfx_texture_cache_reset(void);
