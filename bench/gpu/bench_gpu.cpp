// CPU cost of recording draws and submitting frames through the GPU layer, against the same
// work recorded with raw Vulkan calls on the layer's own objects (the lower bound: descriptor
// sets written once up front, uniforms copied into one mapped buffer sized for the frame).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "draw_scene.h"
#include "gpu/gpu_internal.h"
#include "host/clock.h"

namespace {

// Times the GPU layer against raw Vulkan at two scales: many draws recorded and dropped, and one
// small frame submitted and waited for. Both sides use the pipelines, textures and target of one
// shared scene, so the difference lies in the recording and submitting code. The raw side first
// builds its descriptor sets and uniform buffer, which each raw benchmark owns and releases before
// it returns from a finished run. The ratio benchmarks alternate the two sides within one loop.
constexpr int kDraws = kSceneDraws;
constexpr uint32_t kBlock = kSceneBlock;
using Scene = DrawScene;

Scene &scene() {
  // Built on the first call and kept until the program exits, so raw objects made on its device
  // must be released earlier.
  static Scene s;
  return s;
}

void BM_LayerDraws(benchmark::State &state) {
  Scene &sc = scene();
  if (!sc.ready()) return state.SkipWithError(gpu_error());
  for (auto _ : state) sc.layer_draws();
  state.SetItemsProcessed(state.iterations() * kDraws);
  // A rate inverted is time per item: 1000 draws in 0.5 ms come out as 500 ns, held in seconds and
  // printed with a suffix.
  state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The raw reference: the same pipelines, uniform ring and sampler sets, written once.
struct RawSets {
  // Owns the three sets below, which go when it is destroyed. RawFrame's destructor also reads it
  // as the sign that there is something to release.
  VkDescriptorPool pool = VK_NULL_HANDLE;
  // Draw i uses samplers[i & 1]; the single uniform set serves all draws through dynamic offsets.
  VkDescriptorSet samplers[2] = {}, uniforms = VK_NULL_HANDLE;
  GpuBuffer ring;
};

bool make_raw_sets(Scene &sc, RawSets &r) {
  GpuDevice *dev = sc.dev;
  // Room for a whole frame of pushes: the data must stay until the GPU has read it.
  if (!gpu_make_uniform_chunk(dev, &r.ring, 32u << 20)) return false;
  // Two sampler sets of four textures need 8 descriptors, and one uniform set with two bindings
  // needs 2.
  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8},
                                  {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 2}};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = 3;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  vkCreateDescriptorPool(dev->device, &pi, nullptr, &r.pool);
  // Layouts come from pipeline 0, yet the sets are also bound with pipeline 1, so the two
  // pipelines must keep compatible layouts for sets 1 and 2.
  VkDescriptorSetLayout layouts[3] = {sc.pipelines[0]->sets[2], sc.pipelines[0]->sets[2], sc.pipelines[0]->sets[1]};
  VkDescriptorSet sets[3];
  VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = r.pool;
  ai.descriptorSetCount = 3;
  ai.pSetLayouts = layouts;
  if (vkAllocateDescriptorSets(dev->device, &ai, sets) != VK_SUCCESS) return false;
  r.samplers[0] = sets[0];
  r.samplers[1] = sets[1];
  r.uniforms = sets[2];
  std::vector<VkWriteDescriptorSet> writes;
  // The writes point into this array, so it has a fixed size and must live until
  // vkUpdateDescriptorSets below.
  VkDescriptorImageInfo images[8];
  for (int s = 0; s < 2; s++)
    for (int k = 0; k < 4; k++) {
      // Set 1, binding 2 gets texture 1 * 4 + 2 = 6.
      images[s * 4 + k] = {sc.sampler->sampler, sc.textures[s * 4 + k]->sample_view,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      writes.push_back({VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, r.samplers[s], (uint32_t)k, 0, 1,
                        VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &images[s * 4 + k], nullptr, nullptr});
    }
  // The base stays at 0 and the dynamic offset is added at bind time, so each bind exposes 4096
  // bytes from its offset, and that whole range must lie inside the ring.
  VkDescriptorBufferInfo ubo{r.ring.buffer, 0, 4096};
  for (uint32_t k = 0; k < 2; k++)
    writes.push_back({VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, r.uniforms, k, 0, 1,
                      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, nullptr, &ubo, nullptr});
  vkUpdateDescriptorSets(dev->device, (uint32_t)writes.size(), writes.data(), 0, nullptr);
  return true;
}

// One frame of kDraws draws recorded with raw calls into a layer command buffer, then dropped.
void raw_draws(Scene &sc, RawSets &raw) {
  // Vulkan makes the device limit a power of two, so the larger of it and 16 is a multiple of
  // both.
  uint32_t align = std::max<uint32_t>((uint32_t)sc.dev->props.limits.minUniformBufferOffsetAlignment, 16);
  GpuCommandBuffer *cmd = sc.begin();
  VkCommandBuffer cb = cmd->cb;
  // Each frame can start again at 0 because the command buffer is cancelled, so the GPU never
  // reads what earlier frames wrote.
  uint32_t offset = 0;
  for (int i = 0; i < kDraws; i++) {
    GpuGraphicsPipeline *p = sc.pipelines[i & 1];
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
    // Wraps early enough to leave room for both blocks and for the 4096-byte range bound at the
    // second one, not just for its data.
    if (offset + kBlock * 2 + 4096 > raw.ring.size) offset = 0;
    // Were kBlock 200 and align 64, the first draw would use offsets 0 and 256 and the next would
    // start at 512.
    uint32_t offsets[2] = {offset, offset + gpu_align(kBlock, align)};
    std::memcpy(raw.ring.mem.mapped + offsets[0], sc.block_a.data(), kBlock);
    std::memcpy(raw.ring.mem.mapped + offsets[1], sc.block_b.data(), kBlock);
    offset = offsets[1] + gpu_align(kBlock, align);
    // The two offsets go to bindings 0 and 1 in that order, which moves the uniforms without
    // rewriting the set.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 1, 1, &raw.uniforms, 2, offsets);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 2, 1, &raw.samplers[i & 1], 0, nullptr);
    vkCmdDraw(cb, 3, 1, 0, 0);
  }
  gpu_end_render_pass(cmd);
  // Dropped unsubmitted, so the loop measures recording alone.
  gpu_cancel(cmd);
}

void destroy_raw_sets(Scene &sc, RawSets &raw) {
  // Vulkan forbids destroying a pool whose sets are still used by pending work, hence the wait
  // first.
  gpu_wait_idle(sc.dev);
  vkDestroyDescriptorPool(sc.dev->device, raw.pool, nullptr);
  gpu_destroy_uniform_chunk(sc.dev, &raw.ring);
}

void BM_RawVulkanDraws(benchmark::State &state) {
  Scene &sc = scene();
  RawSets raw;
  // The scene is checked first because make_raw_sets reads its device, pipelines and textures.
  if (!sc.ready() || !make_raw_sets(sc, raw)) return state.SkipWithError("no device");
  for (auto _ : state) raw_draws(sc, raw);
  state.SetItemsProcessed(state.iterations() * kDraws);
  state.counters["ns_per_draw"] = benchmark::Counter((double)state.iterations() * kDraws,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  destroy_raw_sets(sc, raw);
}

// Both, frame by frame in turn, so load on the machine hits them alike: the ratio layer / raw.
void BM_DrawsRatio(benchmark::State &state) {
  Scene &sc = scene();
  RawSets raw;
  if (!sc.ready() || !make_raw_sets(sc, raw)) return state.SkipWithError("no device");
  double layer_ns = 0, raw_ns = 0;
  for (auto _ : state) {
    uint64_t t0 = host_clock_ns();
    sc.layer_draws();
    // One reading ends the layer's share and starts the raw one, so no time falls between them.
    uint64_t t1 = host_clock_ns();
    raw_draws(sc, raw);
    uint64_t t2 = host_clock_ns();
    layer_ns += (double)(t1 - t0);
    raw_ns += (double)(t2 - t1);
  }
  double draws = (double)state.iterations() * kDraws;
  state.counters["layer_ns_per_draw"] = layer_ns / draws;
  state.counters["raw_ns_per_draw"] = raw_ns / draws;
  state.counters["ratio"] = layer_ns / raw_ns;
  destroy_raw_sets(sc, raw);
}

// A whole frame: acquire, one pass with a clear and one draw, submit with a fence, wait.
void layer_frame(Scene &sc) {
  GpuCommandBuffer *cmd = sc.begin();
  sc.layer_draw(cmd, 0);
  gpu_end_render_pass(cmd);
  GpuFence *f = gpu_submit_fence(cmd);
  gpu_fence_wait(sc.dev, true, &f, 1);
  gpu_fence_release(sc.dev, f);
}

// The same frame with raw calls: one command pool and fence reused, vkQueueSubmit, wait; the
// layer's own render pass, framebuffer, pipeline and descriptor sets.
struct RawFrame {
  // Held by reference: the scene must outlive this object.
  Scene &sc;
  RawSets raw;
  VkRenderPass rp = VK_NULL_HANDLE;
  VkFramebuffer fb = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // Stays false after an early return or if any handle is null; run may be called only when it is
  // true.
  bool ok = false;

  explicit RawFrame(Scene &s) : sc(s) {
    if (!sc.ready() || !make_raw_sets(sc, raw)) return;
    GpuDevice *dev = sc.dev;
    GpuRenderPassKey key;
    key.color = VK_FORMAT_R8G8B8A8_UNORM;
    key.color_load = GPU_CLEAR;
    key.color_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The render pass and framebuffer come from the layer, and the destructor leaves them alone.
    rp = gpu_render_pass(dev, key);
    fb = gpu_framebuffer(dev, {rp, {sc.target->target_view, VK_NULL_HANDLE, VK_NULL_HANDLE}, 64, 64});
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // run resets the pool as a whole, so the flag for resetting single command buffers isn't
    // needed.
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = dev->qfam;
    vkCreateCommandPool(dev->device, &pi, nullptr, &pool);
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pool;
    ai.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev->device, &ai, &cb);
    // Created unsignalled, as vkQueueSubmit requires of its fence.
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(dev->device, &fi, nullptr, &fence);
    ok = rp && fb && pool && cb && fence;
  }
  // Also runs after a partly failed constructor, so handles are tested before release. Destroying
  // the command pool frees cb with it.
  ~RawFrame() {
    if (!sc.dev) return;
    gpu_wait_idle(sc.dev);
    if (fence) vkDestroyFence(sc.dev->device, fence, nullptr);
    if (pool) vkDestroyCommandPool(sc.dev->device, pool, nullptr);
    if (raw.pool) destroy_raw_sets(sc, raw);
  }
  void run() {
    GpuDevice *dev = sc.dev;
    // Legal only because the previous run waited for its fence, so cb is no longer pending.
    vkResetCommandPool(dev->device, pool, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    VkClearValue clear{};
    VkRenderPassBeginInfo rb{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    rb.renderPass = rp;
    rb.framebuffer = fb;
    rb.renderArea = {{0, 0}, {64, 64}};
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    // The negative height flips Y: clip y = 1 lands on row 32 - 32 = 0, the top, and y = -1 on row
    // 64.
    VkViewport vp{0, 64, 64, -64, 0, 1};
    VkRect2D sr{{0, 0}, {64, 64}};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &sr);
    const float zero[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, zero);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    GpuGraphicsPipeline *p = sc.pipelines[0];
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
    // Fixed offsets do here, as the frame has one draw and the GPU is done before the next run
    // overwrites them. kBlock must not exceed 4096, or the second copy would overwrite the end of
    // the first.
    std::memcpy(raw.ring.mem.mapped, sc.block_a.data(), kBlock);
    std::memcpy(raw.ring.mem.mapped + 4096, sc.block_b.data(), kBlock);
    uint32_t offsets[2] = {0, 4096};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 1, 1, &raw.uniforms, 2, offsets);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->layout, 2, 1, &raw.samplers[0], 0, nullptr);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRenderPass(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vkQueueSubmit(dev->queue, 1, &si, fence);
    vkWaitForFences(dev->device, 1, &fence, VK_TRUE, UINT64_MAX);
    // The fence must be unsignalled again before the next submit.
    vkResetFences(dev->device, 1, &fence);
  }
};

void BM_LayerFrame(benchmark::State &state) {
  Scene &sc = scene();
  if (!sc.ready()) return state.SkipWithError(gpu_error());
  for (auto _ : state) layer_frame(sc);
}

void BM_RawVulkanFrame(benchmark::State &state) {
  // Its destructor releases the raw objects on both the early and the normal return.
  RawFrame raw(scene());
  if (!raw.ok) return state.SkipWithError("no device");
  for (auto _ : state) raw.run();
}

// Both in turn; CPU time per frame from the thread's clock, the GPU's work (on lavapipe, other
// threads) left out. The ratio is layer / raw.
void BM_FrameRatio(benchmark::State &state) {
  RawFrame raw(scene());
  if (!raw.ok) return state.SkipWithError("no device");
  double layer_ns = 0, raw_ns = 0;
  auto cpu_ns = [] {
    timespec ts;
    // Counts only time this thread spends running, so blocking on a fence adds next to nothing.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
  };
  for (auto _ : state) {
    double t0 = cpu_ns();
    layer_frame(raw.sc);
    double t1 = cpu_ns();
    raw.run();
    double t2 = cpu_ns();
    layer_ns += t1 - t0;
    raw_ns += t2 - t1;
  }
  state.counters["layer_cpu_us_per_frame"] = layer_ns / 1e3 / (double)state.iterations();
  state.counters["raw_cpu_us_per_frame"] = raw_ns / 1e3 / (double)state.iterations();
  state.counters["ratio"] = layer_ns / raw_ns;
}

}  // namespace

// An iteration here records kDraws draws, hence milliseconds; the frame benchmarks record a single
// draw and use microseconds.
BENCHMARK(BM_LayerDraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawVulkanDraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawsRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawVulkanFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameRatio)->Unit(benchmark::kMicrosecond);
