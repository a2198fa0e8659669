// The texture cache: entries found by a hash of {address, FORMAT, SIZE}, guest data checked to lie
// in guest memory before it is read, content hashes in 256 KiB pieces, and decoded levels appended
// to the record's uploads.
#include "gfx/texture_cache.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/capture.h"
#include "gfx/frame_record.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/gfx.h"
#include "gfx/pipelines.h"
#include "gfx/render_targets.h"
#include "gfx/renderer.h"
#include "gfx/texture_formats.h"
#include "guest/guest_access.h"
#include "guest/report.h"
#include "guest/vsh/vsh.h"

namespace {

struct PendingTexture {
  TextureEntry *entry;
  const uint8_t *data;  // host view of the guest data, checked for total bytes
  TextureDesc desc;
  uint32_t levels;
  uint32_t total;  // bytes from the data's start to the end of the last level uploaded
};

struct HashPiece {
  uint32_t pending;  // index in the pending list
  uint32_t offset, length;
  uint64_t hash;
};

struct Cache {
  TextureEntry entries[GFX_TEXTURE_ENTRIES];
  uint32_t count;  // entries made so far (those evicted included)
  uint32_t limit;  // entries the table may hold
  uint16_t index[2 * GFX_TEXTURE_ENTRIES];  // 0 empty, else entry index + 1
  std::vector<uint16_t> free;               // evicted entries, made again first
  uint32_t evictions;
  uint64_t frame;   // resolution passes (one per hand-off)
  uint64_t record;  // number of the record being resolved
  uint64_t oldest_held, oldest_held_frame;  // the hand-off's oldest held record, asked once a frame
  bool none_evictable;                      // the search of that frame found nothing that may go
  uint64_t hash_pass;
  uint32_t hashed_pieces;
  uint64_t hashed_bytes;
  std::vector<PendingTexture> pending;
  std::vector<HashPiece> pieces;
};
Cache cache = [] {
  Cache c{};
  c.limit = GFX_TEXTURE_ENTRIES;
  return c;
}();

ReportCounter outside_report, depth_report, full_report, evict_report, bc_report;
uint8_t unknown_seen[256];  // format codes already reported as not decoded

const uint32_t kIndexMask = 2 * GFX_TEXTURE_ENTRIES - 1;

uint32_t home_slot(uint32_t address, uint32_t format, uint32_t size) {
  const uint32_t key[3] = {address, format, size};
  return (uint32_t)(gfx_hash64(key, sizeof key) & kIndexMask);
}

TextureEntry *find_entry(uint32_t address, uint32_t format, uint32_t size, uint32_t *free_slot) {
  for (uint32_t slot = home_slot(address, format, size);; slot = (slot + 1) & kIndexMask) {
    uint16_t v = cache.index[slot];
    if (!v) {
      *free_slot = slot;
      return nullptr;
    }
    TextureEntry &e = cache.entries[v - 1];
    if (e.address == address && e.format == format && e.size == size) return &e;
  }
}

inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
inline uint64_t combine_piece(uint64_t h, uint64_t piece) { return (rotl(h, 23) * 0x9E3779B97F4A7C15ull) ^ piece; }

void index_entry(uint32_t i) {
  const TextureEntry &e = cache.entries[i];
  uint32_t slot = home_slot(e.address, e.format, e.size);
  while (cache.index[slot]) slot = (slot + 1) & kIndexMask;
  cache.index[slot] = (uint16_t)(i + 1);
}

// An entry may be made over for another texture only when nothing can still draw with it: it was
// not resolved in this frame, and every record that holds it in its texture references or uploads
// is older than the oldest record the main thread may still draw. Records the main thread gave
// back are emptied before they are filled again, so they hold nothing.
bool evictable(const TextureEntry &e, uint64_t oldest_held) {
  return e.address && e.frame_stamp != cache.frame && e.ref_stamp < oldest_held && e.record_stamp < oldest_held;
}

// With the table full: frees the least recently resolved entries that may go (a batch, so that
// the search runs once for many new textures), and rebuilds the index. False when none may go.
bool evict_some(void) {
  if (cache.oldest_held_frame != cache.frame) {
    cache.oldest_held = gfx_oldest_held_record();
    cache.oldest_held_frame = cache.frame;
  } else if (cache.none_evictable) {
    return false;  // searched in this frame already: nothing of it may go before the next
  }
  cache.none_evictable = false;
  std::vector<std::pair<uint64_t, uint16_t>> candidates;
  for (uint32_t i = 0; i < cache.count; i++)
    if (evictable(cache.entries[i], cache.oldest_held))
      candidates.push_back({cache.entries[i].frame_stamp, (uint16_t)i});
  if (candidates.empty()) {
    cache.none_evictable = true;
    return false;
  }
  size_t batch = cache.limit / 64 ? cache.limit / 64 : 1;
  if (candidates.size() > batch) {
    std::nth_element(candidates.begin(), candidates.begin() + (ptrdiff_t)batch, candidates.end());
    candidates.resize(batch);
  }
  if (report_once(&evict_report))
    SDL_Log("gfx: the texture cache is full (%u textures): the least recently used are made over", cache.count);
  for (const auto &c : candidates) {
    TextureEntry &e = cache.entries[c.second];
    gpu_release_texture(gfx_r.device, e.texture);  // after the GPU work that may use it
    e = TextureEntry{};
    cache.free.push_back(c.second);
    cache.evictions++;
  }
  memset(cache.index, 0, sizeof cache.index);
  for (uint32_t i = 0; i < cache.count; i++)
    if (cache.entries[i].address) index_entry(i);
  return true;
}

// A free entry for a new texture: one never used, an evicted one, or one evicted now; null when
// the table is full of entries that may not go.
TextureEntry *take_entry(void) {
  if (cache.free.empty() && cache.count >= cache.limit && !evict_some()) return nullptr;
  uint32_t i;
  if (!cache.free.empty()) {
    i = cache.free.back();
    cache.free.pop_back();
  } else {
    i = cache.count++;
  }
  cache.entries[i] = TextureEntry{};
  return &cache.entries[i];
}

GpuTextureFormat bc_format(int kind) {
  return kind == 1 ? GPU_FORMAT_BC1 : kind == 2 ? GPU_FORMAT_BC2 : kind == 3 ? GPU_FORMAT_BC3 : GPU_FORMAT_RGBA8;
}

}  // namespace

void gfx_resolve_texture(TextureRef *ref, const DrawStageBinding &b) {
  *ref = TextureRef{};
  if (!b.address) return;
  TextureDesc desc;
  texfmt_describe(b.format, b.size, &desc);
  if (!desc.width || !desc.height || desc.width > 4096 || desc.height > 4096) return;
  // A surface the game draws into is a render target, not guest data: the stage reads the target,
  // found at replay. A shadow map is read as such only through a depth format.
  bool depth_format = desc.format >= 0x2A && desc.format <= 0x31;
  uint32_t notes = 0;
  const RenderTargetNote *note = gfx_target_notes(&notes);
  for (uint32_t i = 0; i < notes; i++)
    if (note[i].key == (b.address & 0x7FFFFFFFu) && note[i].width == desc.width && note[i].height == desc.height &&
        (!note[i].depth_only || depth_format)) {
      ref->address = b.address;
      ref->width = desc.width;
      ref->height = desc.height;
      return;
    }
  if (depth_format) {
    if (report_once(&depth_report))
      SDL_Log("gfx: depth texture (format 0x%02x) at 0x%08x sampled before any pass drew it: lit", desc.format,
              b.address);
    return;
  }
  if (!desc.known && !unknown_seen[desc.format & 255]) {
    unknown_seen[desc.format & 255] = 1;
    SDL_Log("gfx: texture format 0x%02x not decoded yet", desc.format);
  }
  uint32_t free_slot = 0;
  TextureEntry *e = find_entry(b.address, b.format, b.size, &free_slot);
  if (e && e->frame_stamp == cache.frame) {
    ref->texture = e->texture;
    return;
  }
  uint32_t levels = desc.known && !gfx_switches.tex_level0 ? texfmt_level_count(&desc) : 1;
  uint64_t total = gfx_texture_extent(desc, levels);
  // The guest's texture address and sizes are its own: the whole range must lie in guest memory.
  uint32_t va = b.address | 0x80000000u;
  const uint8_t *data = total ? (const uint8_t *)guest_ptr(va, (uint32_t)total) : nullptr;
  if (total && !data) {
    if (report_once(&outside_report))
      SDL_Log("gfx: texture at 0x%08x (%llu bytes) lies outside guest memory: drawn white", va,
              (unsigned long long)total);
    return;
  }
  if (!e) {
    if (!gfx_r.device) return;
    int kind = desc.known && gfx_switches.bc_textures ? texfmt_bc_kind(&desc) : 0;
    GpuTextureDesc td;
    td.format = bc_format(kind);
    td.usage = GPU_TEXTURE_SAMPLER;
    td.width = desc.width, td.height = desc.height;
    td.levels = levels;
    bool evicting = cache.free.empty() && cache.count >= cache.limit;
    e = take_entry();
    if (!e) {
      if (report_once(&full_report))
        SDL_Log("gfx: the texture cache is full (%u textures): new ones are drawn white", cache.count);
      return;
    }
    GpuTexture *tex = gpu_create_texture(gfx_r.device, td);
    if (!tex) {
      cache.free.push_back((uint16_t)(e - cache.entries));  // not in the index
      return;
    }
    e->address = b.address, e->format = b.format, e->size = b.size;
    e->width = desc.width, e->height = desc.height;
    e->bc_kind = kind;
    e->texture = tex;
    if (evicting) index_entry((uint32_t)(e - cache.entries));  // the index was rebuilt
    else cache.index[free_slot] = (uint16_t)(e - cache.entries + 1);
    if (kind && report_first(&bc_report, 4))
      SDL_Log("gfx: texture %08x %ux%u (%u levels) kept as BC%d", b.address, desc.width, desc.height, levels, kind);
  }
  e->frame_stamp = cache.frame;
  e->ref_stamp = cache.record;
  cache.pending.push_back({e, data, desc, levels, (uint32_t)total});
  ref->texture = e->texture;
}

uint64_t gfx_texture_extent(const TextureDesc &desc, uint32_t levels) {
  uint64_t total = 0;
  for (uint32_t j = 0; j < levels; j++) {
    TextureDesc level;
    uint32_t offset;
    if (!texfmt_level(&desc, j, &level, &offset)) break;
    total = (uint64_t)offset + (uint32_t)level.size;
  }
  return total;
}

uint64_t gfx_sample_hash(const uint8_t *data, uint32_t n) {
  uint32_t k = n < 1024 ? n : 1024;
  uint64_t h = gfx_hash64(data, k);
  if (n <= 4096) return h;
  uint64_t a = gfx_hash64(data + (n / 48) * 16, k);
  uint64_t b = rotl(a ^ rotl(h, 23), 23);
  uint64_t c = rotl(b ^ gfx_hash64(data + (n / 24) * 16, k), 23);
  return c ^ gfx_hash64(data + n - k, k);
}

static void hash_pieces(void *, uint32_t first, uint32_t end) {
  for (uint32_t i = first; i < end; i++) {
    HashPiece &p = cache.pieces[i];
    p.hash = gfx_hash64(cache.pending[p.pending].data + p.offset, p.length);
  }
}

void gfx_hash_textures(FrameRecord *r) {
  uint64_t pass = ++cache.hash_pass;
  cache.pieces.clear();
  std::vector<uint64_t> samples(cache.pending.size());
  std::vector<uint8_t> skip(cache.pending.size());
  for (size_t i = 0; i < cache.pending.size(); i++) {
    PendingTexture &p = cache.pending[i];
    TextureEntry &e = *p.entry;
    samples[i] = p.total ? gfx_sample_hash(p.data, p.total) : 0;
    // A texture unchanged for 120 checks is fully hashed every fourth frame (spread by its index)
    // unless its samples change.
    uint64_t index = (uint64_t)(&e - cache.entries);
    skip[i] = e.uploaded && !gfx_switches.tex_always && e.stable_count > 119 && samples[i] == e.sample_hash &&
              (index + pass) % 4 != 0;
    if (skip[i]) continue;
    for (uint32_t at = 0; at < p.total; at += GFX_HASH_PIECE)
      cache.pieces.push_back({(uint32_t)i, at, p.total - at < GFX_HASH_PIECE ? p.total - at : GFX_HASH_PIECE, 0});
  }
  cache.hashed_pieces = (uint32_t)cache.pieces.size();
  cache.hashed_bytes = 0;
  for (const HashPiece &piece : cache.pieces) cache.hashed_bytes += piece.length;
  vsh_parallel_for((uint32_t)cache.pieces.size(), 1, 4, hash_pieces, nullptr);
  size_t next_piece = 0;
  for (size_t i = 0; i < cache.pending.size(); i++) {
    PendingTexture &p = cache.pending[i];
    TextureEntry &e = *p.entry;
    uint64_t h = 0;
    if (skip[i]) {
      h = e.content_hash;
    } else {
      for (; next_piece < cache.pieces.size() && cache.pieces[next_piece].pending == i; next_piece++)
        h = combine_piece(h, cache.pieces[next_piece].hash);
      if (!e.uploaded) e.stable_count = 0;
      else if (h == e.content_hash) e.stable_count = e.stable_count < 120 ? e.stable_count + 1 : 120;
      else e.stable_count = 0;
    }
    e.sample_hash = samples[i];
    if (e.uploaded && h == e.content_hash && !gfx_switches.tex_always) continue;
    if (r->upload_count + (int32_t)p.levels > (int32_t)GFX_MAX_UPLOADS) continue;
    bool complete = true;
    for (uint32_t j = 0; j < p.levels && complete; j++) {
      TextureDesc level;
      uint32_t offset;
      if (!texfmt_level(&p.desc, j, &level, &offset)) break;
      // A BC entry takes the level's blocks as they are, at an offset the GPU copies blocks from.
      uint64_t bytes = e.bc_kind ? texfmt_bc_level_bytes(&level) : (uint64_t)level.width * level.height * 4;
      uint64_t at = e.bc_kind ? ((uint64_t)r->upload_bytes + 15) & ~15ull : r->upload_bytes;
      if (at + bytes > UINT32_MAX) {
        complete = false;
        break;
      }
      if (at + bytes > r->upload_capacity) {
        uint64_t cap = 2 * (at + bytes) > UINT32_MAX ? UINT32_MAX : 2 * (at + bytes);
        void *grown = realloc(r->upload_data, (size_t)cap);
        if (!grown) {
          complete = false;
          break;
        }
        r->upload_data = (uint8_t *)grown;
        r->upload_capacity = (uint32_t)cap;
      }
      if (e.bc_kind) memcpy(r->upload_data + at, p.data + offset, (size_t)bytes);
      else texfmt_decode_level(&level, p.data + offset, r->upload_data + at);
      r->uploads[r->upload_count++] = {&e, (uint32_t)at, j, level.width, level.height, (uint32_t)bytes};
      e.record_stamp = r->number;
      r->upload_bytes = (uint32_t)(at + bytes);
    }
    if (!complete) continue;  // tried again next frame
    e.content_hash = h;
    e.uploaded = 1;
  }
  cache.pending.clear();
}

void gfx_texture_frame(FrameRecord *record) {
  cache.frame++;
  cache.record = record->number;
  cache.pending.clear();
  for (uint32_t i = 0; i < record->command_count; i++) {
    const FrameCommand &c = record->commands[i];
    for (int s = 0; s < 4; s++) {
      TextureRef *ref = &record->texture_refs[4 * i + s];
      if (c.kind == FRAME_DRAW) gfx_resolve_texture(ref, c.state.stages[s]);
      else *ref = TextureRef{};
    }
  }
  memset(&record->texture_refs[4 * record->command_count], 0, 4 * sizeof(TextureRef));
  gfx_hash_textures(record);
}

GpuTexture *gfx_stage_texture(const TextureRef &ref) {
  if (ref.texture) return ref.texture;
  if (!ref.width) return gfx_r.white;
  const RenderTarget *t = gfx_find_render_target(ref.address, ref.width, ref.height);
  if (!t) return gfx_r.white;
  if (t->depth_only) return gfx_capture_no_shadow ? gfx_r.white : t->depth;
  return t->colour;
}

uint32_t gfx_texture_entry_count(void) { return cache.count - (uint32_t)cache.free.size(); }

void gfx_texture_hash_counts(uint32_t *pieces, uint64_t *bytes) {
  *pieces = cache.hashed_pieces;
  *bytes = cache.hashed_bytes;
}

uint32_t gfx_texture_evictions(void) { return cache.evictions; }

const TextureEntry *gfx_texture_entry(uint32_t address, uint32_t format, uint32_t size) {
  uint32_t slot;
  return find_entry(address, format, size, &slot);
}

void gfx_set_texture_limit_for_test(uint32_t limit) {
  cache.limit = limit && limit < GFX_TEXTURE_ENTRIES ? limit : GFX_TEXTURE_ENTRIES;
}

uint32_t gfx_texture_slots(void) { return cache.count; }
const TextureEntry *gfx_texture_entry_at(uint32_t slot) { return slot < cache.count ? &cache.entries[slot] : nullptr; }
uint64_t gfx_texture_pass(void) { return cache.frame; }

uint64_t gfx_texture_content_hash(const uint8_t *data, uint32_t n) {
  uint64_t h = 0;
  for (uint32_t at = 0; at < n; at += GFX_HASH_PIECE)
    h = combine_piece(h, gfx_hash64(data + at, n - at < GFX_HASH_PIECE ? n - at : GFX_HASH_PIECE));
  return h;
}

void gfx_texture_cache_reset(void) {
  for (uint32_t i = 0; i < cache.count; i++) gpu_release_texture(gfx_r.device, cache.entries[i].texture);
  cache.count = 0;
  cache.free.clear();
  cache.evictions = 0;
  cache.oldest_held_frame = 0;
  memset(cache.index, 0, sizeof cache.index);
  cache.pending.clear();
  for (ReportCounter *c : {&outside_report, &depth_report, &full_report, &evict_report, &bc_report}) report_reset(c);
  memset(unknown_seen, 0, sizeof unknown_seen);
}

// ---- samplers ----
static struct {
  uint32_t keys[64];
  GpuSampler *samplers[64];
  uint32_t count;
} samplers;

static GpuAddressMode address_mode(uint8_t d3d) {
  if (d3d == 2) return GPU_ADDRESS_MIRRORED_REPEAT;
  if (d3d >= 3 && d3d <= 5) return GPU_ADDRESS_CLAMP_TO_EDGE;
  return GPU_ADDRESS_REPEAT;
}

GpuSampler *gfx_get_sampler(const DrawStageBinding &b) {
  uint32_t a = 0;
  if (b.min_filter >= 2 && gfx_r.anisotropy) {
    int32_t level = *gfx_callbacks()->anisotropy;
    a = level >= 16 ? 4 : level >= 8 ? 3 : level >= 4 ? 2 : level >= 2 ? 1 : 0;
  }
  uint32_t key = ((((uint32_t)(b.mip_filter * 8 | a) << 3 | (b.address_v & 7)) << 8 | b.address_u) << 8 |
                  b.mag_filter) << 8 | b.min_filter;
  for (uint32_t i = 0; i < samplers.count; i++)
    if (samplers.keys[i] == key) return samplers.samplers[i];
  if (samplers.count >= 64) return samplers.samplers[0];
  GpuSamplerDesc d;
  d.min_filter = b.min_filter >= 2 ? GPU_FILTER_LINEAR : GPU_FILTER_NEAREST;
  d.mag_filter = b.mag_filter >= 2 ? GPU_FILTER_LINEAR : GPU_FILTER_NEAREST;
  d.mip_filter = b.mip_filter >= 2 ? GPU_FILTER_LINEAR : GPU_FILTER_NEAREST;
  d.max_lod = b.mip_filter ? 1000 : 0;
  d.address_u = address_mode(b.address_u);
  d.address_v = address_mode(b.address_v);
  d.address_w = GPU_ADDRESS_REPEAT;
  d.anisotropy = a > 0;
  d.max_anisotropy = a ? (float)(1u << a) : 1;
  GpuSampler *sampler = gpu_create_sampler(gfx_r.device, d);
  if (!sampler) return samplers.count ? samplers.samplers[0] : nullptr;
  samplers.keys[samplers.count] = key;
  samplers.samplers[samplers.count++] = sampler;
  return sampler;
}

void gfx_samplers_reset(void) {
  for (uint32_t i = 0; i < samplers.count; i++) gpu_release_sampler(gfx_r.device, samplers.samplers[i]);
  samplers.count = 0;
}
