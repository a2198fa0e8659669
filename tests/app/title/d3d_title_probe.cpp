// The Direct3D title's probes, linked into the title's program only: what the device shadow kept
// and the draws per vertex path, reported just before the title returns to the firmware (which
// ends the process at once), the frame the title draws, reported from its record when Swap hands
// it over, the GPU checks, and the picture of one in-between presentation of the moving picture
// saved with the quad's places.
// The injected clock is d3d_title_clock.cpp's, which the title drawing in real time leaves out.
#include <SDL2/SDL.h>

#include "d3d/d3d.h"
#include "gfx/frame_record.h"
#include "gfx/frame_run.h"
#include "gfx/gfx_internal.h"
#include "gfx/renderer.h"
#include "gfx/screenshot.h"

template <int Program>
void d3d_title_shadow_probe(void) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  int32_t width, height;
  d3d_render_target_size<Program>(&width, &height);
  SDL_Log("d3d title: presentation interval %u, %u back buffers, back buffer %dx%d", s.presentation_interval,
          s.back_buffer_count, width, height);
  // How the frames' draws reached the GPU so far, and which of the GPU vertex shaders exist.
  uint64_t paths[5];
  gfx_vertex_path_draws_for_test(paths);
  SDL_Log("d3d title: draws per vertex path: %llu CPU vertices, %llu vertex program, %llu fixed function, %llu "
          "pre-pass; GPU shaders: vertex programs %s, fixed function %s; %llu program draws on CPU vertices "
          "while their own shader was made",
          (unsigned long long)paths[0], (unsigned long long)paths[1], (unsigned long long)paths[2],
          (unsigned long long)paths[3], gfx_vsh_shader_present() ? "yes" : "no",
          gfx_ff_shader_present() ? "yes" : "no", (unsigned long long)paths[4]);
}

// The record's clears, each draw's blend, cull and stencil bytes, each draw's stored indices and the
// CPU vertices of each draw that has them.
static void report_frame(const FrameRecord *r, void *) {
  SDL_Log("d3d title: frame of %u commands", r->command_count);
  for (uint32_t i = 0; i < r->command_count; i++) {
    const FrameCommand &c = r->commands[i];
    if (c.kind == FRAME_CLEAR)
      SDL_Log("d3d title: clear flags 0x%x colour 0x%08x z %.3f stencil %u", c.clear_flags, c.clear_colour,
              c.clear_z, c.clear_stencil);
    if (c.kind != FRAME_DRAW) continue;
    const DrawState &s = c.state;
    SDL_Log("d3d title: draw blend %u %u/%u op 0x%x cull %u stencil %u %u %u %u %u %u %u ref %u", s.blend_enable,
            s.src_blend, s.dst_blend, s.blend_op, s.cull, s.stencil_enable, s.stencil_read_mask,
            s.stencil_write_mask, s.stencil_func, s.stencil_fail, s.stencil_depth_fail, s.stencil_pass,
            s.stencil_ref);
    char text[256];
    int n = SDL_snprintf(text, sizeof text, "d3d title: draw indices");
    for (uint32_t k = 0; k < c.cpu_index_count && k < 12 && n < (int)sizeof text; k++)
      n += SDL_snprintf(text + n, sizeof text - n, " %u", r->indices[c.cpu_index_start + k]);
    SDL_Log("%s", text);
    // A draw on a GPU vertex path has CPU vertices only when it carries them as well.
    bool gpu_draw = c.program_draw || c.ff_block >= 0;
    if ((gpu_draw && !c.cpu_vertices) || !c.vertex_count) continue;
    for (uint32_t k = 0; k < c.vertex_count && k < 8; k++) {
      const CpuVertex &v = r->vertices[c.vertex_start + k];
      SDL_Log("d3d title: draw vertex %u pos %.9g %.9g %.9g %.9g diffuse %08x tc0 %.9g %.9g %.9g %.9g", k, v.x, v.y,
              v.z, v.w, v.diffuse, v.tc[0][0], v.tc[0][1], v.tc[0][2], v.tc[0][3]);
    }
  }
}

template <int Program>
void d3d_title_frame_probe(void) {
  gfx_set_frame_observer(report_frame, nullptr);
}

// Each game frame presented through frame generation, from the main loop's thread.
static void report_presented(uint64_t number, uint32_t presented, void *) {
  SDL_Log("d3d title: game frame %llu on screen, %u frames presented", (unsigned long long)number, presented);
}

// Before the device is made: its devices carry the validation layer, and the presentations are reported.
template <int Program>
void d3d_title_debug_probe(void) {
  gfx_set_debug_devices_for_test(true);
  gfx_set_present_observer(report_presented, nullptr);
}

// Before the device is made: its devices carry the validation layer, with nothing else reported.
template <int Program>
void d3d_title_validation_probe(void) {
  gfx_set_debug_devices_for_test(true);
  SDL_Log("d3d title: GPU checks on");
}

// The left and right edges, in back-buffer pixels, of the record's textured draw of CPU vertices
// (the moving picture's quad); false without one.
static bool quad_edges(const FrameRecord *r, float *left, float *right, int *paired = nullptr) {
  for (uint32_t i = 0; i < r->command_count; i++) {
    const FrameCommand &c = r->commands[i];
    if (c.kind != FRAME_DRAW || !c.state.stages[0].address || c.program_draw || c.ff_block >= 0 || !c.vertex_count ||
        (uint64_t)c.vertex_start + c.vertex_count > r->vertex_count)
      continue;
    *left = 1e30f, *right = -1e30f;
    if (paired) *paired = c.partner_first_vertex >= 0 && !c.unblended;
    for (uint32_t k = 0; k < c.vertex_count; k++) {
      const CpuVertex &v = r->vertices[c.vertex_start + k];
      if (!(v.w > 0)) return false;
      float x = (v.x / v.w + 1) * 0.5f * (float)gfx_r.bb_width;
      *left = x < *left ? x : *left, *right = x > *right ? x : *right;
    }
    return true;
  }
  return false;
}

// The first in-between presentation well inside the interval, of two consecutive frames whose quads
// differ in place: its picture saved as "interp_between.bmp" in the current folder, and its t.
static void save_between(GpuCommandBuffer **cmd, const FrameRecord *frame, const FrameRecord *partner, float t,
                         void *) {
  static bool saved;
  float was_left, was_right, now_left, now_right;
  int paired = 0;
  if (saved || t < 0.25f || t > 0.75f || frame->number != partner->number + 1 ||
      !quad_edges(partner, &was_left, &was_right) || !quad_edges(frame, &now_left, &now_right, &paired) ||
      was_left == now_left)
    return;
  int32_t w = gfx_scaled(gfx_r.bb_width), h = gfx_scaled(gfx_r.bb_height);
  if (w <= 0 || h <= 0 || !gfx_save_texture_bmp(cmd, gfx_r.picture, (uint32_t)w, (uint32_t)h, "interp_between.bmp"))
    return;
  saved = true;
  SDL_Log("d3d title: in-between picture %dx%d at t %.6f, quad from %.3f-%.3f to %.3f-%.3f, frames %llu and %llu, "
          "quad %s, saved interp_between.bmp",
          w, h, t, was_left, was_right, now_left, now_right, (unsigned long long)partner->number,
          (unsigned long long)frame->number, paired ? "paired" : "not paired");
}

// Before the device is made: the GPU checks, and the picture of one in-between presentation.
template <int Program>
void d3d_title_blend_probe(void) {
  d3d_title_validation_probe<Program>();
  gfx_set_blend_observer(save_between, nullptr);
}

template void d3d_title_shadow_probe<0>(void);
template void d3d_title_shadow_probe<1>(void);
template void d3d_title_frame_probe<0>(void);
template void d3d_title_frame_probe<1>(void);
template void d3d_title_debug_probe<0>(void);
template void d3d_title_debug_probe<1>(void);
template void d3d_title_validation_probe<0>(void);
template void d3d_title_validation_probe<1>(void);
template void d3d_title_blend_probe<0>(void);
template void d3d_title_blend_probe<1>(void);
