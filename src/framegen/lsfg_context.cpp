// Building and dispatching the chain of passes.
#include "framegen/lsfg_context.h"

#include <algorithm>

#include "framegen/lsfg_record.h"

namespace LSFG {

template <bool P>
ContextT<P>::ContextT(GeneratorResources &r, VkExtent2D extent, VkFormat format) {
  const uint32_t usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  for (Core::Image &image : source_images) image = Core::Image(r.device, extent, format, usage, VK_IMAGE_ASPECT_COLOR_BIT);
  mipmaps.emplace(r, source_images[0], source_images[1]);
  alpha.reserve(7);
  for (int k = 0; k < 7; k++) alpha.emplace_back(r, mipmaps->levels[k]);
  beta.emplace(r, alpha[0].output_sets);
  gamma.reserve(7);
  delta.reserve(3);
  for (int i = 0; i < 7; i++) {
    std::optional<Core::Image> coarser;
    if (i > 0) coarser = gamma[i - 1].output;
    gamma.emplace_back(r, alpha[6 - i].output_sets, beta->outputs[std::min(6 - i, 5)], coarser);
    if (i >= 4) {
      std::optional<Core::Image> first, second;
      if (i > 4) first = delta[i - 5].first_output, second = delta[i - 5].second_output;
      delta.emplace_back(r, alpha[6 - i].output_sets, beta->outputs[6 - i], i > 4 ? coarser : std::nullopt, first,
                         second);
    }
  }
  generate.emplace(r, source_images[0], source_images[1], gamma[6].output, delta[2].first_output,
                   delta[2].second_output, format);
}

template <bool P>
void ContextT<P>::dispatch(VkCommandBuffer &cmd, uint64_t n) {
  const uint64_t c = frame_counter;
  if (c == 0) {
    lsfg_cmd_clear_image(cmd, source_images[1]);
    for (const Alpha &a : alpha)
      for (int set = 1; set < 3; set++)
        for (const Core::Image &image : a.output_sets[set]) lsfg_cmd_clear_image(cmd, image);
  }
  mipmaps->dispatch(cmd, c);
  for (int k = 6; k >= 0; k--) alpha[k].dispatch(cmd, c);
  beta->dispatch(cmd, c);
  for (uint64_t p = 0; p < n; p++) {
    for (int i = 0; i < 7; i++) {
      gamma[i].dispatch(cmd, c, p);
      if (i >= 4) delta[i - 4].dispatch(cmd, c, p);
    }
    generate->dispatch(cmd, c, p);
  }
  frame_counter = c + 1;
}

template struct ContextT<false>;
template struct ContextT<true>;

}  // namespace LSFG
