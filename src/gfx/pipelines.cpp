// The pipeline table of the game's draws: keys, state tables, creation and the failed-key list.
#include "gfx/pipelines.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cpu_vertex_vert.h"
#include "ff_fragment_frag.h"
#include "ff_vertex_vert.h"
#include "ps_fragment_frag.h"
#include "vertex_program_vert.h"
#include "vout_vert.h"
#include "gfx/draw_records.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "gfx/pipeline_queue.h"
#include "gfx/renderer.h"
#include "gfx/shader_tables.h"
#include "guest/report.h"
#include "host/clock.h"
#include "host/thread.h"

// ---- the hash ----
static inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
// Copying through memcpy lets p have any alignment; a cast and direct read would not.
static inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);  // little-endian host
  return v;
}

// Four lanes each take 8 bytes of every 32-byte block; what is left goes in byte by byte, and a
// final mix follows. Input under 32 bytes skips the lanes' loop, and n = 0 still gives a fixed
// value. A 56-byte pipeline key is one block and 24 tail bytes.
uint64_t gfx_hash64(const void *data, size_t n) {
  const uint64_t P = 0x9E3779B97F4A7C15ull;
  const uint8_t *p = (const uint8_t *)data;
  uint64_t a = P, b = 0x9E3779B9249B9580ull, c = 0x61C8864680B583EAull, d = rotl(P, 17);
  size_t blocks = n / 32;
  for (size_t i = 0; i < blocks; i++, p += 32) {
    // Xor, multiplication by an odd number and rotation can each be undone, so two blocks that
    // differ in one word always leave that lane different.
    a = rotl((a ^ load64(p)) * P, 31);
    b = rotl((b ^ load64(p + 8)) * P, 31);
    c = rotl((c ^ load64(p + 16)) * P, 31);
    d = rotl((d ^ load64(p + 24)) * P, 31);
  }
  // The lanes are rotated by different amounts so that equal lanes do not cancel out in the xor;
  // the length tells inputs apart that differ only in size.
  uint64_t h = rotl(d, 18) ^ rotl(c, 12) ^ rotl(b, 7) ^ rotl(a, 1) ^ (uint64_t)n;
  for (size_t i = blocks * 32; i < n; i++) h = (h ^ *p++) * 0x100000001B3ull;
  // The shifts bring the high bits down, which matters because home_slot keeps only the low bits
  // of the result.
  h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

// ---- keys and state tables ----
PipelineKey gfx_pipeline_key(const DrawState &state, bool single_sampled, uint8_t vertex_path, bool ps_fragment) {
  static_assert(offsetof(PipelineKey, program_key) == 40 && offsetof(DrawState, key_reserved) == 40,
                "the key's first 40 bytes are the draw state's");
  // Keys are hashed, compared with memcmp and written to disk as raw bytes, so equal states must
  // give equal bytes throughout. A field or padding byte left unset here would make the same state
  // miss its pipeline in the table.
  PipelineKey k;
  memcpy(&k, &state, 40);
  k.zero = 0;
  k.single_sampled = single_sampled;
  k.vertex_path = vertex_path;
  k.ps_fragment = ps_fragment;
  // Zero in both selects the built-in shaders: gfx_get_pipeline looks up an own shader only for a
  // key that is not zero.
  k.program_key = k.fragment_key = 0;
  return k;
}

struct BlendFactorRow {
  uint16_t xbox;
  GpuBlendFactor gpu;
};
// Factor "one" has no row: gfx_blend_factor returns it for every value not listed here.
static const BlendFactorRow kBlendFactors[] = {
    {0, GPU_BLEND_ZERO},
    {0x300, GPU_BLEND_SRC_COLOR},
    {0x301, GPU_BLEND_ONE_MINUS_SRC_COLOR},
    {0x302, GPU_BLEND_SRC_ALPHA},
    {0x303, GPU_BLEND_ONE_MINUS_SRC_ALPHA},
    {0x304, GPU_BLEND_DST_ALPHA},
    {0x305, GPU_BLEND_ONE_MINUS_DST_ALPHA},
    {0x306, GPU_BLEND_DST_COLOR},
    {0x307, GPU_BLEND_ONE_MINUS_DST_COLOR},
    {0x308, GPU_BLEND_SRC_ALPHA_SATURATE},
    {0x8001, GPU_BLEND_CONSTANT_COLOR},
    {0x8002, GPU_BLEND_ONE_MINUS_CONSTANT_COLOR},
};

struct BlendOpRow {
  uint16_t xbox;
  GpuBlendOp gpu;
};
// Addition has no row; it is what gfx_blend_op falls back to.
static const BlendOpRow kBlendOps[] = {
    {0x8007, GPU_BLEND_MIN},
    {0x8008, GPU_BLEND_MAX},
    {0x800A, GPU_BLEND_SUBTRACT},
    {0x800B, GPU_BLEND_REVERSE_SUBTRACT},
};

// A row has no value column because its position is the value: row i belongs to 0x200 + i, so the
// rows of kCompares must stay in that order.
struct CompareRow {
  GpuCompare gpu;
  // Still a value of the 0x200 range, not a GpuCompare, so it has to go through gfx_compare
  // afterwards. Less (0x201) becomes greater (0x204), while never, equal, not-equal and always map
  // to themselves.
  uint16_t mirrored;  // the function giving the same test on depth stored as 1 - z
};
static const CompareRow kCompares[8] = {
    {GPU_COMPARE_NEVER, 0x200},         {GPU_COMPARE_LESS, 0x204},
    {GPU_COMPARE_EQUAL, 0x202},         {GPU_COMPARE_LESS_OR_EQUAL, 0x206},
    {GPU_COMPARE_GREATER, 0x201},       {GPU_COMPARE_NOT_EQUAL, 0x205},
    {GPU_COMPARE_GREATER_OR_EQUAL, 0x203}, {GPU_COMPARE_ALWAYS, 0x207},
};

struct StencilOpRow {
  uint16_t xbox;
  GpuStencilOp gpu;
};
// "Keep" has no row and is the result for any value not found.
static const StencilOpRow kStencilOps[] = {
    {0, GPU_STENCIL_ZERO},
    {0x150A, GPU_STENCIL_INVERT},
    {0x1E01, GPU_STENCIL_REPLACE},
    {0x1E02, GPU_STENCIL_INCREMENT_AND_CLAMP},
    {0x1E03, GPU_STENCIL_DECREMENT_AND_CLAMP},
    {0x8507, GPU_STENCIL_INCREMENT_AND_WRAP},
    {0x8508, GPU_STENCIL_DECREMENT_AND_WRAP},
};

GpuBlendFactor gfx_blend_factor(uint32_t xbox) {
  for (const BlendFactorRow &r : kBlendFactors)
    if (r.xbox == xbox) return r.gpu;
  return GPU_BLEND_ONE;
}

GpuBlendOp gfx_blend_op(uint32_t xbox) {
  for (const BlendOpRow &r : kBlendOps)
    if (r.xbox == xbox) return r.gpu;
  return GPU_BLEND_ADD;
}

GpuCompare gfx_compare(uint32_t xbox) {
  return xbox >= 0x200 && xbox <= 0x207 ? kCompares[xbox - 0x200].gpu : GPU_COMPARE_ALWAYS;
}

// An unknown function gives 0x207, which gfx_compare turns into "always", the same outcome as
// without mirroring.
uint32_t gfx_mirror_depth_compare(uint32_t xbox) {
  return xbox >= 0x200 && xbox <= 0x207 ? kCompares[xbox - 0x200].mirrored : 0x207;
}

GpuStencilOp gfx_stencil_op(uint32_t xbox) {
  for (const StencilOpRow &r : kStencilOps)
    if (r.xbox == xbox) return r.gpu;
  return GPU_STENCIL_KEEP;
}

// ---- built-in shaders ----
static GpuShader *builtin_vertex(uint8_t path, GpuShader *own) {
  // Only path 1 can use an own shader; the others ignore it. The result is null when the path's
  // built-in shader could not be made, which gfx_make_pipeline checks.
  GfxRenderer &r = gfx_r;
  switch (path) {
    case 1: return own ? own : r.vp_vs;
    case 2: return r.ff_vs;
    case 3: return r.prepass_vs;
  }
  return r.cpu_vertex_vs;
}

void gfx_pipeline_desc(const PipelineKey &key, GpuShader *vertex, GpuShader *fragment, GpuGraphicsPipelineDesc *desc,
                       GpuVertexBufferDesc *buffers, GpuVertexAttribute *attributes) {
  // The descriptor points into the caller's arrays instead of copying them: buffers needs room for
  // 2 entries and attributes for 9, and both must live until the pipeline has been created.
  GpuGraphicsPipelineDesc &d = *desc;
  d = GpuGraphicsPipelineDesc();
  d.vertex = vertex;
  d.fragment = fragment;
  // Paths 1 to 3 declare no vertex input, since their shaders read vertices from storage buffers.
  // Numbers above 3 are treated like 0, matching the fallback in builtin_vertex.
  if (key.vertex_path == 0 || key.vertex_path > 3) {
    // Both slots have the CpuVertex layout; slot 1 feeds only attribute 8, so the partner's
    // position can come from another place than the vertex itself.
    buffers[0] = {0, (uint32_t)sizeof(CpuVertex), false};
    buffers[1] = {1, (uint32_t)sizeof(CpuVertex), false};
    const GpuVertexAttribute attrs[9] = {
        {0, 0, GPU_VERTEX_FLOAT4, offsetof(CpuVertex, x)},
        {1, 0, GPU_VERTEX_UBYTE4_NORM, offsetof(CpuVertex, diffuse)},
        {2, 0, GPU_VERTEX_UBYTE4_NORM, offsetof(CpuVertex, specular)},
        {3, 0, GPU_VERTEX_FLOAT4, offsetof(CpuVertex, tc[0])},
        {4, 0, GPU_VERTEX_FLOAT4, offsetof(CpuVertex, tc[1])},
        {5, 0, GPU_VERTEX_FLOAT4, offsetof(CpuVertex, tc[2])},
        {6, 0, GPU_VERTEX_FLOAT4, offsetof(CpuVertex, tc[3])},
        {7, 0, GPU_VERTEX_FLOAT1, offsetof(CpuVertex, fog)},
        {8, 1, GPU_VERTEX_FLOAT4, offsetof(CpuVertex, x)},  // the blend partner's position
    };
    memcpy(attributes, attrs, sizeof attrs);
    d.vertex_buffers = buffers;
    d.vertex_buffer_count = 2;
    d.attributes = attributes;
    d.attribute_count = 9;
  }
  switch (key.topology) {
    case 1: d.topology = GPU_TOPOLOGY_LINE_LIST; break;
    case 2: d.topology = GPU_TOPOLOGY_POINT_LIST; break;
    case 3: d.topology = GPU_TOPOLOGY_TRIANGLE_STRIP; break;
    default: d.topology = GPU_TOPOLOGY_TRIANGLE_LIST; break;
  }
  // Depth direction, depth clamping, sample count and depth format are built into the pipeline but
  // are not part of the key. Pipelines made under other settings would still be found, so a change
  // of any of them needs gfx_pipelines_drop_all first.
  bool reversed = gfx_depth_reversed();
  d.fill = GPU_FILL;
  d.cull = key.cull ? GPU_CULL_BACK : GPU_CULL_NONE;
  // Back faces are the ones culled, so the winding picks the side: cull 1 removes clockwise
  // triangles, any other nonzero value counter-clockwise ones. With culling off the winding has no
  // effect, as both faces share one stencil state.
  d.front_face = key.cull == 1 ? GPU_FRONT_CCW : GPU_FRONT_CW;
  d.depth_bias = key.depth_bias != 0 || key.slope_depth_bias != 0;
  // With depth stored as 1 - z, a bias b turns z + b into (1 - z) - b, hence the changed sign for
  // both the constant and the slope part.
  d.depth_bias_constant = reversed ? -key.depth_bias : key.depth_bias;
  d.depth_bias_slope = reversed ? -key.slope_depth_bias : key.slope_depth_bias;
  d.depth_bias_clamp = 0;
  d.depth_clip = !gfx_r.depth_clamp;
  d.samples = key.single_sampled || gfx_r.samples < 1 ? 1 : (uint32_t)gfx_r.samples;
  // For example, 0x203 (less or equal) becomes 0x206 (greater or equal) when depth is reversed.
  uint32_t depth_func = reversed ? gfx_mirror_depth_compare(key.depth_func) : key.depth_func;
  d.depth_compare = gfx_compare(depth_func);
  d.depth_test = key.depth_test;
  // Depth is written only while the test is on, whatever the key's write flag says.
  d.depth_write = key.depth_test && key.depth_write;
  if (key.stencil_enable) {
    d.stencil_test = true;
    GpuStencilState s;
    s.fail = gfx_stencil_op(key.stencil_fail);
    s.pass = gfx_stencil_op(key.stencil_pass);
    s.depth_fail = gfx_stencil_op(key.stencil_depth_fail);
    // Not mirrored like the depth function: stencil values are the same in either depth direction.
    s.compare = gfx_compare(key.stencil_func);
    d.stencil_front = d.stencil_back = s;
    d.stencil_compare_mask = key.stencil_read_mask;
    d.stencil_write_mask = key.stencil_write_mask;
  }
  d.has_color_target = true;
  GpuColorTargetDesc &c = d.color;
  c.format = GPU_FORMAT_RGBA8;
  c.blend = key.blend_enable;
  c.src_color = c.src_alpha = gfx_blend_factor(key.src_blend);
  c.dst_color = c.dst_alpha = gfx_blend_factor(key.dst_blend);
  c.color_op = c.alpha_op = gfx_blend_op(key.blend_op);
  uint32_t m = key.colour_write_mask;
  c.use_write_mask = true;
  // The mask holds one byte per channel, alpha highest, then red, green and blue; any nonzero byte
  // enables its channel. 0x00FFFFFF writes red, green and blue and leaves alpha alone.
  c.write_mask = ((m >> 16) & 0xFF ? (uint32_t)GPU_MASK_R : 0u) | ((m >> 8) & 0xFF ? (uint32_t)GPU_MASK_G : 0u) |
                 (m & 0xFF ? (uint32_t)GPU_MASK_B : 0u) | ((m >> 24) & 0xFF ? (uint32_t)GPU_MASK_A : 0u);
  d.has_depth_target = true;
  d.depth_format = gfx_r.depth_format == GPU_FORMAT_D32S8 ? GPU_FORMAT_D32S8 : GPU_FORMAT_D24S8;
}

bool gfx_make_builtin_shaders(void) {
  // The CPU vertex shader and the fixed-function fragment shader are required, as every other path
  // falls back to them; only their failure returns false. The rest stay null on failure.
  GfxRenderer &r = gfx_r;
  r.cpu_vertex_vs = gfx_make_shader(spv_cpu_vertex_vert, sizeof spv_cpu_vertex_vert, GPU_STAGE_VERTEX, 0, 1, 0);
  if (!r.cpu_vertex_vs) {
    SDL_Log("gfx: shader creation failed (%s)", gpu_error());
    return false;
  }
  r.ff_fs = gfx_make_shader(spv_ff_fragment_frag, sizeof spv_ff_fragment_frag, GPU_STAGE_FRAGMENT, 4, 1, 0);
  if (!r.ff_fs) {
    SDL_Log("gfx: shader creation failed (%s)", gpu_error());
    return false;
  }
  // Without it pixel-shader draws take the texture-stage interpreter (pipeline creation chooses).
  r.ps_fs = gfx_make_shader(spv_ps_fragment_frag, sizeof spv_ps_fragment_frag, GPU_STAGE_FRAGMENT, 4, 1, 0);
  // Draw, constants and the partner's constants; streams, program words, constants and the
  // partner's streams and constants.
  r.vp_vs = gfx_make_shader(spv_vertex_program_vert, sizeof spv_vertex_program_vert, GPU_STAGE_VERTEX, 0, 3, 5);
  if (!r.vp_vs) SDL_Log("gfx: no GPU vertex programs (%s); they run on the CPU", gpu_error());
  // Without it fixed-function draws are transformed on the CPU.
  r.ff_vs = gfx_make_shader(spv_ff_vertex_vert, sizeof spv_ff_vertex_vert, GPU_STAGE_VERTEX, 0, 1, 2);
  if (!r.ff_vs) SDL_Log("gfx: no GPU fixed-function vertices (%s); they run on the CPU", gpu_error());
  // The pre-pass reader: its draw block; this record's and the partner's pre-pass outputs.
  r.prepass_vs = gfx_make_shader(spv_vout_vert, sizeof spv_vout_vert, GPU_STAGE_VERTEX, 0, 1, 2);
  if (!r.prepass_vs) SDL_Log("gfx: no vertex pre-pass (%s)", gpu_error());
  // Reported last, once both results are known: fixed function first, then vertex programs.
  gfx_set_gpu_shaders(r.ff_vs != nullptr, r.vp_vs != nullptr);
  return true;
}

void gfx_release_builtin_shaders(void) {
  GfxRenderer &r = gfx_r;
  // Each slot is cleared as well, so that a later gfx_make_pipeline finds no shader and fails
  // instead of using a released one.
  for (GpuShader **s : {&r.cpu_vertex_vs, &r.ff_fs, &r.ps_fs, &r.vp_vs, &r.prepass_vs, &r.ff_vs}) {
    gpu_release_shader(r.device, *s);
    *s = nullptr;
  }
  gfx_set_gpu_shaders(false, false);
}

// ---- the table ----
static struct {
  // keys[i] and pipes[i] belong together, and index finds i by hash with linear probing. Entries
  // are never removed singly, only all at once, so probing needs no markers for deleted slots.
  PipelineKey keys[GFX_PIPELINE_CAPACITY];
  GpuGraphicsPipeline *pipes[GFX_PIPELINE_CAPACITY];
  uint32_t count;
  // Table index + 1 must fit in 16 bits, and there must be more slots than GFX_PIPELINE_CAPACITY,
  // or a search for an absent key would never reach an empty slot.
  uint16_t index[GFX_PIPELINE_INDEX_SLOTS];  // 0 empty, else table index + 1
  PipelineKey *failed;
  uint32_t failed_count, failed_capacity;
  bool background, wait;
} table;

static std::atomic<HostRwLock *> device_lock;
static ReportCounter full_table_report;

static uint32_t home_slot(const PipelineKey &key) {
  // The mask works only while GFX_PIPELINE_INDEX_SLOTS is a power of two.
  return (uint32_t)(gfx_hash64(&key, sizeof key) & (GFX_PIPELINE_INDEX_SLOTS - 1));
}

GpuGraphicsPipeline *gfx_find_pipeline(const PipelineKey &key) {
  for (uint32_t slot = home_slot(key);; slot = (slot + 1) & (GFX_PIPELINE_INDEX_SLOTS - 1)) {
    uint16_t v = table.index[slot];
    if (!v) return nullptr;
    // Different keys can share a slot, so the whole key decides, not the hash.
    if (!memcmp(&table.keys[v - 1], &key, sizeof key)) return table.pipes[v - 1];
  }
}

// Takes ownership of pipe: a full table releases it and returns false. It does not look for
// duplicates, so callers must have searched for the key first.
bool gfx_add_pipeline(const PipelineKey &key, GpuGraphicsPipeline *pipe, bool save) {
  if (table.count >= GFX_PIPELINE_CAPACITY) {
    gpu_release_graphics_pipeline(gfx_r.device, pipe);
    return false;
  }
  uint32_t i = table.count++;
  table.keys[i] = key;
  table.pipes[i] = pipe;
  uint32_t slot = home_slot(key);
  while (table.index[slot]) slot = (slot + 1) & (GFX_PIPELINE_INDEX_SLOTS - 1);
  table.index[slot] = (uint16_t)(i + 1);
  // Restarts the quiet period that gfx_vkcache_save_if_due waits for.
  gfx_note_pipeline_made(gfx_clock_ns());
  // During the replay the keys come from pipelines.bin itself; appending them would double the
  // file at each start.
  if (save && !gfx_pipelines_replaying()) gfx_save_pipeline_key(key);
  return true;
}

uint32_t gfx_pipeline_count(void) { return table.count; }
// Both modes wait for the background builders: without them, draws keep to synchronous creation.
bool gfx_pipeline_background_mode(void) {
  return (table.background || gfx_switches.background_pipelines) && !gfx_pipeline_builders_failed();
}
bool gfx_pipeline_wait_mode(void) { return (table.wait || gfx_switches.fs_wait) && !gfx_pipeline_builders_failed(); }

bool gfx_pipeline_is_failed(const PipelineKey &key) {
  for (uint32_t i = 0; i < table.failed_count; i++)
    if (!memcmp(&table.failed[i], &key, sizeof key)) return true;
  return false;
}

void gfx_pipeline_failed(const PipelineKey &key, bool own_shaders) {
  // A key is listed, counted and logged once, however often it fails.
  if (gfx_pipeline_is_failed(key)) return;
  // If the list cannot grow, nothing is recorded and the key may be tried again.
  if (!gfx_grow_array((void **)&table.failed, &table.failed_capacity, (uint64_t)table.failed_count + 1,
                      sizeof(PipelineKey), "failed pipeline keys"))
    return;
  table.failed[table.failed_count++] = key;
  uint8_t path = key.vertex_path;
  if (table.failed_count <= 16) {
    const char *what = own_shaders   ? "a vertex program's own shader"
                       : path == 1   ? "vertex programs on the GPU"
                       : path == 2   ? "fixed-function vertices on the GPU"
                                     : "vertices from the CPU";
    const char *then = own_shaders                ? "left to the interpreter"
                       : path >= 1 && path <= 3 ? "drawn from the CPU from now on"
                                                : "skipped";
    SDL_Log("gfx: a pipeline failed to build (%s; %u so far): its draws are %s", what, table.failed_count, then);
  }
  // A failure with built-in shaders gives up the whole vertex path, 1 or 2; one with own shaders
  // concerns this key alone.
  if (!own_shaders && (path == 1 || path == 2)) gfx_set_gpu_path_failed(path == 2);
}

// Creating pipelines takes the lock shared, so the main thread and the builders can do it in
// parallel. gfx_vkcache_save takes it exclusively, so the driver's cache cannot grow between
// asking its size and copying it.
HostRwLock *gfx_device_lock(void) { return host_rwlock_once(&device_lock); }

GpuGraphicsPipeline *gfx_create_graphics_pipeline(const GpuGraphicsPipelineDesc &desc) {
  HostRwSharedHold hold(gfx_device_lock());
  return gpu_create_graphics_pipeline(gfx_r.device, desc);
}

GpuComputePipeline *gfx_create_compute_pipeline(const GpuComputePipelineDesc &desc) {
  HostRwSharedHold hold(gfx_device_lock());
  return gpu_create_compute_pipeline(gfx_r.device, desc);
}

GpuGraphicsPipeline *gfx_make_pipeline(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment) {
  // Runs on the builder threads too, so it must not touch the pipeline table; recording the result
  // or the failure is left to the main thread.
  GfxRenderer &r = gfx_r;
  GpuShader *vs = builtin_vertex(key.vertex_path, own_vertex);
  GpuShader *fs = own_fragment ? own_fragment : key.ps_fragment && r.ps_fs ? r.ps_fs : r.ff_fs;
  GpuGraphicsPipeline *p = nullptr;
  if (vs && fs) {
    GpuGraphicsPipelineDesc d;
    GpuVertexBufferDesc buffers[2];
    GpuVertexAttribute attributes[9];
    gfx_pipeline_desc(key, vs, fs, &d, buffers, attributes);
    p = gfx_create_graphics_pipeline(d);
  }
  if (!p) SDL_Log("gfx: pipeline creation failed (%s)", vs && fs ? gpu_error() : "no shader for its vertex path");
  return p;
}

// Main thread only, as the table has no lock. Null means there is nothing to draw with now: the
// key failed before or just now, the table is full, or an own shader is not there yet.
GpuGraphicsPipeline *gfx_get_pipeline(const PipelineKey &key) {
  if (GpuGraphicsPipeline *p = gfx_find_pipeline(key)) return p;
  if (gfx_pipeline_is_failed(key)) return nullptr;
  // A full table has no pipeline for this key: another key's could have another vertex layout.
  if (table.count >= GFX_PIPELINE_CAPACITY) {
    if (report_once(&full_table_report))
      SDL_Log("gfx: the pipeline table is full (%u): draws needing a new pipeline are left out", table.count);
    return nullptr;
  }
  uint64_t start = host_clock_ns();
  // Own shaders come from the shader tables; a key whose shader is not there yet has no pipeline now.
  GpuShader *own_vertex = key.vertex_path == 1 && key.program_key ? gfx_program_shader(key.program_key) : nullptr;
  GpuShader *own_fragment = key.fragment_key ? gfx_fragment_setup_shader(key.fragment_key, nullptr) : nullptr;
  // Not recorded as a failure, so a later call can succeed once the shader exists.
  if ((key.vertex_path == 1 && key.program_key && !own_vertex) || (key.fragment_key && !own_fragment)) return nullptr;
  GpuGraphicsPipeline *p = gfx_make_pipeline(key, own_vertex, own_fragment);
  if (!p) {
    gfx_pipeline_failed(key, own_vertex || own_fragment);
    return nullptr;
  }
  // Cannot hit the capacity limit, which was checked above; the table owns the pipeline from here.
  gfx_add_pipeline(key, p);
  uint64_t took = host_clock_ns() - start;
  if (!gfx_pipelines_replaying()) {  // the replay at start is timed on its own
    gfx_stats.pipeline_ns += took;
    gfx_stats.pipeline_count++;
  }
  // Over 50 ms in one call is a visible stall, so the modes switch for the rest of the run unless
  // the matching switch was set. A replay in progress keeps the modes it read before its loop.
  if (took > 50000000ull) {
    if (!gfx_pipeline_background_mode() && !gfx_switches.sync_pipelines_set) {
      table.background = true;
      SDL_Log("gfx: a pipeline took %.0f ms to make here: the ones draws need are made in the background from now "
              "on, the draw left out until then",
              took / 1e6);
    }
    if (!gfx_pipeline_wait_mode() && !gfx_switches.fs_wait_set) {
      table.wait = true;
      SDL_Log("gfx: draws wait for their fragment setup's own pipeline from now on (no interpreter's in between: "
              "this driver makes pipelines slowly)");
    }
  }
  return p;
}

void gfx_pipelines_drop_all(void) {
  // Commands already submitted may still use these pipelines, so the GPU has to finish before they
  // are released.
  if (gfx_r.device) gpu_wait_idle(gfx_r.device);
  for (uint32_t i = 0; i < table.count; i++) gpu_release_graphics_pipeline(gfx_r.device, table.pipes[i]);
  table.count = 0;
  // Must be cleared together with the count: a leftover slot would lead gfx_find_pipeline to a
  // released pipeline.
  memset(table.index, 0, sizeof table.index);
  // Jobs still being built carry the old generation, so gfx_collect_pipelines releases their
  // results instead of adding them. The failed keys and both modes survive the drop.
  gfx_pipeline_queue_new_generation();
}

void gfx_pipelines_reset_for_test(void) {
  // Draining comes first because jobs hold pointers to own shaders, which the last call resets;
  // after it no builder is using them or the device.
  gfx_pipeline_queue_drain();
  gfx_pipelines_drop_all();
  free(table.failed);
  table.failed = nullptr;
  table.failed_count = table.failed_capacity = 0;
  table.background = table.wait = false;
  report_reset(&full_table_report);
  gfx_pipeline_caches_reset_for_test();
  gfx_shader_tables_reset_for_test();
}
