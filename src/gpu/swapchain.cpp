// Window: an SDL2 window's surface, its swapchain, present modes, frames in flight, and the
// acquisition and presentation of swapchain textures.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>

#include "gpu/gpu_internal.h"

// Sizes the per-slot arrays in GpuWindow. The error text in gpu_set_frames_in_flight spells out
// the same bound and must change with it.
constexpr uint32_t kMaxFramesInFlight = 3;

// State of the device's one window. Some of it is kept per swapchain image (images, rendered) and
// some per frame slot (acquired, frame_fence), and the two indices are unrelated: the slot follows
// from frame, while the image index is whatever the acquire returns.
struct GpuWindow {
  SDL_Window *window = nullptr;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
  uint32_t width = 0, height = 0;
  std::vector<GpuTexture *> images;
  std::vector<VkSemaphore> rendered;  // per image: the submission that drew it is done
  // Per frame slot, as the image index is not known until the acquire that signals the semaphore
  // has returned.
  VkSemaphore acquired[kMaxFramesInFlight] = {};
  // Each non-null entry holds one reference, taken in gpu_window_present.
  GpuFence *frame_fence[kMaxFramesInFlight] = {};
  uint32_t frame = 0, frames_in_flight = 2;
  GpuPresentMode mode = GPU_PRESENT_VSYNC;
  // When not empty, narrows the modes that gpu_supports_present_mode accepts.
  std::vector<GpuPresentMode> override_modes;
  // A suboptimal acquire sets it too. The next acquisition then rebuilds the swapchain, and
  // create_swapchain clears it.
  bool stale = false;  // out of date or suboptimal at the last present
  // Goes up with each new swapchain, so a change tells users that earlier swapchain textures are
  // gone.
  uint32_t generation = 0;
};

// Indexed by GpuPresentMode, so the order must match that enum.
static const VkPresentModeKHR kPresentModes[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                                 VK_PRESENT_MODE_IMMEDIATE_KHR};

// ---------------------------------------------------------------- swapchain

static void drop_frame_fences(GpuDevice *dev, GpuWindow *w) {
  // Iterates by reference so that the slots themselves become null and no later acquire waits on a
  // released fence.
  for (GpuFence *&f : w->frame_fence) {
    if (f) gpu_fence_release(dev, f);
    f = nullptr;
  }
}

// Destroys without waiting, so the queue must be idle whenever there are images to drop.
static void destroy_images(GpuDevice *dev, GpuWindow *w) {
  for (GpuTexture *t : w->images) gpu_destroy_texture_now(dev, t);
  w->images.clear();
  for (VkSemaphore s : w->rendered) vkDestroySemaphore(dev->device, s, nullptr);
  w->rendered.clear();
}

static void wait_queue_idle(GpuDevice *dev) {
  {
    // Vulkan wants access to a queue serialised, and waiting for idle counts as access, so it
    // takes the lock that guards submission.
    std::lock_guard<std::mutex> lock(dev->submit_lock);
    vkQueueWaitIdle(dev->queue);
  }
  gpu_poll_submissions(dev, false);
}

// Builds a swapchain from the window's current size, format and mode, replacing any earlier one.
// Failures up to the zero-area test leave the old swapchain in place; after vkCreateSwapchainKHR
// it is gone either way.
static bool create_swapchain(GpuDevice *dev, GpuWindow *w) {
  int dw = 0, dh = 0;
  SDL_Vulkan_GetDrawableSize(w->window, &dw, &dh);
  VkSurfaceCapabilitiesKHR caps;
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(dev->phys, w->surface, &caps);
  if (r != VK_SUCCESS) return gpu_vk_fail("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r);
  VkExtent2D extent = caps.currentExtent;
  // This special value means the surface takes its size from the swapchain, so the drawable size
  // is used, clamped to what the surface allows.
  if (extent.width == UINT32_MAX) {
    extent.width = std::clamp<uint32_t>((uint32_t)dw, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp<uint32_t>((uint32_t)dh, caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  if (extent.width == 0 || extent.height == 0) return gpu_fail("the window has no area");
  // One image above the minimum, so that acquiring need not wait on the driver. A maxImageCount of
  // 0 means no limit: a minimum of 2 gives 3 images, or 2 if the maximum is 2.
  uint32_t images = std::max(caps.minImageCount + 1, 2u);
  if (caps.maxImageCount) images = std::min(images, caps.maxImageCount);
  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                            (caps.supportedUsageFlags & (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
  VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // Without opaque, x & -x picks the lowest supported bit: flags 0x6 give 0x2.
  if (!(caps.supportedCompositeAlpha & alpha))
    alpha = (VkCompositeAlphaFlagBitsKHR)(caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);

  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = w->surface;
  ci.minImageCount = images;
  ci.imageFormat = w->format;
  ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  ci.imageUsage = usage;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = alpha;
  ci.presentMode = kPresentModes[w->mode];
  ci.clipped = VK_TRUE;
  ci.oldSwapchain = w->swapchain;
  VkSwapchainKHR sc;
  r = vkCreateSwapchainKHR(dev->device, &ci, nullptr, &sc);
  // Passing oldSwapchain retires it even when creation fails, so it is dropped before r is looked
  // at. The views go first, as they refer to its images.
  destroy_images(dev, w);
  if (w->swapchain) vkDestroySwapchainKHR(dev->device, w->swapchain, nullptr);
  w->swapchain = VK_NULL_HANDLE;
  if (r != VK_SUCCESS) return gpu_vk_fail("vkCreateSwapchainKHR", r);
  w->swapchain = sc;
  w->width = extent.width;
  w->height = extent.height;
  w->stale = false;
  w->generation++;

  uint32_t n = 0;
  vkGetSwapchainImagesKHR(dev->device, sc, &n, nullptr);
  // The driver may make more images than asked for, so the count comes from the swapchain.
  std::vector<VkImage> list(n);
  vkGetSwapchainImagesKHR(dev->device, sc, &n, list.data());
  for (VkImage img : list) {
    GpuTexture *t = new GpuTexture;
    t->desc = {w->format == VK_FORMAT_B8G8R8A8_UNORM ? GPU_FORMAT_BGRA8 : GPU_FORMAT_RGBA8,
               GPU_TEXTURE_COLOR_TARGET, extent.width, extent.height, 1, 1};
    t->vk_format = w->format;
    t->image = img;
    t->aspects = VK_IMAGE_ASPECT_COLOR_BIT;
    t->resting = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Keeps gpu_destroy_texture_now from destroying the image and gpu_release_texture from
    // queueing the texture.
    t->swapchain = true;
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = w->format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(dev->device, &vi, nullptr, &t->target_view);
    w->images.push_back(t);
    // One semaphore per image, not per slot: presentation may still be waiting on it until the
    // same image is acquired again.
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s;
    vkCreateSemaphore(dev->device, &si, nullptr, &s);
    w->rendered.push_back(s);
  }
  return true;
}

static bool recreate(GpuDevice *dev, GpuWindow *w) {
  // The wait must come first, since create_swapchain destroys views and semaphores that submitted
  // work may use.
  wait_queue_idle(dev);
  drop_frame_fences(dev, w);
  return create_swapchain(dev, w);
}

// ---------------------------------------------------------------- claiming and releasing

static bool pick_format(GpuDevice *dev, GpuWindow *w) {
  uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(dev->phys, w->surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> list(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(dev->phys, w->surface, &n, list.data());
  // The outer loop runs over our preference, so BGRA wins wherever the surface lists it.
  for (VkFormat want : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM})
    for (const VkSurfaceFormatKHR &f : list)
      if (f.format == want && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        w->format = want;
        return true;
      }
  return gpu_fail("the window offers no 8-bit UNORM standard-range format");
}

bool gpu_claim_window(GpuDevice *dev, SDL_Window *window) {
  if (!dev || !window) return gpu_fail("no device or window");
  if (dev->window) return gpu_fail("the device already has a window");
  if (!dev->has_swapchain_ext) return gpu_fail("the GPU cannot present (no VK_KHR_swapchain)");
  GpuWindow *w = new GpuWindow;
  w->window = window;
  if (!SDL_Vulkan_CreateSurface(window, dev->instance, &w->surface)) {
    gpu_fail("SDL_Vulkan_CreateSurface failed (%s)", SDL_GetError());
    delete w;
    return false;
  }
  VkBool32 present = VK_FALSE;
  vkGetPhysicalDeviceSurfaceSupportKHR(dev->phys, dev->qfam, w->surface, &present);
  bool ok = present ? pick_format(dev, w) : gpu_fail("the GPU's queue cannot present to this window");
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  for (VkSemaphore &s : w->acquired) vkCreateSemaphore(dev->device, &si, nullptr, &s);
  // Attached before the swapchain is made, so that a failure can be undone through
  // gpu_release_window, which works on dev->window.
  dev->window = w;
  if (ok) ok = create_swapchain(dev, w);
  if (!ok) {
    // Saved because releasing the window could replace the message.
    std::string why = gpu_error();
    gpu_release_window(dev);
    gpu_fail("%s", why.c_str());
  }
  return ok;
}

// Does not wait, so the queue must already be idle; gpu_release_window sees to that. The surface
// goes after the swapchain built on it, as Vulkan requires.
void gpu_window_destroy(GpuDevice *dev) {
  GpuWindow *w = dev->window;
  if (!w) return;
  drop_frame_fences(dev, w);
  destroy_images(dev, w);
  if (w->swapchain) vkDestroySwapchainKHR(dev->device, w->swapchain, nullptr);
  for (VkSemaphore s : w->acquired)
    if (s) vkDestroySemaphore(dev->device, s, nullptr);
  if (w->surface) vkDestroySurfaceKHR(dev->instance, w->surface, nullptr);
  delete w;
  dev->window = nullptr;
}

void gpu_release_window(GpuDevice *dev) {
  if (!dev || !dev->window) return;
  wait_queue_idle(dev);
  gpu_window_destroy(dev);
}

// ---------------------------------------------------------------- present modes and frames in flight

bool gpu_supports_present_mode(GpuDevice *dev, GpuPresentMode mode) {
  // The bound on mode also protects the index into kPresentModes. An override can only take modes
  // away; the surface still has to offer what is left.
  if (!dev || !dev->window || mode > GPU_PRESENT_IMMEDIATE) return false;
  GpuWindow *w = dev->window;
  if (!w->override_modes.empty() &&
      std::find(w->override_modes.begin(), w->override_modes.end(), mode) == w->override_modes.end())
    return false;
  uint32_t n = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(dev->phys, w->surface, &n, nullptr);
  std::vector<VkPresentModeKHR> list(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(dev->phys, w->surface, &n, list.data());
  return std::find(list.begin(), list.end(), kPresentModes[mode]) != list.end();
}

GpuPresentMode gpu_present_mode_fallback(GpuDevice *dev, GpuPresentMode wanted) {
  // Steps down from the wanted mode to the first supported one. VSYNC ends the loop untested,
  // because Vulkan requires FIFO of any surface that can present.
  uint32_t m = wanted > GPU_PRESENT_IMMEDIATE ? (uint32_t)GPU_PRESENT_IMMEDIATE : (uint32_t)wanted;
  for (; m > GPU_PRESENT_VSYNC; m--)
    if (gpu_supports_present_mode(dev, (GpuPresentMode)m)) break;
  return (GpuPresentMode)m;
}

bool gpu_set_present_mode(GpuDevice *dev, GpuPresentMode mode) {
  if (!dev || !dev->window) return gpu_fail("no window");
  if (mode != GPU_PRESENT_VSYNC && !gpu_supports_present_mode(dev, mode))
    return gpu_fail("the window does not support this present mode");
  GpuWindow *w = dev->window;
  GpuPresentMode old = w->mode;
  // Set before recreate because create_swapchain reads it. On failure the old mode is put back and
  // its swapchain rebuilt, with the first error kept for the caller.
  w->mode = mode;
  if (recreate(dev, w)) return true;
  std::string why = gpu_error();
  w->mode = old;
  recreate(dev, w);
  return gpu_fail("%s", why.c_str());
}

GpuPresentMode gpu_present_mode(GpuDevice *dev) {
  return dev && dev->window ? dev->window->mode : GPU_PRESENT_VSYNC;
}

void gpu_override_present_modes(GpuDevice *dev, const GpuPresentMode *modes, uint32_t n) {
  if (!dev || !dev->window) return;
  // Affects later queries only; the current mode and swapchain stay as they are.
  dev->window->override_modes.assign(modes, modes + n);
}

bool gpu_set_frames_in_flight(GpuDevice *dev, uint32_t n) {
  if (!dev || !dev->window) return gpu_fail("no window");
  if (n < 1 || n > kMaxFramesInFlight) return gpu_fail("%u frames in flight (1 to 3)", n);
  // The slot is frame modulo this count, so a change renumbers the slots: frame 5 is slot 1 of 2
  // but slot 2 of 3. All earlier frames must be finished and their fences dropped first.
  wait_queue_idle(dev);
  drop_frame_fences(dev, dev->window);
  dev->window->frames_in_flight = n;
  return true;
}

GpuTextureFormat gpu_swapchain_format(GpuDevice *dev) {
  if (!dev || !dev->window) return GPU_FORMAT_INVALID;
  return dev->window->format == VK_FORMAT_B8G8R8A8_UNORM ? GPU_FORMAT_BGRA8 : GPU_FORMAT_RGBA8;
}

uint32_t gpu_swapchain_generation(GpuDevice *dev) { return dev && dev->window ? dev->window->generation : 0; }

// ---------------------------------------------------------------- acquisition and presentation

bool gpu_acquire_swapchain_texture(GpuCommandBuffer *cmd, GpuTexture **tex, uint32_t *width, uint32_t *height) {
  if (tex) *tex = nullptr;
  if (!cmd || !tex) return gpu_fail("no command buffer");
  GpuDevice *dev = cmd->dev;
  GpuWindow *w = dev->window;
  if (!w) return gpu_fail("no window");
  if (cmd->swapchain_acquired) return gpu_fail("this command buffer already holds a swapchain texture");
  int dw = 0, dh = 0;
  SDL_Vulkan_GetDrawableSize(w->window, &dw, &dh);
  // A hidden or empty window is not an error: the result is true with *tex null, so callers must
  // test both.
  if ((SDL_GetWindowFlags(w->window) & SDL_WINDOW_MINIMIZED) || dw <= 0 || dh <= 0) return true;
  if ((w->stale || !w->swapchain || (uint32_t)dw != w->width || (uint32_t)dh != w->height) && !recreate(dev, w))
    return false;

  // Waits for the last frame that used this slot, which bounds how far the CPU runs ahead and
  // frees the slot's semaphore for reuse. With 2 in flight, frame 4 takes slot 0 and waits for
  // frame 2.
  uint32_t slot = w->frame % w->frames_in_flight;
  if (GpuFence *f = w->frame_fence[slot]) {
    gpu_fence_wait(dev, true, &f, 1);
    gpu_fence_release(dev, f);
    w->frame_fence[slot] = nullptr;
  }
  uint32_t index = 0;
  // Starts as out of date to enter the loop. A real out-of-date result gets one rebuild and one
  // more try.
  VkResult r = VK_ERROR_OUT_OF_DATE_KHR;
  for (int attempt = 0; attempt < 2 && r == VK_ERROR_OUT_OF_DATE_KHR; attempt++) {
    if (attempt && !recreate(dev, w)) return false;
    r = vkAcquireNextImageKHR(dev->device, w->swapchain, UINT64_MAX, w->acquired[slot], VK_NULL_HANDLE, &index);
  }
  // A suboptimal acquire still hands over an image and signals the semaphore, so this frame goes
  // ahead and the rebuild waits for the next one.
  if (r == VK_SUBOPTIMAL_KHR) w->stale = true;
  else if (r != VK_SUCCESS) return gpu_vk_fail("vkAcquireNextImageKHR", r);

  GpuTexture *t = w->images[index];
  // Coming from UNDEFINED discards what the image held, so a frame cannot count on earlier
  // contents.
  gpu_image_barrier(cmd->cb, t, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  cmd->swapchain_acquired = true;
  // Kept for gpu_window_prepare_submit and gpu_window_present, which find the image and slot
  // through the command buffer.
  cmd->swapchain_image = index;
  cmd->swapchain_slot = slot;
  cmd->wait_semaphore = w->acquired[slot];
  *tex = t;
  if (width) *width = w->width;
  if (height) *height = w->height;
  return true;
}

// Records into cmd, so it must run before recording ends. The semaphore it hands back has to be
// signalled by the submission, because gpu_window_present waits on it.
void gpu_window_prepare_submit(GpuCommandBuffer *cmd, VkSemaphore *signal) {
  GpuWindow *w = cmd->dev->window;
  GpuTexture *t = w->images[cmd->swapchain_image];
  gpu_image_barrier(cmd->cb, t, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  *signal = w->rendered[cmd->swapchain_image];
}

void gpu_window_present(GpuCommandBuffer *cmd, GpuFence *fence) {  // submit_lock held
  GpuWindow *w = cmd->dev->window;
  VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &w->rendered[cmd->swapchain_image];
  pi.swapchainCount = 1;
  pi.pSwapchains = &w->swapchain;
  pi.pImageIndices = &cmd->swapchain_image;
  VkResult r = vkQueuePresentKHR(cmd->dev->queue, &pi);
  // A failed present is only logged, and the frame still counts, so the slot and its fence stay in
  // step.
  if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) w->stale = true;
  else if (r != VK_SUCCESS) SDL_Log("gpu: present failed (%s)", gpu_vk_result_name(r));
  fence->refs++;  // the frame slot's reference, dropped when the slot comes round again
  w->frame_fence[cmd->swapchain_slot] = fence;
  // Only a present advances the frame, so the next acquisition takes the next slot.
  w->frame++;
}
