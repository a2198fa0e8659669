// The frame generator: resources, context, the scene-detection path and the recording operations.
#include "framegen/lsfg_generator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "framegen/lsfg_record.h"
#include "framegen/lsfg_vulkan.h"

namespace lsfg {

namespace {

using LSFG::Core::Image;

// One barrier from the image's recorded layout to layout; the cell then holds the new layout.
void image_transition(VkCommandBuffer cmd, const Image &image, VkPipelineStageFlags src_stage, VkAccessFlags src,
                      VkPipelineStageFlags dst_stage, VkAccessFlags dst, VkImageLayout layout) {
  // The barrier has to be recorded before the cell changes, because layout() supplies the old
  // layout. The cell follows recording, not execution, so command buffers must be submitted in the
  // order they were recorded.
  lsfg_cmd_image_barrier(cmd, image.handle(), image.layout(), layout, src_stage, src, dst_stage, dst);
  image.set_layout(layout);
}

// One blit of the whole source into the destination rectangle; LINEAR only when sizes differ.
void blit(VkCommandBuffer cmd, VkImage src, VkImageLayout src_layout, VkExtent2D src_extent, VkImage dst,
          VkImageLayout dst_layout, VkOffset2D offset, VkExtent2D size) {
  VkImageBlit region{};
  // srcOffsets[0] stays zero from the value initialisation, so the source box starts at the
  // image's origin.
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.srcOffsets[1] = {(int32_t)src_extent.width, (int32_t)src_extent.height, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstOffsets[0] = {offset.x, offset.y, 0};
  region.dstOffsets[1] = {offset.x + (int32_t)size.width, offset.y + (int32_t)size.height, 1};
  const bool same = src_extent.width == size.width && src_extent.height == size.height;
  lsfg_vk.vkCmdBlitImage(cmd, src, src_layout, dst, dst_layout, 1, &region, same ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
}

constexpr VkPipelineStageFlags COMPUTE = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, TRANSFER = VK_PIPELINE_STAGE_TRANSFER_BIT;

// The source images, frame counter and generated frames of whichever context was built.
struct ContextView {
  std::array<Image, 2> *sources;
  uint64_t *frame_counter;
  const LSFG::Images *outputs;
};
// The pointers lead into the state and stay valid only while its context lives. create fills
// exactly one of the two contexts, so the fallback branch needs no check of its own.
ContextView view(FrameGenerator::State &s) {
  if (s.quality_context)
    return {&s.quality_context->source_images, &s.quality_context->frame_counter, &s.quality_context->generate->outputs};
  return {&s.performance_context->source_images, &s.performance_context->frame_counter,
          &s.performance_context->generate->outputs};
}

}  // namespace

float scene_update(SceneState &scene, const uint8_t *pixels) {
  // 6 rows of 8 cells with 3 channels make 144 floats. A cell covers 8 x 6 pixels: pixel (63, 35)
  // falls in row 5, column 7, so its red value goes to index (5 * 8 + 7) * 3 = 141. Alpha is not
  // read.
  std::vector<float> grid(144, 0.0f);
  for (uint32_t y = 0; y < SCENE_HEIGHT; y++)
    for (uint32_t x = 0; x < SCENE_WIDTH; x++) {
      const uint8_t *p = pixels + y * SCENE_WIDTH * 4 + x * 4;
      float *cell = &grid[((y / 6) * 8 + x / 8) * 3];
      cell[0] += p[0], cell[1] += p[1], cell[2] += p[2];
    }
  float sum = 0;
  for (float &v : grid) {
    v /= 12240.0f;  // 48 pixels of at most 255
    sum += v;
  }
  // The old mean must be saved before the new one replaces it. After the first readback it is
  // still -1, which scene_decide takes as having no earlier frame.
  scene.previous_brightness = scene.brightness;
  scene.brightness = sum / 144.0f;
  // The first readback has no grid to compare with, so the difference keeps its initial -1 and
  // only the second one yields a real value.
  if (scene.previous_grid.size() == 144) {
    float change = 0;
    for (size_t i = 0; i < 144; i++) change += std::fabs(grid[i] - scene.previous_grid[i]);
    scene.difference = change / 144.0f;
  }
  scene.previous_grid = std::move(grid);
  return scene.difference;
}

bool scene_decide(SceneState &scene, float m, float threshold) {
  // Without the check for >= 0, the initial -1 would win the minimum and make the first readback
  // count as dark.
  const bool dark = scene.previous_brightness >= 0 && std::min(scene.brightness, scene.previous_brightness) < 0.03f;
  if (m >= threshold || (dark && m >= 0.02f)) scene.last_cut_frame = (int64_t)scene.fed_frames;
  // A cut marked at fed frame 10 gives true at 10 and 11 and false from 12 on. The test against -1
  // matters before any frame is fed, where 0 - (-1) = 1 would otherwise pass as a recent cut.
  return scene.last_cut_frame != -1 && (int64_t)scene.fed_frames - scene.last_cut_frame <= 1;
}

uint32_t descriptors_per_type(uint32_t count) {
  // The passes run once per game frame need 165 sampled images, every generated frame 567 more
  // (fewer of the other types): quality mode with 7 generated frames needs 4134.
  return std::max<uint32_t>(LSFG::Core::DescriptorPool::DESCRIPTORS_PER_TYPE, 256 + 640 * count);
}

float FrameGenerator::default_flow_scale(uint32_t height) {
  if (height <= 1080) return 1.0f;
  // 1440 lines give 0.75 and 2160 give 0.5; from 4320 lines upward the result stays at 0.25.
  return std::clamp(1080.0f / (float)height, 0.25f, 1.0f);
}

// Also runs when create throws halfway, hence the null checks. Nothing here waits for the GPU, so
// work that uses these objects must have finished and the device must still exist. Freeing the
// memory also ends its mapping, so scene_pixels is invalid afterwards.
FrameGenerator::State::~State() {
  quality_context.reset();
  performance_context.reset();
  if (scene_buffer) lsfg_vk.vkDestroyBuffer(scene_device, scene_buffer, nullptr);
  if (scene_memory) lsfg_vk.vkFreeMemory(scene_device, scene_memory, nullptr);
}

std::unique_ptr<FrameGenerator> FrameGenerator::create(VkPhysicalDevice physical_device, VkDevice device,
                                                       const ShaderMap &shaders, const Settings &settings,
                                                       VkExtent2D extent, std::string &error) {
  if (settings.count == 0 || extent.width == 0 || extent.height == 0) {
    error = "Invalid frame generation settings.";
    return nullptr;
  }
  // Only the passes get the clamped value; settings() still returns the scale the caller gave.
  const float flow = std::clamp(settings.flow_scale, 0.25f, 1.0f);
  const VkExtent2D f = LSFG::lsfg_flow_extent(extent, flow);
  if (f.width < MIN_FLOW_SIDE || f.height < MIN_FLOW_SIDE) {
    error = "The frame is too small for frame generation: " + std::to_string(extent.width) + "x" +
            std::to_string(extent.height) + " at flow scale " + std::to_string(flow).substr(0, 4) +
            " needs at least " + std::to_string(MIN_FLOW_SIDE) + " pixels a side.";
    return nullptr;
  }
  // From here on the state owns each object as soon as it is made, so an exception releases
  // everything through its destructor before the handler returns null.
  try {
    auto s = std::make_unique<State>();
    s->settings = settings;
    s->extent = extent;
    // The contexts are built from these resources, so the pool, the flow scale and the shader
    // loader must be in place before either emplace.
    GeneratorResources &r = s->resources;
    r.device = {device, physical_device};
    r.descriptor_pool = LSFG::Core::DescriptorPool(r.device, descriptors_per_type(settings.count));
    r.generation_count = settings.count;
    r.flow_scale = flow;
    r.mode_flag = settings.mode_flag;
    // The loader holds a reference to the caller's map, not a copy. A name that is not in the map
    // yields empty code.
    r.shader_objects.shader_loader = [&shaders](const std::string &name) {
      auto found = shaders.find(name);
      return found == shaders.end() ? std::vector<uint8_t>{} : found->second;
    };
    r.buffers_and_samplers.mode_flag = settings.mode_flag;
    r.buffers_and_samplers.flow_scale = flow;
    if (settings.performance)
      s->performance_context.emplace(r, extent, VK_FORMAT_R8G8B8A8_UNORM);
    else
      s->quality_context.emplace(r, extent, VK_FORMAT_R8G8B8A8_UNORM);
    // Replacing the cache also drops the loader, whose reference to shaders must not outlive this
    // call.
    r.shader_objects = ShaderObjectCache();  // the passes keep their own modules and pipelines

    // Set ahead of the buffer and memory, since the destructor needs the device to release them.
    s->scene_device = device;
    s->scene_image = Image(r.device, {SCENE_WIDTH, SCENE_HEIGHT}, VK_FORMAT_R8G8B8A8_UNORM,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = SCENE_BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (lsfg_vk.vkCreateBuffer(device, &bi, nullptr, &buffer) != VK_SUCCESS || !buffer)
      throw std::runtime_error("Couldn't create the scene detection buffer.");
    // Stored at once, so that a failure in a later step still destroys the buffer.
    s->scene_buffer = buffer;
    VkMemoryRequirements req{};
    lsfg_vk.vkGetBufferMemoryRequirements(device, buffer, &req);
    VkPhysicalDeviceMemoryProperties props{};
    lsfg_vk.vkGetPhysicalDeviceMemoryProperties(physical_device, &props);
    // scene_metric reads the mapped bytes without invalidating the range first, which is only
    // correct in coherent memory.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < props.memoryTypeCount && type == UINT32_MAX; i++)
      if ((req.memoryTypeBits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) type = i;
    const char *setup = "Couldn't set up the scene detection buffer.";
    if (type == UINT32_MAX) throw std::runtime_error(setup);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (lsfg_vk.vkAllocateMemory(device, &ai, nullptr, &memory) != VK_SUCCESS || !memory)
      throw std::runtime_error(setup);
    s->scene_memory = memory;
    void *mapped = nullptr;
    // The memory stays mapped for the generator's whole life, so a readback is a plain read
    // through scene_pixels.
    if (lsfg_vk.vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS ||
        lsfg_vk.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS || !mapped)
      throw std::runtime_error(setup);
    s->scene_pixels = (uint8_t *)mapped;
    return std::unique_ptr<FrameGenerator>(new FrameGenerator(std::move(s)));
  } catch (const std::exception &e) {
    error = std::string("Frame generation failed to start: ") + e.what();
    return nullptr;
  }
}

void FrameGenerator::present(VkCommandBuffer cmd, VkImage frame, VkExtent2D frame_extent) {
  State &s = *state_;
  ContextView ctx = view(s);
  // Frames alternate between the two sources: counter 4 picks image 0, counter 5 image 1. This
  // method does not advance the counter, so a second call before it moves overwrites the same
  // source.
  const Image &target = (*ctx.sources)[*ctx.frame_counter % 2];
  // Passes recorded earlier may still be reading this image, so the copy has to wait for the
  // compute stage.
  image_transition(cmd, target, COMPUTE, VK_ACCESS_SHADER_READ_BIT, TRANSFER, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  blit(cmd, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, frame_extent, target.handle(),
       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {0, 0}, s.extent);
  image_transition(cmd, target, TRANSFER, VK_ACCESS_TRANSFER_WRITE_BIT, COMPUTE, VK_ACCESS_SHADER_READ_BIT,
                   VK_IMAGE_LAYOUT_GENERAL);
  // There is one scene image and one buffer for all frames. This makes the new blit wait for the
  // copy that the previous call recorded from the same image.
  image_transition(cmd, s.scene_image, TRANSFER, VK_ACCESS_TRANSFER_READ_BIT, TRANSFER, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  blit(cmd, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, frame_extent, s.scene_image.handle(),
       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {0, 0}, {SCENE_WIDTH, SCENE_HEIGHT});
  image_transition(cmd, s.scene_image, TRANSFER, VK_ACCESS_TRANSFER_WRITE_BIT, TRANSFER, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // A row length of zero means tightly packed rows, so the buffer gets 64 * 4 = 256 bytes a row,
  // the stride scene_update assumes.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {SCENE_WIDTH, SCENE_HEIGHT, 1};
  lsfg_vk.vkCmdCopyImageToBuffer(cmd, s.scene_image.handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.scene_buffer, 1,
                                 &copy);
  // Makes the copied bytes visible to the CPU. It does not make the CPU wait: the caller still has
  // to wait for the command buffer before reading.
  VkBufferMemoryBarrier host{};
  host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  host.buffer = s.scene_buffer;
  host.size = VK_WHOLE_SIZE;
  lsfg_vk.vkCmdPipelineBarrier(cmd, TRANSFER, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &host, 0, nullptr);
  // Set while recording, before the GPU has written anything. If present runs again before a
  // readback, the newer copy replaces the older one, which then never enters the scene state.
  s.readback_pending = true;
  s.scene.fed_frames++;
}

bool FrameGenerator::dispatch(VkCommandBuffer cmd) {
  State &s = *state_;
  // Taken before the context records its passes, so it describes the state before this frame. At
  // counter 0 present has filled only the first source image.
  const bool had_previous = *view(s).frame_counter > 0;
  if (s.quality_context)
    s.quality_context->dispatch(cmd, s.settings.count);
  else
    s.performance_context->dispatch(cmd, s.settings.count);
  return had_previous;
}

void FrameGenerator::blit_generated(VkCommandBuffer cmd, uint32_t index, VkImage dst, VkOffset2D offset,
                                    VkExtent2D size) {
  const LSFG::Images &outputs = *view(*state_).outputs;
  if (index >= outputs.size()) return;
  const Image &image = outputs[index];
  // The blit must wait until the passes have finished writing this image.
  image_transition(cmd, image, COMPUTE, VK_ACCESS_SHADER_WRITE_BIT, TRANSFER, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  blit(cmd, image.handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, state_->extent, dst,
       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, offset, size);
  // Back to GENERAL for the next round of compute writes. Ending in the compute stage also lets a
  // second blit of the same index chain onto this barrier.
  image_transition(cmd, image, TRANSFER, VK_ACCESS_TRANSFER_READ_BIT, COMPUTE, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_IMAGE_LAYOUT_GENERAL);
}

float FrameGenerator::scene_metric() {
  State &s = *state_;
  // Without a new copy the last difference is returned again. Folding the same pixels in twice
  // would compare the grid with itself and turn the difference into 0.
  if (!s.readback_pending) return s.scene.difference;
  s.readback_pending = false;
  return scene_update(s.scene, s.scene_pixels);
}

bool FrameGenerator::scene_cut(float threshold) {
  // Must come before the decision, because it may update the brightness values that scene_decide
  // reads. Before two readbacks it gives -1, which no threshold above -1 takes for a cut.
  float m = scene_metric();
  return scene_decide(state_->scene, m, threshold);
}

}  // namespace lsfg
