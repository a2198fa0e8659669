// The frame generator: built for one frame size and one set of settings, it takes each rendered
// game frame, records the passes that make the in-between frames, blits a generated frame into
// any image, and tells from a 64 x 36 copy of every frame, read back on the CPU, whether a new
// scene began. It records into command buffers the caller owns and never submits or waits.
#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framegen/lsfg_context.h"
#include "framegen/lsfg_resource_cache.h"
#include "framegen/shader_pack.h"

namespace lsfg {

struct Settings {
  uint32_t count;    // generated frames per game frame, at least 1
  bool performance;  // the performance context instead of the quality one
  float flow_scale;  // clamped to 0.25..1 for the passes
  bool mode_flag;    // passed to the constant blocks
};
static_assert(sizeof(Settings) == 16, "the settings are 16 bytes");

// The scene-detection state: a grid of 6 x 8 cells (red, green, blue averages) per readback.
struct SceneState {
  std::vector<float> previous_grid;  // 144 values of the previous readback, or empty
  float difference = -1.0f;          // mean absolute change between the two newest grids; -1 without a pair
  float brightness = -1.0f;          // mean of the newest grid
  float previous_brightness = -1.0f;
  uint64_t fed_frames = 0;       // frames handed to present
  int64_t last_cut_frame = -1;  // fed_frames at the last cut
};
inline constexpr uint32_t SCENE_WIDTH = 64, SCENE_HEIGHT = 36, SCENE_BYTES = SCENE_WIDTH * SCENE_HEIGHT * 4;
// Folds one 64 x 36 RGBA8 copy (rows of 256 bytes) into the state; the new difference.
float scene_update(SceneState &scene, const uint8_t *pixels);
// Marks a cut when m >= threshold, or m >= 0.02 with the darker of the two newest means below
// 0.03; true while the frame of the last cut or the one after it is the newest.
bool scene_decide(SceneState &scene, float m, float threshold);

// The smallest flow-image side the passes accept: the sixth beta output is a 32nd of a quarter.
inline constexpr uint32_t MIN_FLOW_SIDE = 125;
// Descriptors of each type in the pool of a generator with count generated frames.
uint32_t descriptors_per_type(uint32_t count);

class FrameGenerator {
 public:
  struct State {
    Settings settings{};
    VkExtent2D extent{};
    GeneratorResources resources;
    std::optional<LSFG::QualityContext> quality_context;
    std::optional<LSFG::PerformanceContext> performance_context;
    VkDevice scene_device = VK_NULL_HANDLE;
    LSFG::Core::Image scene_image;
    VkBuffer scene_buffer = VK_NULL_HANDLE;
    VkDeviceMemory scene_memory = VK_NULL_HANDLE;
    uint8_t *scene_pixels = nullptr;
    bool readback_pending = false;
    SceneState scene;
    ~State();  // the context first, then the scene buffer and memory, then the rest
  };

  // Null with error set when the settings or the size cannot be used or anything fails to build;
  // nothing half-built is left. shaders is only read during the call.
  static std::unique_ptr<FrameGenerator> create(VkPhysicalDevice physical_device, VkDevice device,
                                                const ShaderMap &shaders, const Settings &settings, VkExtent2D extent,
                                                std::string &error);
  // frame is in TRANSFER_SRC_OPTIMAL: copied into the next source image and the scene copy.
  void present(VkCommandBuffer cmd, VkImage frame, VkExtent2D frame_extent);
  // Records every pass for this game frame; true when a game frame was dispatched before.
  bool dispatch(VkCommandBuffer cmd);
  // Blits generated frame index into dst (TRANSFER_DST_OPTIMAL); nothing for an index out of range.
  void blit_generated(VkCommandBuffer cmd, uint32_t index, VkImage dst, VkOffset2D offset, VkExtent2D size);
  // Reads the scene copy (the caller waited for the command buffer of present first).
  bool scene_cut(float threshold);
  float scene_metric();
  const Settings &settings() const { return state_->settings; }
  VkExtent2D extent() const { return state_->extent; }
  const State &state() const { return *state_; }
  // 1.0 up to 1080 lines, else 1080 / height clamped to 0.25..1.
  static float default_flow_scale(uint32_t height);

 private:
  explicit FrameGenerator(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

}  // namespace lsfg
