// Resources: textures, samplers, buffers, transfer buffers, and their deferred release.
#include <algorithm>

#include "gpu/gpu_internal.h"

// ---------------------------------------------------------------- textures

static VkImageLayout resting_layout(uint32_t usage, bool depth) {
  // A depth texture that may be sampled rests read-only even when it is also a target, so writing
  // depth to it needs a layout transition first.
  if (depth) return (usage & GPU_TEXTURE_SAMPLER) ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                                  : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // The tests run in order, so sampling wins over being a colour target, and a texture with
  // neither usage rests as a copy destination.
  if (usage & GPU_TEXTURE_SAMPLER) return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  if (usage & GPU_TEXTURE_COLOR_TARGET) return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
}

// Turns down a bad description before any Vulkan object exists. A null f means the format is
// unknown, so that test has to stay ahead of the ones that read f.
static bool check_texture_desc(GpuDevice *dev, const GpuTextureDesc &d, const GpuFormatInfo *f) {
  if (!f) return gpu_fail("texture format %u unknown", (unsigned)d.format);
  if (d.width == 0 || d.height == 0) return gpu_fail("texture of zero size");
  uint32_t max = dev->props.limits.maxImageDimension2D;
  if (d.width > max || d.height > max) return gpu_fail("texture %ux%u above the limit %u", d.width, d.height, max);
  // Counts the levels of a full mip chain: one, plus the halvings it takes the longer side to
  // reach 1. For 300x200 the side goes 150, 75, 37, 18, 9, 4, 2, 1, which is eight steps, so top
  // is 9.
  uint32_t top = 1, side = d.width > d.height ? d.width : d.height;
  while (side >>= 1) top++;
  if (d.levels == 0 || d.levels > top) return gpu_fail("%u levels for a %ux%u texture", d.levels, d.width, d.height);
  if (d.samples > 1 && (d.levels > 1 || f->compressed || (d.usage & GPU_TEXTURE_SAMPLER)))
    return gpu_fail("a multisample texture has one level and is not sampled");
  if (!gpu_supports_sample_count(dev, d.format, d.samples))
    return gpu_fail("%u samples are not supported for this format", d.samples);
  // A depth format needs the depth-stencil target usage and a colour format must not have it. The
  // second half exempts a texture with no usage beyond sampling, so a depth format that is only
  // sampled passes.
  if (f->depth != ((d.usage & GPU_TEXTURE_DEPTH_STENCIL_TARGET) != 0) && (d.usage & ~GPU_TEXTURE_SAMPLER))
    return gpu_fail("depth formats are depth-stencil targets, colour formats colour targets");
  if ((d.usage & GPU_TEXTURE_COLOR_TARGET) && f->compressed) return gpu_fail("compressed formats are not targets");
  if (!gpu_supports_format(dev, d.format, d.usage)) return gpu_fail("the GPU does not support this format and usage");
  return true;
}

// Returns null on failure with the error already recorded, so callers only compare the result. The
// view starts at level 0 and takes in the given number of levels.
static VkImageView make_view(GpuDevice *dev, GpuTexture *t, VkImageAspectFlags aspects, uint32_t levels) {
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = t->image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = t->vk_format;
  vi.subresourceRange = {aspects, 0, levels, 0, 1};
  VkImageView v = VK_NULL_HANDLE;
  VkResult r = vkCreateImageView(dev->device, &vi, nullptr, &v);
  if (r != VK_SUCCESS) gpu_vk_fail("vkCreateImageView", r);
  return v;
}

// Moves a new image from UNDEFINED into its resting layout in a submission of its own, which the
// single queue orders before anything recorded with the texture afterwards.
static bool enter_resting_layout(GpuDevice *dev, GpuTexture *t) {
  GpuCommandBuffer *cmd = gpu_acquire_internal(dev);
  if (!cmd) return false;
  // UNDEFINED as the old layout lets the driver discard the contents, which costs nothing for an
  // image that holds none yet.
  gpu_image_barrier(cmd->cb, t, VK_IMAGE_LAYOUT_UNDEFINED, t->resting);
  return gpu_submit_internal(cmd, nullptr);
}

// Makes the image, its memory, its views and its first layout in that order, each step running
// only while ok holds. The caller gets a texture already in its resting layout and gives it back
// with gpu_release_texture.
GpuTexture *gpu_create_texture(GpuDevice *dev, const GpuTextureDesc &desc) {
  const GpuFormatInfo *f = gpu_format_info(desc.format);
  if (!dev || !check_texture_desc(dev, desc, f)) return nullptr;
  GpuTexture *t = new GpuTexture;
  t->desc = desc;
  t->vk_format = f->vk;
  t->aspects = f->depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
  t->resting = resting_layout(desc.usage, f->depth);

  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = f->vk;
  ci.extent = {desc.width, desc.height, 1};
  ci.mipLevels = desc.levels;
  ci.arrayLayers = 1;
  // Vulkan's sample count flags have the numeric value of the count they stand for (4 is
  // VK_SAMPLE_COUNT_4_BIT), so a cast is enough once the description has been checked.
  ci.samples = (VkSampleCountFlagBits)desc.samples;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Copies in both directions are allowed whatever the usage, which also makes the transfer
  // resting layout valid for a texture with no other usage.
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (desc.usage & GPU_TEXTURE_SAMPLER) ci.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (desc.usage & GPU_TEXTURE_COLOR_TARGET) ci.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (desc.usage & GPU_TEXTURE_DEPTH_STENCIL_TARGET) ci.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(dev->device, &ci, nullptr, &t->image);
  if (r != VK_SUCCESS) {
    gpu_vk_fail("vkCreateImage", r);
    delete t;
    return nullptr;
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev->device, t->image, &req);
  // An image must have memory bound before a view of it can be made, so the view steps below
  // depend on ok.
  bool ok = gpu_mem_alloc(dev, req, GPU_MEM_DEVICE, &t->mem);
  if (ok) {
    r = vkBindImageMemory(dev->device, t->image, t->mem.memory, t->mem.offset);
    ok = r == VK_SUCCESS || gpu_vk_fail("vkBindImageMemory", r);
  }
  // A view that shaders sample may name only one aspect of a depth-stencil image, so it takes
  // depth alone. It covers all levels, unlike the target view.
  if (ok && (desc.usage & GPU_TEXTURE_SAMPLER))
    ok = (t->sample_view = make_view(dev, t, f->depth ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT : t->aspects,
                                     desc.levels)) != VK_NULL_HANDLE;
  // An attachment view must hold exactly one level, so rendering goes to level 0.
  if (ok && (desc.usage & (GPU_TEXTURE_COLOR_TARGET | GPU_TEXTURE_DEPTH_STENCIL_TARGET)))
    ok = (t->target_view = make_view(dev, t, t->aspects, 1)) != VK_NULL_HANDLE;
  if (ok) ok = enter_resting_layout(dev, t);
  if (!ok) {
    // The message is copied before cleanup and set again afterwards, so that the caller sees the
    // first failure whatever the cleanup records.
    std::string why = gpu_error();
    gpu_destroy_texture_now(dev, t);
    gpu_fail("%s", why.c_str());
    return nullptr;
  }
  return t;
}

// Destroys at once, so the GPU must be done with the texture; gpu_release_texture is the deferred
// way. It also clears up after a creation that stopped halfway, which is why each handle is
// tested.
void gpu_destroy_texture_now(GpuDevice *dev, GpuTexture *t) {
  if (t->target_view) {
    // A framebuffer must not be used once a view in it is gone, so eviction comes before the view
    // is destroyed.
    gpu_evict_framebuffers(dev, t->target_view);
    vkDestroyImageView(dev->device, t->target_view, nullptr);
  }
  if (t->sample_view) vkDestroyImageView(dev->device, t->sample_view, nullptr);
  // Swapchain images belong to the VkSwapchainKHR and go with it; only the view and the GpuTexture
  // around them are ours.
  if (!t->swapchain && t->image) vkDestroyImage(dev->device, t->image, nullptr);
  gpu_mem_free(dev, t->mem);
  delete t;
}

void gpu_release_texture(GpuDevice *dev, GpuTexture *tex) {
  // Swapchain textures are passed over because the window owns them and destroys them in
  // destroy_images.
  if (dev && tex && !tex->swapchain) gpu_release_later(dev, GPU_REL_TEXTURE, tex);
}

uint32_t gpu_texture_width(const GpuTexture *tex) { return tex ? tex->desc.width : 0; }
uint32_t gpu_texture_height(const GpuTexture *tex) { return tex ? tex->desc.height : 0; }
uint32_t gpu_texture_levels(const GpuTexture *tex) { return tex ? tex->desc.levels : 0; }
uint32_t gpu_texture_samples(const GpuTexture *tex) { return tex ? tex->desc.samples : 0; }
GpuTextureFormat gpu_texture_format(const GpuTexture *tex) { return tex ? tex->desc.format : GPU_FORMAT_INVALID; }

VkImage gpu_vk_image(GpuTexture *tex) { return tex ? tex->image : VK_NULL_HANDLE; }
VkImageLayout gpu_vk_resting_layout(const GpuTexture *tex) { return tex ? tex->resting : VK_IMAGE_LAYOUT_UNDEFINED; }

// ---------------------------------------------------------------- samplers

GpuSampler *gpu_create_sampler(GpuDevice *dev, const GpuSamplerDesc &d) {
  if (!dev) return nullptr;
  // Indexed by the address mode's value, so the order must match that enum. The bound of 2 below
  // is the last index and has to grow with the table.
  static const VkSamplerAddressMode modes[] = {VK_SAMPLER_ADDRESS_MODE_REPEAT,
                                               VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
                                               VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE};
  if (d.address_u > 2 || d.address_v > 2 || d.address_w > 2) return gpu_fail("address mode unknown"), nullptr;
  if (d.anisotropy && !dev->info.anisotropy)
    return gpu_fail("the device was made without anisotropic filtering"), nullptr;
  VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  ci.minFilter = d.min_filter == GPU_FILTER_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.magFilter = d.mag_filter == GPU_FILTER_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.mipmapMode = d.mip_filter == GPU_FILTER_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = modes[d.address_u];
  ci.addressModeV = modes[d.address_v];
  ci.addressModeW = modes[d.address_w];
  ci.anisotropyEnable = d.anisotropy;
  float max_aniso = dev->props.limits.maxSamplerAnisotropy;
  // The request is capped at the device limit: asking for 16 where the limit is 8 gives 8.
  ci.maxAnisotropy = d.anisotropy ? (d.max_anisotropy < max_aniso ? d.max_anisotropy : max_aniso) : 1;
  ci.minLod = d.min_lod;
  ci.maxLod = d.max_lod;
  ci.mipLodBias = d.lod_bias;
  ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  GpuSampler *s = new GpuSampler;
  VkResult r = vkCreateSampler(dev->device, &ci, nullptr, &s->sampler);
  if (r != VK_SUCCESS) {
    gpu_vk_fail("vkCreateSampler", r);
    delete s;
    return nullptr;
  }
  return s;
}

void gpu_release_sampler(GpuDevice *dev, GpuSampler *s) {
  if (dev && s) gpu_release_later(dev, GPU_REL_SAMPLER, s);
}

// ---------------------------------------------------------------- buffers

static bool make_buffer(GpuDevice *dev, GpuBuffer *b, VkBufferUsageFlags vk_usage, uint32_t size, GpuMemKind kind) {
  // Fills in b with a bound buffer of the given kind of memory. On failure whatever was made is
  // undone and b->buffer is null, while b itself stays the caller's to delete.
  if (size == 0) return gpu_fail("buffer of zero size");
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  ci.size = size;
  ci.usage = vk_usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkResult r = vkCreateBuffer(dev->device, &ci, nullptr, &b->buffer);
  if (r != VK_SUCCESS) return gpu_vk_fail("vkCreateBuffer", r);
  b->size = size;
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(dev->device, b->buffer, &req);
  bool ok = gpu_mem_alloc(dev, req, kind, &b->mem);
  if (ok) {
    r = vkBindBufferMemory(dev->device, b->buffer, b->mem.memory, b->mem.offset);
    ok = r == VK_SUCCESS || gpu_vk_fail("vkBindBufferMemory", r);
  }
  if (!ok) {
    vkDestroyBuffer(dev->device, b->buffer, nullptr);
    gpu_mem_free(dev, b->mem);
    b->buffer = VK_NULL_HANDLE;
  }
  return ok;
}

// Leaves b itself alone, because it may be a member of a larger object, as in GpuTransferBuffer.
static void destroy_buffer(GpuDevice *dev, GpuBuffer *b) {
  if (b->buffer) vkDestroyBuffer(dev->device, b->buffer, nullptr);
  gpu_mem_free(dev, b->mem);
  b->buffer = VK_NULL_HANDLE;
}

GpuBuffer *gpu_create_buffer(GpuDevice *dev, uint32_t usage, uint32_t size) {
  if (!dev) return nullptr;
  VkBufferUsageFlags vk = 0;
  if (usage & GPU_BUFFER_VERTEX) vk |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (usage & GPU_BUFFER_INDEX) vk |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  // Vulkan has one storage flag for reads and writes in any stage, so the three usages fold into
  // it.
  if (usage & (GPU_BUFFER_GRAPHICS_STORAGE_READ | GPU_BUFFER_COMPUTE_STORAGE_READ | GPU_BUFFER_COMPUTE_STORAGE_WRITE))
    vk |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  GpuBuffer *b = new GpuBuffer;
  if (!make_buffer(dev, b, vk, size, GPU_MEM_DEVICE)) {
    delete b;
    return nullptr;
  }
  return b;
}

void gpu_release_buffer(GpuDevice *dev, GpuBuffer *buf) {
  if (dev && buf) gpu_release_later(dev, GPU_REL_BUFFER, buf);
}

GpuTransferBuffer *gpu_create_transfer_buffer(GpuDevice *dev, GpuTransferUsage usage, uint32_t size) {
  if (!dev) return nullptr;
  GpuTransferBuffer *tb = new GpuTransferBuffer;
  // No usage bits are passed because make_buffer adds both transfer directions itself.
  if (!make_buffer(dev, &tb->buf, 0, size, usage == GPU_TRANSFER_UPLOAD ? GPU_MEM_UPLOAD : GPU_MEM_DOWNLOAD)) {
    delete tb;
    return nullptr;
  }
  return tb;
}

void *gpu_map_transfer_buffer(GpuDevice *, GpuTransferBuffer *tb) {
  if (!tb) return gpu_fail("no transfer buffer"), nullptr;
  // The pointer comes with the allocation and is the same on each call, so unmapping has nothing
  // to do. Nothing here waits for the GPU; the caller must know that earlier copies are finished.
  return tb->buf.mem.mapped;
}

void gpu_unmap_transfer_buffer(GpuDevice *, GpuTransferBuffer *) {}

void gpu_release_transfer_buffer(GpuDevice *dev, GpuTransferBuffer *tb) {
  if (dev && tb) gpu_release_later(dev, GPU_REL_TRANSFER, tb);
}

// Used by the command buffers' uniform rings.
bool gpu_make_uniform_chunk(GpuDevice *dev, GpuBuffer *b, uint32_t size) {
  return make_buffer(dev, b, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, size, GPU_MEM_UPLOAD);
}
// Bypasses the release queue, so the GPU must have finished with the chunk.
void gpu_destroy_uniform_chunk(GpuDevice *dev, GpuBuffer *b) { destroy_buffer(dev, b); }

// ---------------------------------------------------------------- deferred release

void gpu_release_later(GpuDevice *dev, GpuReleaseKind kind, void *object) {
  {
    std::lock_guard<std::mutex> lock(dev->submit_lock);
    // Tagged with the last serial handed out so far, since any command buffer up to that one may
    // use the object. Callers must not record it into later ones.
    dev->releases.push_back({dev->next_serial - 1, kind, object});
  }
  // Runs after the block above has closed, because gpu_run_releases takes the same non-recursive
  // mutex.
  gpu_run_releases(dev, false);
}

static void destroy_now(GpuDevice *dev, const GpuPendingRelease &rel) {
  // The kind alone decides what the void pointer is cast to, so it must match the object that was
  // queued.
  switch (rel.kind) {
    case GPU_REL_TEXTURE: gpu_destroy_texture_now(dev, static_cast<GpuTexture *>(rel.object)); break;
    case GPU_REL_SAMPLER: {
      GpuSampler *s = static_cast<GpuSampler *>(rel.object);
      vkDestroySampler(dev->device, s->sampler, nullptr);
      delete s;
      break;
    }
    case GPU_REL_BUFFER: {
      GpuBuffer *b = static_cast<GpuBuffer *>(rel.object);
      destroy_buffer(dev, b);
      delete b;
      break;
    }
    case GPU_REL_TRANSFER: {
      GpuTransferBuffer *tb = static_cast<GpuTransferBuffer *>(rel.object);
      destroy_buffer(dev, &tb->buf);
      delete tb;
      break;
    }
    case GPU_REL_GRAPHICS: {
      GpuGraphicsPipeline *p = static_cast<GpuGraphicsPipeline *>(rel.object);
      vkDestroyPipeline(dev->device, p->pipeline, nullptr);
      delete p;
      break;
    }
    case GPU_REL_COMPUTE: {
      GpuComputePipeline *p = static_cast<GpuComputePipeline *>(rel.object);
      vkDestroyPipeline(dev->device, p->pipeline, nullptr);
      // A compute pipeline owns its shader module as well, so both go together.
      vkDestroyShaderModule(dev->device, p->module, nullptr);
      delete p;
      break;
    }
  }
}

// Destroys the queued objects that no unfinished command buffer can still use. With a release
// tagged 7 and serials 6 and 9 unfinished, oldest is 6 and the object stays; once 6 is done,
// oldest is 9 and it goes. Passing all skips this test, so the GPU must then be idle.
void gpu_run_releases(GpuDevice *dev, bool all) {
  std::vector<GpuPendingRelease> due;
  {
    std::lock_guard<std::mutex> lock(dev->submit_lock);
    // Stays at the maximum when nothing is recording or in flight, which makes each queued release
    // due.
    uint64_t oldest = UINT64_MAX;  // serial of the oldest command buffer not yet finished
    for (GpuCommandBuffer *c : dev->recording) oldest = std::min(oldest, c->serial);
    for (GpuCommandBuffer *c : dev->in_flight) oldest = std::min(oldest, c->serial);
    for (size_t i = 0; i < dev->releases.size();) {
      if (all || dev->releases[i].after_serial < oldest) {
        due.push_back(dev->releases[i]);
        // The last entry fills the gap and i stays put, so the moved entry is tested next. The
        // queue's order is not kept.
        dev->releases[i] = dev->releases.back();
        dev->releases.pop_back();
      } else {
        i++;
      }
    }
  }
  // Destruction happens outside submit_lock, on a private list, so other threads can submit
  // meanwhile.
  for (const GpuPendingRelease &rel : due) destroy_now(dev, rel);
}
