// The chain of passes of both context classes, built on the debug device with the stand-in shaders
// and recorded through a recording wrapper around the function table: sizes and group counts,
// the order of every pipeline and set bound for frame counters 0 to 4, the descriptor writes of
// chosen sets mapped back to named images, the clears and the shared pipelines.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framegen/lsfg_context.h"
#include "framegen/lsfg_generator.h"
#include "framegen/lsfg_record.h"
#include "lsfg_device_fixture.h"
#include "lsfg_standin_map.h"

using namespace LSFG;
using LSFG::Core::Image;

namespace {

// The unwrapped function table, filled in SetUp. Each spy forwards through it, because the entry
// of lsfg_vk that it replaces now points back at the spy, and a call through that would recurse
// without end.
LsfgVulkan real;

// One recorded command. Which fields count depends on kind: handle for "pipeline", "set" and
// "clear", groups for "dispatch", images for "barrier". The others keep their defaults.
struct Call {
  std::string kind;  // "barrier", "pipeline", "set", "dispatch", "clear"
  uint64_t handle = 0;
  std::array<uint32_t, 3> groups{};
  std::vector<VkImage> images;  // of a barrier
};
// The log in recording order, shared by the spies. It grows across several record() calls, so a
// test that counts per recording must clear it in between.
std::vector<Call> calls;
void note(const std::string &kind, uint64_t handle = 0, std::array<uint32_t, 3> groups = {}) {
  Call c;
  c.kind = kind, c.handle = handle, c.groups = groups;
  calls.push_back(c);
}
// These three maps run in parallel: entry i of a set's list in each describes the same write. The
// image and buffer infos are copied out because the pointers inside a VkWriteDescriptorSet need
// only stay valid during the update call.
std::map<VkDescriptorSet, std::vector<VkWriteDescriptorSet>> writes;
std::map<VkDescriptorSet, std::vector<VkDescriptorImageInfo>> image_infos;
std::map<VkDescriptorSet, std::vector<VkDescriptorBufferInfo>> buffer_infos;

void spy_barrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst, VkDependencyFlags flags,
                 uint32_t nm, const VkMemoryBarrier *m, uint32_t nb, const VkBufferMemoryBarrier *b, uint32_t ni,
                 const VkImageMemoryBarrier *i) {
  Call c;
  c.kind = "barrier";
  // One barrier command becomes one entry with its images in the order given, so a test can
  // recognise a pass by position. Memory and buffer barriers add no images here.
  for (uint32_t k = 0; k < ni; k++) c.images.push_back(i[k].image);
  calls.push_back(c);
  real.vkCmdPipelineBarrier(cmd, src, dst, flags, nm, m, nb, b, ni, i);
}
void spy_update(VkDevice d, uint32_t n, const VkWriteDescriptorSet *w, uint32_t nc, const VkCopyDescriptorSet *cp) {
  for (uint32_t k = 0; k < n; k++) {
    writes[w[k].dstSet].push_back(w[k]);
    // An empty info is stored when the write has none, which keeps the lists index-aligned with
    // writes. Only the first element of an array is copied; describe() therefore expects a
    // descriptorCount of 1.
    image_infos[w[k].dstSet].push_back(w[k].pImageInfo ? *w[k].pImageInfo : VkDescriptorImageInfo{});
    buffer_infos[w[k].dstSet].push_back(w[k].pBufferInfo ? *w[k].pBufferInfo : VkDescriptorBufferInfo{});
  }
  real.vkUpdateDescriptorSets(d, n, w, nc, cp);
}
void spy_clear(VkCommandBuffer cmd, VkImage i, VkImageLayout l, const VkClearColorValue *c, uint32_t n,
               const VkImageSubresourceRange *r) {
  note("clear", (uint64_t)i);
  real.vkCmdClearColorImage(cmd, i, l, c, n, r);
}
void spy_bind_pipeline(VkCommandBuffer cmd, VkPipelineBindPoint p, VkPipeline pl) {
  note("pipeline", (uint64_t)pl);
  real.vkCmdBindPipeline(cmd, p, pl);
}
void spy_bind_sets(VkCommandBuffer cmd, VkPipelineBindPoint p, VkPipelineLayout l, uint32_t first, uint32_t n,
                   const VkDescriptorSet *s, uint32_t nd, const uint32_t *d) {
  // Logs only the first set, so a bind of several sets at once would still appear as one entry.
  note("set", (uint64_t)s[0]);
  real.vkCmdBindDescriptorSets(cmd, p, l, first, n, s, nd, d);
}
void spy_dispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
  note("dispatch", 0, {x, y, z});
  real.vkCmdDispatch(cmd, x, y, z);
}

// Returns copies, so the result outlives a later calls.clear(). Index i is the i-th command of
// that kind, whatever was recorded between.
std::vector<Call> only(const std::string &kind) {
  std::vector<Call> out;
  for (const Call &c : calls)
    if (c.kind == kind) out.push_back(c);
  return out;
}

// Keeps a context together with the resources it was built from. The member order matters at
// destruction: context is declared last and so goes first, before the pool and caches in
// resources. The context is optional because the resources must be filled in before it can be
// constructed.
template <bool P>
struct Built {
  GeneratorResources resources;
  std::optional<ContextT<P>> context;
};

class ContextRecording : public LsfgDeviceTest {
 protected:
  void SetUp() override {
    LsfgDeviceTest::SetUp();
    // Without a device there is nothing to record on, so the function table is left unwrapped.
    if (!dev) return;
    // Must be filled before the first wrapped call, since the spies forward through it without a
    // null check.
    real = loaded;
    // The logs are globals that outlive a test, and a new device may hand out handle values seen
    // before. Stale entries would then be taken for this test's own writes.
    calls.clear(), writes.clear(), image_infos.clear(), buffer_infos.clear();
    lsfg_vk.vkCmdPipelineBarrier = spy_barrier;
    lsfg_vk.vkUpdateDescriptorSets = spy_update;
    lsfg_vk.vkCmdClearColorImage = spy_clear;
    lsfg_vk.vkCmdBindPipeline = spy_bind_pipeline;
    lsfg_vk.vkCmdBindDescriptorSets = spy_bind_sets;
    lsfg_vk.vkCmdDispatch = spy_dispatch;
  }
  void TearDown() override {
    // The contexts and their resources hold objects of the device, so they are released before the
    // base class tears its part down.
    quality.reset();
    performance.reset();
    LsfgDeviceTest::TearDown();
  }

  template <bool P>
  void build(std::optional<Built<P>> &b, VkExtent2D extent, uint64_t count, float flow = 1.0f) {
    // Constructs the resources in place, destroying any earlier build held in b. The reference
    // taken next stays valid until the next emplace or reset.
    b.emplace();
    GeneratorResources &r = b->resources;
    r.device = core;
    // Sized from the same count as the context, because the gamma, delta and generate passes own
    // separate descriptor sets for each generated frame.
    r.descriptor_pool = Core::DescriptorPool(core, lsfg::descriptors_per_type((uint32_t)count));
    r.generation_count = count;
    r.flow_scale = flow;
    // The flow scale is held in two places, the resources and the buffer cache, and both get the
    // same value here.
    r.buffers_and_samplers.flow_scale = flow;
    r.shader_objects.shader_loader = [](const std::string &name) {
      auto found = standin_shader_map().find(name);
      // An unknown shader name yields an empty vector rather than an exception from the map.
      return found == standin_shader_map().end() ? std::vector<uint8_t>{} : found->second;
    };
    b->context.emplace(r, extent, VK_FORMAT_R8G8B8A8_UNORM);
    // Dropped once the context stands: the passes keep the pipelines they use, as the later handle
    // comparisons rely on. The buffer and sampler cache is kept, because describe() looks handles
    // up in it.
    r.shader_objects = ShaderObjectCache();
  }
  // Records dispatches with the given counts into one command buffer that is then dropped.
  template <class C>
  void record(C &ctx, std::vector<uint64_t> counts) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    // A failed ASSERT returns from this helper only; the calling test carries on with nothing
    // recorded by this call.
    ASSERT_NE(cmd, nullptr);
    VkCommandBuffer vk = gpu_vk_command_buffer(cmd);
    // The context's frame_counter advances with each dispatch although the commands are never
    // submitted, so {3, 3, 3, 3, 3} on a fresh context walks through counters 0 to 4.
    for (uint64_t n : counts) ctx.dispatch(vk, n);
    EXPECT_TRUE(gpu_cancel(cmd));
  }

  std::optional<Built<false>> quality;
  std::optional<Built<true>> performance;
};

std::string size(const Image &i) { return std::to_string(i.extent().width) + "x" + std::to_string(i.extent().height); }
std::string groups(const Call &c) { return std::to_string(c.groups[0]) + "x" + std::to_string(c.groups[1]); }

// Names of every image of a context, by view (copies share the view).
template <class C>
std::map<VkImageView, std::string> image_names(const C &ctx) {
  std::map<VkImageView, std::string> n;
  // emplace keeps the first name if a view turns up again, so the order of the calls below decides
  // which name wins.
  auto name = [&](const Image &i, const std::string &s) { n.emplace(i.view(), s); };
  // Appends the index to the prefix: image 2 of gamma[3].work_a becomes "g3.work_a2", and image 1
  // of alpha[0].output_sets[2] becomes "a0.out2.1".
  auto names = [&](const Images &list, const std::string &s) {
    for (size_t i = 0; i < list.size(); i++) name(list[i], s + std::to_string(i));
  };
  name(ctx.source_images[0], "source0"), name(ctx.source_images[1], "source1");
  for (int k = 0; k < 7; k++) name(ctx.mipmaps->levels[k], "level" + std::to_string(k));
  for (int k = 0; k < 7; k++) {
    std::string a = "a" + std::to_string(k) + ".";
    names(ctx.alpha[k].half_a, a + "half_a"), names(ctx.alpha[k].half_b, a + "half_b");
    names(ctx.alpha[k].quarter_images, a + "quarter");
    for (int s = 0; s < 3; s++) names(ctx.alpha[k].output_sets[s], a + "out" + std::to_string(s) + ".");
  }
  names(ctx.beta->work_a, "beta.work_a"), names(ctx.beta->work_b, "beta.work_b");
  for (int m = 0; m < 6; m++) name(ctx.beta->outputs[m], "beta.out" + std::to_string(m));
  for (int i = 0; i < 7; i++) {
    std::string g = "g" + std::to_string(i) + ".";
    names(ctx.gamma[i].work_a, g + "work_a"), names(ctx.gamma[i].work_b, g + "work_b");
    name(ctx.gamma[i].output, g + "output");
    // Only instances that own a zero image add a name; the optional must not be dereferenced
    // otherwise.
    if (ctx.gamma[i].zero_image) name(*ctx.gamma[i].zero_image, g + "zero");
  }
  for (int j = 0; j < 3; j++) {
    std::string d = "d" + std::to_string(j) + ".";
    names(ctx.delta[j].work_a, d + "work_a"), names(ctx.delta[j].work_b, d + "work_b");
    name(ctx.delta[j].first_output, d + "first"), name(ctx.delta[j].second_output, d + "second");
    if (ctx.delta[j].zero_image) name(*ctx.delta[j].zero_image, d + "zero");
  }
  names(ctx.generate->outputs, "gen.out");
  return n;
}

// A set's writes as "TYPE name" per binding, in binding order; each write one descriptor.
template <bool P>
std::vector<std::string> describe(const Built<P> &b, const Core::DescriptorSet &set) {
  std::map<VkImageView, std::string> names = image_names(*b.context);
  const BufferSamplerCache &cache = b.resources.buffers_and_samplers;
  std::vector<std::string> out;
  // at() throws for a set that was never written, which fails the test instead of comparing an
  // empty list.
  const auto &w = writes.at(set.handle());
  for (size_t i = 0; i < w.size(); i++) {
    // Write i must target binding i. This is what lets the returned list be read as the set's
    // binding layout, and a set updated twice would fail here as well.
    EXPECT_EQ(w[i].dstBinding, i);
    EXPECT_EQ(w[i].descriptorCount, 1u);
    const VkDescriptorImageInfo &info = image_infos.at(set.handle())[i];
    switch (w[i].descriptorType) {
      case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: {
        // The question mark survives if no cached buffer has the written handle, so a buffer from
        // outside the cache shows up as a mismatch.
        std::string s = "UB ?";
        for (const auto &[key, buffer] : cache.buffers)
          if (buffer.handle() == buffer_infos.at(set.handle())[i].buffer) {
            float t;
            // The low 32 bits of the key are the bit pattern of the timestamp float, copied back
            // with memcpy; bit 32 is the "first" flag and bit 33 the "second" flag. For 0.25,
            // to_string gives "0.250000" and four characters leave "0.25".
            uint32_t bits = (uint32_t)key;
            memcpy(&t, &bits, 4);
            s = "UB t=" + std::to_string(t).substr(0, 4) + (key >> 32 & 1 ? " first" : "") +
                (key >> 33 & 1 ? " second" : "");
          }
        out.push_back(s);
        break;
      }
      case VK_DESCRIPTOR_TYPE_SAMPLER: {
        std::string s = "S ?";
        // The sampler is found by handle and then named by its cache key. The two border samplers
        // differ only in the last key argument, true meaning white. A cached sampler with some
        // other key reads "S other", an uncached one "S ?".
        for (const auto &[key, sampler] : cache.samplers)
          if (sampler.handle() == info.sampler)
            s = key == lsfg_sampler_key(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_COMPARE_OP_NEVER, false) ? "S black"
                : key == lsfg_sampler_key(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_COMPARE_OP_NEVER, true)
                    ? "S white"
                : key == lsfg_sampler_key(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_COMPARE_OP_ALWAYS, false)
                    ? "S edge"
                    : "S other";
        out.push_back(s);
        break;
      }
      default:
        // Anything that is neither a uniform buffer nor a sampler is treated as an image and must
        // be bound in GENERAL. Types other than storage image are labelled "SI".
        EXPECT_EQ(info.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
        out.push_back(std::string(w[i].descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ? "ST " : "SI ") +
                      (names.count(info.imageView) ? names[info.imageView] : "?"));
    }
  }
  return out;
}

// "SI a6.out0." with 4 expands to SI a6.out0.0 .. SI a6.out0.3.
std::vector<std::string> group(const std::string &prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<std::string> one(const std::string &s) { return {s}; }

// Every set bound by one dispatch at frame counter c with n generated frames, in recording order.
template <class C>
std::vector<uint64_t> expected_sets(const C &ctx, uint64_t c, uint64_t n) {
  // Per dispatch this yields 1 mipmap set, 7 x 4 alpha sets and 5 beta sets, 34 in all, then 66
  // for each generated frame: 7 x 5 gamma, 3 x 10 delta and 1 generate.
  std::vector<uint64_t> s;
  auto add = [&](const Core::DescriptorSet &set) { s.push_back((uint64_t)set.handle()); };
  // Two source images alternate by parity, while the alpha history rotates through three slots.
  // Counter 4, for example, selects parity set 0 and ring set 1.
  add(ctx.mipmaps->parity_sets[c % 2]);
  // Alpha runs from the smallest level to the largest, and in each instance the ring set comes
  // last, after the three fixed steps. In the other passes the ring set comes first.
  for (int k = 6; k >= 0; k--) {
    for (int i = 0; i < 3; i++) add(ctx.alpha[k].step_sets[i]);
    add(ctx.alpha[k].ring_sets[c % 3]);
  }
  add(ctx.beta->ring_sets[c % 3]);
  for (const auto &set : ctx.beta->step_sets) add(set);
  for (uint64_t p = 0; p < n; p++) {
    for (int i = 0; i < 7; i++) {
      const GammaFrame &g = ctx.gamma[i].frames[p];
      add(g.ring_sets[c % 3]);
      for (const auto &set : g.step_sets) add(set);
      // Delta instances 0 to 2 run interleaved, each right after gamma 4 to 6. From delta[1] on
      // they read the output of the gamma before their partner, so the interleaving is part of the
      // expected order.
      if (i >= 4) {
        const DeltaFrame &d = ctx.delta[i - 4].frames[p];
        add(d.ring_sets[c % 3]);
        for (int k = 0; k < 4; k++) add(d.step_sets[k]);
        // Delta has ten steps and two ring-dependent ones, at positions 0 and 5. Hence
        // step_sets[k] is step k + 1 for k below 4 and step k + 2 from there on.
        add(d.second_ring_sets[c % 3]);
        for (int k = 4; k < 8; k++) add(d.step_sets[k]);
      }
    }
    add(ctx.generate->frames[p].parity_sets[c & 1]);
  }
  return s;
}

template <class C>
std::vector<uint64_t> expected_pipelines(const C &ctx, uint64_t n) {
  // Takes no frame counter: the ring and parity choices change only the sets, so the pipelines
  // repeat identically from dispatch to dispatch. The list has one pipeline per dispatch and lines
  // up index by index with expected_sets.
  std::vector<uint64_t> s;
  auto add = [&](const Core::Pipeline &p) { s.push_back((uint64_t)p.handle()); };
  add(ctx.mipmaps->pipeline);
  for (int k = 6; k >= 0; k--)
    for (const auto &p : ctx.alpha[k].step_pipelines) add(p);
  for (const auto &p : ctx.beta->step_pipelines) add(p);
  for (uint64_t q = 0; q < n; q++) {
    for (int i = 0; i < 7; i++) {
      for (const auto &p : ctx.gamma[i].step_pipelines) add(p);
      if (i >= 4)
        for (const auto &p : ctx.delta[i - 4].step_pipelines) add(p);
    }
    add(ctx.generate->pipeline);
  }
  return s;
}

}  // namespace

TEST_F(ContextRecording, FullHdSizesAndGroupCounts) {
  build(quality, {1920, 1080}, 1);
  const QualityContext &ctx = *quality->context;
  // Mipmap levels halve downward: 1080 >> 4 is 67 and 1080 >> 5 is 33. The alpha images below
  // halve upward instead, so the two roundings must not be swapped.
  const char *levels[] = {"1920x1080", "960x540", "480x270", "240x135", "120x67", "60x33", "30x16"};
  for (int k = 0; k < 7; k++) EXPECT_EQ(size(ctx.mipmaps->levels[k]), levels[k]) << k;
  EXPECT_EQ(size(ctx.alpha[0].half_a[0]), "960x540");
  EXPECT_EQ(size(ctx.alpha[0].output_sets[2][3]), "480x270");
  EXPECT_EQ(size(ctx.alpha[6].half_b[1]), "15x8");
  EXPECT_EQ(size(ctx.alpha[6].quarter_images[0]), "8x4");
  EXPECT_EQ(size(ctx.alpha[4].half_a[0]), "60x34");  // 67 lines halve upward: 34, then 17
  EXPECT_EQ(size(ctx.alpha[4].quarter_images[0]), "30x17");
  // Beta output m is the flow size shifted right by m + 2, again rounding down: for m = 5, 1920 >>
  // 7 is 15 and 1080 >> 7 is 8.
  const char *beta[] = {"480x270", "240x135", "120x67", "60x33", "30x16", "15x8"};
  for (int m = 0; m < 6; m++) EXPECT_EQ(size(ctx.beta->outputs[m]), beta[m]) << m;
  // Gamma grows coarse to fine and takes the quarter size of alpha[6 - i], so gamma[6] matches
  // alpha[0] and gamma[0] matches alpha[6].
  EXPECT_EQ(size(ctx.gamma[6].output), "480x270");
  EXPECT_EQ(size(ctx.gamma[0].output), "8x4");
  // The quarter size of alpha[2]: 480x270 halves to 240x135 and then, rounding up, to 120x68.
  EXPECT_EQ(size(ctx.delta[0].first_output), "120x68");
  EXPECT_EQ(size(ctx.generate->outputs[0]), "1920x1080");
  EXPECT_EQ(ctx.generate->outputs[0].format(), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(ctx.gamma[3].output.format(), VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(ctx.mipmaps->levels[0].format(), VK_FORMAT_R8_UNORM);

  record(*quality->context, {1});
  std::vector<Call> d = only("dispatch");
  // An ASSERT, because the fixed indices below would otherwise read past the end.
  ASSERT_EQ(d.size(), 34u + 66u);
  // Group counts round up so the last partial tile is covered: 1080 / 64 is 16.9, hence 17.
  EXPECT_EQ(groups(d[0]), "30x17");   // mipmaps, 64 x 64 tiles
  EXPECT_EQ(groups(d[1]), "2x1");     // alpha[6] steps 0 and 1 over 15 x 8
  EXPECT_EQ(groups(d[3]), "1x1");     // its steps 2 and 3 over 8 x 4
  // Index 25 is 1 mipmap dispatch plus 6 alpha instances of 4 steps. Alpha[0] comes last, over
  // 960x540 in 8 x 8 groups: 120 by 67.5, rounded up to 68.
  EXPECT_EQ(groups(d[25]), "120x68");  // alpha[0] step 0
  EXPECT_EQ(groups(d[28]), "60x34");   // alpha[0] step 3
  EXPECT_EQ(groups(d[29]), "60x34");   // beta step 0
  EXPECT_EQ(groups(d[33]), "15x9");    // beta step 4, 32 x 32 tiles
  EXPECT_EQ(groups(d[34]), "1x1");     // gamma[0] over 8 x 4
  EXPECT_EQ(groups(d[99 - 1]), "60x34");  // delta[2] step 9 over 480 x 270
  EXPECT_EQ(groups(d[99]), "120x68");     // generate, 16 x 16 tiles
}

// The flow size is the frame size times the flow scale, so that the default scale of 1080 / height
// keeps the flow images near 1080 lines.
TEST_F(ContextRecording, FlowScaleShrinksTheFlowImages) {
  EXPECT_EQ(lsfg_flow_extent({1920, 1080}, 0.75f).width, 1440u);
  EXPECT_EQ(lsfg_flow_extent({1920, 1080}, 0.75f).height, 810u);
  EXPECT_EQ(lsfg_flow_extent({3840, 2160}, 0.5f).height, 1080u);
  EXPECT_EQ(lsfg_flow_extent({7680, 4320}, 0.25f).width, 1920u);
  build(quality, {1920, 1080}, 1, 0.75f);
  EXPECT_EQ(size(quality->context->mipmaps->levels[0]), "1440x810");
  // The source images keep the full frame size; only the images derived from them for the flow
  // shrink.
  EXPECT_EQ(size(quality->context->source_images[0]), "1920x1080");
  record(*quality->context, {1});
  // 1440 / 64 is 22.5 and 810 / 64 is 12.7, both rounded up.
  EXPECT_EQ(groups(only("dispatch")[0]), "23x13");
}

TEST_F(ContextRecording, PassOrderRingAndParitySetsForFiveFrames) {
  // Five dispatches show ring slots 0, 1, 2, 0, 1 and parities 0, 1, 0, 1, 0, so both cycles are
  // seen to wrap.
  build(quality, {256, 144}, 3);
  const QualityContext &ctx = *quality->context;
  record(*quality->context, {3, 3, 3, 3, 3});
  std::vector<Call> sets = only("set"), pipelines = only("pipeline");
  const size_t per = 34 + 66 * 3;
  // The size checks are ASSERTs because the loop indexes both lists up to 5 * per - 1.
  ASSERT_EQ(sets.size(), 5 * per);
  ASSERT_EQ(pipelines.size(), 5 * per);
  EXPECT_EQ(only("dispatch").size(), 5 * per);
  std::vector<uint64_t> pipes = expected_pipelines(ctx, 3);
  for (uint64_t c = 0; c < 5; c++) {
    std::vector<uint64_t> want = expected_sets(ctx, c, 3);
    for (size_t i = 0; i < per; i++) {
      EXPECT_EQ(sets[c * per + i].handle, want[i]) << "frame " << c << " bind " << i;
      EXPECT_EQ(pipelines[c * per + i].handle, pipes[i]) << "frame " << c << " bind " << i;
    }
  }
  EXPECT_EQ(ctx.frame_counter, 5u);
  // The slots differ from one another, so a wrong choice cannot pass unnoticed.
  EXPECT_NE(ctx.alpha[0].ring_sets[0].handle(), ctx.alpha[0].ring_sets[1].handle());
  EXPECT_NE(ctx.generate->frames[0].parity_sets[0].handle(), ctx.generate->frames[0].parity_sets[1].handle());
}

TEST_F(ContextRecording, DispatchCountsForZeroOneAndThreeGeneratedFrames) {
  build(quality, {256, 144}, 3);
  // A dispatch may ask for fewer frames than the context was built for. The 34 shared passes run
  // even for 0, giving 34, 100 and 232 dispatches.
  for (uint64_t n : {0u, 1u, 3u}) {
    calls.clear();
    record(*quality->context, {n});
    EXPECT_EQ(only("dispatch").size(), 34 + 66 * n) << n;
  }
  // The dispatch with no generated frame counts too. Skipping the counter there would let the
  // source parity and the alpha ring fall out of step with the incoming frames.
  EXPECT_EQ(quality->context->frame_counter, 3u);
  build(performance, {256, 144}, 1);
  calls.clear();
  record(*performance->context, {1});
  EXPECT_EQ(only("dispatch").size(), 100u);
}

TEST_F(ContextRecording, DescriptorWritesNameTheWiredImages) {
  // With three generated frames, frame p has timestamp (p + 1) / 4, which is where the 0.25, 0.50
  // and 0.75 below come from.
  build(quality, {256, 144}, 3);
  const QualityContext &ctx = *quality->context;
  const Built<false> &b = *quality;
  EXPECT_EQ(describe(b, ctx.mipmaps->parity_sets[1]),
            cat({one("UB t=0.00"), one("S black"), one("SI source1"), group("ST level", 7)}));
  // Ring set r writes output set r, so the alpha slot for counter c always holds the newest
  // features at c % 3.
  EXPECT_EQ(describe(b, ctx.alpha[3].ring_sets[2]),
            cat({one("S black"), group("SI a3.quarter", 4), group("ST a3.out2.", 4)}));
  EXPECT_EQ(describe(b, ctx.alpha[5].step_sets[0]), cat({one("S black"), one("SI level5"), group("ST a5.half_a", 2)}));
  // Beta reads the three slots from oldest to newest: r + 1, r + 2, then r, modulo 3. For r = 0
  // that is out1, out2, out0, the last having just been written by alpha.
  EXPECT_EQ(describe(b, ctx.beta->ring_sets[0]),
            cat({one("S white"), group("SI a0.out1.", 4), group("SI a0.out2.", 4), group("SI a0.out0.", 4),
                 group("ST beta.work_a", 2)}));
  EXPECT_EQ(describe(b, ctx.beta->ring_sets[1]),
            cat({one("S white"), group("SI a0.out2.", 4), group("SI a0.out0.", 4), group("SI a0.out1.", 4),
                 group("ST beta.work_a", 2)}));
  EXPECT_EQ(describe(b, ctx.beta->step_sets[3]),
            cat({one("UB t=0.50"), one("S black"), group("SI beta.work_b", 2), group("ST beta.out", 6)}));
  // gamma[0]: no coarser level, its zero image instead; previous slot (r + 2) % 3 before r.
  EXPECT_EQ(describe(b, ctx.gamma[0].frames[0].ring_sets[1]),
            cat({one("UB t=0.25 first"), one("S white"), one("S edge"), group("SI a6.out0.", 4),
                 group("SI a6.out1.", 4), one("SI g0.zero"), group("ST g0.work_a", 3)}));
  EXPECT_EQ(describe(b, ctx.gamma[0].frames[2].step_sets[3]),
            cat({one("UB t=0.75 first"), one("S black"), one("S edge"), group("SI g0.work_b", 4), one("SI g0.zero"),
                 one("SI beta.out5"), one("ST g0.output")}));
  // gamma[i] takes the output of gamma[i - 1] as its coarser input. Its beta image is 6 - i but at
  // most 5, so gamma[0] and gamma[1] both read beta.out5 while gamma[6] reads beta.out0.
  EXPECT_EQ(describe(b, ctx.gamma[1].frames[1].step_sets[3]),
            cat({one("UB t=0.50"), one("S black"), one("S edge"), group("SI g1.work_b", 4), one("SI g0.output"),
                 one("SI beta.out5"), one("ST g1.output")}));
  EXPECT_EQ(describe(b, ctx.gamma[6].frames[0].step_sets[3]),
            cat({one("UB t=0.25"), one("S black"), one("S edge"), group("SI g6.work_b", 4), one("SI g5.output"),
                 one("SI beta.out0"), one("ST g6.output")}));
  EXPECT_EQ(describe(b, ctx.gamma[2].frames[0].step_sets[0]),
            cat({one("S black"), group("SI g2.work_a", 3), group("ST g2.work_b", 4)}));
  // delta[0] has no coarser delta, so its own zero image fills both slots that delta[2] below
  // fills with g5.output and d1.first. With r = 0 the previous alpha slot wraps to 2.
  EXPECT_EQ(describe(b, ctx.delta[0].frames[2].second_ring_sets[0]),
            cat({one("UB t=0.75 second"), one("S white"), one("S edge"), group("SI a2.out2.", 4),
                 group("SI a2.out0.", 4), one("SI d0.zero"), one("SI d0.zero"), group("ST d0.work_b", 2)}));
  EXPECT_EQ(describe(b, ctx.delta[0].frames[0].step_sets[7]),
            cat({one("UB t=0.25 second"), one("S black"), one("S edge"), group("SI d0.work_a", 2), one("SI d0.zero"),
                 one("ST d0.second")}));
  EXPECT_EQ(describe(b, ctx.delta[1].frames[0].step_sets[3]),
            cat({one("UB t=0.25"), one("S black"), one("S edge"), group("SI d1.work_b", 4), one("SI g4.output"),
                 one("SI beta.out1"), one("ST d1.first")}));
  // delta[j] reads alpha[2 - j], here alpha[0], with the previous slot 1 before the current slot
  // 2.
  EXPECT_EQ(describe(b, ctx.delta[2].frames[1].second_ring_sets[2]),
            cat({one("UB t=0.50"), one("S white"), one("S edge"), group("SI a0.out1.", 4), group("SI a0.out2.", 4),
                 one("SI g5.output"), one("SI d1.first"), group("ST d2.work_b", 2)}));
  EXPECT_EQ(describe(b, ctx.delta[2].frames[1].step_sets[7]),
            cat({one("UB t=0.50"), one("S black"), one("S edge"), group("SI d2.work_a", 2), one("SI d1.second"),
                 one("ST d2.second")}));
  // The older source comes before the newer one. At even counters the mipmaps are built from
  // source0, so source1 is the previous frame; parity set 1 swaps the pair.
  EXPECT_EQ(describe(b, ctx.generate->frames[1].parity_sets[0]),
            cat({one("UB t=0.50"), one("S black"), one("S edge"), one("SI source1"), one("SI source0"),
                 one("SI g6.output"), one("SI d2.first"), one("SI d2.second"), one("ST gen.out1")}));
  EXPECT_EQ(describe(b, ctx.generate->frames[2].parity_sets[1]),
            cat({one("UB t=0.75"), one("S black"), one("S edge"), one("SI source0"), one("SI source1"),
                 one("SI g6.output"), one("SI d2.first"), one("SI d2.second"), one("ST gen.out2")}));
}

TEST_F(ContextRecording, PerformanceImagesAndBarriers) {
  build(performance, {256, 144}, 1);
  const PerformanceContext &ctx = *performance->context;
  const Built<true> &b = *performance;
  // The performance variant has smaller image groups; the sets checked below must shrink with
  // them, for example two alpha images per slot where quality binds four.
  EXPECT_EQ(ctx.alpha[0].half_a.size(), 1u);
  EXPECT_EQ(ctx.alpha[0].quarter_images.size(), 2u);
  EXPECT_EQ(ctx.alpha[0].output_sets[1].size(), 2u);
  EXPECT_EQ(ctx.gamma[0].work_a.size(), 3u);
  EXPECT_EQ(ctx.gamma[0].work_b.size(), 2u);
  EXPECT_EQ(describe(b, ctx.beta->ring_sets[2]),
            cat({one("S white"), group("SI a0.out0.", 2), group("SI a0.out1.", 2), group("SI a0.out2.", 2),
                 group("ST beta.work_a", 2)}));
  EXPECT_EQ(describe(b, ctx.delta[1].frames[0].second_ring_sets[1]),
            cat({one("UB t=0.50"), one("S white"), one("S edge"), group("SI a1.out0.", 2), group("SI a1.out1.", 2),
                 one("SI g4.output"), one("SI d0.first"), one("ST d1.work_b0")}));
  // step_sets[5] is delta step 7, since the second ring set sits at step 5.
  EXPECT_EQ(describe(b, ctx.delta[1].frames[0].step_sets[5]),
            cat({one("S black"), one("SI d1.work_a0"), one("ST d1.work_b0")}));
  EXPECT_EQ(describe(b, ctx.gamma[3].frames[0].step_sets[1]),
            cat({one("S black"), group("SI g3.work_b", 2), group("ST g3.work_a", 2)}));

  record(*performance->context, {1});
  // delta[0]'s barriers, right after gamma[4]'s five steps: its step 2 names all three work_a
  // images, its steps 6 to 8 images 0 and 1 of both groups though the shaders use image 0.
  std::vector<Call> barriers = only("barrier");
  auto name_of = [&](VkImage image) {
    for (const Image &i : ctx.delta[0].work_a)
      if (i.handle() == image) return std::string("a");
    for (const Image &i : ctx.delta[0].work_b)
      if (i.handle() == image) return std::string("b");
    return std::string("?");
  };
  // Find delta[0] step 6 by its images: the barrier naming b0 b1 as inputs and a0 a1 as outputs.
  int found = 0;
  for (const Call &c : barriers) {
    // The size test comes first so that the indices 0 to 3 below are in range.
    if (c.images.size() != 4) continue;
    if (c.images[0] == ctx.delta[0].work_b[0].handle() && c.images[1] == ctx.delta[0].work_b[1].handle() &&
        c.images[2] == ctx.delta[0].work_a[0].handle() && c.images[3] == ctx.delta[0].work_a[1].handle())
      found++;
  }
  EXPECT_EQ(found, 2);  // steps 6 and 8
  int step2 = 0;
  // Two inputs from work_b followed by three outputs from work_a make five images; checking
  // positions 0, 2 and 4 tells this barrier from one that names fewer work_a images.
  for (const Call &c : barriers)
    if (c.images.size() == 5 && name_of(c.images[0]) == "b" && name_of(c.images[2]) == "a" &&
        name_of(c.images[4]) == "a")
      step2++;
  EXPECT_EQ(step2, 1);
}

TEST_F(ContextRecording, ZeroImagesClearedOnceAndHistoryOnTheFirstDispatch) {
  build(quality, {256, 144}, 1);
  const QualityContext &ctx = *quality->context;
  // Only the first instance of each chain lacks a coarser result to read, so only it owns a zero
  // image.
  for (int i = 0; i < 7; i++) EXPECT_EQ(ctx.gamma[i].zero_image.has_value(), i == 0) << i;
  for (int j = 0; j < 3; j++) EXPECT_EQ(ctx.delta[j].zero_image.has_value(), j == 0) << j;
  record(*quality->context, {1, 1, 1});
  // A multiset, so that a second clear of the same image during the three dispatches shows as a
  // count of 2.
  std::multiset<uint64_t> cleared;
  for (const Call &c : only("clear")) cleared.insert(c.handle);
  const uint64_t gz = (uint64_t)ctx.gamma[0].zero_image->handle(), dz = (uint64_t)ctx.delta[0].zero_image->handle();
  EXPECT_EQ(cleared.count(gz), 1u);
  EXPECT_EQ(cleared.count(dz), 1u);
  // The history the first dispatch reads before anything wrote it: the older source image and
  // alpha output sets 1 and 2 of every level.
  EXPECT_EQ(cleared.count((uint64_t)ctx.source_images[1].handle()), 1u);
  // At counter 0, source0 is the current frame; clearing it would wipe the input. Alpha slot 0
  // needs no clear either, as alpha writes it before beta reads it.
  EXPECT_EQ(cleared.count((uint64_t)ctx.source_images[0].handle()), 0u);
  for (int k = 0; k < 7; k++) {
    EXPECT_EQ(cleared.count((uint64_t)ctx.alpha[k].output_sets[0][0].handle()), 0u);
    for (int s = 1; s < 3; s++)
      for (const Image &i : ctx.alpha[k].output_sets[s]) EXPECT_EQ(cleared.count((uint64_t)i.handle()), 1u);
  }
  // Two zero images, one source image and 7 levels x 2 slots x 4 images: 59 clears, leaving no
  // room for an unexpected one.
  EXPECT_EQ(cleared.size(), 2u + 1u + 7u * 2u * 4u);
  // A zero image is never named in a barrier, apart from the clear's own.
  int named = 0;
  for (const Call &c : only("barrier"))
    for (VkImage i : c.images) named += (uint64_t)i == gz || (uint64_t)i == dz;
  EXPECT_EQ(named, 4);  // the two barriers of each clear
}

TEST_F(ContextRecording, SevenAlphaInstancesShareFourPipelines) {
  build(quality, {256, 144}, 1);
  const QualityContext &ctx = *quality->context;
  // Sets of handles collapse duplicates, so the size is the number of distinct objects: 28 alpha
  // entries reduce to 4 and 35 gamma entries to 5.
  std::set<VkPipeline> alpha, gamma;
  std::set<VkSampler> samplers;
  for (const auto &a : ctx.alpha) {
    for (const auto &p : a.step_pipelines) alpha.insert(p.handle());
    samplers.insert(a.sampler.handle());
  }
  EXPECT_EQ(alpha.size(), 4u);
  EXPECT_EQ(samplers.size(), 1u);
  for (const auto &g : ctx.gamma)
    for (const auto &p : g.step_pipelines) gamma.insert(p.handle());
  EXPECT_EQ(gamma.size(), 5u);
  // "gamma[0]" and "delta[0]" are one shader resource but each name has its own pipeline.
  EXPECT_NE(ctx.gamma[0].step_pipelines[0].handle(), ctx.delta[0].step_pipelines[0].handle());
  // From gamma[1] on, gamma and delta[1..2] share one constant buffer per position.
  EXPECT_EQ(ctx.gamma[1].frames[0].constant_buffer.handle(), ctx.delta[2].frames[0].constant_buffer.handle());
  // These two share the timestamp but differ in a flag, "first" for gamma[0] and "second" for
  // delta[0], so their cache keys and buffers differ.
  EXPECT_NE(ctx.gamma[0].frames[0].constant_buffer.handle(), ctx.delta[0].frames[0].constant_buffer.handle());
}
