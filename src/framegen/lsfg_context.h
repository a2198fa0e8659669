// A frame-generation context: the whole chain of passes for one frame size and one mode, built
// once, and its dispatch per game frame into the caller's command buffer.
#pragma once
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "framegen/lsfg_passes.h"

namespace LSFG {

template <bool Performance>
struct ContextT {
  typedef MipmapsPassT<Performance> Mipmaps;
  typedef AlphaPassT<Performance> Alpha;
  typedef BetaPassT<Performance> Beta;
  typedef GammaPassT<Performance> Gamma;
  typedef DeltaPassT<Performance> Delta;
  typedef GeneratePassT<Performance> Generate;

  // Throws LSFG::vulkan_error or std::runtime_error; whatever was built is released again.
  ContextT(GeneratorResources &resources, VkExtent2D extent, VkFormat format);
  // Records the chain for the newest source image (source_images[frame_counter % 2]) with n
  // generated frames, then counts the dispatch. The first dispatch clears the history images
  // that nothing has written yet (the other source image and alpha output sets 1 and 2), so the
  // first frames after a rebuild read black instead of undefined memory.
  void dispatch(VkCommandBuffer &cmd, uint64_t n);

  // Members in construction order; they are released in the reverse order.
  std::array<Core::Image, 2> source_images;
  uint64_t frame_counter = 0;
  std::optional<Mipmaps> mipmaps;
  std::vector<Alpha> alpha;  // alpha[k] works on mipmaps level k
  std::optional<Beta> beta;
  std::vector<Gamma> gamma;  // coarsest (0) to finest (6)
  std::vector<Delta> delta;  // beside gamma[4..6]
  std::optional<Generate> generate;
};

typedef ContextT<false> QualityContext;
typedef ContextT<true> PerformanceContext;

}  // namespace LSFG
