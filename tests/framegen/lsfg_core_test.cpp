// The frame-generation core classes on lavapipe with validation: what each creates, how copies
// share, which memory they take, and what a failing Vulkan call leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "framegen/lsfg_record.h"
#include "framegen/lsfg_resource_cache.h"
#include "lsfg_device_fixture.h"

using namespace LSFG::Core;

namespace {

// SetUp fills this from `loaded` before a test swaps entries in lsfg_vk. Each spy has to forward
// through this copy: calling lsfg_vk.vkCreateImage from spy_create_image would call the spy itself
// without end.
LsfgVulkan real;  // the loaded table the spies forward to

// ---------------------------------------------------------------- spies on creation

VkImageCreateInfo seen_image;
VkImageViewCreateInfo seen_view;
VkSamplerCreateInfo seen_sampler;
std::vector<VkDescriptorSetLayoutBinding> seen_bindings;
VkDescriptorPoolCreateInfo seen_pool;
std::vector<VkDescriptorPoolSize> seen_pool_sizes;
VkComputePipelineCreateInfo seen_pipeline;
std::string seen_entry;
VkPipelineCache seen_cache;
// Shared log of destroy, free, flush and unmap calls in the order they happen. SetUp empties it,
// and a test that checks several stages compares the whole list so that the order counts too.
std::vector<std::string> calls;

VkResult spy_create_image(VkDevice d, const VkImageCreateInfo *ci, const VkAllocationCallbacks *a, VkImage *out) {
  seen_image = *ci;
  return real.vkCreateImage(d, ci, a, out);
}
VkResult spy_create_view(VkDevice d, const VkImageViewCreateInfo *ci, const VkAllocationCallbacks *a, VkImageView *out) {
  seen_view = *ci;
  return real.vkCreateImageView(d, ci, a, out);
}
VkResult spy_create_sampler(VkDevice d, const VkSamplerCreateInfo *ci, const VkAllocationCallbacks *a, VkSampler *out) {
  seen_sampler = *ci;
  return real.vkCreateSampler(d, ci, a, out);
}
VkResult spy_create_set_layout(VkDevice d, const VkDescriptorSetLayoutCreateInfo *ci, const VkAllocationCallbacks *a,
                               VkDescriptorSetLayout *out) {
  // A count of zero assigns an empty range, which also clears what an earlier layout left here.
  // The check on the module without bindings depends on that.
  seen_bindings.assign(ci->pBindings, ci->pBindings + ci->bindingCount);
  return real.vkCreateDescriptorSetLayout(d, ci, a, out);
}
VkResult spy_create_pool(VkDevice d, const VkDescriptorPoolCreateInfo *ci, const VkAllocationCallbacks *a,
                         VkDescriptorPool *out) {
  seen_pool = *ci;
  seen_pool_sizes.assign(ci->pPoolSizes, ci->pPoolSizes + ci->poolSizeCount);
  return real.vkCreateDescriptorPool(d, ci, a, out);
}
VkResult spy_create_pipelines(VkDevice d, VkPipelineCache cache, uint32_t n, const VkComputePipelineCreateInfo *ci,
                              const VkAllocationCallbacks *a, VkPipeline *out) {
  seen_pipeline = *ci;
  // The name is copied because the caller's string need only live as long as the call. Just the
  // first create info is looked at, whatever n is.
  seen_entry = ci->stage.pName;
  seen_cache = cache;
  return real.vkCreateComputePipelines(d, cache, n, ci, a, out);
}
void spy_destroy_pool(VkDevice d, VkDescriptorPool p, const VkAllocationCallbacks *a) {
  calls.push_back("destroy pool");
  real.vkDestroyDescriptorPool(d, p, a);
}
VkResult spy_free_sets(VkDevice d, VkDescriptorPool p, uint32_t n, const VkDescriptorSet *s) {
  calls.push_back("free set");
  return real.vkFreeDescriptorSets(d, p, n, s);
}
void spy_destroy_image(VkDevice d, VkImage i, const VkAllocationCallbacks *a) {
  calls.push_back("destroy image");
  real.vkDestroyImage(d, i, a);
}
void spy_destroy_view(VkDevice d, VkImageView v, const VkAllocationCallbacks *a) {
  calls.push_back("destroy view");
  real.vkDestroyImageView(d, v, a);
}
void spy_free_memory(VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks *a) {
  calls.push_back("free memory");
  real.vkFreeMemory(d, m, a);
}

class Core : public LsfgDeviceTest {
 protected:
  void SetUp() override {
    LsfgDeviceTest::SetUp();
    // This has to follow the base SetUp, which loads the table. Copied earlier, `loaded` would
    // still be empty and the spies would call null pointers.
    real = loaded;
    calls.clear();
  }
  ShaderModule module() { return ShaderModule(core, standin_code(274), standin_bindings(274)); }
};

}  // namespace

// Vulkan offers no way to read most creation parameters back from a handle, so the spies are
// installed before the first object and the captured create infos are compared instead.
TEST_F(Core, EveryKindIsCreatedAsDescribed) {
  lsfg_vk.vkCreateImage = spy_create_image;
  lsfg_vk.vkCreateImageView = spy_create_view;
  lsfg_vk.vkCreateSampler = spy_create_sampler;
  lsfg_vk.vkCreateDescriptorSetLayout = spy_create_set_layout;
  lsfg_vk.vkCreateDescriptorPool = spy_create_pool;
  lsfg_vk.vkCreateComputePipelines = spy_create_pipelines;

  Image i(core, {12, 10}, VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_NE(i.handle(), VK_NULL_HANDLE);
  EXPECT_NE(i.memory(), VK_NULL_HANDLE);
  EXPECT_NE(i.view(), VK_NULL_HANDLE);
  // The layout kept on the host side has to start out equal to the initialLayout given to the
  // driver, checked below, or the first barrier would name a wrong old layout.
  EXPECT_EQ(i.layout(), VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(i.extent().width, 12u);
  EXPECT_EQ(i.extent().height, 10u);
  EXPECT_EQ(i.format(), VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(i.aspect(), (uint32_t)VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(seen_image.imageType, VK_IMAGE_TYPE_2D);
  EXPECT_EQ(seen_image.extent.depth, 1u);
  EXPECT_EQ(seen_image.mipLevels, 1u);
  EXPECT_EQ(seen_image.arrayLayers, 1u);
  EXPECT_EQ(seen_image.tiling, VK_IMAGE_TILING_OPTIMAL);
  EXPECT_EQ(seen_image.sharingMode, VK_SHARING_MODE_EXCLUSIVE);
  EXPECT_EQ(seen_image.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(seen_view.viewType, VK_IMAGE_VIEW_TYPE_2D);
  EXPECT_EQ(seen_view.subresourceRange.levelCount, 1u);
  EXPECT_EQ(seen_view.subresourceRange.layerCount, 1u);

  ConstantBlock block = lsfg_constant_block(true, 0.75f, 0.5f);
  Buffer b(core, block, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
  EXPECT_EQ(b.size(), 48u);
  // Mapping here works only because the constructor has already unmapped the memory: Vulkan
  // forbids mapping memory that is still mapped.
  std::vector<uint8_t> bytes = bytes_of(b);
  EXPECT_EQ(std::memcmp(bytes.data(), &block, 48), 0);

  // The last argument picks the border colour: true gives opaque white, false transparent black.
  // The compare operation is passed on to the driver although comparison stays disabled, so both
  // are checked.
  Sampler white(core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_COMPARE_OP_ALWAYS, true);
  EXPECT_NE(white.handle(), VK_NULL_HANDLE);
  EXPECT_EQ(seen_sampler.magFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(seen_sampler.minFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(seen_sampler.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_EQ(seen_sampler.addressModeW, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
  EXPECT_FALSE(seen_sampler.compareEnable);
  EXPECT_EQ(seen_sampler.compareOp, VK_COMPARE_OP_ALWAYS);
  EXPECT_FALSE(seen_sampler.anisotropyEnable);
  EXPECT_EQ(seen_sampler.maxLod, 1000.0f);
  EXPECT_EQ(seen_sampler.borderColor, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE);
  Sampler black(core, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_COMPARE_OP_NEVER, false);
  EXPECT_EQ(seen_sampler.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
  EXPECT_NE(black.handle(), white.handle());

  // Binding lists expand in order, one descriptor per binding, compute stage only.
  std::vector<uint8_t> code = standin_code(274);
  // Each pair is a count and a type, and binding numbers run on across the pairs. Two sampled
  // images take 0 and 1, zero samplers take no number, and the storage image gets 2.
  ShaderModule m(core, code, {{2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE}, {0, VK_DESCRIPTOR_TYPE_SAMPLER},
                              {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}});
  ASSERT_EQ(seen_bindings.size(), 3u);
  const VkDescriptorType want[] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                   VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  for (uint32_t n = 0; n < 3; n++) {
    EXPECT_EQ(seen_bindings[n].binding, n);
    EXPECT_EQ(seen_bindings[n].descriptorType, want[n]);
    EXPECT_EQ(seen_bindings[n].descriptorCount, 1u);
    EXPECT_EQ(seen_bindings[n].stageFlags, (VkShaderStageFlags)VK_SHADER_STAGE_COMPUTE_BIT);
  }
  // A shader with no bindings still needs a set layout object, so an empty list must give a valid
  // handle and not be skipped.
  ShaderModule empty(core, code, {});
  EXPECT_TRUE(seen_bindings.empty());
  EXPECT_NE(empty.layout(), VK_NULL_HANDLE);

  // The pipeline is built from module() and not from m, whose binding list was made up to test the
  // expansion.
  ShaderModule real_module = module();
  Pipeline p(core, real_module);
  EXPECT_NE(p.handle(), VK_NULL_HANDLE);
  EXPECT_NE(p.layout(), VK_NULL_HANDLE);
  EXPECT_EQ(seen_entry, "main");
  EXPECT_EQ(seen_cache, VK_NULL_HANDLE);
  EXPECT_EQ(seen_pipeline.stage.stage, VK_SHADER_STAGE_COMPUTE_BIT);

  DescriptorPool pool(core);
  // vkFreeDescriptorSets is allowed only on pools created with this flag, and a DescriptorSet
  // gives its set back one at a time when its last copy goes.
  EXPECT_EQ(seen_pool.flags, (VkDescriptorPoolCreateFlags)VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT);
  // Four types with 4096 descriptors each make 16384, the same as the set limit. Sets that hold at
  // least one descriptor therefore cannot hit the set limit before the descriptors run out.
  EXPECT_EQ(seen_pool.maxSets, 16384u);
  const VkDescriptorType order[] = {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
                                    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER};
  ASSERT_EQ(seen_pool_sizes.size(), 4u);
  for (int n = 0; n < 4; n++) {
    EXPECT_EQ(seen_pool_sizes[n].type, order[n]);
    EXPECT_EQ(seen_pool_sizes[n].descriptorCount, 4096u);
  }
  DescriptorSet set(core, pool, real_module);
  EXPECT_NE(set.handle(), VK_NULL_HANDLE);
}

TEST_F(Core, CopiesShareTheObjectsAndTheLayoutCell) {
  lsfg_vk.vkDestroyImage = spy_destroy_image;
  lsfg_vk.vkDestroyImageView = spy_destroy_view;
  lsfg_vk.vkFreeMemory = spy_free_memory;
  // A default-constructed image owns nothing. Assigning one later in the test is how a copy gives
  // up its share.
  Image kept;
  {
    Image first = image();
    kept = first;
    EXPECT_EQ(kept.handle(), first.handle());
    EXPECT_EQ(kept.view(), first.view());
  }
  EXPECT_TRUE(calls.empty());  // the last copy still holds everything
  Image other = kept;
  // The GPU image has a single current layout, so its copies must agree on it. With a layout per
  // copy, a barrier recorded through `other` would start from the stale UNDEFINED and could
  // discard the contents.
  kept.set_layout(VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(other.layout(), VK_IMAGE_LAYOUT_GENERAL);
  // The surviving copy is still a valid image for the GPU.
  record_and_wait([&](VkCommandBuffer cmd) { lsfg_cmd_clear_image(cmd, other); });
  // An image may be destroyed only when no submitted work still uses it, so the device is idle
  // before the last two copies are dropped.
  gpu_wait_idle(dev);
  kept = Image();
  EXPECT_TRUE(calls.empty());
  other = Image();
  // The view goes before the image it was made from. Vulkan lets memory be freed while an image is
  // still bound to it, provided the image is not used afterwards. The comparison fixes this exact
  // order.
  EXPECT_EQ(calls, (std::vector<std::string>{"destroy view", "free memory", "destroy image"}));
}

TEST_F(Core, AFreedPoolLivesUntilItsLastSet) {
  lsfg_vk.vkDestroyDescriptorPool = spy_destroy_pool;
  lsfg_vk.vkFreeDescriptorSets = spy_free_sets;
  ShaderModule m = module();
  DescriptorSet first, second;
  {
    // The pool variable dies at the end of this block while both sets live on, each holding a
    // share of the pool. Destroying the pool there would free its sets implicitly and leave both
    // handles dangling.
    DescriptorPool pool(core);
    first = DescriptorSet(core, pool, m);
    second = DescriptorSet(core, pool, m);
  }
  EXPECT_TRUE(calls.empty());
  first = DescriptorSet();
  EXPECT_EQ(calls, (std::vector<std::string>{"free set"}));
  second = DescriptorSet();
  // The last set is returned first and the pool destroyed after it. The other way round, the free
  // call would name a pool that no longer exists.
  EXPECT_EQ(calls, (std::vector<std::string>{"free set", "free set", "destroy pool"}));
}

// ---------------------------------------------------------------- memory types

namespace {

std::vector<VkMemoryPropertyFlags> fake_types;  // what the device is said to offer
uint32_t fake_allowed;                           // what every buffer and image is said to allow
std::vector<uint32_t> allocated_types;

// The real call comes first so that the heaps are filled in; then the type count and flags are
// replaced. All the made-up types point to heap 0, and there may be at most VK_MAX_MEMORY_TYPES of
// them.
void fake_memory_properties(VkPhysicalDevice pd, VkPhysicalDeviceMemoryProperties *p) {
  real.vkGetPhysicalDeviceMemoryProperties(pd, p);
  p->memoryTypeCount = (uint32_t)fake_types.size();
  for (size_t i = 0; i < fake_types.size(); i++) p->memoryTypes[i] = {fake_types[i], 0};
}
void fake_buffer_requirements(VkDevice d, VkBuffer b, VkMemoryRequirements *r) {
  real.vkGetBufferMemoryRequirements(d, b, r);
  // Size and alignment stay as the driver reported them, since a real allocation follows. Bit i of
  // the mask permits memory type i.
  r->memoryTypeBits = fake_allowed;
}
void fake_image_requirements(VkDevice d, VkImage i, VkMemoryRequirements *r) {
  real.vkGetImageMemoryRequirements(d, i, r);
  r->memoryTypeBits = fake_allowed;
}
// Records the type chosen and allocates from the driver's one real type.
VkResult redirect_allocate(VkDevice d, const VkMemoryAllocateInfo *ai, const VkAllocationCallbacks *a,
                           VkDeviceMemory *out) {
  allocated_types.push_back(ai->memoryTypeIndex);
  VkMemoryAllocateInfo copy = *ai;
  // The index chosen from the made-up list may not exist on the driver. Type 0 has to serve both
  // the images and the buffers that get mapped.
  copy.memoryTypeIndex = 0;
  return real.vkAllocateMemory(d, &copy, a, out);
}
VkResult flush_result;  // what the flush answers after reaching the driver
VkResult spy_flush(VkDevice d, uint32_t n, const VkMappedMemoryRange *r) {
  // A flush counts as whole when it is one range from offset 0 with VK_WHOLE_SIZE. That form needs
  // no rounding of the size to the device's non-coherent atom size.
  calls.push_back(r->size == VK_WHOLE_SIZE && r->offset == 0 && n == 1 ? "flush whole" : "flush part");
  VkResult result = real.vkFlushMappedMemoryRanges(d, n, r);
  // VK_SUCCESS is zero, so any other flush_result replaces the driver's answer, while success lets
  // the real result through.
  return flush_result ? flush_result : result;
}
void spy_unmap(VkDevice d, VkDeviceMemory m) {
  calls.push_back("unmap");
  real.vkUnmapMemory(d, m);
}

}  // namespace

TEST_F(Core, MemoryTypesByTheirFlags) {
  const VkMemoryPropertyFlags LOCAL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                              VISIBLE = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                              COHERENT = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  lsfg_vk.vkGetPhysicalDeviceMemoryProperties = fake_memory_properties;
  lsfg_vk.vkGetBufferMemoryRequirements = fake_buffer_requirements;
  lsfg_vk.vkGetImageMemoryRequirements = fake_image_requirements;
  lsfg_vk.vkAllocateMemory = redirect_allocate;
  lsfg_vk.vkFlushMappedMemoryRanges = spy_flush;
  lsfg_vk.vkUnmapMemory = spy_unmap;
  // The position in `types` is the memory type index, and the lowest bit of `allowed` stands for
  // type 0. In the first case 0b111 permits all three; type 0 is not device-local, so the image
  // takes type 1, although type 2 is device-local as well. In the fourth case the buffer passes
  // over the merely visible type 1 for the coherent type 2.
  struct Case {
    const char *what;
    std::vector<VkMemoryPropertyFlags> types;
    uint32_t allowed;
    bool buffer;
    int chosen;             // -1: "Unable to find memory type"
    bool flushed;
  } cases[] = {
      {"image: first allowed device-local", {VISIBLE, LOCAL | VISIBLE, LOCAL}, 0b111, false, 1, false},
      {"image: device-local not allowed", {VISIBLE, LOCAL}, 0b01, false, -1, false},
      {"image: no device-local at all", {VISIBLE | COHERENT}, 0b1, false, -1, false},
      {"buffer: coherent preferred", {LOCAL, VISIBLE, VISIBLE | COHERENT}, 0b111, true, 2, false},
      {"buffer: visible only, flushed", {LOCAL, VISIBLE}, 0b11, true, 1, true},
      {"buffer: coherent but not visible is refused", {LOCAL | COHERENT, VISIBLE | COHERENT}, 0b01, true, -1, false},
      {"buffer: visible types not allowed", {LOCAL, VISIBLE | COHERENT}, 0b01, true, -1, false},
  };
  flush_result = VK_SUCCESS;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_types = c.types;
    fake_allowed = c.allowed;
    allocated_types.clear();
    calls.clear();
    // No Vulkan call has failed when the search finds nothing, so the exception carries
    // VK_ERROR_UNKNOWN, which is -13.
    const char *text = c.buffer ? "Unable to find memory type for buffer (error -13)"
                                : "Unable to find memory type for image (error -13)";
    try {
      if (c.buffer) {
        ConstantBlock block = lsfg_constant_block(false, 1, 0.25f);
        Buffer b(core, block, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
      } else {
        Image i = image();
      }
      // Reached only when construction did not throw. A case with chosen -1 fails here, because -1
      // is not at least 0.
      EXPECT_GE(c.chosen, 0) << "built";
    } catch (const LSFG::vulkan_error &e) {
      EXPECT_EQ(c.chosen, -1) << e.what();
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(e.error(), VK_ERROR_UNKNOWN);
    }
    if (c.chosen >= 0) {
      // Comparing with a one-element list also shows that there was a single allocation, with no
      // second try on another type.
      EXPECT_EQ(allocated_types, std::vector<uint32_t>{(uint32_t)c.chosen});
    }
    // By now the buffer is destroyed, so a single "unmap" means that its destructor does not unmap
    // again. Coherent memory needs no flush; host writes to other memory become visible to the
    // device only after one.
    if (c.buffer && c.chosen >= 0) {
      std::vector<std::string> expected;
      if (c.flushed) expected.push_back("flush whole");
      expected.push_back("unmap");
      EXPECT_EQ(calls, expected);
    }
  }
  // A failed flush is an error of its own, after the memory was unmapped.
  fake_types = {VISIBLE};
  // Mask 1 permits type 0, which is visible but not coherent, so the constructor has to take the
  // flushing path.
  fake_allowed = 1;
  calls.clear();
  flush_result = VK_ERROR_OUT_OF_HOST_MEMORY;
  try {
    Buffer b(core, lsfg_constant_block(false, 1, 0), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    ADD_FAILURE() << "no exception";
  } catch (const LSFG::vulkan_error &e) {
    EXPECT_STREQ(e.what(), "Failed to flush memory for Vulkan buffer (error -1)");
  }
  // The unmap is logged even though the flush failed, so the flush result is acted on only after
  // the memory is unmapped.
  EXPECT_EQ(calls, (std::vector<std::string>{"flush whole", "unmap"}));
  // TearDown restores the function table but not this global, so it is set back by hand.
  flush_result = VK_SUCCESS;
}

// ---------------------------------------------------------------- failing calls

namespace {

VkResult failure;  // what the failing call returns; VK_SUCCESS: success with a null handle

// Stands in for any Vulkan call whose last parameter is an output pointer. Assigning it to a table
// entry deduces A from that entry's signature, so one template covers image creation as well as
// vkMapMemory, whose output is a plain pointer. The output is nulled even when an error is
// returned.
template <class... A>
VkResult fail_null_last(A... args) {
  auto last = std::get<sizeof...(A) - 1>(std::tuple<A...>(args...));
  *last = {};
  return failure;
}
// Binding has no output parameter, so it needs its own function, and success with a null handle
// cannot occur for it.
VkResult fail_bind(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) { return failure; }

struct FaultCase {
  const char *call;
  const char *message;
  bool has_handle;  // a null-handle success is possible
  // Replaces one entry of the table it is given. The destroy functions stay real, so the cleanup
  // after the throw still reaches the driver.
  std::function<void(LsfgVulkan &)> inject;
  int build;  // 0 image, 1 buffer, 2 sampler, 3 module, 4 pipeline, 5 pool, 6 set
};

}  // namespace

TEST_F(Core, EachCreationCallFailingInTurnThrowsAndLeavesNothing) {
  const FaultCase cases[] = {
      {"vkCreateImage", "Failed to create Vulkan image", true,
       [](LsfgVulkan &t) { t.vkCreateImage = fail_null_last; }, 0},
      {"vkAllocateMemory", "Failed to allocate memory for Vulkan image", true,
       [](LsfgVulkan &t) { t.vkAllocateMemory = fail_null_last; }, 0},
      {"vkBindImageMemory", "Failed to bind memory to Vulkan image", false,
       [](LsfgVulkan &t) { t.vkBindImageMemory = fail_bind; }, 0},
      {"vkCreateImageView", "Failed to create image view", true,
       [](LsfgVulkan &t) { t.vkCreateImageView = fail_null_last; }, 0},
      {"vkCreateBuffer", "Failed to create Vulkan buffer", true,
       [](LsfgVulkan &t) { t.vkCreateBuffer = fail_null_last; }, 1},
      {"vkAllocateMemory", "Failed to allocate memory for Vulkan buffer", true,
       [](LsfgVulkan &t) { t.vkAllocateMemory = fail_null_last; }, 1},
      {"vkMapMemory", "Failed to map memory for Vulkan buffer", true,
       [](LsfgVulkan &t) { t.vkMapMemory = fail_null_last; }, 1},
      {"vkCreateSampler", "Unable to create sampler", true,
       [](LsfgVulkan &t) { t.vkCreateSampler = fail_null_last; }, 2},
      {"vkCreateShaderModule", "Failed to create shader module", true,
       [](LsfgVulkan &t) { t.vkCreateShaderModule = fail_null_last; }, 3},
      {"vkCreateDescriptorSetLayout", "Failed to create descriptor set layout", true,
       [](LsfgVulkan &t) { t.vkCreateDescriptorSetLayout = fail_null_last; }, 3},
      {"vkCreatePipelineLayout", "Failed to create pipeline layout", true,
       [](LsfgVulkan &t) { t.vkCreatePipelineLayout = fail_null_last; }, 4},
      {"vkCreateComputePipelines", "Failed to create compute pipeline", true,
       [](LsfgVulkan &t) { t.vkCreateComputePipelines = fail_null_last; }, 4},
      {"vkCreateDescriptorPool", "Unable to create descriptor pool", true,
       [](LsfgVulkan &t) { t.vkCreateDescriptorPool = fail_null_last; }, 5},
      {"vkAllocateDescriptorSets", "Unable to allocate descriptor set", true,
       [](LsfgVulkan &t) { t.vkAllocateDescriptorSets = fail_null_last; }, 6},
  };
  // The module and the pool are made before any fault is injected, so the pipeline and set cases
  // can fail only in their own calls.
  const ShaderModule m = module();
  const DescriptorPool pool(core);
  const std::vector<uint8_t> code = standin_code(274);
  // Every object built here is a temporary that dies at the end of its statement, so a successful
  // build leaves nothing alive either.
  auto build = [&](int kind) {
    switch (kind) {
      case 0: (void)image(); break;
      case 1: (void)Buffer(core, lsfg_constant_block(false, 1, 0), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT); break;
      case 2: (void)Sampler(core, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_COMPARE_OP_NEVER, false); break;
      case 3: (void)ShaderModule(core, code, standin_bindings(274)); break;
      case 4: (void)Pipeline(core, m); break;
      case 5: (void)DescriptorPool(core); break;
      case 6: (void)DescriptorSet(core, pool, m); break;
    }
  };
  for (const FaultCase &c : cases) {
    // Success with a null handle must throw as well, or the null would surface later in some
    // unrelated call.
    for (VkResult result : {VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_SUCCESS}) {
      if (result == VK_SUCCESS && !c.has_handle) continue;
      SCOPED_TRACE(std::string(c.call) + (result ? " fails" : " gives a null handle"));
      failure = result;
      c.inject(lsfg_vk);
      // The result goes into the text as a number: a failing vkCreateImage gives "Failed to create
      // Vulkan image (error -2)", and a null handle after success gives "(error 0)".
      std::string expected = std::string(c.message) + " (error " + std::to_string((int)result) + ")";
      try {
        build(c.build);
        ADD_FAILURE() << "no exception";
      } catch (const LSFG::vulkan_error &e) {
        EXPECT_EQ(e.what(), expected);
        EXPECT_EQ(e.error(), result);
      }
      // Without this the faults would pile up, and a later case could fail in an earlier case's
      // call. It also has to come before the rebuild below, which needs a working table.
      lsfg_vk = loaded;
      EXPECT_NO_THROW(build(c.build));  // the next creation succeeds
    }
  }
  // Code that is not whole SPIR-V words never reaches the driver.
  std::vector<uint8_t> odd(code.begin(), code.end() - 1);
  // Dropping one byte leaves a length that is not a multiple of four. The empty code on the next
  // line is a multiple of four, yet it must be refused too.
  EXPECT_THROW(ShaderModule(core, odd, {}), LSFG::vulkan_error);
  EXPECT_THROW(ShaderModule(core, {}, {}), LSFG::vulkan_error);
  // Leaks would be reported by the validation layer when the fixture destroys the device.
}

// Needs no device, so it is a plain TEST outside the fixture.
TEST(LsfgVulkanError, TextAndResult) {
  LSFG::vulkan_error e(VK_ERROR_DEVICE_LOST, "Failed to create Vulkan image");
  EXPECT_STREQ(e.what(), "Failed to create Vulkan image (error -4)");
  EXPECT_EQ(e.error(), VK_ERROR_DEVICE_LOST);
  // Callers that catch std::runtime_error must see the full text with the result number, not just
  // the message passed in.
  const std::runtime_error &base = e;
  EXPECT_STREQ(base.what(), "Failed to create Vulkan image (error -4)");
}
