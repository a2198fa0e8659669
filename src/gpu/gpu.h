// The GPU layer: a small graphics and compute API written directly on Vulkan 1.1+.
//
// Conventions every shader and caller relies on:
// - Descriptor sets: vertex set 0 = samplers, then storage textures, then storage buffers; set 1 =
//   uniform blocks. Fragment sets 2 and 3 the same way. Compute set 0 = read-only resources, set 1 =
//   read-write buffers, set 2 = uniform blocks. Bindings are numbered from 0 inside each set.
// - Uniform pushes: up to 4 slots per stage, each at most 4 KiB, copied into a ring of the command
//   buffer and bound as dynamic uniform buffers (range 4096); they stay bound for the rest of the
//   command buffer, inside and outside passes.
// - Clip space y points up (negative-height viewport); viewports in target pixels from the top left;
//   depth 0..1. Each render pass starts with viewport and scissor on the whole target, stencil
//   reference 0; bindings are reset at pass begin and survive pipeline binds inside the pass.
// - Resting image layouts by usage: sampled -> SHADER_READ_ONLY; colour target only ->
//   COLOR_ATTACHMENT; depth -> DEPTH_STENCIL_ATTACHMENT (READ_ONLY when also sampled). Every operation
//   returns an image to its resting layout; swapchain images are COLOR_ATTACHMENT from acquisition.
// - Releases are deferred until every command buffer acquired before them has completed.
// Failures return null/false/0; gpu_error() then gives the reason on the calling thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>

struct SDL_Window;
struct GpuDevice;
struct GpuTexture;
struct GpuSampler;
struct GpuBuffer;
struct GpuTransferBuffer;
struct GpuShader;
struct GpuGraphicsPipeline;
struct GpuComputePipeline;
struct GpuCommandBuffer;
struct GpuFence;

// ---------------------------------------------------------------- records

enum GpuTextureFormat : uint32_t {
  GPU_FORMAT_INVALID,
  GPU_FORMAT_RGBA8,
  GPU_FORMAT_BGRA8,
  GPU_FORMAT_BC1,
  GPU_FORMAT_BC2,
  GPU_FORMAT_BC3,
  GPU_FORMAT_D24S8,
  GPU_FORMAT_D32S8,
};

enum GpuTextureUsage : uint32_t {
  GPU_TEXTURE_SAMPLER = 1,
  GPU_TEXTURE_COLOR_TARGET = 2,
  GPU_TEXTURE_DEPTH_STENCIL_TARGET = 4,
};

enum GpuBufferUsage : uint32_t {
  GPU_BUFFER_VERTEX = 1,
  GPU_BUFFER_INDEX = 2,
  GPU_BUFFER_GRAPHICS_STORAGE_READ = 4,
  GPU_BUFFER_COMPUTE_STORAGE_READ = 8,
  GPU_BUFFER_COMPUTE_STORAGE_WRITE = 16,
};

enum GpuTransferUsage : uint32_t { GPU_TRANSFER_UPLOAD, GPU_TRANSFER_DOWNLOAD };

enum GpuShaderStage : uint32_t { GPU_STAGE_VERTEX, GPU_STAGE_FRAGMENT, GPU_STAGE_COMPUTE };

enum GpuPresentMode : uint32_t { GPU_PRESENT_VSYNC, GPU_PRESENT_MAILBOX, GPU_PRESENT_IMMEDIATE };

struct GpuDeviceDesc {
  uint32_t api_version = 0;            // VK_API_VERSION_1_x; 0 means 1.1
  bool want_depth_clamp = true;        // fail when the GPU lacks depthClamp
  bool want_anisotropy = true;         // fail when the GPU lacks samplerAnisotropy
  const void *feature_chain = nullptr; // pNext chain of feature records to enable (1.2/1.3 devices)
  const VkPhysicalDeviceFeatures *features = nullptr;  // further core features to enable
  bool debug = false;                  // validation layer with synchronisation checks, messages counted
};

struct GpuDeviceInfo {
  const char *driver;       // "vulkan"
  char name[256];           // the GPU's name
  char driver_name[256];    // e.g. "llvmpipe"
  char driver_info[256];    // e.g. "Mesa 22.3.6"
  uint32_t driver_version;  // as the driver reports it
  uint32_t api_version;     // of the device as created
  // The features the device was created with (enabled, not merely offered).
  bool depth_clamp;
  bool anisotropy;
  bool memory_model;                  // vulkanMemoryModel, from feature_chain
  bool storage_write_without_format;  // shaderStorageImageWriteWithoutFormat
  bool robust_image_access;           // robustImageAccess, from feature_chain
};

struct GpuTextureDesc {
  GpuTextureFormat format = GPU_FORMAT_RGBA8;
  uint32_t usage = GPU_TEXTURE_SAMPLER;
  uint32_t width = 1, height = 1;
  uint32_t levels = 1;
  uint32_t samples = 1;  // 1, 2, 4 or 8
};

enum GpuFilter : uint32_t { GPU_FILTER_NEAREST, GPU_FILTER_LINEAR };
enum GpuAddressMode : uint32_t { GPU_ADDRESS_REPEAT, GPU_ADDRESS_MIRRORED_REPEAT, GPU_ADDRESS_CLAMP_TO_EDGE };

struct GpuSamplerDesc {
  GpuFilter min_filter = GPU_FILTER_NEAREST, mag_filter = GPU_FILTER_NEAREST, mip_filter = GPU_FILTER_NEAREST;
  GpuAddressMode address_u = GPU_ADDRESS_REPEAT, address_v = GPU_ADDRESS_REPEAT, address_w = GPU_ADDRESS_REPEAT;
  bool anisotropy = false;
  float max_anisotropy = 1;
  float min_lod = 0, max_lod = 1000, lod_bias = 0;
};

struct GpuShaderDesc {
  const void *code = nullptr;  // SPIR-V words
  size_t size = 0;             // bytes
  const char *entry = "main";
  GpuShaderStage stage = GPU_STAGE_VERTEX;
  uint32_t samplers = 0, storage_textures = 0, storage_buffers = 0, uniform_buffers = 0;
};

enum GpuVertexFormat : uint32_t {
  GPU_VERTEX_FLOAT1, GPU_VERTEX_FLOAT2, GPU_VERTEX_FLOAT3, GPU_VERTEX_FLOAT4, GPU_VERTEX_UBYTE4_NORM,
};
enum GpuTopology : uint32_t {
  GPU_TOPOLOGY_TRIANGLE_LIST, GPU_TOPOLOGY_TRIANGLE_STRIP, GPU_TOPOLOGY_LINE_LIST, GPU_TOPOLOGY_POINT_LIST,
};
enum GpuCullMode : uint32_t { GPU_CULL_NONE, GPU_CULL_FRONT, GPU_CULL_BACK };
enum GpuFrontFace : uint32_t { GPU_FRONT_CCW, GPU_FRONT_CW };
enum GpuFillMode : uint32_t { GPU_FILL, GPU_FILL_LINE };
enum GpuCompare : uint32_t {
  GPU_COMPARE_NEVER, GPU_COMPARE_LESS, GPU_COMPARE_EQUAL, GPU_COMPARE_LESS_OR_EQUAL,
  GPU_COMPARE_GREATER, GPU_COMPARE_NOT_EQUAL, GPU_COMPARE_GREATER_OR_EQUAL, GPU_COMPARE_ALWAYS,
};
enum GpuStencilOp : uint32_t {
  GPU_STENCIL_KEEP, GPU_STENCIL_ZERO, GPU_STENCIL_REPLACE, GPU_STENCIL_INCREMENT_AND_CLAMP,
  GPU_STENCIL_DECREMENT_AND_CLAMP, GPU_STENCIL_INVERT, GPU_STENCIL_INCREMENT_AND_WRAP,
  GPU_STENCIL_DECREMENT_AND_WRAP,
};
enum GpuBlendFactor : uint32_t {
  GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_SRC_COLOR, GPU_BLEND_ONE_MINUS_SRC_COLOR, GPU_BLEND_DST_COLOR,
  GPU_BLEND_ONE_MINUS_DST_COLOR, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_DST_ALPHA,
  GPU_BLEND_ONE_MINUS_DST_ALPHA, GPU_BLEND_CONSTANT_COLOR, GPU_BLEND_ONE_MINUS_CONSTANT_COLOR,
  GPU_BLEND_SRC_ALPHA_SATURATE,
};
enum GpuBlendOp : uint32_t {
  GPU_BLEND_ADD, GPU_BLEND_SUBTRACT, GPU_BLEND_REVERSE_SUBTRACT, GPU_BLEND_MIN, GPU_BLEND_MAX,
};
enum GpuColorMask : uint32_t { GPU_MASK_R = 1, GPU_MASK_G = 2, GPU_MASK_B = 4, GPU_MASK_A = 8 };

struct GpuVertexBufferDesc {
  uint32_t slot = 0, pitch = 0;
  bool per_instance = false;
};
struct GpuVertexAttribute {
  uint32_t location = 0, slot = 0;
  GpuVertexFormat format = GPU_VERTEX_FLOAT4;
  uint32_t offset = 0;
};
struct GpuStencilState {
  GpuStencilOp fail = GPU_STENCIL_KEEP, pass = GPU_STENCIL_KEEP, depth_fail = GPU_STENCIL_KEEP;
  GpuCompare compare = GPU_COMPARE_ALWAYS;
};
struct GpuColorTargetDesc {
  GpuTextureFormat format = GPU_FORMAT_RGBA8;
  bool blend = false;
  GpuBlendFactor src_color = GPU_BLEND_ONE, dst_color = GPU_BLEND_ZERO;
  GpuBlendOp color_op = GPU_BLEND_ADD;
  GpuBlendFactor src_alpha = GPU_BLEND_ONE, dst_alpha = GPU_BLEND_ZERO;
  GpuBlendOp alpha_op = GPU_BLEND_ADD;
  bool use_write_mask = false;  // false: all channels written
  uint32_t write_mask = 0xF;    // GpuColorMask bits
};

struct GpuGraphicsPipelineDesc {
  GpuShader *vertex = nullptr, *fragment = nullptr;
  const GpuVertexBufferDesc *vertex_buffers = nullptr;
  uint32_t vertex_buffer_count = 0;
  const GpuVertexAttribute *attributes = nullptr;
  uint32_t attribute_count = 0;
  GpuTopology topology = GPU_TOPOLOGY_TRIANGLE_LIST;
  GpuFillMode fill = GPU_FILL;
  GpuCullMode cull = GPU_CULL_NONE;
  GpuFrontFace front_face = GPU_FRONT_CCW;
  bool depth_bias = false;
  float depth_bias_constant = 0, depth_bias_clamp = 0, depth_bias_slope = 0;
  bool depth_clip = true;  // false: depth clamped (needs the depth-clamp feature)
  uint32_t samples = 1;
  bool depth_test = false, depth_write = false;
  GpuCompare depth_compare = GPU_COMPARE_ALWAYS;
  bool stencil_test = false;
  GpuStencilState stencil_front, stencil_back;
  uint8_t stencil_compare_mask = 0xFF, stencil_write_mask = 0xFF;
  bool has_color_target = true;
  GpuColorTargetDesc color;
  bool has_depth_target = false;
  GpuTextureFormat depth_format = GPU_FORMAT_D24S8;
};

struct GpuComputePipelineDesc {
  const void *code = nullptr;  // SPIR-V words
  size_t size = 0;
  const char *entry = "main";
  uint32_t readonly_buffers = 0, readwrite_buffers = 0, uniform_buffers = 0;
  uint32_t threads_x = 1, threads_y = 1, threads_z = 1;  // local size, for the record
};

enum GpuLoadOp : uint32_t { GPU_LOAD, GPU_CLEAR, GPU_DONT_CARE };
enum GpuStoreOp : uint32_t { GPU_STORE, GPU_STORE_DONT_CARE, GPU_RESOLVE, GPU_RESOLVE_AND_STORE };

struct GpuColorTargetInfo {
  GpuTexture *texture = nullptr;
  GpuLoadOp load = GPU_LOAD;
  float clear[4] = {0, 0, 0, 0};
  GpuStoreOp store = GPU_STORE;
  GpuTexture *resolve = nullptr;  // single-sample texture for RESOLVE and RESOLVE_AND_STORE
};
struct GpuDepthTargetInfo {
  GpuTexture *texture = nullptr;
  GpuLoadOp load = GPU_LOAD, stencil_load = GPU_LOAD;
  GpuStoreOp store = GPU_STORE, stencil_store = GPU_STORE;
  float clear_depth = 1;
  uint8_t clear_stencil = 0;
};

struct GpuViewport { float x, y, w, h, min_depth, max_depth; };
struct GpuRect { int32_t x, y, w, h; };
struct GpuBufferBinding { GpuBuffer *buffer; uint32_t offset; };
struct GpuSamplerBinding { GpuTexture *texture; GpuSampler *sampler; };
struct GpuRegion { uint32_t level, x, y, w, h; };  // a rectangle of one mip level

// ---------------------------------------------------------------- errors

const char *gpu_error(void);  // reason of this thread's last failure ("" when none)

// ---------------------------------------------------------------- device

GpuDevice *gpu_create_device(const GpuDeviceDesc &desc);  // null when no GPU meets the wishes
void gpu_destroy_device(GpuDevice *dev);                   // waits idle; releases everything left
const GpuDeviceInfo &gpu_device_info(const GpuDevice *dev);
bool gpu_supports_format(GpuDevice *dev, GpuTextureFormat fmt, uint32_t usage);  // 2D optimal tiling
bool gpu_supports_sample_count(GpuDevice *dev, GpuTextureFormat fmt, uint32_t samples);
bool gpu_wait_idle(GpuDevice *dev);            // also completes deferred releases
uint32_t gpu_validation_messages(GpuDevice *dev);  // debug devices' validation messages; null: process total

// ---------------------------------------------------------------- resources (thread-safe)

GpuTexture *gpu_create_texture(GpuDevice *dev, const GpuTextureDesc &desc);  // null on failure
GpuSampler *gpu_create_sampler(GpuDevice *dev, const GpuSamplerDesc &desc);
GpuBuffer *gpu_create_buffer(GpuDevice *dev, uint32_t usage, uint32_t size);
GpuTransferBuffer *gpu_create_transfer_buffer(GpuDevice *dev, GpuTransferUsage usage, uint32_t size);
void *gpu_map_transfer_buffer(GpuDevice *dev, GpuTransferBuffer *tb);  // persistent, coherent mapping
void gpu_unmap_transfer_buffer(GpuDevice *dev, GpuTransferBuffer *tb);  // nothing to flush (coherent)
void gpu_release_texture(GpuDevice *dev, GpuTexture *tex);  // deferred; null is ignored
void gpu_release_sampler(GpuDevice *dev, GpuSampler *s);
void gpu_release_buffer(GpuDevice *dev, GpuBuffer *buf);
void gpu_release_transfer_buffer(GpuDevice *dev, GpuTransferBuffer *tb);
uint32_t gpu_texture_width(const GpuTexture *tex);
uint32_t gpu_texture_height(const GpuTexture *tex);
uint32_t gpu_texture_levels(const GpuTexture *tex);
uint32_t gpu_texture_samples(const GpuTexture *tex);
GpuTextureFormat gpu_texture_format(const GpuTexture *tex);
uint32_t gpu_memory_allocations(GpuDevice *dev);  // device memory objects alive now

// ---------------------------------------------------------------- shaders and pipelines (thread-safe)

GpuShader *gpu_create_shader(GpuDevice *dev, const GpuShaderDesc &desc);
void gpu_release_shader(GpuDevice *dev, GpuShader *sh);  // pipelines made from it stay valid
GpuGraphicsPipeline *gpu_create_graphics_pipeline(GpuDevice *dev, const GpuGraphicsPipelineDesc &desc);
GpuComputePipeline *gpu_create_compute_pipeline(GpuDevice *dev, const GpuComputePipelineDesc &desc);
void gpu_release_graphics_pipeline(GpuDevice *dev, GpuGraphicsPipeline *p);
void gpu_release_compute_pipeline(GpuDevice *dev, GpuComputePipeline *p);

// ---------------------------------------------------------------- command buffers and fences

GpuCommandBuffer *gpu_acquire_command_buffer(GpuDevice *dev);  // blocks while 16 submissions are unfinished
bool gpu_submit(GpuCommandBuffer *cmd);               // also presents an acquired swapchain texture
GpuFence *gpu_submit_fence(GpuCommandBuffer *cmd);    // as gpu_submit, giving a fence to release
bool gpu_cancel(GpuCommandBuffer *cmd);               // drops the recording; false after a swapchain acquire
bool gpu_fence_query(GpuDevice *dev, GpuFence *f);    // true when signalled; any thread
bool gpu_fence_wait(GpuDevice *dev, bool wait_all, GpuFence *const *fences, uint32_t n);  // any thread
void gpu_fence_release(GpuDevice *dev, GpuFence *f);
uint32_t gpu_unfinished_submissions(GpuDevice *dev);  // submitted, not yet seen complete (at most 16)
void gpu_push_vertex_uniform(GpuCommandBuffer *cmd, uint32_t slot, const void *data, uint32_t len);
void gpu_push_fragment_uniform(GpuCommandBuffer *cmd, uint32_t slot, const void *data, uint32_t len);
void gpu_push_compute_uniform(GpuCommandBuffer *cmd, uint32_t slot, const void *data, uint32_t len);

// ---------------------------------------------------------------- render pass

bool gpu_begin_render_pass(GpuCommandBuffer *cmd, const GpuColorTargetInfo *color, const GpuDepthTargetInfo *depth);
void gpu_bind_graphics_pipeline(GpuCommandBuffer *cmd, GpuGraphicsPipeline *p);
void gpu_set_viewport(GpuCommandBuffer *cmd, const GpuViewport &vp);
void gpu_set_scissor(GpuCommandBuffer *cmd, const GpuRect &r);
void gpu_set_stencil_ref(GpuCommandBuffer *cmd, uint8_t ref);
void gpu_set_blend_constants(GpuCommandBuffer *cmd, const float rgba[4]);
void gpu_bind_vertex_buffers(GpuCommandBuffer *cmd, uint32_t first, const GpuBufferBinding *b, uint32_t n);
void gpu_bind_index_buffer(GpuCommandBuffer *cmd, const GpuBufferBinding &b, bool index32);
void gpu_bind_vertex_storage_buffers(GpuCommandBuffer *cmd, uint32_t first, GpuBuffer *const *bufs, uint32_t n);
void gpu_bind_fragment_samplers(GpuCommandBuffer *cmd, uint32_t first, const GpuSamplerBinding *b, uint32_t n);
void gpu_draw(GpuCommandBuffer *cmd, uint32_t vertices, uint32_t instances, uint32_t first_vertex, uint32_t first_instance);
void gpu_draw_indexed(GpuCommandBuffer *cmd, uint32_t indices, uint32_t instances, uint32_t first_index,
                      int32_t vertex_offset, uint32_t first_instance);
void gpu_end_render_pass(GpuCommandBuffer *cmd);

// ---------------------------------------------------------------- copy pass

bool gpu_begin_copy_pass(GpuCommandBuffer *cmd);
void gpu_upload_to_buffer(GpuCommandBuffer *cmd, GpuTransferBuffer *src, uint32_t src_offset, GpuBuffer *dst,
                          uint32_t dst_offset, uint32_t size);
void gpu_upload_to_texture(GpuCommandBuffer *cmd, GpuTransferBuffer *src, uint32_t src_offset, GpuTexture *dst,
                           const GpuRegion &region);  // rows packed in the transfer buffer
void gpu_copy_texture(GpuCommandBuffer *cmd, GpuTexture *src, const GpuRegion &from, GpuTexture *dst,
                      uint32_t dst_level, uint32_t dst_x, uint32_t dst_y);
void gpu_download_texture(GpuCommandBuffer *cmd, GpuTexture *src, const GpuRegion &region, GpuTransferBuffer *dst,
                          uint32_t dst_offset);  // rows packed
void gpu_download_buffer(GpuCommandBuffer *cmd, GpuBuffer *src, uint32_t src_offset, GpuTransferBuffer *dst,
                         uint32_t dst_offset, uint32_t size);
void gpu_end_copy_pass(GpuCommandBuffer *cmd);
uint32_t gpu_format_level_bytes(GpuTextureFormat fmt, uint32_t w, uint32_t h);  // packed size of a w x h region

// ---------------------------------------------------------------- compute pass

bool gpu_begin_compute_pass(GpuCommandBuffer *cmd, GpuBuffer *const *rw_buffers, uint32_t n);  // set 1
void gpu_bind_compute_pipeline(GpuCommandBuffer *cmd, GpuComputePipeline *p);
void gpu_bind_compute_storage_buffers(GpuCommandBuffer *cmd, uint32_t first, GpuBuffer *const *bufs, uint32_t n);
void gpu_dispatch(GpuCommandBuffer *cmd, uint32_t x, uint32_t y, uint32_t z);
void gpu_end_compute_pass(GpuCommandBuffer *cmd);

// ---------------------------------------------------------------- window

bool gpu_claim_window(GpuDevice *dev, SDL_Window *window);  // surface + FIFO swapchain, B8G8R8A8_UNORM
void gpu_release_window(GpuDevice *dev);
bool gpu_supports_present_mode(GpuDevice *dev, GpuPresentMode mode);
GpuPresentMode gpu_present_mode_fallback(GpuDevice *dev, GpuPresentMode wanted);  // first supported toward vsync
bool gpu_set_present_mode(GpuDevice *dev, GpuPresentMode mode);  // recreates; false when unsupported
GpuPresentMode gpu_present_mode(GpuDevice *dev);
bool gpu_set_frames_in_flight(GpuDevice *dev, uint32_t n);  // 1..3, default 2
GpuTextureFormat gpu_swapchain_format(GpuDevice *dev);       // GPU_FORMAT_INVALID without a window
// True with *tex null while minimised; the texture is presented at the command buffer's submit.
bool gpu_acquire_swapchain_texture(GpuCommandBuffer *cmd, GpuTexture **tex, uint32_t *w, uint32_t *h);
uint32_t gpu_swapchain_generation(GpuDevice *dev);  // counts swapchain (re)creations
// Test hook: the surface's present modes are limited to this list (n 0 restores the surface's own).
void gpu_override_present_modes(GpuDevice *dev, const GpuPresentMode *modes, uint32_t n);

// ---------------------------------------------------------------- Vulkan access (frame generation, caches)

bool gpu_vk_handles(GpuDevice *dev, VkInstance *inst, VkPhysicalDevice *phys, VkDevice *device, uint32_t *qfam);
VkCommandBuffer gpu_vk_command_buffer(GpuCommandBuffer *cmd);  // null while a pass is open
VkImage gpu_vk_image(GpuTexture *tex);
VkImageLayout gpu_vk_resting_layout(const GpuTexture *tex);  // the layout every operation leaves it in
size_t gpu_vk_cache_data(GpuDevice *dev, void *buf, size_t cap);  // size (buf null) or bytes written; 0 on error
// Replaces the device's pipeline cache by one holding data; unusable data gives an empty cache
// (still true). *taken (may be null) tells whether the data itself went in.
bool gpu_vk_set_cache_data(GpuDevice *dev, const void *data, size_t size, bool *taken = nullptr);
PFN_vkGetInstanceProcAddr gpu_vk_get_instance_proc_addr(void);
