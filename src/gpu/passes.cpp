// Passes: render passes (targets, dynamic state, bindings, draws), copy passes and compute passes.
// Every pass boundary is a conservative barrier, so work on the single queue needs no tracking.
#include <SDL2/SDL.h>

#include "gpu/gpu_internal.h"

static const VkAccessFlags kAllAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// Guards the functions that open a pass. A refusal sets the error text for the caller, while
// in_pass only logs, because most functions that use it return nothing.
static bool no_pass(GpuCommandBuffer *cmd) {
  if (!cmd) return gpu_fail("no command buffer");
  if (cmd->pass != GPU_PASS_NONE) return gpu_fail("another pass is open");
  return true;
}

static bool in_pass(GpuCommandBuffer *cmd, GpuPassKind kind, const char *what) {
  if (cmd && cmd->pass == kind) return true;
  SDL_Log("gpu: %s outside its pass, ignored", what);
  return false;
}

// ---------------------------------------------------------------- render pass

static bool target_fits(const GpuTexture *t, uint32_t usage, const char *what) {
  if (!t) return gpu_fail("%s: no texture", what);
  if (!(t->desc.usage & usage)) return gpu_fail("%s: the texture lacks the target usage", what);
  return true;
}

// All checks and cache lookups come before the first recorded command, so a false return leaves
// the command buffer without an open pass and with nothing added by this call.
bool gpu_begin_render_pass(GpuCommandBuffer *cmd, const GpuColorTargetInfo *color, const GpuDepthTargetInfo *depth) {
  if (!no_pass(cmd)) return false;
  if (!color && !depth) return gpu_fail("a render pass needs a target");
  GpuDevice *dev = cmd->dev;
  GpuRenderPassKey key;
  // Zeroed because the cache compares framebuffer keys byte by byte: view slots a pass does not
  // use must be equal for equal targets.
  GpuFramebufferKey fk{};
  // Indexed by attachment, in step with fk.views: colour, then resolve, then depth. Depth is
  // therefore entry 2 with a resolve, 1 with colour alone and 0 by itself.
  VkClearValue clears[3] = {};
  uint32_t n = 0, w = 0, h = 0;
  if (color) {
    GpuTexture *t = color->texture;
    if (!target_fits(t, GPU_TEXTURE_COLOR_TARGET, "colour target")) return false;
    if (color->load > GPU_DONT_CARE || color->store > GPU_RESOLVE_AND_STORE) return gpu_fail("colour ops out of range");
    key.color = t->vk_format;
    key.samples = t->desc.samples;
    key.color_load = color->load;
    key.color_store = color->store;
    // Textures sit in their resting layout between operations, so that layout belongs to the key:
    // the same formats with another resting layout give another render pass.
    key.color_layout = t->resting;
    w = t->desc.width;
    h = t->desc.height;
    std::memcpy(clears[n].color.float32, color->clear, sizeof color->clear);
    fk.views[n++] = t->target_view;
    if (color->store == GPU_RESOLVE || color->store == GPU_RESOLVE_AND_STORE) {
      GpuTexture *r = color->resolve;
      if (!target_fits(r, GPU_TEXTURE_COLOR_TARGET, "resolve target")) return false;
      // w and h already hold the colour target's size here. A 4-sample 800x600 target accepts only
      // a single-sample 800x600 resolve target of the same Vulkan format.
      if (t->desc.samples == 1 || r->desc.samples != 1 || r->vk_format != t->vk_format || r->desc.width != w ||
          r->desc.height != h)
        return gpu_fail("a resolve goes from a multisample texture to a single-sample one of its size and format");
      key.resolve = r->vk_format;
      key.resolve_layout = r->resting;
      // The resolve view takes an attachment index of its own. Its clear value stays zero, and it
      // moves depth one entry further.
      fk.views[n++] = r->target_view;
    }
  }
  if (depth) {
    GpuTexture *t = depth->texture;
    if (!target_fits(t, GPU_TEXTURE_DEPTH_STENCIL_TARGET, "depth target")) return false;
    if (depth->load > GPU_DONT_CARE || depth->stencil_load > GPU_DONT_CARE || depth->store > GPU_STORE_DONT_CARE ||
        depth->stencil_store > GPU_STORE_DONT_CARE)
      return gpu_fail("depth ops out of range");
    // Checked only when a colour target has set w, h and key.samples; a depth-only pass takes all
    // three from the depth texture below.
    if (color && (t->desc.width != w || t->desc.height != h || t->desc.samples != key.samples))
      return gpu_fail("colour and depth targets differ in size or samples");
    key.depth = t->vk_format;
    key.samples = t->desc.samples;
    key.depth_load = depth->load;
    key.depth_store = depth->store;
    key.stencil_load = depth->stencil_load;
    key.stencil_store = depth->stencil_store;
    key.depth_layout = t->resting;
    w = t->desc.width;
    h = t->desc.height;
    clears[n].depthStencil = {depth->clear_depth, depth->clear_stencil};
    fk.views[n++] = t->target_view;
  }
  VkRenderPass rp = gpu_render_pass(dev, key);
  if (!rp) return false;
  fk.pass = rp;
  fk.width = w;
  fk.height = h;
  VkFramebuffer fb = gpu_framebuffer(dev, fk);
  if (!fb) return false;

  VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  bi.renderPass = rp;
  bi.framebuffer = fb;
  bi.renderArea = {{0, 0}, {w, h}};
  // Counts every attachment, not just the cleared ones, since Vulkan looks clear values up by
  // attachment index.
  bi.clearValueCount = n;
  bi.pClearValues = clears;
  vkCmdBeginRenderPass(cmd->cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
  // Must be set before the viewport and scissor calls below, which ignore calls made outside a
  // render pass.
  cmd->pass = GPU_PASS_RENDER;
  gpu_reset_pass_bindings(cmd);
  gpu_set_viewport(cmd, {0, 0, (float)w, (float)h, 0, 1});
  gpu_set_scissor(cmd, {0, 0, (int32_t)w, (int32_t)h});
  // Dynamic state outlives a render pass within a command buffer, so each pass starts again from a
  // full viewport and scissor, stencil reference 0 and zero blend constants.
  vkCmdSetStencilReference(cmd->cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
  const float zero[4] = {0, 0, 0, 0};
  vkCmdSetBlendConstants(cmd->cb, zero);
  return true;
}

void gpu_set_viewport(GpuCommandBuffer *cmd, const GpuViewport &v) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "viewport")) return;
  // Written as a negated test so that a NaN size is refused as well.
  if (!(v.w > 0 && v.h > 0)) return (void)SDL_Log("gpu: viewport of %gx%g, ignored", v.w, v.h);
  // Negative height: y of clip space points up, the rectangle is still given from the top left.
  VkViewport vp{v.x, v.y + v.h, v.w, -v.h, v.min_depth, v.max_depth};
  // A full 800x600 viewport is passed as y 600 and height -600, which puts clip-space y = +1 at
  // the top row. Negative heights need Vulkan 1.1 or VK_KHR_maintenance1.
  vkCmdSetViewport(cmd->cb, 0, 1, &vp);
}

void gpu_set_scissor(GpuCommandBuffer *cmd, const GpuRect &r) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "scissor")) return;
  // Vulkan wants a non-negative offset; the part left of or above the target is cut off.
  int32_t x = r.x < 0 ? 0 : r.x, y = r.y < 0 ? 0 : r.y;
  // The size shrinks by what was cut off, so the right and bottom edges stay put: x -10 with width
  // 100 becomes x 0 with width 90. A rectangle wholly off the left or top ends up empty, and
  // nothing is drawn.
  int32_t w = r.w - (x - r.x), h = r.h - (y - r.y);
  VkRect2D rect{{x, y}, {(uint32_t)(w < 0 ? 0 : w), (uint32_t)(h < 0 ? 0 : h)}};
  vkCmdSetScissor(cmd->cb, 0, 1, &rect);
}

void gpu_set_stencil_ref(GpuCommandBuffer *cmd, uint8_t ref) {
  if (in_pass(cmd, GPU_PASS_RENDER, "stencil reference"))
    vkCmdSetStencilReference(cmd->cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
}

void gpu_set_blend_constants(GpuCommandBuffer *cmd, const float rgba[4]) {
  if (in_pass(cmd, GPU_PASS_RENDER, "blend constants")) vkCmdSetBlendConstants(cmd->cb, rgba);
}

// Binding the pipeline that is already current records nothing. cmd->graphics must therefore match
// what is really bound in the command buffer.
void gpu_bind_graphics_pipeline(GpuCommandBuffer *cmd, GpuGraphicsPipeline *p) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "graphics pipeline") || !p || cmd->graphics == p) return;
  vkCmdBindPipeline(cmd->cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
  cmd->graphics = p;
}

void gpu_bind_vertex_buffers(GpuCommandBuffer *cmd, uint32_t first, const GpuBufferBinding *b, uint32_t n) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "vertex buffers") || n == 0 || first + n > 16) return;
  VkBuffer bufs[16];
  VkDeviceSize offsets[16];
  for (uint32_t i = 0; i < n; i++) {
    // One null entry drops the whole call, including the entries before it, since the bind command
    // is recorded only after the loop.
    if (!b[i].buffer) return (void)SDL_Log("gpu: null vertex buffer, ignored");
    bufs[i] = b[i].buffer->buffer;
    offsets[i] = b[i].offset;
  }
  vkCmdBindVertexBuffers(cmd->cb, first, n, bufs, offsets);
}

void gpu_bind_index_buffer(GpuCommandBuffer *cmd, const GpuBufferBinding &b, bool index32) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "index buffer") || !b.buffer) return;
  vkCmdBindIndexBuffer(cmd->cb, b.buffer->buffer, b.offset, index32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
}

// Only stores the pointers; descriptor sets are written when a draw or dispatch flushes them.
// Rebinding the same buffers leaves dirty alone, so it does not by itself force a new set. The
// pass check is left to the callers.
static void bind_buffers(GpuStageBindings &s, uint32_t first, GpuBuffer *const *bufs, uint32_t n) {
  if (first + n > kGpuMaxStorageBuffers) return (void)SDL_Log("gpu: storage buffer slot out of range, ignored");
  for (uint32_t i = 0; i < n; i++)
    if (s.buffers[first + i] != bufs[i]) {
      s.buffers[first + i] = bufs[i];
      s.dirty = true;
    }
}

void gpu_bind_vertex_storage_buffers(GpuCommandBuffer *cmd, uint32_t first, GpuBuffer *const *bufs, uint32_t n) {
  if (in_pass(cmd, GPU_PASS_RENDER, "vertex storage buffers")) bind_buffers(cmd->vertex_res, first, bufs, n);
}

void gpu_bind_fragment_samplers(GpuCommandBuffer *cmd, uint32_t first, const GpuSamplerBinding *b, uint32_t n) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "fragment samplers")) return;
  if (first + n > kGpuMaxSamplers) return (void)SDL_Log("gpu: sampler slot out of range, ignored");
  GpuStageBindings &s = cmd->fragment_res;
  for (uint32_t i = 0; i < n; i++) {
    GpuSamplerBinding &cur = s.samplers[first + i];
    // Texture and sampler form one binding, so a change in either marks the stage dirty. Comparing
    // first keeps repeated binds of the same material from costing a flush.
    if (cur.texture != b[i].texture || cur.sampler != b[i].sampler) {
      cur = b[i];
      s.dirty = true;
    }
  }
}

void gpu_draw(GpuCommandBuffer *cmd, uint32_t vertices, uint32_t instances, uint32_t first_vertex,
              uint32_t first_instance) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "draw")) return;
  // Bindings collected since the last draw reach the command buffer here, so the order of bind
  // calls before a draw does not matter. If the flush fails, only this draw is lost and the pass
  // stays open.
  if (!gpu_flush_graphics_bindings(cmd)) return (void)SDL_Log("gpu: draw left out (%s)", gpu_error());
  vkCmdDraw(cmd->cb, vertices, instances, first_vertex, first_instance);
}

void gpu_draw_indexed(GpuCommandBuffer *cmd, uint32_t indices, uint32_t instances, uint32_t first_index,
                      int32_t vertex_offset, uint32_t first_instance) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "draw")) return;
  if (!gpu_flush_graphics_bindings(cmd)) return (void)SDL_Log("gpu: draw left out (%s)", gpu_error());
  vkCmdDrawIndexed(cmd->cb, indices, instances, first_index, vertex_offset, first_instance);
}

void gpu_end_render_pass(GpuCommandBuffer *cmd) {
  if (!in_pass(cmd, GPU_PASS_RENDER, "end of render pass")) return;
  vkCmdEndRenderPass(cmd->cb);
  cmd->pass = GPU_PASS_NONE;
}

// ---------------------------------------------------------------- copy pass

bool gpu_begin_copy_pass(GpuCommandBuffer *cmd) {
  if (!no_pass(cmd)) return false;
  // Waits for all earlier work and makes its writes visible to transfers, so a copy can read what
  // a previous pass rendered or computed.
  gpu_memory_barrier(cmd->cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  cmd->pass = GPU_PASS_COPY;
  return true;
}

// Copies inside one pass run in order: each waits for the transfers before it.
static void between_copies(GpuCommandBuffer *cmd) {
  gpu_memory_barrier(cmd->cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

// A zero length is refused too. len is 64 bits wide, so the sum cannot wrap: for a 256-byte
// buffer, offset 192 with 64 bytes fits and with 65 does not.
static bool buffer_range(uint32_t size, uint32_t offset, uint64_t len, const char *what) {
  if (len && offset + len <= size) return true;
  SDL_Log("gpu: %s out of its buffer (%u + %llu > %u), ignored", what, offset, (unsigned long long)len, size);
  return false;
}

static bool region_fits(const GpuTexture *t, const GpuRegion &r, const char *what) {
  const GpuTextureDesc &d = t->desc;
  // Each level halves the size, rounding down but never below 1: a 20x4 texture is 10x2 at level 1
  // and 2x1 at level 3.
  uint32_t lw = d.width >> r.level ? d.width >> r.level : 1, lh = d.height >> r.level ? d.height >> r.level : 1;
  bool ok = r.level < d.levels && r.w && r.h && r.x + r.w <= lw && r.y + r.h <= lh;
  // In a level 10 texels wide, x 8 with width 2 passes because it reaches the edge, while x 4 with
  // width 2 would split a block and is refused.
  if (ok && gpu_format_info(d.format)->compressed)  // whole blocks, except where the level ends
    ok = r.x % 4 == 0 && r.y % 4 == 0 && (r.w % 4 == 0 || r.x + r.w == lw) && (r.h % 4 == 0 || r.y + r.h == lh);
  if (!ok) SDL_Log("gpu: %s region %u,%u %ux%u of level %u does not fit the texture, ignored", what, r.x, r.y, r.w, r.h,
                   r.level);
  return ok;
}

// Names array layer 0 and one layer, with the texture's own aspects, so the copies below handle a
// single layer per call.
static VkImageSubresourceLayers colour_layers(const GpuTexture *t, uint32_t level) {
  return {t->aspects, level, 0, 1};
}

void gpu_upload_to_buffer(GpuCommandBuffer *cmd, GpuTransferBuffer *src, uint32_t src_offset, GpuBuffer *dst,
                          uint32_t dst_offset, uint32_t size) {
  if (!in_pass(cmd, GPU_PASS_COPY, "buffer upload") || !src || !dst) return;
  if (!buffer_range(src->buf.size, src_offset, size, "upload source") ||
      !buffer_range(dst->size, dst_offset, size, "upload destination"))
    return;
  // Recorded after the range checks, so an ignored upload leaves no barrier behind.
  between_copies(cmd);
  VkBufferCopy c{src_offset, dst_offset, size};
  vkCmdCopyBuffer(cmd->cb, src->buf.buffer, dst->buffer, 1, &c);
}

// The data is ready for the CPU only when the submission has finished on the GPU; this call merely
// records the copy.
void gpu_download_buffer(GpuCommandBuffer *cmd, GpuBuffer *src, uint32_t src_offset, GpuTransferBuffer *dst,
                         uint32_t dst_offset, uint32_t size) {
  if (!in_pass(cmd, GPU_PASS_COPY, "buffer download") || !src || !dst) return;
  if (!buffer_range(src->size, src_offset, size, "download source") ||
      !buffer_range(dst->buf.size, dst_offset, size, "download destination"))
    return;
  between_copies(cmd);
  VkBufferCopy c{src_offset, dst_offset, size};
  vkCmdCopyBuffer(cmd->cb, src->buffer, dst->buf.buffer, 1, &c);
}

void gpu_upload_to_texture(GpuCommandBuffer *cmd, GpuTransferBuffer *src, uint32_t src_offset, GpuTexture *dst,
                           const GpuRegion &r) {
  if (!in_pass(cmd, GPU_PASS_COPY, "texture upload") || !src || !dst || !region_fits(dst, r, "upload")) return;
  // Vulkan copies between buffers and images only for single-sample images, so multisample
  // textures are turned away before any barrier is recorded.
  if (gpu_format_info(dst->desc.format)->depth || dst->desc.samples > 1)
    return (void)SDL_Log("gpu: uploads go to single-sample colour textures, ignored");
  // The byte count comes from the region, not the whole level, and is worked out from the format,
  // so compressed data is measured in blocks.
  if (!buffer_range(src->buf.size, src_offset, gpu_format_level_bytes(dst->desc.format, r.w, r.h), "upload source"))
    return;
  // The old layout is given as the resting one rather than undefined, which would let the driver
  // discard the texels outside the region. The second barrier restores the resting layout that
  // other passes rely on.
  gpu_image_barrier(cmd->cb, dst, dst->resting, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // The two zeros after the offset are row length and image height; zero means tightly packed, so
  // rows in the transfer buffer follow one another without padding.
  VkBufferImageCopy c{src_offset, 0, 0, colour_layers(dst, r.level), {(int32_t)r.x, (int32_t)r.y, 0}, {r.w, r.h, 1}};
  vkCmdCopyBufferToImage(cmd->cb, src->buf.buffer, dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  gpu_image_barrier(cmd->cb, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, dst->resting);
}

void gpu_download_texture(GpuCommandBuffer *cmd, GpuTexture *src, const GpuRegion &r, GpuTransferBuffer *dst,
                          uint32_t dst_offset) {
  if (!in_pass(cmd, GPU_PASS_COPY, "texture download") || !src || !dst || !region_fits(src, r, "download")) return;
  if (gpu_format_info(src->desc.format)->depth || src->desc.samples > 1)
    return (void)SDL_Log("gpu: downloads come from single-sample colour textures, ignored");
  if (!buffer_range(dst->buf.size, dst_offset, gpu_format_level_bytes(src->desc.format, r.w, r.h),
                    "download destination"))
    return;
  // Mirrors the upload: the texture leaves its resting layout only for the copy, and the rows
  // arrive in the buffer tightly packed.
  gpu_image_barrier(cmd->cb, src, src->resting, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  VkBufferImageCopy c{dst_offset, 0, 0, colour_layers(src, r.level), {(int32_t)r.x, (int32_t)r.y, 0}, {r.w, r.h, 1}};
  vkCmdCopyImageToBuffer(cmd->cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->buf.buffer, 1, &c);
  gpu_image_barrier(cmd->cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, src->resting);
}

void gpu_copy_texture(GpuCommandBuffer *cmd, GpuTexture *src, const GpuRegion &from, GpuTexture *dst,
                      uint32_t dst_level, uint32_t dst_x, uint32_t dst_y) {
  if (!in_pass(cmd, GPU_PASS_COPY, "texture copy") || !src || !dst) return;
  // A texture cannot be copied to itself here: the layout barrier takes a whole texture, which
  // would have to be both transfer source and destination.
  if (src == dst || src->vk_format != dst->vk_format || src->desc.samples != dst->desc.samples)
    return (void)SDL_Log("gpu: texture copies go between two textures of one format and sample count, ignored");
  GpuRegion to{dst_level, dst_x, dst_y, from.w, from.h};
  // The destination is checked with the source's size. For compressed formats, a 2-texel strip at
  // the source's edge must therefore also end at the edge of the destination level.
  if (!region_fits(src, from, "copy source") || !region_fits(dst, to, "copy destination")) return;
  gpu_image_barrier(cmd->cb, src, src->resting, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  gpu_image_barrier(cmd->cb, dst, dst->resting, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkImageCopy c{colour_layers(src, from.level), {(int32_t)from.x, (int32_t)from.y, 0}, colour_layers(dst, dst_level),
                {(int32_t)dst_x, (int32_t)dst_y, 0}, {from.w, from.h, 1}};
  vkCmdCopyImage(cmd->cb, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
  // Both textures go back to their resting layouts, the source included, since the next barrier or
  // render pass names that layout as the current one.
  gpu_image_barrier(cmd->cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, src->resting);
  gpu_image_barrier(cmd->cb, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, dst->resting);
}

// After copies and dispatches: their writes are visible to every later use, on the GPU and to the host.
static void pass_writes_done(GpuCommandBuffer *cmd, VkPipelineStageFlags src) {
  // Waiting for a fence does not by itself make GPU writes visible to the CPU. The host stage and
  // host read access do, so mapped download memory can be read once the submission has finished.
  gpu_memory_barrier(cmd->cb, src, VK_ACCESS_MEMORY_WRITE_BIT,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                     kAllAccess | VK_ACCESS_HOST_READ_BIT);
}

void gpu_end_copy_pass(GpuCommandBuffer *cmd) {
  if (!in_pass(cmd, GPU_PASS_COPY, "end of copy pass")) return;
  pass_writes_done(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT);
  cmd->pass = GPU_PASS_NONE;
}

// ---------------------------------------------------------------- compute pass

bool gpu_begin_compute_pass(GpuCommandBuffer *cmd, GpuBuffer *const *rw_buffers, uint32_t n) {
  if (!no_pass(cmd)) return false;
  // Checked before anything is recorded; otherwise bind_buffers would merely log and leave the
  // pass open without its buffers.
  if (n > kGpuMaxStorageBuffers) return gpu_fail("%u read-write buffers", n);
  gpu_memory_barrier(cmd->cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  gpu_reset_pass_bindings(cmd);
  // The read-write set is filled here for the whole pass; gpu_bind_compute_storage_buffers changes
  // only the read-only set. bind_buffers does no pass check, so it can run before the pass is
  // marked open.
  bind_buffers(cmd->compute_rw, 0, rw_buffers, n);
  cmd->pass = GPU_PASS_COMPUTE;
  // The barrier above already covers the first dispatch, so counting restarts at zero and
  // gpu_dispatch adds a barrier only from the second one on.
  cmd->dispatches = 0;
  return true;
}

void gpu_bind_compute_pipeline(GpuCommandBuffer *cmd, GpuComputePipeline *p) {
  if (!in_pass(cmd, GPU_PASS_COMPUTE, "compute pipeline") || !p || cmd->compute == p) return;
  vkCmdBindPipeline(cmd->cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
  cmd->compute = p;
}

void gpu_bind_compute_storage_buffers(GpuCommandBuffer *cmd, uint32_t first, GpuBuffer *const *bufs, uint32_t n) {
  if (in_pass(cmd, GPU_PASS_COMPUTE, "compute storage buffers")) bind_buffers(cmd->compute_ro, first, bufs, n);
}

void gpu_dispatch(GpuCommandBuffer *cmd, uint32_t x, uint32_t y, uint32_t z) {
  if (!in_pass(cmd, GPU_PASS_COMPUTE, "dispatch")) return;
  // A failed flush returns before the counter moves, so a dispatch left out does not count as one
  // that later dispatches must wait for.
  if (!gpu_flush_compute_bindings(cmd)) return (void)SDL_Log("gpu: dispatch left out (%s)", gpu_error());
  // Dispatches of one pass run in order, each seeing the writes of those before it.
  if (cmd->dispatches++)
    gpu_memory_barrier(cmd->cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  // Three dispatches in a pass record two barriers, before the second and the third.
  vkCmdDispatch(cmd->cb, x, y, z);
}

void gpu_end_compute_pass(GpuCommandBuffer *cmd) {
  if (!in_pass(cmd, GPU_PASS_COMPUTE, "end of compute pass")) return;
  // Waits only for the compute stage, where this pass did its writing, and makes the results
  // available to later passes and the CPU.
  pass_writes_done(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  cmd->pass = GPU_PASS_NONE;
}
