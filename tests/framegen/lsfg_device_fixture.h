// A debug device made with frame generation's own request (Vulkan 1.3 with its features), the
// function table loaded from it, and helpers for recording into a command buffer of the GPU layer.
// The table is put back as loaded after each test, so tests may replace entries freely.
#pragma once
#include <vulkan/vulkan.h>

#include "framegen/lsfg_core.h"
#include "framegen/lsfg_vulkan.h"
#include "framegen/shader_pack.h"
#include "support/gpu_fixture.h"
#include "support/standin_pack.h"

class LsfgDeviceTest : public GpuTest {
 protected:
  void describe_device(GpuDeviceDesc &desc) override { lsfg_device_request(request_, VK_API_VERSION_1_3, desc); }
  void SetUp() override {
    GpuTest::SetUp();
    if (!dev) return;
    VkInstance instance;
    ASSERT_TRUE(gpu_vk_handles(dev, &instance, &core.physical_device, &core.device, &family));
    vk_clear_functions();
    vk_load_global_functions(gpu_vk_get_instance_proc_addr());
    vk_load_instance_functions(instance);
    ASSERT_EQ(vk_load_device_functions(core.device), nullptr);
    loaded = lsfg_vk;
  }
  void TearDown() override {
    lsfg_vk = loaded;
    GpuTest::TearDown();
  }

  // Records through f into a command buffer of the GPU layer, submits it and waits.
  template <class F>
  void record_and_wait(F f) {
    GpuCommandBuffer *cmd = gpu_acquire_command_buffer(dev);
    ASSERT_NE(cmd, nullptr) << gpu_error();
    VkCommandBuffer vk = gpu_vk_command_buffer(cmd);
    ASSERT_NE(vk, VK_NULL_HANDLE);
    f(vk);
    GpuFence *fence = gpu_submit_fence(cmd);
    ASSERT_NE(fence, nullptr) << gpu_error();
    EXPECT_TRUE(gpu_fence_wait(dev, true, &fence, 1));
    gpu_fence_release(dev, fence);
  }

  // An 8 x 8 RGBA8 image that can be sampled, stored to and cleared.
  LSFG::Core::Image image(uint32_t w = 8, uint32_t h = 8) {
    return LSFG::Core::Image(core, {w, h}, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT);
  }
  // A buffer's bytes as the host sees them, mapped through the loaded table.
  std::vector<uint8_t> bytes_of(const LSFG::Core::Buffer &b) {
    void *p = nullptr;
    EXPECT_EQ(loaded.vkMapMemory(core.device, b.memory(), 0, b.size(), 0, &p), VK_SUCCESS);
    if (!p) return {};
    std::vector<uint8_t> out((uint8_t *)p, (uint8_t *)p + b.size());
    loaded.vkUnmapMemory(core.device, b.memory());
    return out;
  }

  // The translated stand-in shader of a resource, and its binding list.
  static std::vector<uint8_t> standin_code(uint32_t resource) {
    for (const standin::Shader &row : standin::kShaders)
      if (row.resource == resource) {
        dxbc::Bytes dxbc = standin::shader(row);
        return shader_pack_translate(dxbc.data(), dxbc.size());
      }
    return {};
  }
  static LSFG::Core::BindingList standin_bindings(uint32_t resource) {
    for (const standin::Shader &row : standin::kShaders)
      if (row.resource == resource)
        return {{row.cbuffers, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
                {row.samplers, VK_DESCRIPTOR_TYPE_SAMPLER},
                {row.textures, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
                {row.storage, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE}};
    return {};
  }

  LSFG::Core::Device core;
  uint32_t family = 0;
  LsfgVulkan loaded{};

 private:
  LsfgDeviceRequest request_{};
};
