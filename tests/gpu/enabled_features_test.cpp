// The device information reports the features a device was created with, from the core features
// and from each kind of record in the feature chain, and nothing merely offered.
#include "support/gpu_fixture.h"

namespace {

class EnabledFeatures : public GpuTest {
 protected:
  void describe_device(GpuDeviceDesc &desc) override {
    memory_model.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES;
    memory_model.vulkanMemoryModel = VK_TRUE;
    memory_model.pNext = &robustness;
    robustness.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES;
    robustness.robustImageAccess = VK_TRUE;
    core.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    desc.api_version = VK_API_VERSION_1_3;
    desc.feature_chain = &memory_model;
    desc.features = &core;
  }
  VkPhysicalDeviceVulkanMemoryModelFeatures memory_model{};
  VkPhysicalDeviceImageRobustnessFeatures robustness{};
  VkPhysicalDeviceFeatures core{};
};

class NoExtraFeatures : public GpuTest {};

}  // namespace

TEST_F(EnabledFeatures, SeparateRecordsOfTheChainAreReported) {
  const GpuDeviceInfo &info = gpu_device_info(dev);
  EXPECT_TRUE(info.memory_model);
  EXPECT_TRUE(info.robust_image_access);
  EXPECT_TRUE(info.storage_write_without_format);
}

TEST_F(NoExtraFeatures, OfferedFeaturesAreNotReportedAsEnabled) {
  const GpuDeviceInfo &info = gpu_device_info(dev);
  EXPECT_FALSE(info.memory_model);  // lavapipe offers all three
  EXPECT_FALSE(info.robust_image_access);
  EXPECT_FALSE(info.storage_write_without_format);
}
