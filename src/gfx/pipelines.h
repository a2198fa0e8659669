// Graphics pipelines of the game's draws: the 56-byte key, the Xbox-to-GPU state tables, the
// table of pipelines made (indexed by hash) and the list of keys that failed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gpu/gpu.h"

struct DrawState;

// Bytes 0 to 39 are those of the draw's DrawState; frame execution sets bytes 11, 14, 15 and 40 on.
struct PipelineKey {
  uint8_t topology;  // 0 triangle list, 1 line list, 2 point list, 3 triangle strip
  uint8_t blend_enable;
  uint16_t src_blend, dst_blend, blend_op;  // Xbox blend factors and operation
  uint8_t depth_test, depth_write;
  uint8_t cull;            // 0 none; 1 counter-clockwise front faces, 2 clockwise
  uint8_t single_sampled;  // drawn into a depth-only target
  uint16_t depth_func;     // Xbox compare function
  uint8_t vertex_path;     // 0 CPU vertices, 1 vertex program, 2 fixed function, 3 pre-pass reader
  uint8_t ps_fragment;     // the pixel shader has combiner stages
  uint32_t colour_write_mask;  // byte 0 blue, 1 green, 2 red, 3 alpha
  float depth_bias, slope_depth_bias;
  uint8_t stencil_enable, stencil_read_mask, stencil_write_mask, zero;
  uint16_t stencil_func, stencil_fail, stencil_depth_fail, stencil_pass;
  uint64_t program_key;   // 0: the vertex path's interpreter
  uint64_t fragment_key;  // 0: the fragment interpreter
};
static_assert(sizeof(PipelineKey) == 56, "the pipeline key is 56 bytes");

enum : uint32_t { GFX_PIPELINE_CAPACITY = 4096, GFX_PIPELINE_INDEX_SLOTS = 8192 };

// ---- keys and tables ----
uint64_t gfx_hash64(const void *data, size_t n);  // the hash of the pipeline index and texture cache
// The key of a draw: its render state, byte 31 zeroed, the target and path bytes; own keys 0.
PipelineKey gfx_pipeline_key(const DrawState &state, bool single_sampled, uint8_t vertex_path, bool ps_fragment);
GpuBlendFactor gfx_blend_factor(uint32_t xbox);
GpuBlendOp gfx_blend_op(uint32_t xbox);
GpuCompare gfx_compare(uint32_t xbox);           // 0x200..0x207; other values ALWAYS
uint32_t gfx_mirror_depth_compare(uint32_t xbox);  // the same test on depth stored reversed
GpuStencilOp gfx_stencil_op(uint32_t xbox);
// The description gfx_make_pipeline creates; attributes must hold 9 and buffers 2 entries.
void gfx_pipeline_desc(const PipelineKey &key, GpuShader *vertex, GpuShader *fragment, GpuGraphicsPipelineDesc *desc,
                       GpuVertexBufferDesc *buffers, GpuVertexAttribute *attributes);

// ---- the table ----
GpuGraphicsPipeline *gfx_find_pipeline(const PipelineKey &key);  // null when not made; makes nothing
// The key's pipeline, made now when missing; null when the key failed, needs an own shader that is
// not available, or the table is full.
GpuGraphicsPipeline *gfx_get_pipeline(const PipelineKey &key);
// Creates the key's pipeline with the own shaders given (null: the built-in ones); null on failure.
GpuGraphicsPipeline *gfx_make_pipeline(const PipelineKey &key, GpuShader *own_vertex, GpuShader *own_fragment);
// False when the table is full (pipe released); with save the key is appended to pipelines.bin.
bool gfx_add_pipeline(const PipelineKey &key, GpuGraphicsPipeline *pipe, bool save = true);
bool gfx_pipeline_is_failed(const PipelineKey &key);
void gfx_pipeline_failed(const PipelineKey &key, bool own_shaders);  // remembered once, reported
uint32_t gfx_pipeline_count(void);  // pipelines in the table
void gfx_pipelines_drop_all(void);   // waits for the GPU, releases every pipeline of the table
// Held for reading by every pipeline creation, graphics or compute, and for writing by the saver
// of the driver's pipeline cache.
struct HostRwLock;
HostRwLock *gfx_device_lock(void);
// Every graphics pipeline creation of the renderer goes through here (device lock held for reading).
GpuGraphicsPipeline *gfx_create_graphics_pipeline(const GpuGraphicsPipelineDesc &desc);
GpuComputePipeline *gfx_create_compute_pipeline(const GpuComputePipelineDesc &desc);  // the same, any thread
bool gfx_pipeline_background_mode(void);
bool gfx_pipeline_wait_mode(void);

// ---- built-in shaders ----
// The shaders draws are made with; false, with "gfx: shader creation failed (%s)", without the
// CPU-vertex shader or the fixed-function fragment shader.
bool gfx_make_builtin_shaders(void);
void gfx_release_builtin_shaders(void);
void gfx_pipelines_reset_for_test(void);  // releases the table; forgets failures and modes
