// Recording one pass step through the frame-generation core (a DescriptorUpdate, a BarrierBatch,
// the pipeline and set binds, the dispatch) against the same Vulkan calls made directly on the same
// objects, in the same run on lavapipe. "x_direct" on the core benchmark is its time per step over
// the direct one (1.0: no overhead). Each step writes a set not yet bound in the command buffer
// being recorded; the recording is dropped every SETS steps, outside the timing.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "framegen/lsfg_record.h"
#include "framegen/lsfg_vulkan.h"
#include "framegen/shader_pack.h"
#include "gpu/gpu.h"
#include "support/standin_pack.h"

namespace {

using namespace LSFG::Core;

constexpr size_t SETS = 2048;  // 2 storage images each: the pool's 4096

struct Bench {
  GpuDevice *dev = nullptr;
  Device core;
  ShaderModule module;
  Pipeline pipeline;
  DescriptorPool pool;
  std::vector<DescriptorSet> sets;
  Sampler sampler;
  Image source, out0, out1;
  const char *error = nullptr;

  Bench() {
    LsfgDeviceRequest request;
    GpuDeviceDesc desc;
    lsfg_device_request(request, VK_API_VERSION_1_3, desc);
    dev = gpu_create_device(desc);
    VkInstance instance;
    if (!dev || !gpu_vk_handles(dev, &instance, &core.physical_device, &core.device, nullptr)) {
      error = "no device";
      return;
    }
    vk_load_global_functions(gpu_vk_get_instance_proc_addr());
    vk_load_instance_functions(instance);
    if (vk_load_device_functions(core.device)) {
      error = "incomplete function table";
      return;
    }
    const standin::Shader &row = standin::kShaders[12];  // 267: sampler, sampled image, 2 storage images
    dxbc::Bytes dxbc = standin::shader(row);
    module = ShaderModule(core, shader_pack_translate(dxbc.data(), dxbc.size()),
                          {{1, VK_DESCRIPTOR_TYPE_SAMPLER}, {1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
                           {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}});
    pipeline = Pipeline(core, module);
    pool = DescriptorPool(core);
    for (size_t i = 0; i < SETS; i++) sets.emplace_back(core, pool, module);
    sampler = Sampler(core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_COMPARE_OP_NEVER, false);
    const uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    source = Image(core, {64, 64}, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT);
    out0 = Image(core, {64, 64}, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT);
    out1 = Image(core, {32, 32}, VK_FORMAT_R8G8B8A8_UNORM, usage, VK_IMAGE_ASPECT_COLOR_BIT);
  }
  ~Bench() {
    sets.clear();
    module = ShaderModule();
    pipeline = Pipeline();
    pool = DescriptorPool();
    sampler = Sampler();
    source = out0 = out1 = Image();
    gpu_destroy_device(dev);
  }
};

Bench &bench() {
  static Bench b;
  return b;
}

double direct_ns;

// Runs step(cmd, set index) once per iteration, dropping the recording every SETS steps; the
// nanoseconds per step, timed over whole stretches of steps.
template <class Step>
double run(benchmark::State &state, Step step) {
  Bench &b = bench();
  if (b.error) {
    state.SkipWithError(b.error);
    return 0;
  }
  GpuCommandBuffer *cmd = gpu_acquire_command_buffer(b.dev);
  VkCommandBuffer vk = gpu_vk_command_buffer(cmd);
  size_t n = 0;
  double seconds = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (n == SETS) {
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.PauseTiming();
      gpu_cancel(cmd);
      cmd = gpu_acquire_command_buffer(b.dev);
      vk = gpu_vk_command_buffer(cmd);
      n = 0;
      state.ResumeTiming();
      start = std::chrono::steady_clock::now();
    }
    step(vk, n++);
  }
  seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gpu_cancel(cmd);
  return state.iterations() ? seconds * 1e9 / (double)state.iterations() : 0;
}

void BM_RecordDirect(benchmark::State &state) {
  Bench &b = bench();
  direct_ns = run(state, [&b](VkCommandBuffer cmd, size_t n) {
    VkDescriptorSet set = b.sets[n].handle();
    VkDescriptorImageInfo infos[4] = {{b.sampler.handle(), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED},
                                      {VK_NULL_HANDLE, b.source.view(), VK_IMAGE_LAYOUT_GENERAL},
                                      {VK_NULL_HANDLE, b.out0.view(), VK_IMAGE_LAYOUT_GENERAL},
                                      {VK_NULL_HANDLE, b.out1.view(), VK_IMAGE_LAYOUT_GENERAL}};
    const VkDescriptorType types[4] = {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                       VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
    VkWriteDescriptorSet writes[4];
    for (uint32_t i = 0; i < 4; i++) {
      writes[i] = VkWriteDescriptorSet{};
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = types[i];
      writes[i].pImageInfo = &infos[i];
    }
    lsfg_vk.vkUpdateDescriptorSets(b.core.device, 4, writes, 0, nullptr);
    VkImageMemoryBarrier barriers[3];
    const Image *images[3] = {&b.source, &b.out0, &b.out1};
    for (int i = 0; i < 3; i++) {
      VkImageMemoryBarrier &m = barriers[i];
      m = VkImageMemoryBarrier{};
      m.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      m.srcAccessMask = i ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_SHADER_WRITE_BIT;
      m.dstAccessMask = i ? VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
      m.oldLayout = m.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      m.srcQueueFamilyIndex = m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      m.image = images[i]->handle();
      m.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    lsfg_vk.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                 0, nullptr, 0, nullptr, 3, barriers);
    lsfg_vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, b.pipeline.handle());
    VkPipelineLayout layout = b.pipeline.layout();
    lsfg_vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    lsfg_vk.vkCmdDispatch(cmd, 8, 8, 1);
  });
  state.counters["ns_per_step"] = direct_ns;
}
BENCHMARK(BM_RecordDirect);

void BM_RecordCore(benchmark::State &state) {
  Bench &b = bench();
  // The images rest in GENERAL, as they do once a pass has run.
  for (const Image *i : {&b.source, &b.out0, &b.out1}) i->set_layout(VK_IMAGE_LAYOUT_GENERAL);
  double ns = run(state, [&b](VkCommandBuffer cmd, size_t n) {
    const DescriptorSet &set = b.sets[n];
    set.update(b.core)
        .add(VK_DESCRIPTOR_TYPE_SAMPLER, b.sampler)
        .add(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, b.source)
        .add(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, std::array<Image, 2>{b.out0, b.out1})
        .apply();
    BarrierBatch batch(cmd);
    batch.add_input(b.source).add_output(b.out0).add_output(b.out1).submit();
    b.pipeline.bind(cmd);
    set.bind(cmd, b.pipeline);
    lsfg_cmd_dispatch(cmd, 8, 8, 1);
  });
  state.counters["ns_per_step"] = ns;
  if (direct_ns > 0) state.counters["x_direct"] = ns / direct_ns;
}
BENCHMARK(BM_RecordCore);

}  // namespace
