// The bridge: one frame-generation state for the process, the generator built and rebuilt for the
// frames fed, the hand-over and presentation blits, the scene-cut answer and the pacing slot.
#include "framegen/lsfg_bridge.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "framegen/lsfg_bridge_state.h"
#include "framegen/lsfg_generator.h"
#include "framegen/lsfg_record.h"
#include "framegen/lsfg_status.h"
#include "framegen/lsfg_vulkan.h"
#include "framegen/shader_pack.h"
#include "gpu/gpu.h"
#include "host/clock.h"
#include "host/fs.h"

uint64_t (*lsfg_clock_ns)(void) = host_clock_ns;

namespace {

struct BridgeState {
  bool ready = false;
  GpuDevice *gpu_device = nullptr;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice vk_device = VK_NULL_HANDLE;
  ShaderMap shaders;
  std::unique_ptr<lsfg::FrameGenerator> generator;
  int32_t multiplier = 2;
  bool performance = false;
  bool failed = false;
  uint32_t failed_width = 0, failed_height = 0;
  bool frame_fed = false;
  uint64_t last_pacing_ns = 0;
  double frame_interval_ns = 0.0;
};

// Never destroyed: the generator's objects belong to a device that may be gone at exit.
BridgeState &state() {
  static BridgeState *s = new BridgeState;
  return *s;
}

void set_status(const std::string &text) { lsfg_set_status(text.c_str()); }

void destroy_generator(BridgeState &s) {
  if (!s.generator) return;
  gpu_wait_idle(s.gpu_device);
  s.generator.reset();
  s.frame_fed = false;
}

bool start_sequence(BridgeState &s, GpuDevice *device, const char *dll_path, const char *cache_path) {
  s.gpu_device = device;
  if (!device || std::string(gpu_device_info(device).driver ? gpu_device_info(device).driver : "") != "vulkan") {
    set_status("Frame generation needs the Vulkan GPU driver.");
    return false;
  }
  VkInstance instance = VK_NULL_HANDLE;
  uint32_t family = 0;
  if (!gpu_vk_handles(device, &instance, &s.physical_device, &s.vk_device, &family)) {
    set_status("SDL gave out no Vulkan device (patches/SDL not applied?).");
    return false;
  }
  PFN_vkGetInstanceProcAddr get = gpu_vk_get_instance_proc_addr();
  if (!get) {
    set_status("No Vulkan loader.");
    return false;
  }
  vk_load_global_functions(get);
  vk_load_instance_functions(instance);
  if (const char *missing = vk_load_device_functions(s.vk_device)) {
    set_status(std::string("The Vulkan driver lacks ") + missing + ".");
    return false;
  }
  VkPhysicalDeviceProperties props{};
  lsfg_vk.vkGetPhysicalDeviceProperties(s.physical_device, &props);
  SDL_Log("lsfg: on %s", props.deviceName);
  std::string error;
  if (!lsfg_device_check(s.physical_device, gpu_device_info(device), error)) {
    set_status(error);
    return false;
  }
  if (!dll_path || !*dll_path) {
    set_status(
        "Lossless.dll was not found: choose it in Options > Advanced, or put it in the lossless_scaling folder next to "
        "the settings.");
    return false;
  }
  const uint64_t began = lsfg_clock_ns();
  std::string cache = cache_path ? cache_path : "";
  size_t slash = cache.find_last_of('/');
  if (slash != std::string::npos && slash > 0) host_create_directory(cache.substr(0, slash).c_str());
  if (!shader_pack_load(dll_path, cache, s.shaders, error)) {
    set_status("Lossless.dll can't be used: " + error);
    return false;
  }
  SDL_Log("lsfg: Lossless Scaling's shaders ready in %.1f s", (double)(lsfg_clock_ns() - began) / 1e9);
  s.ready = true;
  set_status("");
  return true;
}

// Builds, keeps or replaces the generator for a fed frame of width x height.
void ensure_generator(BridgeState &s, uint32_t width, uint32_t height) {
  const uint32_t count = (uint32_t)std::clamp(s.multiplier, 1, 8) - 1;
  const float flow = lsfg_flow_scale(height);
  if (s.generator) {
    const lsfg::Settings &g = s.generator->settings();
    VkExtent2D e = s.generator->extent();
    if (g.count == count && g.performance == s.performance && g.flow_scale == flow && e.width == width &&
        e.height == height)
      return;
    destroy_generator(s);
  }
  if (s.failed && width == s.failed_width && height == s.failed_height) return;
  s.failed = false;
  if (count == 0) return;
  std::string error;
  s.generator = lsfg::FrameGenerator::create(s.physical_device, s.vk_device, s.shaders,
                                             {count, s.performance, flow, false}, {width, height}, error);
  if (!s.generator) {
    s.failed = true, s.failed_width = width, s.failed_height = height;
    set_status(error);
    return;
  }
  s.last_pacing_ns = 0;
  s.frame_interval_ns = 0.0;
  SDL_Log("lsfg: generating %u frame%s per game frame at %ux%u (%s mode, flow scale %.2f)", count,
          count == 1 ? "" : "s", width, height, s.performance ? "performance" : "quality", flow);
  set_status("");
}

// The textures of the renderer rest in the layout the GPU layer gives them (colour attachment
// for a colour target, shader read for one that is also sampled; swapchain images are colour
// attachments once acquired). Every earlier use ends in a barrier to all commands, so leaving the
// resting layout waits for colour-attachment output, and returning to it makes the transfer's
// work visible to the attachment stage that the GPU layer's next barrier waits on.
void barrier_from_resting(VkCommandBuffer cmd, GpuTexture *texture, VkImageLayout to, VkAccessFlags dst) {
  lsfg_cmd_image_barrier(cmd, gpu_vk_image(texture), gpu_vk_resting_layout(texture), to,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, dst);
}

void barrier_to_resting(VkCommandBuffer cmd, GpuTexture *texture, VkImageLayout from, VkAccessFlags src) {
  lsfg_cmd_image_barrier(cmd, gpu_vk_image(texture), from, gpu_vk_resting_layout(texture),
                         VK_PIPELINE_STAGE_TRANSFER_BIT, src, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
}

// A texture smaller than the size it is handed with would be read or written past its edges.
bool fits(GpuTexture *texture, uint32_t width, uint32_t height) {
  return width <= gpu_texture_width(texture) && height <= gpu_texture_height(texture);
}

}  // namespace

float lsfg_flow_scale(uint32_t height) {
  const char *text = getenv("KVR_LSFG_FLOW");
  if (text && *text) {
    float value = (float)atof(text);
    if (value > 0) return std::clamp(value, 0.25f, 1.0f);
  }
  return lsfg::FrameGenerator::default_flow_scale(height);
}

const lsfg::FrameGenerator *lsfg_current_generator(void) { return state().generator.get(); }

int32_t lsfg_current_multiplier(void) { return state().multiplier; }

void lsfg_set_settings(int32_t multiplier, bool performance) {
  BridgeState &s = state();
  if (multiplier != s.multiplier || performance != s.performance) s.failed = false;
  s.multiplier = multiplier;
  s.performance = performance;
}

bool lsfg_start(GpuDevice *device, const char *dll_path, const char *cache_path) {
  BridgeState &s = state();
  if (s.ready) return true;
  bool ok = false;
  try {
    ok = start_sequence(s, device, dll_path, cache_path);
  } catch (const std::exception &e) {
    set_status(std::string("Frame generation failed to start: ") + e.what());
  }
  if (ok) return true;
  std::string kept = lsfg_status_text();
  s = BridgeState();
  set_status(kept);
  return false;
}

void lsfg_stop(void) {
  BridgeState &s = state();
  destroy_generator(s);
  std::string kept = lsfg_status_text();
  s = BridgeState();
  set_status(kept);
}

uint32_t lsfg_feed_frame(GpuCommandBuffer *cmd, GpuTexture *frame, uint32_t width, uint32_t height) {
  BridgeState &s = state();
  if (!s.ready || !cmd || !frame || !width || !height || !fits(frame, width, height)) return 0;
  try {
    ensure_generator(s, width, height);
    if (!s.generator) return 0;
    VkCommandBuffer vk = gpu_vk_command_buffer(cmd);
    if (!vk) throw std::runtime_error("the command buffer is inside a pass");
    barrier_from_resting(vk, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT);
    s.generator->present(vk, gpu_vk_image(frame), {width, height});
    uint32_t result = s.generator->dispatch(vk) ? s.generator->settings().count : 0;
    barrier_to_resting(vk, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0);
    s.frame_fed = true;
    return result;
  } catch (const std::exception &e) {
    set_status(std::string("Frame generation stopped: ") + e.what());
    destroy_generator(s);
    s.failed = true, s.failed_width = width, s.failed_height = height;
    return 0;
  }
}

bool lsfg_scene_cut(void) {
  BridgeState &s = state();
  if (!s.generator || !s.frame_fed) return false;
  s.frame_fed = false;
  return s.generator->scene_cut(0.15f);
}

uint64_t lsfg_frame_slot_ns(uint32_t frames) {
  BridgeState &s = state();
  const uint64_t now = lsfg_clock_ns();
  if (s.last_pacing_ns != 0) {
    const double d = (double)(now - s.last_pacing_ns);
    if (d < 250000000.0) s.frame_interval_ns = s.frame_interval_ns > 0 ? 0.75 * s.frame_interval_ns + 0.25 * d : d;
  }
  s.last_pacing_ns = now;
  if (s.frame_interval_ns <= 0 || frames == 0) return 0;
  return (uint64_t)(s.frame_interval_ns / frames);
}

void lsfg_present_frame(GpuCommandBuffer *cmd, int32_t index, GpuTexture *frame, uint32_t frame_width,
                        uint32_t frame_height, GpuTexture *target, uint32_t target_width, uint32_t target_height) {
  BridgeState &s = state();
  if (!s.ready || !cmd || !target || !target_width || !target_height || !fits(target, target_width, target_height))
    return;
  VkCommandBuffer vk = gpu_vk_command_buffer(cmd);
  if (!vk) return;
  VkImage dst = gpu_vk_image(target);
  barrier_from_resting(vk, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT);
  if (index >= 0 && s.generator) {
    s.generator->blit_generated(vk, (uint32_t)index, dst, {0, 0}, {target_width, target_height});
  } else if (frame && frame_width && frame_height && fits(frame, frame_width, frame_height)) {
    VkImage src = gpu_vk_image(frame);
    barrier_from_resting(vk, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT);
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[1] = {(int32_t)frame_width, (int32_t)frame_height, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffsets[1] = {(int32_t)target_width, (int32_t)target_height, 1};
    const bool same = frame_width == target_width && frame_height == target_height;
    lsfg_vk.vkCmdBlitImage(vk, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region, same ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    barrier_to_resting(vk, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0);
  }
  barrier_to_resting(vk, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT);
}
