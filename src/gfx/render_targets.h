// The game's own render targets: a GPU target per guest surface it draws into (at the render scale,
// with the frame's multisampling), the render passes on the current target with clears as load
// operations, the snapshot of a target a draw samples while drawing into it, and surface copies.
#pragma once
#include <cstdint>

struct FrameCommand;
struct GpuCommandBuffer;
struct GpuTexture;
struct SurfaceRef;

struct RenderTarget {
  uint32_t key;  // the surface's address with bit 31 cleared
  uint32_t width, height;  // the guest size
  uint32_t drawn_width, drawn_height;  // the GPU size
  GpuTexture *colour, *depth, *msaa;
  uint8_t seed_needed;  // the multisample texture does not hold the current picture
  uint8_t depth_only;   // a shadow map
  uint64_t last_use, previous_use;  // runs of frame execution
};
enum : uint32_t { GFX_MAX_RENDER_TARGETS = 64 };

// The target the passes draw into; null for the main frame target. Reset by every run.
extern RenderTarget *gfx_current_target;

RenderTarget *gfx_create_render_target(const SurfaceRef &surface, bool depth_only);  // null on failure
RenderTarget *gfx_target_for_surface(const SurfaceRef &surface);
// The target a render-target switch selects; null for the main frame target.
RenderTarget *gfx_switch_target(const SurfaceRef &colour, const SurfaceRef &depth);
RenderTarget *gfx_find_render_target(uint32_t address, uint32_t width, uint32_t height);
const RenderTarget *gfx_render_targets(uint32_t *count);
void gfx_stamp_target_use(RenderTarget *target);
bool gfx_target_recently_used(const RenderTarget *target);

// Begins a render pass on the current target, the clear command's clears as its load operations
// (null: none), seeding a multisample target's samples when they do not hold the picture.
bool gfx_begin_pass(GpuCommandBuffer *cmd, const FrameCommand *clear);
// Copies the current target's colour into the snapshot texture and returns it (the white texture
// when it cannot be made). No pass may be open.
GpuTexture *gfx_snapshot_target(GpuCommandBuffer *cmd);
void gfx_copy_rect(GpuCommandBuffer *cmd, const FrameCommand &copy);  // no pass may be open
GpuTexture *gfx_current_colour(void);
// The current target's multisample texture or null, and whether its samples hold the picture
// (they do not after a copy into the target, nor ever when passes only resolve).
GpuTexture *gfx_current_msaa(bool *holds_picture);
void gfx_current_drawn_size(uint32_t *width, uint32_t *height);
void gfx_render_targets_remake(void);  // every target again at the current scale and samples
void gfx_render_targets_release(void);  // all of them, the snapshot and the once-only reports
