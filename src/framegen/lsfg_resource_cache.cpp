// Module, pipeline, constant-buffer and sampler caches.
#include "framegen/lsfg_resource_cache.h"

#include <cstring>
#include <stdexcept>

uint64_t lsfg_buffer_key(float timestamp, bool first_flag, bool second_flag) {
  uint32_t bits;
  std::memcpy(&bits, &timestamp, 4);
  return (uint64_t)bits | (uint64_t)first_flag << 32 | (uint64_t)second_flag << 33;
}

uint64_t lsfg_sampler_key(VkSamplerAddressMode mode, VkCompareOp compare, bool white_border) {
  return (uint64_t)mode + 256 * (uint64_t)compare + 65536 * (uint64_t)white_border;
}

ConstantBlock lsfg_constant_block(bool mode_flag, float flow_scale, float timestamp) {
  ConstantBlock b{};
  b.mode_a = mode_flag ? 2 : 0;
  b.mode_b = mode_flag ? 1 : 0;
  b.flow_scale = flow_scale;
  b.timestamp = timestamp;
  b.half = 0.5f;
  return b;
}

LSFG::Core::ShaderModule lsfg_resource_cache_get_module(ShaderObjectCache &cache, const LSFG::Core::Device &device,
                                                        const std::string &name,
                                                        const LSFG::Core::BindingList &bindings) {
  auto found = cache.modules.find(name);
  if (found != cache.modules.end()) return found->second;
  std::vector<uint8_t> code;
  if (cache.shader_loader) code = cache.shader_loader(name);
  if (code.empty()) throw std::runtime_error("Shader code is empty: " + name);
  LSFG::Core::ShaderModule module(device, code, bindings);
  cache.modules.emplace(name, module);
  return module;
}

LSFG::Core::Pipeline lsfg_resource_cache_get_pipeline(ShaderObjectCache &cache, const LSFG::Core::Device &device,
                                                      const std::string &name) {
  auto found = cache.pipelines.find(name);
  if (found != cache.pipelines.end()) return found->second;
  LSFG::Core::Pipeline pipeline(device, lsfg_resource_cache_get_module(cache, device, name, {}));
  cache.pipelines.emplace(name, pipeline);
  return pipeline;
}

LSFG::Core::Buffer lsfg_resource_cache_get_buffer(BufferSamplerCache &cache, const LSFG::Core::Device &device,
                                                  float timestamp, bool first_flag, bool second_flag) {
  uint64_t key = lsfg_buffer_key(timestamp, first_flag, second_flag);
  auto found = cache.buffers.find(key);
  if (found != cache.buffers.end()) return found->second;
  LSFG::Core::Buffer buffer(device, lsfg_constant_block(cache.mode_flag, cache.flow_scale, timestamp),
                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  cache.buffers.emplace(key, buffer);
  return buffer;
}

LSFG::Core::Sampler lsfg_resource_cache_get_sampler(BufferSamplerCache &cache, const LSFG::Core::Device &device,
                                                    VkSamplerAddressMode mode, VkCompareOp compare,
                                                    bool white_border) {
  uint64_t key = lsfg_sampler_key(mode, compare, white_border);
  auto found = cache.samplers.find(key);
  if (found != cache.samplers.end()) return found->second;
  LSFG::Core::Sampler sampler(device, mode, compare, white_border);
  cache.samplers.emplace(key, sampler);
  return sampler;
}
