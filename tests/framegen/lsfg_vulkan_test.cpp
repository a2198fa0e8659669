// Frame generation's Vulkan function table, the device it asks the GPU layer for, and the check
// that a GPU can run it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framegen/lsfg_bridge.h"
#include "framegen/lsfg_status.h"
#include "lsfg_device_fixture.h"
#include "support/log_capture.h"

namespace {

// ---------------------------------------------------------------- loading through a fake loader

std::set<std::string> instance_gaps, device_gaps;
std::vector<std::string> asked;
void instance_entry() {}
void device_entry() {}

PFN_vkVoidFunction fake_device_proc(VkDevice, const char *name) {
  asked.push_back(std::string("device:") + name);
  return device_gaps.count(name) ? nullptr : (PFN_vkVoidFunction)device_entry;
}

PFN_vkVoidFunction fake_instance_proc(VkInstance, const char *name) {
  asked.push_back(std::string("instance:") + name);
  if (instance_gaps.count(name)) return nullptr;
  if (!std::strcmp(name, "vkGetDeviceProcAddr")) return (PFN_vkVoidFunction)fake_device_proc;
  return (PFN_vkVoidFunction)instance_entry;
}

struct LoadCase {
  const char *what;
  std::set<std::string> instance_gaps, device_gaps;
  const char *missing;  // the loader's answer
};

}  // namespace

TEST(LsfgVulkanTable, LoadsInstanceThenDeviceAndNamesTheFirstGap) {
  const LoadCase cases[] = {
      {"complete", {}, {}, nullptr},
      {"no blit anywhere", {"vkCmdBlitImage"}, {"vkCmdBlitImage"}, "vkCmdBlitImage"},
      {"instance-only entry", {"vkGetPhysicalDeviceFeatures2"}, {}, "vkGetPhysicalDeviceFeatures2"},
      {"the device fills an instance gap", {"vkCmdDispatch"}, {}, nullptr},
      {"two gaps: table order", {"vkCmdClearColorImage", "vkCreateImage"}, {"vkCmdClearColorImage", "vkCreateImage"},
       "vkCreateImage"},
      {"no device loader", {"vkGetDeviceProcAddr"}, {}, "vkGetDeviceProcAddr"},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.what);
    instance_gaps = c.instance_gaps;
    device_gaps = c.device_gaps;
    asked.clear();
    vk_clear_functions();
    EXPECT_STREQ(vk_first_missing_function(), "vkGetInstanceProcAddr");
    vk_load_global_functions(fake_instance_proc);
    vk_load_instance_functions((VkInstance)0x10);
    const char *missing = vk_load_device_functions((VkDevice)0x20);
    if (c.missing)
      EXPECT_STREQ(missing, c.missing);
    else
      EXPECT_EQ(missing, nullptr) << missing;
    EXPECT_EQ(lsfg_vk.vkGetInstanceProcAddr, fake_instance_proc);
    // Instance-level entries come from the instance; device-level ones from the device when it
    // answers, else they keep the instance's pointer.
    EXPECT_EQ((void *)lsfg_vk.vkGetPhysicalDeviceMemoryProperties, (void *)instance_entry);
    if (!c.device_gaps.count("vkCmdDispatch") && !c.instance_gaps.count("vkGetDeviceProcAddr")) {
      EXPECT_EQ((void *)lsfg_vk.vkCmdDispatch, (void *)device_entry);
    }
    if (!c.instance_gaps.count("vkGetDeviceProcAddr")) {
      EXPECT_EQ(asked.size(), 5u + 2 * 37u);  // 5 instance-only, 37 device-level entries
      EXPECT_EQ(asked.back(), "device:vkCmdClearColorImage");
    }
  }
  instance_gaps = {"vkCmdDispatch"};
  device_gaps = {"vkCmdDispatch"};
  vk_load_instance_functions((VkInstance)0x10);
  EXPECT_STREQ(vk_load_device_functions((VkDevice)0x20), "vkCmdDispatch");
  EXPECT_EQ(lsfg_vk.vkCmdDispatch, nullptr);
  vk_clear_functions();
}

// ---------------------------------------------------------------- the GPU check on stubbed queries

namespace {

struct Offer {
  bool memory_model, write_without_format;
  VkFormatFeatureFlags rgba8;
};
Offer offer;
VkFormat asked_format;

void stub_features(VkPhysicalDevice, VkPhysicalDeviceFeatures2 *f) {
  auto *mm = (VkPhysicalDeviceVulkanMemoryModelFeatures *)f->pNext;
  ASSERT_NE(mm, nullptr);
  ASSERT_EQ(mm->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES);
  mm->vulkanMemoryModel = offer.memory_model;
  f->features.shaderStorageImageWriteWithoutFormat = offer.write_without_format;
}

void stub_format(VkPhysicalDevice, VkFormat format, VkFormatProperties *p) {
  asked_format = format;
  *p = {};
  p->optimalTilingFeatures = offer.rgba8;
}

}  // namespace

TEST(LsfgDeviceCheck, StubbedQueriesGiveEachTextTheFirstFailureWinning) {
  const char *mm = "The GPU doesn't support the Vulkan memory model.";
  const char *fmt = "The GPU doesn't support storage image writes without a format.";
  const char *rgba = "The GPU can't use RGBA8 images for frame generation.";
  const VkFormatFeatureFlags all = 0xC03, no_blit_dst = all & ~VK_FORMAT_FEATURE_BLIT_DST_BIT;
  struct Case {
    Offer offer;
    bool enabled_memory_model, enabled_write_without_format;
    const char *text;  // null: the check passes
  } cases[] = {
      {{true, true, all}, true, true, nullptr},
      {{true, true, 0xFFFFFF}, true, true, nullptr},
      {{false, false, 0}, true, true, mm},
      {{false, true, all}, true, true, mm},
      {{true, false, 0}, true, true, fmt},
      {{true, true, no_blit_dst}, true, true, rgba},
      {{true, true, all & ~VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT}, true, true, rgba},
      // Offered but not enabled on the device: not there for frame generation.
      {{true, true, all}, false, true, mm},
      {{true, true, all}, true, false, fmt},
  };
  vk_clear_functions();
  lsfg_vk.vkGetPhysicalDeviceFeatures2 = stub_features;
  lsfg_vk.vkGetPhysicalDeviceFormatProperties = stub_format;
  for (const Case &c : cases) {
    offer = c.offer;
    GpuDeviceInfo enabled{};
    enabled.memory_model = c.enabled_memory_model;
    enabled.storage_write_without_format = c.enabled_write_without_format;
    std::string error = "untouched";
    bool ok = lsfg_device_check((VkPhysicalDevice)0x30, enabled, error);
    EXPECT_EQ(ok, c.text == nullptr) << error;
    EXPECT_EQ(error, c.text ? c.text : "untouched");
  }
  EXPECT_EQ(asked_format, VK_FORMAT_R8G8B8A8_UNORM);
  vk_clear_functions();
}

// ---------------------------------------------------------------- on lavapipe

using LsfgDevice = LsfgDeviceTest;

TEST_F(LsfgDevice, TheRequestedDevicePassesTheCheckWithWhatItEnabled) {
  const GpuDeviceInfo &info = gpu_device_info(dev);
  EXPECT_EQ(info.api_version, VK_API_VERSION_1_3);
  EXPECT_TRUE(info.memory_model);
  EXPECT_TRUE(info.storage_write_without_format);
  EXPECT_TRUE(info.robust_image_access);
  EXPECT_EQ(vk_first_missing_function(), nullptr);
  std::string error;
  EXPECT_TRUE(lsfg_device_check(core.physical_device, info, error)) << error;
  EXPECT_EQ(error, "");
}

namespace {

// The renderer's ordinary device: the GPU offers both features, but the device has neither.
class OrdinaryDevice : public GpuTest {};

}  // namespace

TEST_F(OrdinaryDevice, FailsTheCheckOnWhatItDidNotEnable) {
  VkInstance instance;
  VkPhysicalDevice phys;
  ASSERT_TRUE(gpu_vk_handles(dev, &instance, &phys, nullptr, nullptr));
  vk_clear_functions();
  vk_load_global_functions(gpu_vk_get_instance_proc_addr());
  vk_load_instance_functions(instance);
  const GpuDeviceInfo &info = gpu_device_info(dev);
  EXPECT_FALSE(info.memory_model);
  EXPECT_FALSE(info.storage_write_without_format);
  std::string error;
  EXPECT_FALSE(lsfg_device_check(phys, info, error));
  EXPECT_EQ(error, "The GPU doesn't support the Vulkan memory model.");
  vk_clear_functions();
}

// ---------------------------------------------------------------- making the renderer's device

namespace {

struct Attempt {
  uint32_t api;
  bool memory_model_only, robust_image_access, write_without_format_only, default_wishes, debug;
};
std::vector<Attempt> attempts;
bool fail_13, fail_all;

// Every member of a feature record after sType and pNext is VK_FALSE but the one named.
template <class T>
bool only(const T &record, VkBool32 T::*member) {
  T expected{};
  expected.sType = record.sType;
  expected.pNext = record.pNext;
  expected.*member = VK_TRUE;
  return std::memcmp(&expected, &record, sizeof record) == 0;
}

GpuDevice *recording_create(const GpuDeviceDesc &desc) {
  Attempt a{desc.api_version, false, false, false, desc.want_depth_clamp && desc.want_anisotropy, desc.debug};
  auto *v12 = (const VkPhysicalDeviceVulkan12Features *)desc.feature_chain;
  if (v12 && v12->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
    a.memory_model_only = only(*v12, &VkPhysicalDeviceVulkan12Features::vulkanMemoryModel);
    auto *v13 = (const VkPhysicalDeviceVulkan13Features *)v12->pNext;
    if (v13) {
      EXPECT_EQ(v13->sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
      EXPECT_EQ(v13->pNext, nullptr);
      a.robust_image_access = only(*v13, &VkPhysicalDeviceVulkan13Features::robustImageAccess);
    }
  }
  if (desc.features) {
    VkPhysicalDeviceFeatures expected{};
    expected.shaderStorageImageWriteWithoutFormat = VK_TRUE;
    a.write_without_format_only = std::memcmp(&expected, desc.features, sizeof expected) == 0;
  }
  attempts.push_back(a);
  if (fail_all || (fail_13 && desc.api_version == VK_API_VERSION_1_3)) return nullptr;
  GpuDeviceDesc debug = desc;
  debug.debug = true;
  return gpu_create_device(debug);
}

}  // namespace

TEST(LsfgCreateGpuDevice, AFailed13AttemptIsFollowedByA12Device) {
  attempts.clear();
  fail_13 = true;
  fail_all = false;
  lsfg_gpu_create_device = recording_create;
  GpuDevice *dev = lsfg_create_gpu_device();
  lsfg_gpu_create_device = gpu_create_device;
  ASSERT_NE(dev, nullptr) << gpu_error();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].api, VK_API_VERSION_1_3);
  EXPECT_TRUE(attempts[0].robust_image_access);
  EXPECT_EQ(attempts[1].api, VK_API_VERSION_1_2);
  EXPECT_FALSE(attempts[1].robust_image_access);  // no 1.3 record on a 1.2 device
  for (const Attempt &a : attempts) {
    EXPECT_TRUE(a.memory_model_only);
    EXPECT_TRUE(a.write_without_format_only);
    EXPECT_TRUE(a.default_wishes);
    EXPECT_FALSE(a.debug);
  }
  const GpuDeviceInfo &info = gpu_device_info(dev);
  EXPECT_EQ(info.api_version, VK_API_VERSION_1_2);
  EXPECT_TRUE(info.memory_model);
  EXPECT_TRUE(info.storage_write_without_format);
  EXPECT_FALSE(info.robust_image_access);
  VkInstance instance;
  VkPhysicalDevice phys;
  VkDevice device;
  ASSERT_TRUE(gpu_vk_handles(dev, &instance, &phys, &device, nullptr));
  vk_clear_functions();
  vk_load_global_functions(gpu_vk_get_instance_proc_addr());
  vk_load_instance_functions(instance);
  EXPECT_EQ(vk_load_device_functions(device), nullptr);
  std::string error;
  EXPECT_TRUE(lsfg_device_check(phys, info, error)) << error;
  vk_clear_functions();
  uint32_t before = gpu_validation_messages(nullptr) - gpu_validation_messages(dev);
  gpu_destroy_device(dev);
  EXPECT_EQ(gpu_validation_messages(nullptr) - before, 0u);
}

TEST(LsfgCreateGpuDevice, NoDeviceFromEitherAttemptSetsTheStatus) {
  LogCapture log;
  lsfg_set_status("");
  attempts.clear();
  fail_all = true;
  lsfg_gpu_create_device = recording_create;
  EXPECT_EQ(lsfg_create_gpu_device(), nullptr);
  lsfg_gpu_create_device = gpu_create_device;
  fail_all = false;
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].api, VK_API_VERSION_1_3);
  EXPECT_EQ(attempts[1].api, VK_API_VERSION_1_2);
  const char *text = "No Vulkan 1.2 GPU with the memory model and format-less storage writes.";
  EXPECT_STREQ(lsfg_status_text(), text);
  EXPECT_TRUE(log.has(std::string("lsfg: ") + text));
  lsfg_set_status("");
}
