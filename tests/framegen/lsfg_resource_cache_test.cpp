// The resource caches: their keys, what they share and what they keep apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "framegen/lsfg_resource_cache.h"
#include "lsfg_device_fixture.h"
#include "no_bindings_comp.h"

using namespace LSFG::Core;

namespace {

LsfgVulkan real;
std::vector<uint32_t> layout_sizes;  // binding counts of the set layouts made
int modules_made;

VkResult spy_set_layout(VkDevice d, const VkDescriptorSetLayoutCreateInfo *ci, const VkAllocationCallbacks *a,
                        VkDescriptorSetLayout *out) {
  layout_sizes.push_back(ci->bindingCount);
  return real.vkCreateDescriptorSetLayout(d, ci, a, out);
}
VkResult spy_module(VkDevice d, const VkShaderModuleCreateInfo *ci, const VkAllocationCallbacks *a, VkShaderModule *out) {
  modules_made++;
  return real.vkCreateShaderModule(d, ci, a, out);
}
VkResult fail_sampler(VkDevice, const VkSamplerCreateInfo *, const VkAllocationCallbacks *, VkSampler *) {
  return VK_ERROR_OUT_OF_HOST_MEMORY;
}

class Caches : public LsfgDeviceTest {
 protected:
  void SetUp() override {
    LsfgDeviceTest::SetUp();
    real = loaded;
    layout_sizes.clear();
    modules_made = 0;
    lsfg_vk.vkCreateDescriptorSetLayout = spy_set_layout;
    lsfg_vk.vkCreateShaderModule = spy_module;
    code = standin_code(257);
    shaders.shader_loader = [this](const std::string &name) {
      return name == "gamma[0]" || name == "delta[0]" ? code : std::vector<uint8_t>{};
    };
  }
  void TearDown() override {
    shaders = ShaderObjectCache();  // the cached objects go before the device
    constants = BufferSamplerCache();
    LsfgDeviceTest::TearDown();
  }
  std::vector<uint8_t> code;
  ShaderObjectCache shaders;
  BufferSamplerCache constants;
};

}  // namespace

TEST(LsfgCacheKeys, BuffersAndSamplers) {
  EXPECT_EQ(lsfg_buffer_key(0.5f, false, false), 0x3F000000u);
  EXPECT_EQ(lsfg_buffer_key(0.5f, true, false), 0x13F000000u);
  EXPECT_EQ(lsfg_buffer_key(0.5f, false, true), 0x23F000000u);
  EXPECT_EQ(lsfg_buffer_key(0.5f, true, true), 0x33F000000u);
  EXPECT_NE(lsfg_buffer_key(0.0f, false, false), lsfg_buffer_key(-0.0f, false, false));
  EXPECT_EQ(lsfg_sampler_key(VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_COMPARE_OP_ALWAYS, true),
            3u + 256 * 7 + 65536);
  EXPECT_EQ(lsfg_sampler_key(VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_COMPARE_OP_NEVER, false), 0u);
}

TEST(LsfgCacheKeys, ConstantBlockWords) {
  for (bool mode : {false, true}) {
    ConstantBlock b = lsfg_constant_block(mode, 0.75f, 0.25f);
    uint32_t w[12];
    std::memcpy(w, &b, 48);
    float f[12];
    std::memcpy(f, &b, 48);
    for (int i : {0, 1, 2, 3, 9, 10, 11}) EXPECT_EQ(w[i], 0u) << i;
    EXPECT_EQ(w[4], mode ? 2u : 0u);
    EXPECT_EQ(w[5], mode ? 1u : 0u);
    EXPECT_EQ(f[6], 0.75f);
    EXPECT_EQ(f[7], 0.25f);
    EXPECT_EQ(f[8], 0.5f);
  }
}

TEST_F(Caches, BuffersByTimestampAndFlags) {
  constants.mode_flag = true;
  constants.flow_scale = 0.5f;
  Buffer a = lsfg_resource_cache_get_buffer(constants, core, 0.5f, false, false);
  Buffer again = lsfg_resource_cache_get_buffer(constants, core, 0.5f, false, false);
  Buffer flagged = lsfg_resource_cache_get_buffer(constants, core, 0.5f, true, false);
  Buffer zero = lsfg_resource_cache_get_buffer(constants, core, 0.0f, false, false);
  Buffer negative_zero = lsfg_resource_cache_get_buffer(constants, core, -0.0f, false, false);
  EXPECT_EQ(a.handle(), again.handle());
  EXPECT_NE(a.handle(), flagged.handle());
  EXPECT_EQ(bytes_of(a), bytes_of(flagged));  // the flags select entries without entering the contents
  ConstantBlock expected = lsfg_constant_block(true, 0.5f, 0.5f);
  std::vector<uint8_t> got = bytes_of(a);
  ASSERT_EQ(got.size(), 48u);
  EXPECT_EQ(std::memcmp(got.data(), &expected, 48), 0);
  EXPECT_NE(zero.handle(), negative_zero.handle());
  EXPECT_EQ(constants.buffers.size(), 4u);
}

TEST_F(Caches, SamplersByModeCompareAndBorder) {
  Sampler never = lsfg_resource_cache_get_sampler(constants, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                                  VK_COMPARE_OP_NEVER, false);
  Sampler always = lsfg_resource_cache_get_sampler(constants, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                                   VK_COMPARE_OP_ALWAYS, false);
  Sampler never_again = lsfg_resource_cache_get_sampler(constants, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                                        VK_COMPARE_OP_NEVER, false);
  Sampler white = lsfg_resource_cache_get_sampler(constants, core, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
                                                  VK_COMPARE_OP_NEVER, true);
  EXPECT_NE(never.handle(), always.handle());
  EXPECT_EQ(never.handle(), never_again.handle());
  EXPECT_NE(never.handle(), white.handle());
  EXPECT_EQ(constants.samplers.size(), 3u);
  // A failed build stores nothing.
  lsfg_vk.vkCreateSampler = fail_sampler;
  EXPECT_THROW(lsfg_resource_cache_get_sampler(constants, core, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_COMPARE_OP_LESS,
                                               false),
               LSFG::vulkan_error);
  EXPECT_EQ(constants.samplers.size(), 3u);
}

TEST_F(Caches, ModulesAndPipelinesByName) {
  const BindingList first = standin_bindings(257), other = {{1, VK_DESCRIPTOR_TYPE_SAMPLER}};
  ShaderModule gamma = lsfg_resource_cache_get_module(shaders, core, "gamma[0]", first);
  ShaderModule gamma_again = lsfg_resource_cache_get_module(shaders, core, "gamma[0]", other);
  ShaderModule delta = lsfg_resource_cache_get_module(shaders, core, "delta[0]", first);
  EXPECT_EQ(gamma.handle(), gamma_again.handle());  // the second binding list is not looked at
  EXPECT_EQ(gamma.layout(), gamma_again.layout());
  EXPECT_NE(gamma.handle(), delta.handle());  // same code, two names, two modules
  EXPECT_EQ(modules_made, 2);
  EXPECT_EQ(layout_sizes, (std::vector<uint32_t>{15, 15}));  // 1 + 2 + 9 + 3

  Pipeline p = lsfg_resource_cache_get_pipeline(shaders, core, "gamma[0]");
  EXPECT_EQ(lsfg_resource_cache_get_pipeline(shaders, core, "gamma[0]").handle(), p.handle());
  EXPECT_EQ(modules_made, 2);

  // Missing code: the text names the shader, nothing is stored.
  try {
    lsfg_resource_cache_get_module(shaders, core, "beta[9]", first);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Shader code is empty: beta[9]");
  }
  EXPECT_THROW(lsfg_resource_cache_get_pipeline(shaders, core, "beta[9]"), std::runtime_error);
  EXPECT_EQ(shaders.modules.count("beta[9]"), 0u);
  EXPECT_EQ(shaders.pipelines.count("beta[9]"), 0u);
}

TEST_F(Caches, APipelineAskedBeforeItsModuleMakesOneWithoutBindings) {
  // (A shader without resources, so that the empty layout is valid for it.)
  shaders.shader_loader = [](const std::string &) {
    return std::vector<uint8_t>((const uint8_t *)spv_no_bindings_comp,
                                (const uint8_t *)spv_no_bindings_comp + sizeof spv_no_bindings_comp);
  };
  Pipeline p = lsfg_resource_cache_get_pipeline(shaders, core, "p_alpha[0]");
  EXPECT_NE(p.handle(), VK_NULL_HANDLE);
  ShaderModule later = lsfg_resource_cache_get_module(shaders, core, "p_alpha[0]", standin_bindings(290));
  EXPECT_EQ(layout_sizes, std::vector<uint32_t>{0});
  EXPECT_EQ(modules_made, 1);
  EXPECT_EQ(later.handle(), shaders.modules.at("p_alpha[0]").handle());
}
