// A frame record built by hand: clears, target switches, copies, CPU-vertex quads and draws, and
// draws on the GPU fixed-function path, with the arrays held in the builder's own vectors.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gfx/frame_record.h"
#include "gfx/texture_cache.h"

inline const uint32_t kSide = 8;

// A linear A8R8G8B8 guest surface of this size (the back buffer for address 0 with a zero size).
inline SurfaceRef linear_surface(uint32_t address, uint32_t width, uint32_t height) {
  uint32_t pitch_units = (width * 4 + 63) / 64;  // of 64 bytes
  return {address, 0x12u << 8, (width - 1) | (height - 1) << 12 | (pitch_units - 1) << 24};
}

// A record built by hand: the arrays are the test's vectors.
struct TestFrame {
  std::vector<FrameCommand> commands;
  std::vector<CpuVertex> vertices;
  std::vector<uint32_t> indices;
  FrameRecord rec{};
  std::vector<TextureRef> refs;
  std::vector<TextureUpload> uploads = std::vector<TextureUpload>(GFX_MAX_UPLOADS);
  std::vector<uint8_t> stream;  // the stream data, its tail included
  uint32_t stream_bytes = 0;
  std::vector<FfDrawBlock> ff_blocks;
  ~TestFrame() { free(rec.upload_data); }

  void clear(uint32_t argb, float z = 1, uint32_t flags = 0xF0 | 1 | 2) {
    FrameCommand c{};
    c.kind = FRAME_CLEAR;
    c.clear_flags = flags;
    c.clear_colour = argb;
    c.clear_z = z;
    commands.push_back(c);
  }
  void switch_to(const SurfaceRef &colour, const SurfaceRef &depth = {}) {
    FrameCommand c{};
    c.kind = FRAME_TARGET;
    c.colour = colour;
    c.depth = depth;
    commands.push_back(c);
  }
  void copy(const SurfaceRef &src, const SurfaceRef &dst, int32_t x, int32_t y, int32_t w, int32_t h, int32_t dx,
            int32_t dy) {
    FrameCommand c{};
    c.kind = FRAME_COPY;
    c.src = src, c.dst = dst;
    c.src_x = x, c.src_y = y, c.width = w, c.height = h, c.dst_x = dx, c.dst_y = dy;
    commands.push_back(c);
  }
  // A quad over the x range [x0, x1] of clip space at depth z, after `pad` unused vertices.
  FrameCommand &quad(float x0, float x1, float z, uint32_t argb, uint32_t pad = 0, bool depth_test = false) {
    uint32_t start = (uint32_t)vertices.size();
    vertices.resize(start + pad);
    uint32_t first = (uint32_t)vertices.size();
    const float corners[4][2] = {{x0, -1}, {x1, -1}, {x0, 1}, {x1, 1}};
    for (auto &p : corners) {
      CpuVertex v{};
      v.x = p[0], v.y = p[1], v.z = z, v.w = 1;
      v.diffuse = argb;
      v.tc[0][0] = (p[0] + 1) / 2, v.tc[0][1] = (1 - p[1]) / 2, v.tc[0][3] = 1;
      vertices.push_back(v);
    }
    FrameCommand c{};
    c.kind = FRAME_DRAW;
    c.ff_block = -1;
    c.partner_first_vertex = -1;
    DrawState &s = c.state;
    s.topology = 0;
    s.depth_test = depth_test, s.depth_write = depth_test;
    s.depth_func = 0x201;  // less
    s.colour_write_mask = 0xFFFFFFFF;
    s.stencil_func = 0x207;
    s.viewport[2] = s.viewport[3] = kSide;
    s.viewport_max_z = 1;
    s.ff.color_op[0][0] = s.ff.alpha_op[0][0] = 2;  // select the diffuse colour
    for (int i = 1; i < 4; i++) s.ff.color_op[i][0] = s.ff.alpha_op[i][0] = 1;
    c.cpu_index_start = (uint32_t)indices.size();
    c.cpu_index_count = 6;
    c.vertex_start = start + pad;
    c.vertex_count = 4;
    for (uint32_t i : {0u, 1u, 2u, 2u, 1u, 3u}) indices.push_back(first + i);
    commands.push_back(c);
    return commands.back();
  }
  // A draw of the given state from vertices made elsewhere, with its indices into them.
  FrameCommand &vertex_draw(const DrawState &state, const std::vector<CpuVertex> &v, const std::vector<uint32_t> &idx) {
    FrameCommand c = draw_command(state);
    c.vertex_start = (uint32_t)vertices.size();
    c.cpu_index_start = (uint32_t)indices.size();
    c.cpu_index_count = (uint32_t)idx.size();
    for (uint32_t i : idx) indices.push_back(c.vertex_start + i);
    vertices.insert(vertices.end(), v.begin(), v.end());
    commands.push_back(c);
    return commands.back();
  }
  // A draw on the GPU fixed-function path, recorded as the recording does it: the guest vertices
  // copied into the stream data from a 4-byte boundary with a zero tail, the block unpaired.
  // With cpu, the draw also carries those CPU vertices for the same indices.
  FrameCommand &ff_draw(const DrawState &state, const FixedFunctionDraw &d, const std::vector<uint32_t> &idx,
                        const std::vector<CpuVertex> *cpu = nullptr) {
    uint32_t at = (stream_bytes + 3) & ~3u;
    stream.resize(at + d.vertex_bytes + GFX_STREAM_TAIL);
    memcpy(stream.data() + at, d.vertices, d.vertex_bytes);
    memset(stream.data() + at + d.vertex_bytes, 0, GFX_STREAM_TAIL);
    stream_bytes = at + d.vertex_bytes;
    FfDrawBlock block = d.draw;
    block.layout0[0] = (int32_t)at;
    memset(block.interp, 0, sizeof block.interp);
    block.interp[0] = -1;
    memset(block.interp2, 0, sizeof block.interp2);
    ff_blocks.push_back(block);
    FrameCommand c = draw_command(state);
    c.ff_block = (int32_t)ff_blocks.size() - 1;
    c.source = d.vertices;
    c.gpu_index_start = (uint32_t)indices.size();
    c.gpu_index_count = (uint32_t)idx.size();
    indices.insert(indices.end(), idx.begin(), idx.end());
    if (cpu) {
      c.cpu_vertices = 1;
      c.vertex_start = (uint32_t)vertices.size();
      c.cpu_index_start = (uint32_t)indices.size();
      c.cpu_index_count = (uint32_t)idx.size();
      for (uint32_t i : idx) indices.push_back(c.vertex_start + i);
      vertices.insert(vertices.end(), cpu->begin(), cpu->end());
    }
    commands.push_back(c);
    return commands.back();
  }
  static FrameCommand draw_command(const DrawState &state) {
    FrameCommand c{};
    c.kind = FRAME_DRAW;
    c.ff_block = -1;
    c.partner_first_vertex = -1;
    c.state = state;
    return c;
  }
  FrameRecord *record() {
    // Stream data and blocks set on the record by hand stay while the builder has none.
    if (!stream.empty()) {
      rec.stream_data = stream.data();
      rec.stream_bytes = stream_bytes;
      rec.stream_capacity = (uint32_t)stream.size();
    }
    if (!ff_blocks.empty()) {
      rec.ff_blocks = ff_blocks.data();
      rec.ff_block_count = (uint32_t)ff_blocks.size();
    }
    rec.commands = commands.data();
    rec.command_count = (uint32_t)commands.size();
    rec.vertices = vertices.data();
    rec.vertex_count = (uint32_t)vertices.size();
    rec.indices = indices.data();
    rec.index_count = (uint32_t)indices.size();
    rec.uploads = uploads.data();
    return &rec;
  }
  // The hand-off's texture step: stage textures resolved, changed ones decoded into uploads.
  FrameRecord *handed_over() {
    record();
    refs.assign(4 * commands.size() + 4, TextureRef{});
    rec.texture_refs = refs.data();
    rec.upload_bytes = 0;
    rec.upload_count = 0;
    rec.gpu_filled = 0;
    gfx_texture_frame(&rec);
    return &rec;
  }
};
