// Command buffers: pooling, submission, fences, the bound on unfinished submissions, uniform
// rings and the lazy writing of descriptor sets.
#include <SDL2/SDL.h>

#include <algorithm>

#include "gpu/gpu_internal.h"

// Hands out command buffers for recording, submits them to the queue and takes them back once the
// GPU has finished. A command buffer moves from free_cmds to recording on acquire, to in_flight on
// submit, and back to free_cmds when its fence has signalled, it is cancelled or its submission
// fails; submit_lock guards these lists, the fences and the shared uniform chunks. While
// recording, pushes copy uniform data into 1 MiB chunks and only note buffer and offset. The flush
// functions then turn the noted bindings into descriptor sets, which live until the command buffer
// is recycled.
constexpr size_t kMaxUnfinished = 16;
constexpr uint32_t kUniformChunkSize = 1u << 20;
constexpr uint32_t kPoolSets = 256;
constexpr size_t kKeptChunks = 2;     // uniform memory a pooled command buffer keeps between uses
// With 1 MiB chunks this caps the shared reserve at 128 MiB; recycle destroys what comes back
// beyond it.
constexpr size_t kSharedChunks = 128;  // and the device keeps for any command buffer

// ---------------------------------------------------------------- barriers

void gpu_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access,
                        VkPipelineStageFlags dst, VkAccessFlags dst_access) {
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  mb.srcAccessMask = src_access;
  mb.dstAccessMask = dst_access;
  vkCmdPipelineBarrier(cb, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// Records a full barrier: everything before it finishes before anything after it starts. Only
// writes need to be named on the source side, as reads leave nothing to make available. All mip
// levels are covered but only array layer 0. The caller gives the layout the image is really in,
// or VK_IMAGE_LAYOUT_UNDEFINED when the contents may be lost; the texture object itself is not
// updated.
void gpu_image_barrier(VkCommandBuffer cb, GpuTexture *tex, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  ib.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  ib.oldLayout = from;
  ib.newLayout = to;
  ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = tex->image;
  ib.subresourceRange = {tex->aspects, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &ib);
}

// ---------------------------------------------------------------- pool and recycling

static void reset_state(GpuCommandBuffer *cmd) {
  cmd->chunk_index = 0;
  cmd->chunk_offset = 0;
  cmd->desc_pool_used = 0;
  for (GpuUniformState &u : cmd->uniforms) u = GpuUniformState{};
  cmd->pass = GPU_PASS_NONE;
  cmd->swapchain_acquired = false;
  cmd->wait_semaphore = VK_NULL_HANDLE;
  gpu_reset_pass_bindings(cmd);
}

// Clears what was bound in a pass but keeps the pushed uniform slots, so data pushed before a
// pass, or in an earlier one, still applies. The null bound_layout makes the next flush bind each
// set its pipeline uses.
void gpu_reset_pass_bindings(GpuCommandBuffer *cmd) {
  cmd->graphics = nullptr;
  cmd->compute = nullptr;
  cmd->bound_layout = VK_NULL_HANDLE;
  cmd->vertex_res = GpuStageBindings{};
  cmd->fragment_res = GpuStageBindings{};
  cmd->compute_ro = GpuStageBindings{};
  cmd->compute_rw = GpuStageBindings{};
  for (GpuUniformState &u : cmd->uniforms) {
    u.offsets_dirty = true;
    u.set = VK_NULL_HANDLE;  // descriptor sets are bound again in the next pass
    u.set_layout = VK_NULL_HANDLE;
  }
}

// A fence returns to the free list only with its last reference, so a caller can still query one
// whose command buffer has already been reused. It is reset here because vkQueueSubmit needs an
// unsignalled fence.
static void drop_fence_ref(GpuDevice *dev, GpuFence *f) {  // submit_lock held
  if (--f->refs > 0) return;
  vkResetFences(dev->device, 1, &f->fence);
  dev->free_fences.push_back(f);
}

// The GPU must be done with the command buffer, or never have received it, since resetting the
// pools invalidates the commands and descriptor sets in them.
static void recycle(GpuDevice *dev, GpuCommandBuffer *cmd) {  // submit_lock held
  vkResetCommandPool(dev->device, cmd->pool, 0);
  for (VkDescriptorPool p : cmd->desc_pools) vkResetDescriptorPool(dev->device, p, 0);
  // The pool resets above freed these sets; an entry left here would let write_resource_set hand
  // out a dead one.
  cmd->written_sets.clear();
  // Beyond a few chunks, ring memory goes back to the device for whichever command buffer needs
  // it next, so a large frame does not leave every pooled command buffer that large.
  while (cmd->chunks.size() > kKeptChunks) {
    // A command buffer that grew to 5 chunks gives up 3: each joins the shared list while that
    // holds fewer than 128, and is destroyed otherwise.
    if (dev->free_chunks.size() < kSharedChunks)
      dev->free_chunks.push_back(cmd->chunks.back().buf);
    else
      gpu_destroy_uniform_chunk(dev, &cmd->chunks.back().buf);
    cmd->chunks.pop_back();
  }
  if (cmd->fence) drop_fence_ref(dev, cmd->fence);
  cmd->fence = nullptr;
  dev->free_cmds.push_back(cmd);
}

// Submissions are recycled from the oldest on, and without wait_all the walk stops at the first
// unfinished one. A later one that is already done then stays until the next call. With wait_all
// the lock is held through the waits, so other threads can neither submit nor acquire until the
// list is empty.
void gpu_poll_submissions(GpuDevice *dev, bool wait_all) {
  std::lock_guard<std::mutex> lock(dev->submit_lock);
  while (!dev->in_flight.empty()) {
    GpuCommandBuffer *c = dev->in_flight.front();
    if (vkGetFenceStatus(dev->device, c->fence->fence) != VK_SUCCESS) {
      if (!wait_all) break;
      vkWaitForFences(dev->device, 1, &c->fence->fence, VK_TRUE, UINT64_MAX);
    }
    dev->in_flight.pop_front();
    recycle(dev, c);
  }
}

// Each command buffer has a command pool of its own, so different threads can record at the same
// time, and recycle can reset the whole pool without touching another recording.
static GpuCommandBuffer *new_command_buffer(GpuDevice *dev) {
  GpuCommandBuffer *cmd = new GpuCommandBuffer;
  cmd->dev = dev;
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = dev->qfam;
  VkResult r = vkCreateCommandPool(dev->device, &pi, nullptr, &cmd->pool);
  if (r == VK_SUCCESS) {
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = cmd->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(dev->device, &ai, &cmd->cb);
    if (r != VK_SUCCESS) vkDestroyCommandPool(dev->device, cmd->pool, nullptr);
  }
  if (r != VK_SUCCESS) {
    gpu_vk_fail("making a command buffer", r);
    delete cmd;
    return nullptr;
  }
  return cmd;
}

GpuCommandBuffer *gpu_acquire_internal(GpuDevice *dev) {
  gpu_poll_submissions(dev, false);
  std::unique_lock<std::mutex> lock(dev->submit_lock);
  // Without present pacing nothing else holds a producer back; the oldest submission is awaited.
  while (dev->in_flight.size() >= kMaxUnfinished) {
    GpuCommandBuffer *c = dev->in_flight.front();
    vkWaitForFences(dev->device, 1, &c->fence->fence, VK_TRUE, UINT64_MAX);
    dev->in_flight.pop_front();
    recycle(dev, c);
  }
  GpuCommandBuffer *cmd = nullptr;
  if (!dev->free_cmds.empty()) {
    cmd = dev->free_cmds.back();
    dev->free_cmds.pop_back();
  } else if (!(cmd = new_command_buffer(dev))) {
    return nullptr;
  }
  // Serials follow the order of acquiring, which need not be the order of submission.
  cmd->serial = dev->next_serial++;
  dev->recording.push_back(cmd);
  // From here on the command buffer belongs to the caller alone, so the reset and the begin need
  // no lock.
  lock.unlock();
  reset_state(cmd);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd->cb, &bi);
  return cmd;
}

GpuCommandBuffer *gpu_acquire_command_buffer(GpuDevice *dev) {
  if (!dev) return gpu_fail("no device"), nullptr;
  GpuCommandBuffer *cmd = gpu_acquire_internal(dev);
  gpu_run_releases(dev, false);
  return cmd;
}

static void forget_recording(GpuDevice *dev, GpuCommandBuffer *cmd) {  // submit_lock held
  auto it = std::find(dev->recording.begin(), dev->recording.end(), cmd);
  if (it != dev->recording.end()) dev->recording.erase(it);
}

static void end_open_pass(GpuCommandBuffer *cmd) {
  switch (cmd->pass) {
    case GPU_PASS_RENDER: gpu_end_render_pass(cmd); break;
    case GPU_PASS_COPY: gpu_end_copy_pass(cmd); break;
    case GPU_PASS_COMPUTE: gpu_end_compute_pass(cmd); break;
    case GPU_PASS_NONE: break;
  }
}

// Consumes the command buffer whether it succeeds or not: on failure it is recycled at once, on
// success by a later poll. The caller must not touch it afterwards. With fence_out the caller also
// gets a reference to the fence, to be given back with gpu_fence_release.
bool gpu_submit_internal(GpuCommandBuffer *cmd, GpuFence **fence_out) {
  GpuDevice *dev = cmd->dev;
  if (cmd->pass != GPU_PASS_NONE) {
    SDL_Log("gpu: a command buffer was submitted with a pass open; the pass is ended first");
    end_open_pass(cmd);
  }
  VkSemaphore signal = VK_NULL_HANDLE;
  // Comes before vkEndCommandBuffer, while commands can still be recorded, and supplies the
  // semaphore that the submission signals.
  if (cmd->swapchain_acquired) gpu_window_prepare_submit(cmd, &signal);
  VkResult r = vkEndCommandBuffer(cmd->cb);
  // Held through vkQueueSubmit, because Vulkan wants access to a queue serialised, and up to the
  // push to in_flight, so that the list keeps the order of submission on which polling from the
  // front relies.
  std::unique_lock<std::mutex> lock(dev->submit_lock);
  GpuFence *f = nullptr;
  if (!dev->free_fences.empty()) {
    f = dev->free_fences.back();
    dev->free_fences.pop_back();
  } else {
    f = new GpuFence;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkResult fr = vkCreateFence(dev->device, &fi, nullptr, &f->fence);
    if (fr != VK_SUCCESS && r == VK_SUCCESS) r = fr;
    dev->all_fences.push_back(f);
  }
  if (r == VK_SUCCESS) {
    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd->cb;
    if (cmd->wait_semaphore) {
      si.waitSemaphoreCount = 1;
      si.pWaitSemaphores = &cmd->wait_semaphore;
      si.pWaitDstStageMask = &wait_stage;
    }
    if (signal) {
      si.signalSemaphoreCount = 1;
      si.pSignalSemaphores = &signal;
    }
    r = vkQueueSubmit(dev->queue, 1, &si, f->fence);
  }
  forget_recording(dev, cmd);
  if (r != VK_SUCCESS) {
    if (f->fence) dev->free_fences.push_back(f);  // either way destroyed with the device
    // cmd->fence is still null here, so recycle drops no reference; the fence went back to the
    // free list on its own.
    recycle(dev, cmd);
    return gpu_vk_fail("vkQueueSubmit", r);
  }
  // One reference belongs to the entry in in_flight and is dropped by recycle, the second to the
  // caller. With 2, the fence survives whichever of them lets go first.
  f->refs = fence_out ? 2 : 1;
  cmd->fence = f;
  dev->in_flight.push_back(cmd);
  if (cmd->swapchain_acquired) gpu_window_present(cmd, f);
  if (fence_out) *fence_out = f;
  return true;
}

bool gpu_submit(GpuCommandBuffer *cmd) {
  if (!cmd) return gpu_fail("no command buffer");
  // Read before submitting, since afterwards the command buffer may already be recycled and in use
  // by another thread.
  GpuDevice *dev = cmd->dev;
  bool ok = gpu_submit_internal(cmd, nullptr);
  gpu_run_releases(dev, false);
  return ok;
}

GpuFence *gpu_submit_fence(GpuCommandBuffer *cmd) {
  if (!cmd) return gpu_fail("no command buffer"), nullptr;
  GpuFence *f = nullptr;
  GpuDevice *dev = cmd->dev;
  if (!gpu_submit_internal(cmd, &f)) return nullptr;
  gpu_run_releases(dev, false);
  return f;
}

// Gives up a recording without submitting it. No fence was attached, so the command buffer can be
// reused immediately.
bool gpu_cancel(GpuCommandBuffer *cmd) {
  if (!cmd) return gpu_fail("no command buffer");
  if (cmd->swapchain_acquired) return gpu_fail("a command buffer holding a swapchain texture must be submitted");
  GpuDevice *dev = cmd->dev;
  {  // resetting the pool drops the recording as it is, even with a pass open
    std::lock_guard<std::mutex> lock(dev->submit_lock);
    forget_recording(dev, cmd);
    recycle(dev, cmd);
  }
  gpu_run_releases(dev, false);
  return true;
}

// Frees recorded and pooled command buffers, but not those in in_flight, while every fence is
// destroyed, including theirs. The in-flight list must therefore be drained first, as
// gpu_poll_submissions does with wait_all, and fences still held by callers are dangling
// afterwards.
void gpu_destroy_command_buffers(GpuDevice *dev) {
  std::lock_guard<std::mutex> lock(dev->submit_lock);
  for (GpuCommandBuffer *c : dev->recording) dev->free_cmds.push_back(c);
  dev->recording.clear();
  for (GpuCommandBuffer *c : dev->free_cmds) {
    for (VkDescriptorPool p : c->desc_pools) vkDestroyDescriptorPool(dev->device, p, nullptr);
    for (GpuUniformChunk &ch : c->chunks) gpu_destroy_uniform_chunk(dev, &ch.buf);
    vkDestroyCommandPool(dev->device, c->pool, nullptr);
    delete c;
  }
  dev->free_cmds.clear();
  for (GpuBuffer &b : dev->free_chunks) gpu_destroy_uniform_chunk(dev, &b);
  dev->free_chunks.clear();
  for (GpuFence *f : dev->all_fences) {
    if (f->fence) vkDestroyFence(dev->device, f->fence, nullptr);
    delete f;
  }
  dev->all_fences.clear();
  dev->free_fences.clear();
}

// Refused while a pass is open, so that outside commands do not land in the middle of one.
VkCommandBuffer gpu_vk_command_buffer(GpuCommandBuffer *cmd) {
  if (!cmd) return VK_NULL_HANDLE;
  if (cmd->pass != GPU_PASS_NONE) return gpu_fail("a pass is open"), VK_NULL_HANDLE;
  return cmd->cb;
}

// ---------------------------------------------------------------- fences

bool gpu_fence_query(GpuDevice *dev, GpuFence *f) {
  return dev && f && vkGetFenceStatus(dev->device, f->fence) == VK_SUCCESS;
}

// Waits without a time limit, for all the fences or, with wait_all false, until at least one has
// signalled. Up to 32 handles fit on the stack, more go into a vector. The entries must not be
// null, and the caller must hold its references throughout, since a fence given back could be
// reset for another submission.
bool gpu_fence_wait(GpuDevice *dev, bool wait_all, GpuFence *const *fences, uint32_t n) {
  if (!dev || n == 0) return gpu_fail("nothing to wait for");
  VkFence list[32];
  std::vector<VkFence> more;
  VkFence *vk = list;
  if (n > 32) {
    more.resize(n);
    vk = more.data();
  }
  for (uint32_t i = 0; i < n; i++) vk[i] = fences[i]->fence;
  VkResult r = vkWaitForFences(dev->device, n, vk, wait_all, UINT64_MAX);
  return r == VK_SUCCESS || gpu_vk_fail("vkWaitForFences", r);
}

// May be called before the GPU has finished: the submission's own reference then keeps the fence
// until it is recycled. Call it once for each fence obtained, as a second call would take a
// reference that belongs to someone else.
void gpu_fence_release(GpuDevice *dev, GpuFence *f) {
  if (!dev || !f) return;
  std::lock_guard<std::mutex> lock(dev->submit_lock);
  drop_fence_ref(dev, f);
}

uint32_t gpu_unfinished_submissions(GpuDevice *dev) {
  if (!dev) return 0;
  std::lock_guard<std::mutex> lock(dev->submit_lock);
  return (uint32_t)dev->in_flight.size();
}

// ---------------------------------------------------------------- uniform pushes

static bool ensure_chunk(GpuCommandBuffer *cmd) {
  if (cmd->chunk_index < cmd->chunks.size()) return true;
  GpuUniformChunk ch;
  {
    std::lock_guard<std::mutex> lock(cmd->dev->submit_lock);
    if (!cmd->dev->free_chunks.empty()) {
      ch.buf = cmd->dev->free_chunks.back();
      cmd->dev->free_chunks.pop_back();
    }
  }
  if (!ch.buf.buffer && !gpu_make_uniform_chunk(cmd->dev, &ch.buf, kUniformChunkSize)) return false;
  cmd->chunks.push_back(ch);
  return true;
}

// Copies the data into the ring right away, so the caller's memory is free again on return, and
// points the slot at the copy. Earlier draws keep their values because a push never overwrites an
// older one in the same recording.
static void push_uniform(GpuCommandBuffer *cmd, int stage, uint32_t slot, const void *data, uint32_t len) {
  if (!cmd || slot >= kGpuUniformSlots || len > kGpuUniformRange || (!data && len)) {
    SDL_Log("gpu: uniform push refused (slot %u, %u bytes)", slot, len);
    return;
  }
  // Tests the full kGpuUniformRange rather than len, because the descriptor spans that range from
  // the offset whatever was pushed, and it must not reach past the end of the chunk.
  if (cmd->chunk_offset + kGpuUniformRange > kUniformChunkSize) {
    cmd->chunk_index++;
    cmd->chunk_offset = 0;
  }
  if (!ensure_chunk(cmd)) {
    SDL_Log("gpu: no memory for uniforms (%s)", gpu_error());
    return;
  }
  GpuBuffer &buf = cmd->chunks[cmd->chunk_index].buf;
  std::memcpy(buf.mem.mapped + cmd->chunk_offset, data, len);
  GpuUniformState &u = cmd->uniforms[stage];
  u.slots[slot] = {buf.buffer, cmd->chunk_offset};
  u.offsets_dirty = true;
  uint32_t align = std::max<uint32_t>((uint32_t)cmd->dev->props.limits.minUniformBufferOffsetAlignment, 16);
  // Dynamic offsets must be multiples of the device's limit. With a limit of 64, a push of 20
  // bytes advances the offset by 64; an empty push counts as 1 byte, so it advances too.
  cmd->chunk_offset += gpu_align(len ? len : 1, align);
}

void gpu_push_vertex_uniform(GpuCommandBuffer *cmd, uint32_t slot, const void *data, uint32_t len) {
  push_uniform(cmd, GPU_STAGE_VERTEX, slot, data, len);
}
void gpu_push_fragment_uniform(GpuCommandBuffer *cmd, uint32_t slot, const void *data, uint32_t len) {
  push_uniform(cmd, GPU_STAGE_FRAGMENT, slot, data, len);
}
void gpu_push_compute_uniform(GpuCommandBuffer *cmd, uint32_t slot, const void *data, uint32_t len) {
  push_uniform(cmd, GPU_STAGE_COMPUTE, slot, data, len);
}

// ---------------------------------------------------------------- descriptor sets

static VkDescriptorSet allocate_set(GpuCommandBuffer *cmd, VkDescriptorSetLayout layout) {
  GpuDevice *dev = cmd->dev;
  for (;;) {
    bool fresh = cmd->desc_pool_used == cmd->desc_pools.size();
    if (fresh) {
      VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPoolSets * 4},
                                      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kPoolSets * 4},
                                      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kPoolSets * 2}};
      VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      ci.maxSets = kPoolSets;
      ci.poolSizeCount = 3;
      ci.pPoolSizes = sizes;
      VkDescriptorPool pool;
      VkResult r = vkCreateDescriptorPool(dev->device, &ci, nullptr, &pool);
      if (r != VK_SUCCESS) return gpu_vk_fail("vkCreateDescriptorPool", r), VK_NULL_HANDLE;
      cmd->desc_pools.push_back(pool);
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = cmd->desc_pools[cmd->desc_pool_used];
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set;
    VkResult r = vkAllocateDescriptorSets(dev->device, &ai, &set);
    if (r == VK_SUCCESS) return set;
    // A set that does not fit into a new, empty pool will not fit into the next one either; giving
    // up here keeps the loop from making pools forever.
    if (fresh || (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL))
      return gpu_vk_fail("vkAllocateDescriptorSets", r), VK_NULL_HANDLE;
    cmd->desc_pool_used++;
  }
}

// Writes a resource set: samplers from binding 0, then storage buffers.
static bool write_resource_set(GpuCommandBuffer *cmd, GpuStageBindings &b, VkDescriptorSetLayout layout,
                               const GpuSetCounts &c) {
  // The key is the layout plus the bound objects, two entries for each sampler: 2 samplers and 1
  // storage buffer make 5. Returning to a combination already used in this recording finds its set
  // without a new allocation or write.
  GpuSetKey key;
  key.layout = layout;
  key.n = 0;
  for (uint32_t i = 0; i < c.samplers; i++) {
    key.items[key.n++] = b.samplers[i].texture;
    key.items[key.n++] = b.samplers[i].sampler;
  }
  for (uint32_t i = 0; i < c.storage_buffers; i++) key.items[key.n++] = b.buffers[i];
  auto found = cmd->written_sets.find(key);
  if (found != cmd->written_sets.end()) {
    b.set = found->second;
    b.set_layout = layout;
    b.dirty = false;
    return true;
  }
  VkDescriptorSet set = allocate_set(cmd, layout);
  if (!set) return false;
  VkDescriptorImageInfo images[kGpuMaxSamplers];
  VkDescriptorBufferInfo buffers[kGpuMaxStorageBuffers];
  VkWriteDescriptorSet writes[kGpuMaxSamplers + kGpuMaxStorageBuffers];
  uint32_t n = 0;
  for (uint32_t i = 0; i < c.samplers; i++) {
    const GpuSamplerBinding &s = b.samplers[i];
    if (!s.texture || !s.sampler || !s.texture->sample_view) continue;
    // The descriptor names the texture's resting layout, so the image has to be in that layout
    // when the shader samples it.
    images[i] = {s.sampler->sampler, s.texture->sample_view, s.texture->resting};
    writes[n++] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, i, 0, 1,
                   VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &images[i], nullptr, nullptr};
  }
  for (uint32_t i = 0; i < c.storage_buffers; i++) {
    if (!b.buffers[i]) continue;
    buffers[i] = {b.buffers[i]->buffer, 0, VK_WHOLE_SIZE};
    // Storage buffers are numbered after the samplers and storage textures: with 2 samplers and 1
    // storage texture the first buffer is binding 3.
    writes[n++] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, c.samplers + c.storage_textures + i, 0, 1,
                   VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &buffers[i], nullptr};
  }
  vkUpdateDescriptorSets(cmd->dev->device, n, writes, 0, nullptr);
  cmd->written_sets.emplace(key, set);
  b.set = set;
  b.set_layout = layout;
  b.dirty = false;
  return true;
}

// The set names only the buffers, each from offset 0; where the data lies is given as dynamic
// offsets when binding. Pushes within one chunk therefore reuse the set. If slot 0 moves on to a
// second chunk while slot 1 stays in the first, the buffers differ and a new set is written, as
// the old one may already be used by recorded draws.
static bool write_uniform_set(GpuCommandBuffer *cmd, GpuUniformState &u, VkDescriptorSetLayout layout, uint32_t n) {
  if (!ensure_chunk(cmd)) return false;
  VkBuffer fallback = cmd->chunks[0].buf.buffer;  // slots never pushed read the ring's start
  // Zeroed in full because the whole array is compared and copied, including the entries from n
  // on.
  VkBuffer want[kGpuUniformSlots] = {};
  for (uint32_t i = 0; i < n; i++) want[i] = u.slots[i].buffer ? u.slots[i].buffer : fallback;
  if (u.set && u.set_layout == layout && std::memcmp(want, u.set_buffers, sizeof want) == 0) return true;
  VkDescriptorSet set = allocate_set(cmd, layout);
  if (!set) return false;
  VkDescriptorBufferInfo infos[kGpuUniformSlots];
  VkWriteDescriptorSet writes[kGpuUniformSlots];
  for (uint32_t i = 0; i < n; i++) {
    infos[i] = {want[i], 0, kGpuUniformRange};
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, i, 0, 1,
                 VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, nullptr, &infos[i], nullptr};
  }
  vkUpdateDescriptorSets(cmd->dev->device, n, writes, 0, nullptr);
  u.set = set;
  u.set_layout = layout;
  std::memcpy(u.set_buffers, want, sizeof want);
  u.offsets_dirty = true;
  return true;
}

// Binds just what has changed since the last draw or dispatch. For each set index one of res and
// uni is given, which tells a resource set from a uniform set. On false a set could not be made,
// and the draw or dispatch must not be recorded.
static bool flush_sets(GpuCommandBuffer *cmd, VkPipelineBindPoint point, VkPipelineLayout layout,
                       const VkDescriptorSetLayout *sets, const GpuSetCounts *counts, uint32_t nsets,
                       GpuStageBindings *const *res, GpuUniformState *const *uni) {
  // Sets bound under another pipeline layout may not carry over, so a change of layout binds all
  // used sets again, even those whose contents are unchanged.
  bool rebind_all = cmd->bound_layout != layout;
  cmd->bound_layout = layout;
  for (uint32_t i = 0; i < nsets; i++) {
    const GpuSetCounts &c = counts[i];
    if (res[i]) {
      GpuStageBindings &b = *res[i];
      if (c.samplers + c.storage_buffers == 0) continue;
      bool fresh = b.dirty || b.set_layout != sets[i];
      if (fresh && !write_resource_set(cmd, b, sets[i], c)) return false;
      if (fresh || rebind_all) vkCmdBindDescriptorSets(cmd->cb, point, layout, i, 1, &b.set, 0, nullptr);
    } else if (uni[i]) {
      GpuUniformState &u = *uni[i];
      if (c.uniforms == 0) continue;
      VkDescriptorSet old = u.set;
      if (!write_uniform_set(cmd, u, sets[i], c.uniforms)) return false;
      if (u.offsets_dirty || rebind_all || old != u.set) {
        uint32_t offsets[kGpuUniformSlots];
        // One offset for each uniform binding, in binding order. A slot never pushed uses 0, which
        // matches the fallback buffer chosen by write_uniform_set.
        for (uint32_t s = 0; s < c.uniforms; s++) offsets[s] = u.slots[s].buffer ? u.slots[s].offset : 0;
        vkCmdBindDescriptorSets(cmd->cb, point, layout, i, 1, &u.set, c.uniforms, offsets);
        u.offsets_dirty = false;
      }
    }
  }
  return true;
}

bool gpu_flush_graphics_bindings(GpuCommandBuffer *cmd) {
  GpuGraphicsPipeline *p = cmd->graphics;
  if (!p) return gpu_fail("no graphics pipeline bound");
  // The position is the set number: vertex resources 0, vertex uniforms 1, fragment resources 2,
  // fragment uniforms 3. The pipeline's layouts and counts must be in the same order, and the
  // uniform indexes must match the stage constants used by push_uniform.
  GpuStageBindings *res[4] = {&cmd->vertex_res, nullptr, &cmd->fragment_res, nullptr};
  GpuUniformState *uni[4] = {nullptr, &cmd->uniforms[0], nullptr, &cmd->uniforms[1]};
  return flush_sets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, p->sets, p->counts, 4, res, uni);
}

bool gpu_flush_compute_bindings(GpuCommandBuffer *cmd) {
  GpuComputePipeline *p = cmd->compute;
  if (!p) return gpu_fail("no compute pipeline bound");
  // Compute uses three sets: read-only resources 0, read-write resources 1, uniforms 2.
  GpuStageBindings *res[3] = {&cmd->compute_ro, &cmd->compute_rw, nullptr};
  GpuUniformState *uni[3] = {nullptr, nullptr, &cmd->uniforms[2]};
  return flush_sets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p->layout, p->sets, p->counts, 3, res, uni);
}
