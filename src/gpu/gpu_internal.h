// Records and helpers shared by the GPU layer's modules; not for users of the layer.
#pragma once
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/gpu.h"

// ---------------------------------------------------------------- errors

bool gpu_fail(const char *fmt, ...);            // sets this thread's error text; returns false
bool gpu_vk_fail(const char *what, VkResult r);  // "what failed (VK_ERROR_...)"; returns false
const char *gpu_vk_result_name(VkResult r);

// ---------------------------------------------------------------- memory

struct GpuMemBlock;
struct GpuAllocation {
  GpuMemBlock *block = nullptr;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0, size = 0;
  uint8_t *mapped = nullptr;  // host-visible allocations only
};

enum GpuMemKind { GPU_MEM_DEVICE, GPU_MEM_UPLOAD, GPU_MEM_DOWNLOAD };

bool gpu_mem_alloc(GpuDevice *dev, const VkMemoryRequirements &req, GpuMemKind kind, GpuAllocation *out);
void gpu_mem_free(GpuDevice *dev, GpuAllocation &a);
void gpu_mem_destroy_all(GpuDevice *dev);

// ---------------------------------------------------------------- resources

struct GpuFormatInfo {
  GpuTextureFormat format;
  VkFormat vk;
  uint32_t block_bytes;  // per texel, or per 4x4 block when compressed
  bool compressed, depth;
};
const GpuFormatInfo *gpu_format_info(GpuTextureFormat fmt);  // null for an unknown format

struct GpuTexture {
  GpuTextureDesc desc{};
  VkFormat vk_format = VK_FORMAT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  VkImageView sample_view = VK_NULL_HANDLE;  // all levels; depth aspect only for depth formats
  VkImageView target_view = VK_NULL_HANDLE;  // level 0, every aspect (render targets)
  VkImageLayout resting = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageAspectFlags aspects = 0;
  GpuAllocation mem{};
  bool swapchain = false;  // owned by the window
};

struct GpuSampler { VkSampler sampler = VK_NULL_HANDLE; };

struct GpuBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint32_t size = 0;
  GpuAllocation mem{};
};

struct GpuTransferBuffer {
  GpuBuffer buf;  // in upload or download memory by its usage
};

struct GpuShader {
  VkShaderModule module = VK_NULL_HANDLE;
  GpuShaderStage stage = GPU_STAGE_VERTEX;
  std::string entry;
  uint32_t samplers = 0, storage_buffers = 0, uniform_buffers = 0;  // storage textures are refused
};

// Descriptor counts of one set: resource set (samplers, storage buffers) or uniform set.
struct GpuSetCounts {
  uint32_t samplers = 0, storage_textures = 0, storage_buffers = 0, uniforms = 0;
  VkShaderStageFlags stage = 0;
  bool operator<(const GpuSetCounts &o) const {
    return std::memcmp(this, &o, sizeof *this) < 0;
  }
};

struct GpuGraphicsPipeline {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout sets[4] = {};
  GpuSetCounts counts[4];
};

struct GpuComputePipeline {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout sets[3] = {};
  GpuSetCounts counts[3];
};

// ---------------------------------------------------------------- deferred release

enum GpuReleaseKind {
  GPU_REL_TEXTURE, GPU_REL_SAMPLER, GPU_REL_BUFFER, GPU_REL_TRANSFER, GPU_REL_GRAPHICS, GPU_REL_COMPUTE,
};
struct GpuPendingRelease {
  uint64_t after_serial;  // destroyed once every command buffer with a serial up to this has finished
  GpuReleaseKind kind;
  void *object;
};
void gpu_release_later(GpuDevice *dev, GpuReleaseKind kind, void *object);
void gpu_run_releases(GpuDevice *dev, bool all);  // destroys what no unfinished command buffer may use
void gpu_destroy_texture_now(GpuDevice *dev, GpuTexture *tex);
bool gpu_make_uniform_chunk(GpuDevice *dev, GpuBuffer *b, uint32_t size);  // host-visible uniform buffer
void gpu_destroy_uniform_chunk(GpuDevice *dev, GpuBuffer *b);

// ---------------------------------------------------------------- caches (render passes, framebuffers, layouts)

struct GpuRenderPassKey {
  VkFormat color = VK_FORMAT_UNDEFINED, depth = VK_FORMAT_UNDEFINED, resolve = VK_FORMAT_UNDEFINED;
  uint32_t samples = 1;
  uint32_t color_load = 0, color_store = 0, depth_load = 0, depth_store = 0, stencil_load = 0, stencil_store = 0;
  VkImageLayout color_layout = VK_IMAGE_LAYOUT_UNDEFINED, depth_layout = VK_IMAGE_LAYOUT_UNDEFINED,
                resolve_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  bool operator<(const GpuRenderPassKey &o) const { return std::memcmp(this, &o, sizeof *this) < 0; }
};
VkRenderPass gpu_render_pass(GpuDevice *dev, const GpuRenderPassKey &key);  // cached; null on failure

struct GpuFramebufferKey {
  VkRenderPass pass;
  VkImageView views[3];
  uint32_t width, height;
  bool operator<(const GpuFramebufferKey &o) const { return std::memcmp(this, &o, sizeof *this) < 0; }
};
VkFramebuffer gpu_framebuffer(GpuDevice *dev, const GpuFramebufferKey &key);
void gpu_evict_framebuffers(GpuDevice *dev, VkImageView view);  // those that use the view
VkDescriptorSetLayout gpu_set_layout(GpuDevice *dev, const GpuSetCounts &c);
VkPipelineLayout gpu_pipeline_layout(GpuDevice *dev, const VkDescriptorSetLayout *sets, uint32_t n);
void gpu_destroy_caches(GpuDevice *dev);

// ---------------------------------------------------------------- command buffers

struct GpuFence {
  VkFence fence = VK_NULL_HANDLE;
  int refs = 0;  // the command buffer's and the user's, under the device's submit lock
};

struct GpuUniformSlot {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint32_t offset = 0;
};

struct GpuUniformChunk {
  GpuBuffer buf;
};

enum GpuPassKind { GPU_PASS_NONE, GPU_PASS_RENDER, GPU_PASS_COPY, GPU_PASS_COMPUTE };

constexpr uint32_t kGpuMaxSamplers = 16;
constexpr uint32_t kGpuMaxStorageBuffers = 16;
constexpr uint32_t kGpuUniformSlots = 4;
constexpr uint32_t kGpuUniformRange = 4096;

// Resource bindings of one stage's resource set, written into a descriptor set lazily at draw time.
struct GpuStageBindings {
  GpuSamplerBinding samplers[kGpuMaxSamplers] = {};
  GpuBuffer *buffers[kGpuMaxStorageBuffers] = {};
  bool dirty = true;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;  // layout `set` was written for
};

struct GpuUniformState {
  GpuUniformSlot slots[kGpuUniformSlots];
  bool offsets_dirty = true;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkBuffer set_buffers[kGpuUniformSlots] = {};
};

// Resource descriptor sets already written in a command buffer, by layout and contents: frames
// bind the same few sampler combinations many times.
struct GpuSetKey {
  VkDescriptorSetLayout layout;
  uint32_t n;       // handles used below
  void *items[48];  // texture, sampler pairs, then buffers
  bool operator==(const GpuSetKey &o) const {
    return layout == o.layout && n == o.n && std::memcmp(items, o.items, n * sizeof items[0]) == 0;
  }
};
struct GpuSetKeyHash {
  size_t operator()(const GpuSetKey &k) const {
    uint64_t h = (uint64_t)(uintptr_t)k.layout * 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < k.n; i++) h = (h ^ (uint64_t)(uintptr_t)k.items[i]) * 0x100000001B3ull;
    return (size_t)(h ^ (h >> 29));
  }
};

struct GpuCommandBuffer {
  GpuDevice *dev = nullptr;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  uint64_t serial = 0;
  GpuFence *fence = nullptr;  // while in flight
  std::vector<VkDescriptorPool> desc_pools;
  size_t desc_pool_used = 0;
  std::unordered_map<GpuSetKey, VkDescriptorSet, GpuSetKeyHash> written_sets;  // emptied with the pools
  std::vector<GpuUniformChunk> chunks;
  size_t chunk_index = 0;
  uint32_t chunk_offset = 0;
  GpuUniformState uniforms[3];  // vertex, fragment, compute
  GpuPassKind pass = GPU_PASS_NONE;
  // render and compute pass state
  GpuGraphicsPipeline *graphics = nullptr;
  GpuComputePipeline *compute = nullptr;
  VkPipelineLayout bound_layout = VK_NULL_HANDLE;
  GpuStageBindings vertex_res, fragment_res, compute_ro, compute_rw;
  uint32_t dispatches = 0;  // of the open compute pass
  // window
  bool swapchain_acquired = false;
  uint32_t swapchain_image = 0, swapchain_slot = 0;
  VkSemaphore wait_semaphore = VK_NULL_HANDLE;
};

// Submits a recorded command buffer; fence_out gets a user reference when not null.
bool gpu_submit_internal(GpuCommandBuffer *cmd, GpuFence **fence_out);
GpuCommandBuffer *gpu_acquire_internal(GpuDevice *dev);
void gpu_poll_submissions(GpuDevice *dev, bool wait_all);
void gpu_destroy_command_buffers(GpuDevice *dev);
void gpu_reset_pass_bindings(GpuCommandBuffer *cmd);
// Flushes descriptor sets for the next draw or dispatch; false when a descriptor set could not be made.
bool gpu_flush_graphics_bindings(GpuCommandBuffer *cmd);
bool gpu_flush_compute_bindings(GpuCommandBuffer *cmd);
void gpu_image_barrier(VkCommandBuffer cb, GpuTexture *tex, VkImageLayout from, VkImageLayout to);
void gpu_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access,
                        VkPipelineStageFlags dst, VkAccessFlags dst_access);

// ---------------------------------------------------------------- window

struct GpuWindow;
void gpu_window_destroy(GpuDevice *dev);
// Called by submit for a command buffer holding a swapchain image: the wait and signal semaphores
// and, after the queue submit, the present.
void gpu_window_prepare_submit(GpuCommandBuffer *cmd, VkSemaphore *signal);
void gpu_window_present(GpuCommandBuffer *cmd, GpuFence *fence);

// ---------------------------------------------------------------- device

struct GpuDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t qfam = 0;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  std::atomic<uint32_t> validation_messages{0};
  VkPhysicalDeviceProperties props{};
  VkPhysicalDeviceMemoryProperties mem_props{};
  GpuDeviceInfo info{};
  bool has_swapchain_ext = false;

  // memory
  std::mutex mem_lock;
  std::vector<GpuMemBlock *> blocks;
  uint32_t allocations = 0;

  // caches
  std::mutex cache_lock;
  std::map<GpuRenderPassKey, VkRenderPass> render_passes;
  std::map<GpuFramebufferKey, VkFramebuffer> framebuffers;
  std::map<GpuSetCounts, VkDescriptorSetLayout> set_layouts;
  std::map<std::vector<VkDescriptorSetLayout>, VkPipelineLayout> pipeline_layouts;
  std::shared_mutex pipeline_cache_lock;  // write: replacing the cache; read: creating pipelines
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;

  // submissions, command buffers, fences, releases (one lock: the queue is single)
  std::mutex submit_lock;
  uint64_t next_serial = 1;
  std::vector<GpuCommandBuffer *> free_cmds;
  std::vector<GpuCommandBuffer *> recording;  // acquired, not yet submitted or cancelled
  std::deque<GpuCommandBuffer *> in_flight;
  std::vector<GpuFence *> free_fences;
  std::vector<GpuFence *> all_fences;  // destroyed with the device, also those never released
  std::vector<GpuBuffer> free_chunks;   // uniform ring memory handed back by command buffers
  std::vector<GpuPendingRelease> releases;

  GpuWindow *window = nullptr;
};

template <typename T>
inline T gpu_align(T v, T a) { return (v + a - 1) / a * a; }
