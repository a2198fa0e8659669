// The caches that make each distinct shader module, pipeline, constant buffer and sampler of one
// generator once and hand out copies (which share the Vulkan objects), and the record of what the
// generator hands to its context and every pass. Used only while a context is built.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "framegen/lsfg_core.h"

// The 48 bytes of every constant buffer: words 4 and 5 from the mode flag, 6 the flow scale, 7 the
// timestamp, 8 one half; the rest 0.
struct ConstantBlock {
  uint32_t zero0[4];
  uint32_t mode_a;  // 2 when the mode flag is set, else 0
  uint32_t mode_b;  // 1 when the mode flag is set, else 0
  float flow_scale;
  float timestamp;
  float half;
  uint32_t zero1[3];
};
static_assert(sizeof(ConstantBlock) == 48, "the constant block is 48 bytes");

// The shader loader gives a shader's SPIR-V by name, empty when there is none.
struct ShaderObjectCache {
  std::function<std::vector<uint8_t>(const std::string &name)> shader_loader;
  std::unordered_map<std::string, LSFG::Core::ShaderModule> modules;
  std::unordered_map<std::string, LSFG::Core::Pipeline> pipelines;
};

struct BufferSamplerCache {
  std::unordered_map<uint64_t, LSFG::Core::Buffer> buffers;
  std::unordered_map<uint64_t, LSFG::Core::Sampler> samplers;
  bool mode_flag = false;
  float flow_scale = 1;  // already clamped to 0.25..1
};

struct GeneratorResources {
  LSFG::Core::Device device;
  LSFG::Core::DescriptorPool descriptor_pool;
  uint64_t generation_count = 0;
  float flow_scale = 1;  // clamped to 0.25..1
  bool mode_flag = false;
  ShaderObjectCache shader_objects;  // replaced by an empty one once the context is built
  BufferSamplerCache buffers_and_samplers;
};

// ---- keys ----
// Bits 0-31 the timestamp's IEEE-754 bits, bit 32 the first flag, bit 33 the second.
uint64_t lsfg_buffer_key(float timestamp, bool first_flag, bool second_flag);
uint64_t lsfg_sampler_key(VkSamplerAddressMode mode, VkCompareOp compare, bool white_border);
ConstantBlock lsfg_constant_block(bool mode_flag, float flow_scale, float timestamp);

// ---- the caches (each returns a copy of the cached object; a failed build stores nothing) ----
// The module of a name; the binding list counts only when the name is new. Throws
// std::runtime_error "Shader code is empty: NAME" when the loader has no code, or vulkan_error.
LSFG::Core::ShaderModule lsfg_resource_cache_get_module(ShaderObjectCache &cache, const LSFG::Core::Device &device,
                                                        const std::string &name,
                                                        const LSFG::Core::BindingList &bindings);
// The pipeline of a name, made from the name's module (a module made here has no bindings).
LSFG::Core::Pipeline lsfg_resource_cache_get_pipeline(ShaderObjectCache &cache, const LSFG::Core::Device &device,
                                                      const std::string &name);
// A uniform buffer holding the constant block of the cache's mode flag and flow scale and timestamp;
// the flags select distinct buffers without entering the contents.
LSFG::Core::Buffer lsfg_resource_cache_get_buffer(BufferSamplerCache &cache, const LSFG::Core::Device &device,
                                                  float timestamp, bool first_flag, bool second_flag);
LSFG::Core::Sampler lsfg_resource_cache_get_sampler(BufferSamplerCache &cache, const LSFG::Core::Device &device,
                                                    VkSamplerAddressMode mode, VkCompareOp compare,
                                                    bool white_border);
