// The Vulkan function table, the device request and the GPU check.
#include "framegen/lsfg_vulkan.h"

#include "framegen/lsfg_bridge.h"
#include "framegen/lsfg_status.h"
#include "gpu/gpu.h"

LsfgVulkan lsfg_vk;

GpuDevice *(*lsfg_gpu_create_device)(const GpuDeviceDesc &desc) = gpu_create_device;

void vk_load_global_functions(PFN_vkGetInstanceProcAddr get_instance_proc_addr) {
  lsfg_vk.vkGetInstanceProcAddr = get_instance_proc_addr;
}

void vk_load_instance_functions(VkInstance instance) {
  PFN_vkGetInstanceProcAddr get = lsfg_vk.vkGetInstanceProcAddr;
  if (!get) return;
#define LSFG_VK_LOAD(name) lsfg_vk.name = (PFN_##name)get(instance, #name);
  LSFG_VK_INSTANCE_COMMANDS(LSFG_VK_LOAD)
  LSFG_VK_DEVICE_COMMANDS(LSFG_VK_LOAD)
#undef LSFG_VK_LOAD
}

const char *vk_load_device_functions(VkDevice device) {
  if (PFN_vkGetDeviceProcAddr get = lsfg_vk.vkGetDeviceProcAddr) {
#define LSFG_VK_REFINE(name) \
  if (PFN_vkVoidFunction f = get(device, #name)) lsfg_vk.name = (PFN_##name)f;
    LSFG_VK_DEVICE_COMMANDS(LSFG_VK_REFINE)
#undef LSFG_VK_REFINE
  }
  return vk_first_missing_function();
}

const char *vk_first_missing_function(void) {
  if (!lsfg_vk.vkGetInstanceProcAddr) return "vkGetInstanceProcAddr";
#define LSFG_VK_CHECK(name) \
  if (!lsfg_vk.name) return #name;
  LSFG_VK_INSTANCE_COMMANDS(LSFG_VK_CHECK)
  LSFG_VK_DEVICE_COMMANDS(LSFG_VK_CHECK)
#undef LSFG_VK_CHECK
  return nullptr;
}

void vk_clear_functions(void) { lsfg_vk = LsfgVulkan{}; }

// ---------------------------------------------------------------- the device

void lsfg_device_request(LsfgDeviceRequest &request, uint32_t api_version, GpuDeviceDesc &desc) {
  request.vulkan12 = VkPhysicalDeviceVulkan12Features{};
  request.vulkan12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  request.vulkan12.vulkanMemoryModel = VK_TRUE;
  request.vulkan13 = VkPhysicalDeviceVulkan13Features{};
  request.vulkan13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  request.vulkan13.robustImageAccess = VK_TRUE;
  // The 1.3 record is only valid on a 1.3 device; a 1.2 device goes without image robustness.
  if (api_version >= VK_API_VERSION_1_3) request.vulkan12.pNext = &request.vulkan13;
  request.features = VkPhysicalDeviceFeatures{};
  request.features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
  desc.api_version = api_version;
  desc.feature_chain = &request.vulkan12;
  desc.features = &request.features;
}

static bool debug_devices;

void lsfg_set_debug_devices_for_test(bool debug) { debug_devices = debug; }

GpuDevice *lsfg_create_gpu_device(void) {
  static const uint32_t versions[] = {VK_API_VERSION_1_3, VK_API_VERSION_1_2};
  for (uint32_t version : versions) {
    LsfgDeviceRequest request;
    GpuDeviceDesc desc;
    desc.debug = debug_devices;
    lsfg_device_request(request, version, desc);
    if (GpuDevice *dev = lsfg_gpu_create_device(desc)) return dev;
  }
  lsfg_set_status("No Vulkan 1.2 GPU with the memory model and format-less storage writes.");
  return nullptr;
}

bool lsfg_device_check(VkPhysicalDevice physical_device, const GpuDeviceInfo &enabled, std::string &error) {
  if (!lsfg_vk.vkGetPhysicalDeviceFeatures2 || !lsfg_vk.vkGetPhysicalDeviceFormatProperties) {
    error = "No Vulkan loader.";
    return false;
  }
  VkPhysicalDeviceVulkanMemoryModelFeatures memory_model{};
  memory_model.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &memory_model;
  lsfg_vk.vkGetPhysicalDeviceFeatures2(physical_device, &features);
  // A feature counts only when the GPU offers it and the device was created with it enabled.
  if (!memory_model.vulkanMemoryModel || !enabled.memory_model) {
    error = "The GPU doesn't support the Vulkan memory model.";
    return false;
  }
  if (!features.features.shaderStorageImageWriteWithoutFormat || !enabled.storage_write_without_format) {
    error = "The GPU doesn't support storage image writes without a format.";
    return false;
  }
  VkFormatProperties format{};
  lsfg_vk.vkGetPhysicalDeviceFormatProperties(physical_device, VK_FORMAT_R8G8B8A8_UNORM, &format);
  const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT |
                                    VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
  if ((format.optimalTilingFeatures & need) != need) {
    error = "The GPU can't use RGBA8 images for frame generation.";
    return false;
  }
  return true;
}
