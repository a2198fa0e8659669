// Device: instance, GPU choice, logical device, queries, errors and the Vulkan accessors.
#include <SDL2/SDL.h>

#include <cstdarg>
#include <cstdio>

#include "gpu/gpu_internal.h"

// ---------------------------------------------------------------- errors

static thread_local char g_error[512];

// Each thread has its own buffer, so the pointer must be read on the thread where the call failed.
// The text stays until the next failure on that thread overwrites it. A success does not clear it,
// so test the return value first.
const char *gpu_error(void) { return g_error; }

// Always returns false, so a failing function can record its reason and leave in one statement:
// return gpu_fail(...). Text beyond 511 characters is cut off. No argument may point into the
// error buffer itself, because the text would then be formatted onto its own source.
bool gpu_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_error, sizeof g_error, fmt, ap);
  va_end(ap);
  return false;
}

// Returns string literals, so the result stays valid for the life of the program and needs no
// freeing.
const char *gpu_vk_result_name(VkResult r) {
  struct Name { VkResult r; const char *name; };
  static const Name names[] = {
      {VK_SUCCESS, "VK_SUCCESS"},
      {VK_NOT_READY, "VK_NOT_READY"},
      {VK_TIMEOUT, "VK_TIMEOUT"},
      {VK_INCOMPLETE, "VK_INCOMPLETE"},
      {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
      {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED"},
      {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
      {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED"},
      {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT"},
      {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT"},
      {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT"},
      {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER"},
      {VK_ERROR_TOO_MANY_OBJECTS, "VK_ERROR_TOO_MANY_OBJECTS"},
      {VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
      {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY"},
      {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR"},
      {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
      {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"},
      {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
  };
  for (const Name &n : names)
    if (n.r == r) return n.name;
  // Codes outside the table share this text, so the number itself is lost. Add a row when a new
  // code has to be told apart.
  return "VkResult unknown";
}

// Puts the call and the result code into one message, such as "vkCreateDevice failed
// (VK_ERROR_DEVICE_LOST)", and passes on the false of gpu_fail.
bool gpu_vk_fail(const char *what, VkResult r) {
  return gpu_fail("%s failed (%s)", what, gpu_vk_result_name(r));
}

// ---------------------------------------------------------------- formats

static const GpuFormatInfo kFormats[] = {
    {GPU_FORMAT_RGBA8, VK_FORMAT_R8G8B8A8_UNORM, 4, false, false},
    {GPU_FORMAT_BGRA8, VK_FORMAT_B8G8R8A8_UNORM, 4, false, false},
    {GPU_FORMAT_BC1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, true, false},
    {GPU_FORMAT_BC2, VK_FORMAT_BC2_UNORM_BLOCK, 16, true, false},
    {GPU_FORMAT_BC3, VK_FORMAT_BC3_UNORM_BLOCK, 16, true, false},
    {GPU_FORMAT_D24S8, VK_FORMAT_D24_UNORM_S8_UINT, 4, false, true},
    {GPU_FORMAT_D32S8, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, false, true},
};

// The result points into the static table and must not be freed. GPU_FORMAT_INVALID has no row, so
// it gives null, and callers here turn that into 0 or false.
const GpuFormatInfo *gpu_format_info(GpuTextureFormat fmt) {
  for (const GpuFormatInfo &f : kFormats)
    if (f.format == fmt) return &f;
  return nullptr;
}

uint32_t gpu_format_level_bytes(GpuTextureFormat fmt, uint32_t w, uint32_t h) {
  const GpuFormatInfo *f = gpu_format_info(fmt);
  if (!f) return 0;
  // Compressed formats are stored as whole 4 x 4 blocks, so both sides round up. A 5 x 5 BC1
  // region takes 2 x 2 blocks of 8 bytes, 32 in all, while 5 x 5 in RGBA8 takes 100. The product
  // is 32 bits wide, so a region has to stay below 4 GiB.
  if (f->compressed) return ((w + 3) / 4) * ((h + 3) / 4) * f->block_bytes;
  return w * h * f->block_bytes;
}

bool gpu_supports_format(GpuDevice *dev, GpuTextureFormat fmt, uint32_t usage) {
  const GpuFormatInfo *f = gpu_format_info(fmt);
  if (!dev || !f) return false;
  VkFormatProperties fp;
  vkGetPhysicalDeviceFormatProperties(dev->phys, f->vk, &fp);
  // Copying in both directions is required whatever the usage says, so a format that can be
  // sampled but not copied counts as unsupported.
  VkFormatFeatureFlags need = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  if (usage & GPU_TEXTURE_SAMPLER) need |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  if (usage & GPU_TEXTURE_COLOR_TARGET) need |= VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  if (usage & GPU_TEXTURE_DEPTH_STENCIL_TARGET) need |= VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  // Comparing with the whole mask demands every needed bit; a plain non-zero test would accept a
  // format that offers just one of them.
  return (fp.optimalTilingFeatures & need) == need;
}

bool gpu_supports_sample_count(GpuDevice *dev, GpuTextureFormat fmt, uint32_t samples) {
  const GpuFormatInfo *f = gpu_format_info(fmt);
  // A power of two shares no bit with the number below it: 4 & 3 is 0, but 6 & 5 is 4, so 6 is
  // refused. Zero passes that test as well and needs its own check.
  if (!dev || !f || (samples & (samples - 1)) || samples == 0 || samples > 8) return false;
  if (samples == 1) return true;
  // The query asks about attachment use alone, since a multisampled texture is judged here as a
  // render target.
  VkImageUsageFlags usage = f->depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  VkImageFormatProperties ip;
  if (vkGetPhysicalDeviceImageFormatProperties(dev->phys, f->vk, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL, usage, 0,
                                               &ip) != VK_SUCCESS)
    return false;
  // A depth format in the table also carries stencil, so a sample count must be within both
  // framebuffer limits.
  VkSampleCountFlags limit = f->depth ? dev->props.limits.framebufferDepthSampleCounts &
                                            dev->props.limits.framebufferStencilSampleCounts
                                      : dev->props.limits.framebufferColorSampleCounts;
  // Vulkan's sample count bits have the value of the count itself (VK_SAMPLE_COUNT_4_BIT is 4), so
  // the number serves directly as the mask. The format and the framebuffer limits must both
  // contain it.
  return (ip.sampleCounts & limit & samples) != 0;
}

// ---------------------------------------------------------------- instance

static std::atomic<uint32_t> g_validation_total{0};  // of every debug device, destruction included

// May run on whichever thread makes the Vulkan call that triggers it, hence the atomic counters.
// The user pointer is the GpuDevice given in create_instance, so that object must outlive both the
// messenger and the instance.
static VKAPI_ATTR VkBool32 VKAPI_CALL gpu_debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                          VkDebugUtilsMessageTypeFlagsEXT,
                                                          const VkDebugUtilsMessengerCallbackDataEXT *data,
                                                          void *user) {
  // The severity bits grow with importance, so this comparison drops verbose and info messages and
  // keeps warnings and errors.
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
  GpuDevice *dev = static_cast<GpuDevice *>(user);
  dev->validation_messages.fetch_add(1);
  g_validation_total.fetch_add(1);
  SDL_Log("gpu: validation: %s", data && data->pMessage ? data->pMessage : "(no text)");
  // VK_FALSE lets the Vulkan call that caused the message carry on; VK_TRUE would ask the layer to
  // abort it.
  return VK_FALSE;
}

static bool has_extension(const std::vector<VkExtensionProperties> &list, const char *name) {
  for (const VkExtensionProperties &e : list)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

static bool create_instance(GpuDevice *dev, uint32_t api, bool debug) {
  // The version starts at 1.0 so that a failed query counts as the oldest loader, and the check
  // below then refuses it.
  uint32_t loader_version = VK_API_VERSION_1_0;
  vkEnumerateInstanceVersion(&loader_version);
  if (loader_version < api)
    return gpu_fail("the Vulkan loader offers %u.%u, %u.%u is needed", VK_API_VERSION_MAJOR(loader_version),
                    VK_API_VERSION_MINOR(loader_version), VK_API_VERSION_MAJOR(api), VK_API_VERSION_MINOR(api));
  // The usual Vulkan pair of calls: the first with a null array gets the count, the second fills a
  // vector of that size.
  uint32_t n = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> exts(n);
  vkEnumerateInstanceExtensionProperties(nullptr, &n, exts.data());

  // The device is made before the window, so every window-system surface present is enabled.
  std::vector<const char *> want;
  static const char *const surface_exts[] = {VK_KHR_SURFACE_EXTENSION_NAME, "VK_KHR_xlib_surface",
                                             "VK_KHR_xcb_surface", "VK_KHR_wayland_surface"};
  for (const char *e : surface_exts)
    if (has_extension(exts, e)) want.push_back(e);
  // A missing debug utils extension does not fail device creation. The validation layer still
  // runs, but no messenger is made and gpu_debug_callback is never installed, so the message
  // counts stay at zero.
  bool debug_utils = debug && has_extension(exts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (debug_utils) want.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Kavo Recomp";
  app.pEngineName = "kvr";
  app.apiVersion = api;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  ci.enabledExtensionCount = (uint32_t)want.size();
  ci.ppEnabledExtensionNames = want.data();

  const char *layer = "VK_LAYER_KHRONOS_validation";
  VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  features.enabledValidationFeatureCount = 1;
  features.pEnabledValidationFeatures = enables;
  // Filled in once and used twice: chained into instance creation and passed to the messenger made
  // afterwards.
  VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  mi.pfnUserCallback = gpu_debug_callback;
  mi.pUserData = dev;
  // The layer and the validation features are attached in debug mode alone; otherwise the records
  // above remain unused.
  if (debug) {
    uint32_t ln = 0;
    vkEnumerateInstanceLayerProperties(&ln, nullptr);
    std::vector<VkLayerProperties> layers(ln);
    vkEnumerateInstanceLayerProperties(&ln, layers.data());
    bool found = false;
    for (const VkLayerProperties &l : layers) found |= std::strcmp(l.layerName, layer) == 0;
    // Debug mode insists on the layer: going on without it would report zero messages even though
    // nothing had been checked.
    if (!found) return gpu_fail("debug mode needs %s, which is not installed", layer);
    ci.enabledLayerCount = 1;
    ci.ppEnabledLayerNames = &layer;
    // A messenger needs an existing instance, so it cannot see messages from vkCreateInstance or
    // vkDestroyInstance. Chaining its record here covers those two calls.
    features.pNext = debug_utils ? &mi : nullptr;
    ci.pNext = &features;
  }
  VkResult r = vkCreateInstance(&ci, nullptr, &dev->instance);
  if (r != VK_SUCCESS) return gpu_vk_fail("vkCreateInstance", r);
  if (debug_utils) {
    // Extension functions are looked up through the instance rather than linked, and the lookup
    // gives null when the function is not available.
    auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(dev->instance,
                                                                            "vkCreateDebugUtilsMessengerEXT");
    if (create) create(dev->instance, &mi, nullptr, &dev->messenger);
  }
  return true;
}

// ---------------------------------------------------------------- GPU choice and device

static bool find_queue_family(VkPhysicalDevice pd, uint32_t *out) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
  std::vector<VkQueueFamilyProperties> fams(n);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, fams.data());
  for (uint32_t i = 0; i < n; i++) {
    VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // One family must do both graphics and compute, because the device uses a single queue for
    // everything. Vulkan lets such a family do transfers too, so that bit need not be asked for.
    // The first match wins, and *out is left untouched when there is none.
    if ((fams[i].queueFlags & need) == need) {
      *out = i;
      return true;
    }
  }
  return false;
}

// True when every core feature asked for is offered.
static bool features_present(const VkPhysicalDeviceFeatures &have, const VkPhysicalDeviceFeatures &want) {
  // VkPhysicalDeviceFeatures consists of VkBool32 members and nothing else, so both records can be
  // walked as arrays and compared member by member without naming each feature.
  const VkBool32 *h = reinterpret_cast<const VkBool32 *>(&have);
  const VkBool32 *w = reinterpret_cast<const VkBool32 *>(&want);
  for (size_t i = 0; i < sizeof have / sizeof(VkBool32); i++)
    if (w[i] && !h[i]) return false;
  return true;
}

// Higher is better. Unlisted types get 0, which still beats the starting value of -1 in pick_gpu,
// so such a GPU is taken when it is the only suitable one.
static int device_rank(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
    default: return 0;
  }
}

// Goes through the GPUs once, drops those that miss a requirement and keeps the best rank in
// dev->phys and dev->qfam. When several are refused for different reasons, the error names the
// reason of the last one.
static bool pick_gpu(GpuDevice *dev, uint32_t api, const VkPhysicalDeviceFeatures &want) {
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(dev->instance, &n, nullptr);
  std::vector<VkPhysicalDevice> list(n);
  vkEnumeratePhysicalDevices(dev->instance, &n, list.data());
  int best = -1;
  const char *why = "no Vulkan GPU";
  for (VkPhysicalDevice pd : list) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(pd, &p);
    VkPhysicalDeviceFeatures f;
    vkGetPhysicalDeviceFeatures(pd, &f);
    uint32_t qf;
    // Packed Vulkan versions order by major, then minor, then patch, so a plain comparison is
    // enough.
    if (p.apiVersion < api) { why = "no GPU with the Vulkan version asked for"; continue; }
    if (!find_queue_family(pd, &qf)) { why = "no GPU with a graphics and compute queue"; continue; }
    if (!features_present(f, want)) { why = "no GPU with the features asked for"; continue; }
    // Strictly greater, so among equals the first in the driver's order stays. With ranks 3, 4, 4
    // the second GPU is chosen.
    if (device_rank(p.deviceType) > best) {
      best = device_rank(p.deviceType);
      dev->phys = pd;
      dev->qfam = qf;
    }
  }
  return best >= 0 ? true : gpu_fail("%s", why);
}

// Needs dev->phys and dev->qfam from pick_gpu. The caller passes features already known to be
// offered, since vkCreateDevice fails on a core feature that the GPU lacks.
static bool create_logical_device(GpuDevice *dev, const GpuDeviceDesc &desc,
                                  const VkPhysicalDeviceFeatures &want) {
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(dev->phys, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> exts(n);
  vkEnumerateDeviceExtensionProperties(dev->phys, nullptr, &n, exts.data());
  std::vector<const char *> names;
  // The swapchain extension is optional here, so a GPU without it still gives a device for work
  // without a window. The flag records which case applies.
  dev->has_swapchain_ext = has_extension(exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (dev->has_swapchain_ext) names.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);

  float priority = 1;
  VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = dev->qfam;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  // Core features travel in this record at the head of the pNext chain, so that the caller's
  // feature_chain can follow it. Vulkan then requires pEnabledFeatures to stay null, as it does
  // here.
  VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  f2.features = want;
  f2.pNext = const_cast<void *>(desc.feature_chain);
  VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  ci.pNext = &f2;
  ci.queueCreateInfoCount = 1;
  ci.pQueueCreateInfos = &qi;
  ci.enabledExtensionCount = (uint32_t)names.size();
  ci.ppEnabledExtensionNames = names.data();
  VkResult r = vkCreateDevice(dev->phys, &ci, nullptr, &dev->device);
  if (r != VK_SUCCESS) return gpu_vk_fail("vkCreateDevice", r);
  vkGetDeviceQueue(dev->device, dev->qfam, 0, &dev->queue);
  return true;
}

// The device was made with every record of the chain, so what they ask for is what is enabled.
static void read_chain(GpuDeviceInfo &info, const void *chain) {
  // Every record in a pNext chain starts with sType and pNext, so the walk needs just this common
  // header. The cast to the full type is made once sType has told which one it is.
  for (auto *s = static_cast<const VkBaseInStructure *>(chain); s; s = s->pNext) {
    switch (s->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES:
        // Combined with |= because a feature can be asked for through the version-wide record or
        // through its own, and a record that leaves it off must not clear what another has set.
        info.memory_model |= reinterpret_cast<const VkPhysicalDeviceVulkan12Features *>(s)->vulkanMemoryModel;
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_MEMORY_MODEL_FEATURES:
        info.memory_model |= reinterpret_cast<const VkPhysicalDeviceVulkanMemoryModelFeatures *>(s)->vulkanMemoryModel;
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES:
        info.robust_image_access |= reinterpret_cast<const VkPhysicalDeviceVulkan13Features *>(s)->robustImageAccess;
        break;
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_ROBUSTNESS_FEATURES:
        info.robust_image_access |=
            reinterpret_cast<const VkPhysicalDeviceImageRobustnessFeatures *>(s)->robustImageAccess;
        break;
      default: break;
    }
  }
}

static void fill_info(GpuDevice *dev, uint32_t api, const VkPhysicalDeviceFeatures &want, const void *chain) {
  GpuDeviceInfo &info = dev->info;
  info.driver = "vulkan";
  snprintf(info.name, sizeof info.name, "%s", dev->props.deviceName);
  VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(dev->phys, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> exts(n);
  vkEnumerateDeviceExtensionProperties(dev->phys, nullptr, &n, exts.data());
  // The driver properties record is core from Vulkan 1.2 and an extension before that. Where
  // neither applies, the GPU's name stands in for the driver's name.
  if (dev->props.apiVersion >= VK_API_VERSION_1_2 || has_extension(exts, "VK_KHR_driver_properties")) {
    p2.pNext = &drv;
    vkGetPhysicalDeviceProperties2(dev->phys, &p2);
    snprintf(info.driver_name, sizeof info.driver_name, "%s", drv.driverName);
    snprintf(info.driver_info, sizeof info.driver_info, "%s", drv.driverInfo);
  } else {
    snprintf(info.driver_name, sizeof info.driver_name, "%s", dev->props.deviceName);
  }
  info.driver_version = dev->props.driverVersion;
  // This is the version the device was made for, after the 1.1 minimum, not the highest one the
  // GPU offers.
  info.api_version = api;
  // Taken from the wanted features, not the offered ones: a feature that the GPU has but that was
  // not enabled must not be used.
  info.depth_clamp = want.depthClamp;
  info.anisotropy = want.samplerAnisotropy;
  info.storage_write_without_format = want.shaderStorageImageWriteWithoutFormat;
  // Cleared first because read_chain only adds to these flags.
  info.memory_model = info.robust_image_access = false;
  read_chain(info, chain);
}

// Finds a GPU for the wishes, makes the device and then fills in its info. Returns null on failure
// with the reason left in gpu_error(), after tearing down whatever was already made.
GpuDevice *gpu_create_device(const GpuDeviceDesc &desc) {
  uint32_t api = desc.api_version ? desc.api_version : VK_API_VERSION_1_1;
  // 1.1 is the floor: a request for 1.0 is raised to it, while 1.3 stays as it is.
  if (api < VK_API_VERSION_1_1) api = VK_API_VERSION_1_1;
  GpuDevice *dev = new GpuDevice;
  VkPhysicalDeviceFeatures want{};
  // Works on a copy, so the caller's record is not changed. The two want_ flags below can only add
  // a feature; setting one to false does not remove what desc.features asks for.
  if (desc.features) want = *desc.features;
  want.depthClamp |= desc.want_depth_clamp;
  want.samplerAnisotropy |= desc.want_anisotropy;
  // The order matters: pick_gpu lists GPUs through the instance, and the short circuit skips it
  // when there is none.
  bool ok = create_instance(dev, api, desc.debug) && pick_gpu(dev, api, want);
  if (ok) {
    VkPhysicalDeviceFeatures have;
    vkGetPhysicalDeviceFeatures(dev->phys, &have);
    // Set after pick_gpu, so that a GPU without this feature is not ruled out by it.
    want.robustBufferAccess = have.robustBufferAccess;  // bounds-checked shader access whenever offered
    // Read before the logical device exists; fill_info, the sample count check and the cache
    // header check all depend on dev->props.
    vkGetPhysicalDeviceProperties(dev->phys, &dev->props);
    vkGetPhysicalDeviceMemoryProperties(dev->phys, &dev->mem_props);
    ok = create_logical_device(dev, desc, want);
  }
  if (!ok) {
    // The teardown may record errors of its own, so the reason is copied out first and put back
    // afterwards. The copy also keeps gpu_fail from formatting its buffer onto itself.
    std::string why = gpu_error();
    gpu_destroy_device(dev);
    gpu_fail("%s", why.c_str());
    return nullptr;
  }
  fill_info(dev, api, want, desc.feature_chain);
  return dev;
}

// Also takes a half-built device from gpu_create_device, so each stage is guarded by its own
// handle. Teardown runs in reverse: what belongs to the device, the device, the messenger, the
// instance, and last the object itself.
void gpu_destroy_device(GpuDevice *dev) {
  if (!dev) return;
  if (dev->device) {
    // Vulkan objects must not be destroyed while the GPU still uses them, so all queued work has
    // to finish first.
    vkDeviceWaitIdle(dev->device);
    gpu_window_destroy(dev);
    gpu_poll_submissions(dev, true);
    gpu_run_releases(dev, true);
    gpu_destroy_command_buffers(dev);
    gpu_destroy_caches(dev);
    if (dev->pipeline_cache) vkDestroyPipelineCache(dev->device, dev->pipeline_cache, nullptr);
    gpu_mem_destroy_all(dev);
    // Everything made from the device must be gone by now, so any new kind of device object has to
    // be destroyed above this line.
    vkDestroyDevice(dev->device, nullptr);
  }
  // The messenger belongs to the instance and is kept until the device is gone, so messages about
  // the device teardown are still counted.
  if (dev->messenger) {
    auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(dev->instance,
                                                                              "vkDestroyDebugUtilsMessengerEXT");
    if (destroy) destroy(dev->instance, dev->messenger, nullptr);
  }
  if (dev->instance) vkDestroyInstance(dev->instance, nullptr);
  // Must come last: the callback chained at instance creation can still write to dev while
  // vkDestroyInstance runs.
  delete dev;
}

const GpuDeviceInfo &gpu_device_info(const GpuDevice *dev) { return dev->info; }

// Messages raised while a device is destroyed can no longer be read from that device, so a null
// argument gives the process total, which outlives it.
uint32_t gpu_validation_messages(GpuDevice *dev) {
  return dev ? dev->validation_messages.load() : g_validation_total.load();
}

bool gpu_wait_idle(GpuDevice *dev) {
  if (!dev) return gpu_fail("no device");
  VkResult r;
  {
    // Vulkan wants access to a queue to be serialised by the caller, and this lock does that for
    // the wait. The inner block releases it before the submissions are polled.
    std::lock_guard<std::mutex> lock(dev->submit_lock);
    r = vkQueueWaitIdle(dev->queue);
  }
  // Polling and releases run even when the wait failed; its result is kept in r and reported
  // afterwards.
  gpu_poll_submissions(dev, false);
  gpu_run_releases(dev, false);
  return r == VK_SUCCESS ? true : gpu_vk_fail("vkQueueWaitIdle", r);
}

// ---------------------------------------------------------------- Vulkan access

bool gpu_vk_handles(GpuDevice *dev, VkInstance *inst, VkPhysicalDevice *phys, VkDevice *device, uint32_t *qfam) {
  if (!dev || !dev->device) return gpu_fail("no device");
  // Each output may be null when the caller does not need it. The handles still belong to the
  // device and become invalid in gpu_destroy_device.
  if (inst) *inst = dev->instance;
  if (phys) *phys = dev->phys;
  if (device) *device = dev->device;
  if (qfam) *qfam = dev->qfam;
  return true;
}

PFN_vkGetInstanceProcAddr gpu_vk_get_instance_proc_addr(void) { return vkGetInstanceProcAddr; }

size_t gpu_vk_cache_data(GpuDevice *dev, void *buf, size_t cap) {
  if (!dev || !dev->pipeline_cache) return 0;
  // Held over both calls, so that gpu_vk_set_cache_data cannot replace and destroy the cache
  // between asking for its size and reading it.
  std::unique_lock<std::shared_mutex> lock(dev->pipeline_cache_lock);
  size_t size = 0;
  VkResult r = vkGetPipelineCacheData(dev->device, dev->pipeline_cache, &size, nullptr);
  // Vulkan errors are negative, while VK_INCOMPLETE is positive and counts as success. With 5000
  // bytes of cache and a cap of 4096, the second call is given 4096 and the result is at most
  // that. With a null buf the full size is returned and cap plays no part.
  if (r >= 0 && buf) {
    // Not every driver reports back how much it wrote, so it is asked for no more than it has.
    size = size < cap ? size : cap;
    r = vkGetPipelineCacheData(dev->device, dev->pipeline_cache, &size, buf);
  }
  // A failure returns 0 just as a missing cache does, but only this case records an error.
  if (r < 0) {
    gpu_vk_fail("vkGetPipelineCacheData", r);
    return 0;
  }
  return size;
}

// A driver must reject foreign data, but not every one checks thoroughly: the header version one
// layout is checked here (length, version, vendor, device, cache UUID) before the driver sees it.
static bool cache_header_fits(GpuDevice *dev, const void *data, size_t size) {
  // The fixed header is four 32-bit fields plus a 16-byte UUID, 32 bytes in all. Shorter data is
  // refused before anything is read from it.
  if (size < 16 + VK_UUID_SIZE) return false;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t length, version, vendor, device;
  // Copied rather than read through a cast, because the caller's data may start at any alignment.
  std::memcpy(&length, p, 4);
  std::memcpy(&version, p + 4, 4);
  std::memcpy(&vendor, p + 8, 4);
  std::memcpy(&device, p + 12, 4);
  // The stated header length must cover the 32 bytes and fit inside the data. Vendor, device and
  // UUID must match this GPU, since a cache made by another GPU or an incompatible driver is of no
  // use.
  return length >= 16 + VK_UUID_SIZE && length <= size && version == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
         vendor == dev->props.vendorID && device == dev->props.deviceID &&
         std::memcmp(p + 16, dev->props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

bool gpu_vk_set_cache_data(GpuDevice *dev, const void *data, size_t size, bool *taken) {
  // Set before any return, so *taken is false on every failure path.
  if (taken) *taken = false;
  if (!dev || !dev->device) return gpu_fail("no device");
  if (!data) size = 0;
  // Data that does not fit is dropped rather than reported: the call goes on with size 0 and makes
  // an empty cache.
  if (size && !cache_header_fits(dev, data, size)) size = 0;
  VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  ci.initialDataSize = size;
  ci.pInitialData = size ? data : nullptr;
  VkPipelineCache cache = VK_NULL_HANDLE;
  VkResult r = vkCreatePipelineCache(dev->device, &ci, nullptr, &cache);
  // The driver may still refuse data whose header fits, so a second attempt is made without it.
  // When the first attempt was already empty, a retry would change nothing.
  if (r != VK_SUCCESS && size) {
    ci.initialDataSize = 0;
    ci.pInitialData = nullptr;
    r = vkCreatePipelineCache(dev->device, &ci, nullptr, &cache);
  }
  // The old cache has not been touched yet, so after a failure the device keeps using it.
  if (r != VK_SUCCESS) return gpu_vk_fail("vkCreatePipelineCache", r);
  // Reads the create record instead of size, because the retry clears the record and leaves size
  // as it was.
  if (taken) *taken = ci.initialDataSize != 0;
  // Creation ran outside the lock, which covers just the swap. Taking it exclusively waits for
  // other holders to finish, so the old cache is not destroyed under them.
  std::unique_lock<std::shared_mutex> lock(dev->pipeline_cache_lock);
  if (dev->pipeline_cache) vkDestroyPipelineCache(dev->device, dev->pipeline_cache, nullptr);
  dev->pipeline_cache = cache;
  return true;
}
