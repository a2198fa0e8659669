// A frame record built by hand for pairing: fixed-function, vertex-program and CPU-vertex draws over
// the builder's own arrays (a TestFrame's and its own), each draw's positions given as x, y, z triples.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gfx/frame_record.h"
#include "test_frame.h"

using Positions = std::vector<std::array<float, 3>>;

// A unit of the guest data a draw came from: draws of the same thing share it.
inline const void *pair_source(uintptr_t n) { return (const void *)(0x10000 + 64 * n); }

// n quads of 4 vertices side by side along x, each `size` wide, from x0.
inline Positions quads(uint32_t n, float x0, float size) {
  Positions p;
  for (uint32_t q = 0; q < n; q++) {
    float x = x0 + 2 * size * (float)q;
    for (auto c : {std::array<float, 3>{x, 0, 0}, {x + size, 0, 0}, {x, size, 0}, {x + size, size, 0}}) p.push_back(c);
  }
  return p;
}

inline Positions moved(Positions p, float dx, float dy) {
  for (auto &v : p) v[0] += dx, v[1] += dy;
  return p;
}

struct PairFrame : TestFrame {
  std::vector<uint8_t> stream;
  std::vector<std::array<float, 4>> constants;
  std::vector<FfDrawBlock> blocks;

  FrameCommand &draw(const void *source, uint32_t tex0, uint32_t n) {
    FrameCommand c{};
    c.kind = FRAME_DRAW;
    c.ff_block = -1;
    c.partner_first_vertex = -1;
    c.source = source;
    c.vertex_count = n;
    c.state.stages[0].address = tex0;
    c.state.depth_write = 1;
    c.state.viewport[2] = 640, c.state.viewport[3] = 480;
    commands.push_back(c);
    return commands.back();
  }
  uint32_t put_positions(const Positions &p, uint32_t stride) {
    uint32_t at = (uint32_t)(stream.size() + 3) & ~3u;
    stream.resize(at + stride * p.size() + 8);
    for (size_t i = 0; i < p.size(); i++) memcpy(&stream[at + stride * i], p[i].data(), 12);
    return at;
  }
  // A fixed-function draw whose model origin lands at (ox, oy) on screen (pre-transformed: its
  // positions are screen pixels).
  FrameCommand &ff(const void *source, uint32_t tex0, const Positions &p, float ox = 0, float oy = 0,
                   bool pretransformed = false) {
    FfDrawBlock b{};
    b.layout0[0] = (int32_t)put_positions(p, 16);
    b.layout0[1] = 16;
    b.layout0[2] = pretransformed ? (int32_t)FF_FLAG_PRETRANSFORMED : 0;
    b.rt[0] = 640, b.rt[1] = 480;
    for (int i = 0; i < 4; i++) b.wvp[i][i] = b.world[i][i] = b.wv[i][i] = 1;
    b.wvp[3][0] = ox, b.wvp[3][1] = oy;
    blocks.push_back(b);
    FrameCommand &c = draw(source, tex0, (uint32_t)p.size());
    c.ff_block = (int32_t)blocks.size() - 1;
    c.gpu_index_count = (uint32_t)p.size();
    return c;
  }
  // A vertex-program draw reading registers `read` of its own constant block `regs`.
  FrameCommand &program(const void *source, int32_t program_index, const Positions &p,
                        const std::vector<std::array<float, 4>> &regs = {}, const std::vector<int> &read = {}) {
    uint32_t base = (uint32_t)constants.size();
    constants.resize(base + VSH_CONSTANT_UNITS);
    for (size_t r = 0; r < regs.size() && r < VSH_CONSTANT_UNITS; r++) constants[base + r] = regs[r];
    FrameCommand &c = draw(source, 0, (uint32_t)p.size());
    c.program_draw = 1;
    c.gpu_index_count = (uint32_t)p.size();
    c.draw.info[0] = program_index;
    c.draw.info[1] = 12;
    c.draw.info[2] = (int32_t)base;
    uint32_t at = put_positions(p, 16);
    c.draw.inputs[0][0] = at, c.draw.inputs[0][1] = 16, c.draw.inputs[0][2] = 0, c.draw.inputs[0][3] = 0x32;
    for (int r : read) c.program_desc[r / 32] |= 1u << (r % 32);
    c.draw.vp_scale[0] = 320, c.draw.vp_offset[0] = 320;
    return c;
  }
  FrameCommand &cpu(const void *source, const Positions &p) {
    uint32_t first = (uint32_t)vertices.size();
    for (auto &q : p) {
      CpuVertex v{};
      v.x = q[0], v.y = q[1], v.z = q[2], v.w = 1;
      vertices.push_back(v);
    }
    FrameCommand &c = draw(source, 0, (uint32_t)p.size());
    c.cpu_index_start = (uint32_t)indices.size();
    c.cpu_index_count = (uint32_t)p.size();
    c.vertex_start = first;
    for (uint32_t i = 0; i < p.size(); i++) indices.push_back(first + i);
    return c;
  }
  void target(uint32_t address, uint32_t size) {
    FrameCommand c{};
    c.kind = FRAME_TARGET;
    c.colour = {address, 0, size};
    commands.push_back(c);
  }
  FrameRecord *record(uint64_t number = 1) {
    TestFrame::record();
    rec.number = number;
    rec.stream_data = stream.data();
    rec.stream_bytes = (uint32_t)stream.size();
    rec.constants = reinterpret_cast<float(*)[4]>(constants.data());
    rec.constant_units = (uint32_t)constants.size();
    rec.ff_blocks = blocks.data();
    rec.ff_block_count = (uint32_t)blocks.size();
    return &rec;
  }
};
