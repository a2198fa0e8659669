// Frame generation's own table of Vulkan entry points, loaded through the GPU layer's loader, and
// the device it asks the GPU layer for. Every Vulkan call of frame generation goes through
// `lsfg_vk`; the table is written at start on the main thread and only read afterwards (tests
// replace entries to watch or fail calls).
#pragma once
#include <vulkan/vulkan.h>

#include <string>

struct GpuDevice;
struct GpuDeviceDesc;
struct GpuDeviceInfo;

// The commands that are looked up on the instance only.
#define LSFG_VK_INSTANCE_COMMANDS(X)        \
  X(vkGetDeviceProcAddr)                    \
  X(vkGetPhysicalDeviceProperties)          \
  X(vkGetPhysicalDeviceFeatures2)           \
  X(vkGetPhysicalDeviceFormatProperties)    \
  X(vkGetPhysicalDeviceMemoryProperties)

// The device-level commands: looked up on the instance, then refined on the device.
#define LSFG_VK_DEVICE_COMMANDS(X)                                                                  \
  X(vkAllocateMemory) X(vkFreeMemory) X(vkMapMemory) X(vkUnmapMemory) X(vkFlushMappedMemoryRanges)  \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkBindBufferMemory) X(vkGetBufferMemoryRequirements)       \
  X(vkCreateImage) X(vkDestroyImage) X(vkBindImageMemory) X(vkGetImageMemoryRequirements)           \
  X(vkCreateImageView) X(vkDestroyImageView)                                                        \
  X(vkCreateSampler) X(vkDestroySampler) X(vkCreateShaderModule) X(vkDestroyShaderModule)           \
  X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkCreateDescriptorPool)          \
  X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets) X(vkFreeDescriptorSets)                    \
  X(vkUpdateDescriptorSets)                                                                         \
  X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateComputePipelines)                  \
  X(vkDestroyPipeline)                                                                              \
  X(vkCmdPipelineBarrier) X(vkCmdBindPipeline) X(vkCmdBindDescriptorSets) X(vkCmdDispatch)          \
  X(vkCmdBlitImage) X(vkCmdCopyImageToBuffer) X(vkCmdClearColorImage)

struct LsfgVulkan {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
#define LSFG_VK_MEMBER(name) PFN_##name name;
  LSFG_VK_INSTANCE_COMMANDS(LSFG_VK_MEMBER)
  LSFG_VK_DEVICE_COMMANDS(LSFG_VK_MEMBER)
#undef LSFG_VK_MEMBER
};

extern LsfgVulkan lsfg_vk;  // every entry null until loaded

// ---- loading (global, then instance, then device) ----
void vk_load_global_functions(PFN_vkGetInstanceProcAddr get_instance_proc_addr);
// Fills every other entry through vkGetInstanceProcAddr of the instance; a null answer stays null.
void vk_load_instance_functions(VkInstance instance);
// Replaces each device-level entry whose vkGetDeviceProcAddr answer is not null. Returns the name
// of the first entry of the whole table that is still null, or null when the table is complete.
const char *vk_load_device_functions(VkDevice device);
const char *vk_first_missing_function(void);  // as above, for the table as it stands
void vk_clear_functions(void);                // every entry back to null

// ---- the device frame generation runs on ----
// What the GPU layer is asked for: Vulkan 1.2 features with only vulkanMemoryModel, core features
// with only shaderStorageImageWriteWithoutFormat, and for a 1.3 device also robustImageAccess (the
// translated shaders store past the edges of their images when a dispatch overhangs them). The
// record points into itself: fill it where it stays, and do not copy it.
struct LsfgDeviceRequest {
  VkPhysicalDeviceVulkan12Features vulkan12;
  VkPhysicalDeviceVulkan13Features vulkan13;
  VkPhysicalDeviceFeatures features;
};
// Fills request for api_version (VK_API_VERSION_1_3 or VK_API_VERSION_1_2) and desc to use it;
// desc's other fields keep their values.
void lsfg_device_request(LsfgDeviceRequest &request, uint32_t api_version, GpuDeviceDesc &desc);
// The GPU layer's device creation as lsfg_create_gpu_device calls it (tests fail attempts here).
extern GpuDevice *(*lsfg_gpu_create_device)(const GpuDeviceDesc &desc);
// True when the GPU, with the features the device was created with (enabled), can run frame
// generation; false with error set to the first failing check's text. Asks through `lsfg_vk`.
bool lsfg_device_check(VkPhysicalDevice physical_device, const GpuDeviceInfo &enabled, std::string &error);
