// The compute passes of frame generation. Each pass builds, once, every shader module, pipeline,
// constant buffer, sampler, image and descriptor set it uses, and a dispatch only records barriers,
// binds and dispatches. A pass exists twice: the quality class and the performance class ("P"
// prefix, shaders with the "p_" prefix and fewer intermediate images), made from one template.
// Images are held by value: a copy shares the Vulkan image and its layout cell with the pass that
// made it. Members are public so that a context wires passes to each other by name.
#pragma once
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framegen/lsfg_core.h"
#include "framegen/lsfg_resource_cache.h"

namespace LSFG {

typedef std::vector<Core::Image> Images;

// The flow size of a frame: each side times the flow scale (single precision), truncated.
VkExtent2D lsfg_flow_extent(VkExtent2D frame, float flow_scale);
// Half a size, an odd side rounding up.
inline VkExtent2D lsfg_half(VkExtent2D e) { return {(e.width + 1) >> 1, (e.height + 1) >> 1}; }

// Seven R8 levels from the flow size down, all written by one dispatch over the newest frame.
template <bool Performance>
struct MipmapsPassT {
  MipmapsPassT(GeneratorResources &resources, const Core::Image &source0, const Core::Image &source1);
  void dispatch(VkCommandBuffer &cmd, uint64_t c);

  Core::ShaderModule module;
  Core::Pipeline pipeline;
  Core::Buffer constant_buffer;
  Core::Sampler sampler;
  std::array<Core::DescriptorSet, 2> parity_sets;
  std::array<Core::Image, 2> source_images;
  std::array<Core::Image, 7> levels;
};

// Four steps over one level; step 3 writes output_sets[c % 3].
template <bool Performance>
struct AlphaPassT {
  AlphaPassT(GeneratorResources &resources, const Core::Image &level);
  void dispatch(VkCommandBuffer &cmd, uint64_t c);

  std::array<Core::ShaderModule, 4> step_modules;
  std::array<Core::Pipeline, 4> step_pipelines;
  Core::Sampler sampler;
  std::array<Core::DescriptorSet, 3> step_sets;
  std::array<Core::DescriptorSet, 3> ring_sets;
  Core::Image input_level;
  Images half_a, half_b, quarter_images;
  std::array<Images, 3> output_sets;
};

// Five steps over the three newest alpha results of level 0; six R8 outputs.
template <bool Performance>
struct BetaPassT {
  BetaPassT(GeneratorResources &resources, const std::array<Images, 3> &alpha_sets);
  void dispatch(VkCommandBuffer &cmd, uint64_t c);

  std::array<Core::ShaderModule, 5> step_modules;
  std::array<Core::Pipeline, 5> step_pipelines;
  std::array<Core::Sampler, 2> samplers;
  Core::Buffer constant_buffer;
  std::array<Core::DescriptorSet, 3> ring_sets;
  std::array<Core::DescriptorSet, 4> step_sets;
  std::array<Images, 3> alpha_sets;
  Images work_a, work_b;
  std::array<Core::Image, 6> outputs;
};

struct GammaFrame {
  Core::Buffer constant_buffer;
  std::array<Core::DescriptorSet, 3> ring_sets;
  std::array<Core::DescriptorSet, 4> step_sets;
};

// One level of the coarse-to-fine chain: five steps per generated frame into `output`.
template <bool Performance>
struct GammaPassT {
  GammaPassT(GeneratorResources &resources, const std::array<Images, 3> &alpha_sets, const Core::Image &beta_image,
             const std::optional<Core::Image> &coarser_gamma);
  void dispatch(VkCommandBuffer &cmd, uint64_t c, uint64_t p);  // std::out_of_range for a p without a record

  std::array<Core::ShaderModule, 5> step_modules;
  std::array<Core::Pipeline, 5> step_pipelines;
  std::array<Core::Sampler, 3> samplers;
  std::vector<GammaFrame> frames;
  std::array<Images, 3> alpha_sets;
  Core::Image beta_image;
  std::optional<Core::Image> coarser_gamma;
  std::optional<Core::Image> zero_image;  // only without coarser_gamma; cleared at the first dispatch
  bool zero_cleared = false;
  Images work_a, work_b;
  Core::Image output;
};

struct DeltaFrame {
  Core::Buffer constant_buffer;
  std::array<Core::DescriptorSet, 3> ring_sets;
  std::array<Core::DescriptorSet, 8> step_sets;
  std::array<Core::DescriptorSet, 3> second_ring_sets;
};

// Beside the three finest gamma levels: ten steps per generated frame into two outputs.
template <bool Performance>
struct DeltaPassT {
  DeltaPassT(GeneratorResources &resources, const std::array<Images, 3> &alpha_sets, const Core::Image &beta_image,
             const std::optional<Core::Image> &coarser_gamma, const std::optional<Core::Image> &coarser_first,
             const std::optional<Core::Image> &coarser_second);
  void dispatch(VkCommandBuffer &cmd, uint64_t c, uint64_t p);

  std::array<Core::ShaderModule, 10> step_modules;
  std::array<Core::Pipeline, 10> step_pipelines;
  std::array<Core::Sampler, 3> samplers;
  std::vector<DeltaFrame> frames;
  std::array<Images, 3> alpha_sets;
  Core::Image beta_image;
  std::optional<Core::Image> coarser_gamma, coarser_first, coarser_second;
  std::optional<Core::Image> zero_image;  // when any optional input is absent
  bool zero_cleared = false;
  Images work_a, work_b;
  Core::Image first_output, second_output;
};

struct GenerateFrame {
  Core::Buffer constant_buffer;
  std::array<Core::DescriptorSet, 2> parity_sets;
};

// One step per generated frame into outputs[p], at the frame size.
template <bool Performance>
struct GeneratePassT {
  GeneratePassT(GeneratorResources &resources, const Core::Image &source0, const Core::Image &source1,
                const Core::Image &gamma_output, const Core::Image &delta_first, const Core::Image &delta_second,
                VkFormat format);
  void dispatch(VkCommandBuffer &cmd, uint64_t c, uint64_t p);

  Core::ShaderModule module;
  Core::Pipeline pipeline;
  std::array<Core::Sampler, 2> samplers;
  std::vector<GenerateFrame> frames;
  std::array<Core::Image, 2> sources;
  Core::Image gamma_output, delta_first, delta_second;
  Images outputs;
};

typedef MipmapsPassT<false> MipmapsPass;
typedef MipmapsPassT<true> PMipmapsPass;
typedef AlphaPassT<false> AlphaPass;
typedef AlphaPassT<true> PAlphaPass;
typedef BetaPassT<false> BetaPass;
typedef BetaPassT<true> PBetaPass;
typedef GammaPassT<false> GammaPass;
typedef GammaPassT<true> PGammaPass;
typedef DeltaPassT<false> DeltaPass;
typedef DeltaPassT<true> PDeltaPass;
typedef GeneratePassT<false> GeneratePass;
typedef GeneratePassT<true> PGeneratePass;

}  // namespace LSFG
