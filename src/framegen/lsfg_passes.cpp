// The mipmaps, alpha, beta, gamma, delta and generate passes.
#include "framegen/lsfg_passes.h"

#include <cmath>
#include <stdexcept>

#include "framegen/lsfg_record.h"

namespace LSFG {

using namespace Core;

namespace {

// Builds and records the compute work that makes in-between frames from two alternating source
// images. Constructors create all images and write all descriptor sets up front; a dispatch then
// only picks a prebuilt set and records barriers, binds and dispatches, plus one clear of a zero
// image where a pass has one. Data runs from a source through mipmaps, alpha, beta, gamma and
// delta to generate, and passes must be recorded in that order because each reads images the
// earlier ones wrote. The counter c selects the source by c % 2 and the alpha ring slot by c % 3,
// so it has to advance by one per game frame. The index p selects a generated frame's constants
// and sets.
constexpr VkDescriptorType UB = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, S = VK_DESCRIPTOR_TYPE_SAMPLER,
                           SI = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, ST = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr VkFormat RGBA8 = VK_FORMAT_R8G8B8A8_UNORM, R8 = VK_FORMAT_R8_UNORM, RGBA16F = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr uint32_t SAMPLED_STORAGE = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;        // 12
// Vulkan clear commands need the transfer destination bit, so images that are cleared before their
// first read use this set.
constexpr uint32_t CLEARABLE = SAMPLED_STORAGE | VK_IMAGE_USAGE_TRANSFER_DST_BIT;                     // 14
// The transfer source bit lets a generated frame be copied or blitted out after the dispatch.
constexpr uint32_t GENERATED = SAMPLED_STORAGE | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;                     // 13

// A binding list of (uniform buffers, samplers, sampled images, storage images), in that order.
BindingList bindings(uint64_t ub, uint64_t s, uint64_t si, uint64_t st) {
  // A count of zero leaves its entry out, so steps without constants start with their samplers.
  // The descriptor writes in the constructors add resources in this same order and must match
  // these counts.
  BindingList list;
  if (ub) list.push_back({ub, UB});
  if (s) list.push_back({s, S});
  if (si) list.push_back({si, SI});
  if (st) list.push_back({st, ST});
  return list;
}

// A negative step leaves out the index: (false, "mipmaps", -1) gives "mipmaps", while (true,
// "alpha", 2) gives "p_alpha[2]". The name is the lookup key for both module and pipeline, so the
// two calls must build it alike.
std::string shader_name(bool performance, const char *base, int step) {
  std::string name = performance ? "p_" : "";
  name += base;
  if (step >= 0) name += "[" + std::to_string(step) + "]";
  return name;
}

// Modules of every step first, then their pipelines, as the caches hand them out.
template <size_t N>
void load_steps(GeneratorResources &r, bool performance, const char *base, const std::array<BindingList, N> &lists,
                std::array<ShaderModule, N> &modules, std::array<Pipeline, N> &pipelines) {
  // The pipeline lookups below pass only a name and no binding list, so the layout of a step is
  // stated here alone.
  for (size_t i = 0; i < N; i++)
    modules[i] = lsfg_resource_cache_get_module(r.shader_objects, r.device, shader_name(performance, base, (int)i),
                                                lists[i]);
  for (size_t i = 0; i < N; i++)
    pipelines[i] = lsfg_resource_cache_get_pipeline(r.shader_objects, r.device, shader_name(performance, base, (int)i));
}

Sampler black_border(GeneratorResources &r) {
  return lsfg_resource_cache_get_sampler(r.buffers_and_samplers, r.device, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                         VK_COMPARE_OP_NEVER, false);
}
Sampler white_border(GeneratorResources &r) {
  return lsfg_resource_cache_get_sampler(r.buffers_and_samplers, r.device, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                         VK_COMPARE_OP_NEVER, true);
}
Sampler edge_always(GeneratorResources &r) {
  return lsfg_resource_cache_get_sampler(r.buffers_and_samplers, r.device, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                         VK_COMPARE_OP_ALWAYS, false);
}

Buffer constants(GeneratorResources &r, float timestamp, bool first_flag, bool second_flag) {
  return lsfg_resource_cache_get_buffer(r.buffers_and_samplers, r.device, timestamp, first_flag, second_flag);
}

// The position of generated frame i of n between two game frames, in single precision.
float position(uint64_t i, uint64_t n) { return (float)(i + 1) / (float)(n + 1); }

Image make_image(GeneratorResources &r, VkExtent2D extent, VkFormat format, uint32_t usage) {
  return Image(r.device, extent, format, usage, VK_IMAGE_ASPECT_COLOR_BIT);
}
Images make_images(GeneratorResources &r, size_t n, VkExtent2D extent, VkFormat format, uint32_t usage) {
  Images list;
  for (size_t i = 0; i < n; i++) list.push_back(make_image(r, extent, format, usage));
  return list;
}

// Each set takes room in the shared descriptor pool, which has to be sized for it. Per generated
// frame, gamma takes 7 sets (3 ring and 4 step), delta 14 (3 + 3 + 8) and generate 2.
DescriptorSet new_set(GeneratorResources &r, const ShaderModule &module) {
  return DescriptorSet(r.device, r.descriptor_pool, module);
}

// The first n images of a list (all of them when n is larger), added in order.
void add(DescriptorUpdate &u, VkDescriptorType type, const Images &images, size_t n = SIZE_MAX) {
  for (size_t i = 0; i < images.size() && i < n; i++) u.add(type, images[i]);
}
void mark_inputs(BarrierBatch &b, const Images &images, size_t n = SIZE_MAX) {
  for (size_t i = 0; i < images.size() && i < n; i++) b.add_input(images[i]);
}
void mark_outputs(BarrierBatch &b, const Images &images, size_t n = SIZE_MAX) {
  for (size_t i = 0; i < images.size() && i < n; i++) b.add_output(images[i]);
}

// Submits the step's barriers, binds its pipeline and set, and dispatches.
void run_step(VkCommandBuffer &cmd, BarrierBatch &b, const Pipeline &pipeline, const DescriptorSet &set, uint32_t gx,
              uint32_t gy) {
  // The barriers have to be recorded ahead of the dispatch, or the shader could read images that
  // the previous step is still writing.
  b.submit();
  pipeline.bind(cmd);
  set.bind(cmd, pipeline);
  lsfg_cmd_dispatch(cmd, gx, gy, 1);
}

// Division rounding up, so a partly filled tile at the edge still gets a workgroup: 100 pixels in
// tiles of 8 give 107 / 8 = 13 groups, where plain division would give 12 and leave 4 pixels out.
uint32_t groups(uint32_t size, uint32_t tile) { return (size + tile - 1) / tile; }

// At least one of the two must hold an image, since reading an empty optional is undefined. The
// constructors keep this by making the zero image whenever an optional input is absent. The result
// refers into the arguments, so it lives no longer than they do.
const Image &or_zero(const std::optional<Image> &image, const std::optional<Image> &zero) {
  return image ? *image : *zero;
}

// Shaders only read the zero image, so one clear serves all later dispatches. The flag is set when
// the clear is recorded, not when it runs, so that command buffer has to be executed before any
// later one that reads the image. A pass with all its coarser inputs has no zero image and returns
// at once.
void clear_zero_once(VkCommandBuffer &cmd, const std::optional<Image> &zero, bool &cleared) {
  if (!zero || cleared) return;
  lsfg_cmd_clear_image(cmd, *zero);
  cleared = true;
}

// Steps 0 to 4 of the gamma and delta passes share their shape: step 0 over the previous and
// current alpha sets of ring slot r, three ping-pong steps, and step 4 into one output.
struct FirstHalf {
  // The fields are references to pass members or constructor locals, so this struct must not
  // outlive the constructor that fills it.
  const std::array<ShaderModule, 5> &modules;  // steps 0..4
  const std::array<Sampler, 3> &samplers;
  const std::array<Images, 3> &alpha_sets;
  const Image &coarser_or_zero;
  const Image &beta_image;
  const Images &work_a, &work_b;
  const Image &output;
  size_t used_a;  // images of work_a that steps 2 and 3 use: 4, or 2 in the performance class
};

// Writes one set per ring slot for step 0 and one set each for steps 1 to 4; step_sets must have
// room for four. Only step 0 reads the alpha ring, so only it needs a variant per slot. The cb
// buffer goes into steps 0 and 4, which makes the whole group specific to one generated frame.
void write_first_half(GeneratorResources &r, const FirstHalf &h, const Buffer &cb,
                      std::array<DescriptorSet, 3> &ring_sets, DescriptorSet *step_sets) {
  for (int slot = 0; slot < 3; slot++) {
    ring_sets[slot] = new_set(r, h.modules[0]);
    DescriptorUpdate u = ring_sets[slot].update(r.device);
    u.add(UB, cb).add(S, h.samplers[1]).add(S, h.samplers[2]);
    // The previous set comes before the current one. For slot 0 that is set 2 and then set 0, as
    // (0 + 2) % 3 = 2; adding 2 instead of subtracting 1 keeps the index from going negative.
    add(u, SI, h.alpha_sets[(slot + 2) % 3]);
    add(u, SI, h.alpha_sets[slot]);
    u.add(SI, h.coarser_or_zero);
    // Step 0 writes three images in both classes, even though quality owns four; the fourth is
    // first written by step 2.
    add(u, ST, h.work_a, 3);
    u.apply();
  }
  // Module 0 belongs to the ring sets, so step set k is made from module k + 1.
  for (int k = 0; k < 4; k++) step_sets[k] = new_set(r, h.modules[k + 1]);
  {
    DescriptorUpdate u = step_sets[0].update(r.device);
    u.add(S, h.samplers[0]);
    add(u, SI, h.work_a, 3);
    add(u, ST, h.work_b);
    u.apply();
  }
  {
    DescriptorUpdate u = step_sets[1].update(r.device);
    u.add(S, h.samplers[0]);
    add(u, SI, h.work_b);
    // Step 2 overwrites images that step 1 has already read, which is why two groups of work
    // images are enough for the chain.
    add(u, ST, h.work_a, h.used_a);
    u.apply();
  }
  {
    DescriptorUpdate u = step_sets[2].update(r.device);
    u.add(S, h.samplers[0]);
    add(u, SI, h.work_a, h.used_a);
    add(u, ST, h.work_b);
    u.apply();
  }
  {
    DescriptorUpdate u = step_sets[3].update(r.device);
    u.add(UB, cb).add(S, h.samplers[0]).add(S, h.samplers[2]);
    add(u, SI, h.work_b);
    u.add(SI, h.coarser_or_zero).add(SI, h.beta_image).add(ST, h.output);
    u.apply();
  }
}

// The work images of gamma and delta: quality interleaves work_a[k] and work_b[k] (4 each),
// performance makes three of work_a, then two of work_b.
void make_work(GeneratorResources &r, bool performance, VkExtent2D e, Images &work_a, Images &work_b) {
  // Performance still needs three work_a images because step 0 writes three, though steps 2 and 3
  // bind only two of them.
  if (performance) {
    work_a = make_images(r, 3, e, RGBA8, SAMPLED_STORAGE);
    work_b = make_images(r, 2, e, RGBA8, SAMPLED_STORAGE);
    return;
  }
  for (int k = 0; k < 4; k++) {
    work_a.push_back(make_image(r, e, RGBA8, SAMPLED_STORAGE));
    work_b.push_back(make_image(r, e, RGBA8, SAMPLED_STORAGE));
  }
}

// Steps 0 to 3 of the gamma and delta passes: step 0 over the previous and current alpha sets
// (and the coarser gamma output), then three ping-pong steps; step 2 makes written_a images of
// work_a writable (gamma's performance class writes two, delta names all three).
void record_first_steps(VkCommandBuffer &cmd, uint64_t c, const std::array<Images, 3> &alpha_sets,
                        const std::optional<Image> &coarser_gamma, const Images &work_a, const Images &work_b,
                        size_t written_a, size_t read_a, const Pipeline *pipelines,
                        const DescriptorSet &ring_set, const DescriptorSet *step_sets, uint32_t gx, uint32_t gy) {
  {
    BarrierBatch b(cmd);
    // These indices must select the same two alpha sets that were written into ring_set, or the
    // barriers would cover other images than the shader reads. For c = 4 they are set 0 (from c =
    // 3) and set 1 (current). At c = 0 the sum gives 2 without unsigned wraparound.
    mark_inputs(b, alpha_sets[(c + 2) % 3]);
    mark_inputs(b, alpha_sets[c % 3]);
    b.add_input(coarser_gamma);
    mark_outputs(b, work_a, 3);
    run_step(cmd, b, pipelines[0], ring_set, gx, gy);
  }
  {
    BarrierBatch b(cmd);
    mark_inputs(b, work_a, 3);
    mark_outputs(b, work_b);
    run_step(cmd, b, pipelines[1], step_sets[0], gx, gy);
  }
  {
    BarrierBatch b(cmd);
    mark_inputs(b, work_b);
    mark_outputs(b, work_a, written_a);
    run_step(cmd, b, pipelines[2], step_sets[1], gx, gy);
  }
  // The chain ends with its result in work_b, which the caller's step 4 then reads. The caller
  // must add the barrier for that read.
  BarrierBatch b(cmd);
  mark_inputs(b, work_a, read_a);
  mark_outputs(b, work_b);
  run_step(cmd, b, pipelines[3], step_sets[2], gx, gy);
}

}  // namespace

// The fraction is dropped, not rounded: a 1921 x 1081 frame at scale 0.5 gives 960 x 540.
VkExtent2D lsfg_flow_extent(VkExtent2D frame, float flow_scale) {
  return {(uint32_t)std::trunc((float)frame.width * flow_scale), (uint32_t)std::trunc((float)frame.height * flow_scale)};
}

// ---------------------------------------------------------------- mipmaps

template <bool P>
MipmapsPassT<P>::MipmapsPassT(GeneratorResources &r, const Image &source0, const Image &source1)
    : source_images{source0, source1} {
  module = lsfg_resource_cache_get_module(r.shader_objects, r.device, shader_name(P, "mipmaps", -1),
                                          bindings(1, 1, 1, 7));
  pipeline = lsfg_resource_cache_get_pipeline(r.shader_objects, r.device, shader_name(P, "mipmaps", -1));
  constant_buffer = constants(r, 0.0f, false, false);
  sampler = black_border(r);
  // Both sets use one module and differ only in the source image, so a dispatch switches frames by
  // choosing a set and not by rewriting descriptors.
  for (DescriptorSet &set : parity_sets) set = new_set(r, module);
  VkExtent2D f = lsfg_flow_extent(source0.extent(), r.flow_scale);
  // Each level shifts the flow size, so odd sides round down: 960 x 540 ends at 15 x 8 for k = 6.
  // Both flow sides have to be at least 64, because 63 >> 6 is 0 and Vulkan does not allow an
  // image with a zero side.
  for (uint32_t k = 0; k < 7; k++) levels[k] = make_image(r, {f.width >> k, f.height >> k}, R8, SAMPLED_STORAGE);
  for (int j = 0; j < 2; j++)
    parity_sets[j].update(r.device).add(UB, constant_buffer).add(S, sampler).add(SI, source_images[j])
        .add(ST, levels).apply();
}

template <bool P>
void MipmapsPassT<P>::dispatch(VkCommandBuffer &cmd, uint64_t c) {
  BarrierBatch b(cmd);
  b.add_input(source_images[c % 2]).add_output(levels);
  VkExtent2D e = levels[0].extent();
  // One group per 64 x 64 block of level 0, rounded up: 960 x 540 gives 15 x 9. The smaller levels
  // add no groups, as the same dispatch writes them.
  run_step(cmd, b, pipeline, parity_sets[c % 2], (e.width + 63) >> 6, (e.height + 63) >> 6);
}

// ---------------------------------------------------------------- alpha

template <bool P>
AlphaPassT<P>::AlphaPassT(GeneratorResources &r, const Image &level) : input_level(level) {
  // These counts shape the binding lists and the image lists alike, so a change here reaches both;
  // the shaders must declare the same numbers.
  const size_t halves = P ? 1 : 2, quarters = P ? 2 : 4;
  load_steps<4>(r, P, "alpha",
                {bindings(0, 1, 1, halves), bindings(0, 1, halves, halves), bindings(0, 1, halves, quarters),
                 bindings(0, 1, quarters, quarters)},
                step_modules, step_pipelines);
  sampler = black_border(r);
  for (int i = 0; i < 3; i++) step_sets[i] = new_set(r, step_modules[i]);
  // Only step 3 writes into the ring, so it alone has a set per slot; steps 0 to 2 reuse one set
  // each for every c.
  for (DescriptorSet &set : ring_sets) set = new_set(r, step_modules[3]);
  // The quarter size is halved from the already rounded half, so a side of 135 becomes 68 and then
  // 34.
  VkExtent2D h = lsfg_half(level.extent()), q = lsfg_half(h);
  half_a = make_images(r, halves, h, RGBA8, SAMPLED_STORAGE);
  half_b = make_images(r, halves, h, RGBA8, SAMPLED_STORAGE);
  quarter_images = make_images(r, quarters, q, RGBA8, SAMPLED_STORAGE);
  // Clearable: the context clears the sets no dispatch has written before the first one reads them.
  for (Images &set : output_sets) set = make_images(r, quarters, q, RGBA8, CLEARABLE);
  const Images level_list{input_level};
  // Pairs each step's input with its output: the level goes to half_a, then half_b, then
  // quarter_images. The dispatch names the same pairs in its barriers and must be changed together
  // with this table.
  const Images *in[3] = {&level_list, &half_a, &half_b}, *out[3] = {&half_a, &half_b, &quarter_images};
  for (int i = 0; i < 3; i++) {
    DescriptorUpdate u = step_sets[i].update(r.device);
    u.add(S, sampler);
    add(u, SI, *in[i]);
    add(u, ST, *out[i]);
    u.apply();
  }
  for (int slot = 0; slot < 3; slot++) {
    DescriptorUpdate u = ring_sets[slot].update(r.device);
    u.add(S, sampler);
    add(u, SI, quarter_images);
    add(u, ST, output_sets[slot]);
    u.apply();
  }
}

template <bool P>
void AlphaPassT<P>::dispatch(VkCommandBuffer &cmd, uint64_t c) {
  // The new result replaces the one from three dispatches ago, while the other two slots keep the
  // results of c - 1 and c - 2 for beta, gamma and delta.
  const uint64_t slot = c % 3;
  VkExtent2D h = half_a[0].extent(), q = quarter_images[0].extent();
  {
    BarrierBatch b(cmd);
    b.add_input(input_level);
    mark_outputs(b, half_a);
    run_step(cmd, b, step_pipelines[0], step_sets[0], groups(h.width, 8), groups(h.height, 8));
  }
  {
    BarrierBatch b(cmd);
    mark_inputs(b, half_a);
    mark_outputs(b, half_b);
    run_step(cmd, b, step_pipelines[1], step_sets[1], groups(h.width, 8), groups(h.height, 8));
  }
  {
    BarrierBatch b(cmd);
    mark_inputs(b, half_b);
    mark_outputs(b, quarter_images);
    // Group counts follow the size a step writes, not the size it reads, so the quarter size
    // applies from this step on.
    run_step(cmd, b, step_pipelines[2], step_sets[2], groups(q.width, 8), groups(q.height, 8));
  }
  {
    BarrierBatch b(cmd);
    mark_inputs(b, quarter_images);
    mark_outputs(b, output_sets[slot]);
    run_step(cmd, b, step_pipelines[3], ring_sets[slot], groups(q.width, 8), groups(q.height, 8));
  }
}

// ---------------------------------------------------------------- beta

template <bool P>
BetaPassT<P>::BetaPassT(GeneratorResources &r, const std::array<Images, 3> &alpha) : alpha_sets(alpha) {
  // Three alpha sets are read at once, with 2 images each in the performance class and 4 in
  // quality, giving 6 or 12.
  const uint64_t sampled = P ? 6 : 12;
  load_steps<5>(r, P, "beta",
                {bindings(0, 1, sampled, 2), bindings(0, 1, 2, 2), bindings(0, 1, 2, 2), bindings(0, 1, 2, 2),
                 bindings(1, 1, 2, 6)},
                step_modules, step_pipelines);
  samplers = {black_border(r), white_border(r)};
  for (DescriptorSet &set : ring_sets) set = new_set(r, step_modules[0]);
  for (int i = 0; i < 4; i++) step_sets[i] = new_set(r, step_modules[i + 1]);
  constant_buffer = constants(r, 0.5f, false, false);
  VkExtent2D a = alpha_sets[0][0].extent();
  work_a = make_images(r, 2, a, RGBA8, SAMPLED_STORAGE);
  work_b = make_images(r, 2, a, RGBA8, SAMPLED_STORAGE);
  // Sides shift down by up to 5, so an alpha side has to be at least 32 for the last output to
  // keep one pixel: 34 >> 5 is 1.
  for (uint32_t m = 0; m < 6; m++) outputs[m] = make_image(r, {a.width >> m, a.height >> m}, R8, SAMPLED_STORAGE);
  for (int slot = 0; slot < 3; slot++) {
    DescriptorUpdate u = ring_sets[slot].update(r.device);
    u.add(S, samplers[1]);
    add(u, SI, alpha_sets[(slot + 1) % 3]);  // oldest first: the sets of dispatches c - 2, c - 1, c
    add(u, SI, alpha_sets[(slot + 2) % 3]);
    add(u, SI, alpha_sets[slot]);
    add(u, ST, work_a);
    u.apply();
  }
  // Two work groups alternate as source and target. After an odd number of steps the result lies
  // in work_b, which the last set reads; adding or removing a step would move it to work_a.
  const Images *in[3] = {&work_a, &work_b, &work_a}, *out[3] = {&work_b, &work_a, &work_b};
  for (int i = 0; i < 3; i++) {
    DescriptorUpdate u = step_sets[i].update(r.device);
    u.add(S, samplers[0]);
    add(u, SI, *in[i]);
    add(u, ST, *out[i]);
    u.apply();
  }
  DescriptorUpdate u = step_sets[3].update(r.device);
  u.add(UB, constant_buffer).add(S, samplers[0]);
  add(u, SI, work_b);
  u.add(ST, outputs).apply();
}

template <bool P>
void BetaPassT<P>::dispatch(VkCommandBuffer &cmd, uint64_t c) {
  VkExtent2D a = work_a[0].extent();
  const uint32_t gx = groups(a.width, 8), gy = groups(a.height, 8);
  {
    BarrierBatch b(cmd);
    // All three sets are inputs whatever the slot, so the barriers need no ring order; only the
    // descriptor set chosen by c % 3 fixes which one counts as oldest.
    for (const Images &set : alpha_sets) mark_inputs(b, set);
    mark_outputs(b, work_a);
    run_step(cmd, b, step_pipelines[0], ring_sets[c % 3], gx, gy);
  }
  const Images *in[3] = {&work_a, &work_b, &work_a}, *out[3] = {&work_b, &work_a, &work_b};
  for (int i = 0; i < 3; i++) {
    BarrierBatch b(cmd);
    mark_inputs(b, *in[i]);
    mark_outputs(b, *out[i]);
    run_step(cmd, b, step_pipelines[i + 1], step_sets[i], gx, gy);
  }
  BarrierBatch b(cmd);
  mark_inputs(b, work_b);
  b.add_output(outputs);
  // This step writes all six outputs in one dispatch, with one group per 32 x 32 block of the
  // largest.
  run_step(cmd, b, step_pipelines[4], step_sets[3], groups(a.width, 32), groups(a.height, 32));
}

// ---------------------------------------------------------------- gamma

template <bool P>
GammaPassT<P>::GammaPassT(GeneratorResources &r, const std::array<Images, 3> &alpha, const Image &beta,
                          const std::optional<Image> &coarser)
    : alpha_sets(alpha), beta_image(beta), coarser_gamma(coarser) {
  // The sampled counts follow from these. Step 0 reads two alpha sets and the coarser image, 2 * 4
  // + 1 = 9 in quality and 5 in performance; step 4 reads work_b, the coarser image and the beta
  // image, 6 or 4.
  const uint64_t slots = P ? 2 : 4, wb = P ? 2 : 4, used_a = P ? 2 : 4;
  load_steps<5>(r, P, "gamma",
                {bindings(1, 2, 2 * slots + 1, 3), bindings(0, 1, 3, wb), bindings(0, 1, wb, used_a),
                 bindings(0, 1, used_a, wb), bindings(1, 2, wb + 2, 1)},
                step_modules, step_pipelines);
  samplers = {black_border(r), white_border(r), edge_always(r)};
  VkExtent2D e = alpha_sets[0][0].extent();
  make_work(r, P, e, work_a, work_b);
  output = make_image(r, e, RGBA16F, SAMPLED_STORAGE);
  // Without a coarser level the bindings still need an image, so a cleared one takes its place. It
  // must exist before the references are gathered below.
  if (!coarser_gamma) zero_image = make_image(r, e, RGBA16F, CLEARABLE);
  std::array<ShaderModule, 5> first = step_modules;
  FirstHalf h{first, samplers, alpha_sets, or_zero(coarser_gamma, zero_image), beta_image, work_a, work_b, output,
              used_a};
  // Generated frames have their own constants and sets but share the work images and the output.
  // The output for p therefore has to be consumed by the later passes before this pass is recorded
  // for p + 1.
  for (uint64_t i = 0; i < r.generation_count; i++) {
    GammaFrame f;
    // The position spaces the frames evenly: a count of 3 gives 0.25, 0.5 and 0.75. The first flag
    // is set only when there is no coarser gamma.
    f.constant_buffer = constants(r, position(i, r.generation_count), !coarser_gamma, false);
    write_first_half(r, h, f.constant_buffer, f.ring_sets, f.step_sets.data());
    frames.push_back(std::move(f));
  }
}

template <bool P>
void GammaPassT<P>::dispatch(VkCommandBuffer &cmd, uint64_t c, uint64_t p) {
  // The checked access comes first, so an invalid p throws before anything is recorded or the
  // clear flag changes.
  const GammaFrame &f = frames.at(p);
  clear_zero_once(cmd, zero_image, zero_cleared);
  VkExtent2D e = work_a[0].extent();
  const uint32_t gx = groups(e.width, 8), gy = groups(e.height, 8);
  // Must equal the constructor's used_a, so that the barriers cover just the work_a images bound
  // by steps 2 and 3.
  const size_t used_a = P ? 2 : 4;
  record_first_steps(cmd, c, alpha_sets, coarser_gamma, work_a, work_b, used_a, used_a,
                     step_pipelines.data(),
                     f.ring_sets[c % 3], f.step_sets.data(), gx, gy);
  BarrierBatch b(cmd);
  mark_inputs(b, work_b);
  b.add_input(coarser_gamma).add_input(beta_image).add_output(output);
  run_step(cmd, b, step_pipelines[4], f.step_sets[3], gx, gy);
}

// ---------------------------------------------------------------- delta

template <bool P>
DeltaPassT<P>::DeltaPassT(GeneratorResources &r, const std::array<Images, 3> &alpha, const Image &beta,
                          const std::optional<Image> &cg, const std::optional<Image> &cf,
                          const std::optional<Image> &cs)
    : alpha_sets(alpha), beta_image(beta), coarser_gamma(cg), coarser_first(cf), coarser_second(cs) {
  // The value second is the number of work images in steps 5 to 9. Step 5 reads two alpha sets,
  // the coarser gamma and the coarser first output, so it samples 2 * 4 + 2 = 10 images in quality
  // and 6 in performance.
  const uint64_t slots = P ? 2 : 4, wb = P ? 2 : 4, used_a = P ? 2 : 4, second = P ? 1 : 2;
  load_steps<10>(r, P, "delta",
                 {bindings(1, 2, 2 * slots + 1, 3), bindings(0, 1, 3, wb), bindings(0, 1, wb, used_a),
                  bindings(0, 1, used_a, wb), bindings(1, 2, wb + 2, 1), bindings(1, 2, 2 * slots + 2, second),
                  bindings(0, 1, second, second), bindings(0, 1, second, second), bindings(0, 1, second, second),
                  bindings(1, 2, second + 1, 1)},
                 step_modules, step_pipelines);
  samplers = {black_border(r), white_border(r), edge_always(r)};
  VkExtent2D e = alpha_sets[0][0].extent();
  make_work(r, P, e, work_a, work_b);
  first_output = make_image(r, e, RGBA16F, SAMPLED_STORAGE);
  second_output = make_image(r, e, RGBA16F, SAMPLED_STORAGE);
  // One image stands in for whichever coarser inputs are absent, so a single missing one is enough
  // to need it. Each input falls back separately; those that are present are still used.
  if (!cg || !cf || !cs) zero_image = make_image(r, e, RGBA16F, CLEARABLE);
  // The shared helper takes an array of exactly five modules, so the first half of the ten is
  // copied out.
  const std::array<ShaderModule, 5> first{step_modules[0], step_modules[1], step_modules[2], step_modules[3],
                                          step_modules[4]};
  const Image &g = or_zero(coarser_gamma, zero_image);
  FirstHalf h{first, samplers, alpha_sets, g, beta_image, work_a, work_b, first_output, used_a};
  for (uint64_t i = 0; i < r.generation_count; i++) {
    DeltaFrame f;
    // Here the missing coarser gamma sets the second flag, whereas the gamma pass sets the first.
    f.constant_buffer = constants(r, position(i, r.generation_count), false, !coarser_gamma);
    write_first_half(r, h, f.constant_buffer, f.ring_sets, f.step_sets.data());
    for (int slot = 0; slot < 3; slot++) {
      f.second_ring_sets[slot] = new_set(r, step_modules[5]);
      DescriptorUpdate u = f.second_ring_sets[slot].update(r.device);
      u.add(UB, f.constant_buffer).add(S, samplers[1]).add(S, samplers[2]);
      add(u, SI, alpha_sets[(slot + 2) % 3]);
      add(u, SI, alpha_sets[slot]);
      u.add(SI, g).add(SI, or_zero(coarser_first, zero_image));
      // Work_b can be reused here because step 4, its last reader in the first half, is recorded
      // before step 5.
      add(u, ST, work_b, second);
      u.apply();
    }
    // Steps 0 and 5 use ring sets, so the step sets skip them: steps 1 to 4 use entries 0 to 3,
    // and steps 6 to 9 use entries 4 to 7.
    for (int k = 0; k < 4; k++) f.step_sets[4 + k] = new_set(r, step_modules[6 + k]);
    // This half starts from work_b and so ends in work_a, the reverse of the first half. Step 9
    // reads work_a for that reason.
    const Images *in[3] = {&work_b, &work_a, &work_b}, *out[3] = {&work_a, &work_b, &work_a};
    for (int k = 0; k < 3; k++) {
      DescriptorUpdate u = f.step_sets[4 + k].update(r.device);
      u.add(S, samplers[0]);
      add(u, SI, *in[k], second);
      add(u, ST, *out[k], second);
      u.apply();
    }
    DescriptorUpdate u = f.step_sets[7].update(r.device);
    u.add(UB, f.constant_buffer).add(S, samplers[0]).add(S, samplers[2]);
    add(u, SI, work_a, second);
    u.add(SI, or_zero(coarser_second, zero_image)).add(ST, second_output).apply();
    frames.push_back(std::move(f));
  }
}

template <bool P>
void DeltaPassT<P>::dispatch(VkCommandBuffer &cmd, uint64_t c, uint64_t p) {
  const DeltaFrame &f = frames.at(p);
  clear_zero_once(cmd, zero_image, zero_cleared);
  VkExtent2D e = work_a[0].extent();
  const uint32_t gx = groups(e.width, 8), gy = groups(e.height, 8);
  // SIZE_MAX puts every work_a image into the barriers. In the performance class that is three
  // images, while the descriptor sets of steps 2 and 3 bind two.
  record_first_steps(cmd, c, alpha_sets, coarser_gamma, work_a, work_b, SIZE_MAX, SIZE_MAX,
                     step_pipelines.data(),
                     f.ring_sets[c % 3], f.step_sets.data(), gx, gy);
  {
    BarrierBatch b(cmd);
    mark_inputs(b, work_b);
    b.add_input(coarser_gamma).add_input(beta_image).add_output(first_output);
    run_step(cmd, b, step_pipelines[4], f.step_sets[3], gx, gy);
  }
  {
    BarrierBatch b(cmd);
    mark_inputs(b, alpha_sets[(c + 2) % 3]);
    mark_inputs(b, alpha_sets[c % 3]);
    b.add_input(coarser_gamma).add_input(coarser_first);
    // The limit of 2 is the same for both classes; the performance sets bind only the first of
    // these images.
    mark_outputs(b, work_b, 2);
    run_step(cmd, b, step_pipelines[5], f.second_ring_sets[c % 3], gx, gy);
  }
  // Must stay in step with the table in the constructor, since the barriers are derived from this
  // one and the bindings from that one.
  const Images *in[3] = {&work_b, &work_a, &work_b}, *out[3] = {&work_a, &work_b, &work_a};
  for (int k = 0; k < 3; k++) {
    BarrierBatch b(cmd);
    mark_inputs(b, *in[k], 2);
    mark_outputs(b, *out[k], 2);
    run_step(cmd, b, step_pipelines[6 + k], f.step_sets[4 + k], gx, gy);
  }
  BarrierBatch b(cmd);
  mark_inputs(b, work_a, 2);
  b.add_input(coarser_second).add_output(second_output);
  run_step(cmd, b, step_pipelines[9], f.step_sets[7], gx, gy);
}

// ---------------------------------------------------------------- generate

template <bool P>
GeneratePassT<P>::GeneratePassT(GeneratorResources &r, const Image &source0, const Image &source1,
                                const Image &gamma, const Image &first, const Image &second, VkFormat format)
    : sources{source0, source1}, gamma_output(gamma), delta_first(first), delta_second(second) {
  // The five sampled images are the two sources, the gamma output and the two delta outputs.
  module = lsfg_resource_cache_get_module(r.shader_objects, r.device, shader_name(P, "generate", -1),
                                          bindings(1, 2, 5, 1));
  pipeline = lsfg_resource_cache_get_pipeline(r.shader_objects, r.device, shader_name(P, "generate", -1));
  samplers = {black_border(r), edge_always(r)};
  // Each generated frame has its own full-size output, so recording p + 1 does not overwrite the
  // result of p, unlike the shared gamma and delta outputs.
  for (uint64_t i = 0; i < r.generation_count; i++) outputs.push_back(make_image(r, source0.extent(), format, GENERATED));
  for (uint64_t i = 0; i < r.generation_count; i++) {
    GenerateFrame f;
    f.constant_buffer = constants(r, position(i, r.generation_count), false, false);
    // Parity equals c % 2, the same choice the mipmaps pass makes for the newest frame. For odd c,
    // source 1 is current and source 0 previous.
    for (int parity = 0; parity < 2; parity++) {
      f.parity_sets[parity] = new_set(r, module);
      // The previous game frame at binding 3, the current one at 4.
      f.parity_sets[parity].update(r.device)
          .add(UB, f.constant_buffer).add(S, samplers[0]).add(S, samplers[1])
          .add(SI, sources[1 - parity]).add(SI, sources[parity])
          .add(SI, gamma_output).add(SI, delta_first).add(SI, delta_second)
          .add(ST, outputs[i]).apply();
    }
    frames.push_back(std::move(f));
  }
}

template <bool P>
void GeneratePassT<P>::dispatch(VkCommandBuffer &cmd, uint64_t c, uint64_t p) {
  const GenerateFrame &f = frames.at(p);
  const Image &target = outputs.at(p);
  VkExtent2D e = sources[0].extent();
  BarrierBatch b(cmd);
  // Both sources are read for either parity, so the barriers do not depend on c.
  b.add_input(sources[0]).add_input(sources[1]).add_input(gamma_output).add_input(delta_first)
      .add_input(delta_second).add_output(target);
  // One group per 16 x 16 block of the frame, rounded up: 1920 x 1080 gives 120 x 68.
  run_step(cmd, b, pipeline, f.parity_sets[c & 1], groups(e.width, 16), groups(e.height, 16));
}

// The member definitions are in this source file and not in the header, so other files can link
// only against the instantiations listed here. Both classes of each pass need a line.
template struct MipmapsPassT<false>;
template struct MipmapsPassT<true>;
template struct AlphaPassT<false>;
template struct AlphaPassT<true>;
template struct BetaPassT<false>;
template struct BetaPassT<true>;
template struct GammaPassT<false>;
template struct GammaPassT<true>;
template struct DeltaPassT<false>;
template struct DeltaPassT<true>;
template struct GeneratePassT<false>;
template struct GeneratePassT<true>;

}  // namespace LSFG
