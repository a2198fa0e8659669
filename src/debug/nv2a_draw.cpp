// Vertex assembly and the draw path of the reference renderer.
#include "debug/nv2a_draw.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debug/nv2a_raster.h"
#include "debug/nv2a_stats.h"
#include "debug/nv2a_texture.h"
#include "debug/nv2a_vsh.h"
#include "guest/guest_access.h"

namespace {

// Collects vertices and indices between a begin and an end, turns them into triangles and passes
// these to the rasteriser or the clipper. Immediate vertices and inline arrays are drawn by
// pointing the vertex array descriptors at the inline buffer for one draw, so
// xbox_Nv2aFetchAttribute serves them and guest arrays alike. xbox_Nv2aDraw counts and traces, and
// xbox_Nv2aDrawBatch chooses between the vertex program path and a fixed path that accepts
// screen-space positions. The code writes to the executor's own state, reached here by casting
// away const, and shares static scratch arrays that the next batch overwrites.
Nv2aState &state() { return *const_cast<Nv2aState *>(xbox_Nv2aState()); }

struct DrawSwitches {
  int no_vsh = -1;      // RECOMP_NO_VSH
  long vsh_trace = -1;  // RECOMP_VSH_TRACE: batches still to trace
};
DrawSwitches sw;

// Indexed by position in the index list, not by vertex number, so a vertex used twice is run and
// stored twice. Index counts are capped at NV2A_MAX_INDICES, which keeps a batch inside it.
Nv2aOutVertex program_out[NV2A_MAX_INDICES];
// A primitive with n indices yields at most n - 2 triangles, so a batch always fits.
uint32_t triangles[2 * NV2A_MAX_INDICES][3];

bool program_mode() { return (xbox_Nv2aState()->transform_mode & 3) == 2; }

// Takes the low 16 bits as signed: 0xFFFF becomes -1. Callers shift the high half down first.
int16_t s16(uint32_t v) { return (int16_t)(uint16_t)v; }

// Bits lo..lo+n-1 of v as a signed number.
int32_t signed_bits(uint32_t v, int lo, int n) {
  uint32_t x = (v >> lo) & ((1u << n) - 1);
  // A set top bit means the value is negative, so 2 to the power n is subtracted: with n = 11,
  // 0x7FF becomes 2047 - 2048 = -1 and 0x400 becomes -1024.
  return (x & (1u << (n - 1))) ? (int32_t)x - (1 << n) : (int32_t)x;
}

// Counts the non-zero bytes among the n guest bytes at va that can be read.
uint32_t nonzero_bytes(uint32_t va, uint32_t n) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *p = (const uint8_t *)guest_ptr(va + i, 1);
    count += p && *p;
  }
  return count;
}

// Keys keep their order of first use. Once NV2A_STATS_PAIRS keys are held, new ones are dropped
// while known ones go on counting, so tables passed here need at least that many entries.
void record_key(Nv2aCountedKey *table, int *count, uint32_t key) {
  for (int i = 0; i < *count; i++)
    if (table[i].key == key) {
      table[i].count++;
      return;
    }
  if (*count < (int)NV2A_STATS_PAIRS) table[(*count)++] = {key, 1};
}

// Has to run after the batch, which produces both the transformed vertices in program_out and the
// triangle and pixel differences passed in.
void trace_draw(uint32_t triangles_added, uint64_t pixels_added) {
  const Nv2aState &st = *xbox_Nv2aState();
  const Nv2aTextureStage &t = st.stages[0];
  fprintf(stderr,
          "[FTRACE] %s prim %u n %u surf %08X %ux%u+%u+%u pitch %u | tex %s %08X %ux%u fmt %02X | blend %u %X/%X eq %X | "
          "z test %u func %X mask %u | tris %u px %llu\n",
          program_mode() ? "PRG" : "FIX", st.primitive, st.index_count, st.colour_offset, st.clip_width,
          st.clip_height, st.clip_x, st.clip_y, st.colour_pitch, t.valid ? "on" : "off", t.address, t.width, t.height,
          t.format, st.blend_enable, st.blend_src, st.blend_dst, st.blend_equation, st.depth_test_enable,
          st.depth_func, st.depth_write_enable, triangles_added, (unsigned long long)pixels_added);
  if (program_mode()) {
    const Nv2aOutVertex *o = program_out;
    fprintf(stderr, "[FTRACE]     v0 %g %g %g %g  v1 %g %g  v2 %g %g%c", o[0].v[0][0], o[0].v[0][1], o[0].v[0][2],
            o[0].v[0][3], o[1].v[0][0], o[1].v[0][1], o[2].v[0][0], o[2].v[0][1], '\n');
  }
  if (st.combiners_configured) {
    const uint32_t *w = st.combiner;
    fprintf(stderr, "[FTRACE]     rc stages %u ctl %08X prog %05X fin %08X %08X", w[52] & 0xFF, w[52], w[53], w[48],
            w[49]);
    for (int s = 0; s < 4; s++) {
      // Word 53 holds five bits per texture stage, and zero means the stage is off: 0x21 has
      // stages 0 and 1 on and the other two off.
      if (((w[53] >> (5 * s)) & 0x1F) == 0) continue;
      const Nv2aTextureStage &ts = st.stages[s];
      fprintf(stderr, " | t%d %08X %ux%u fmt %02X%s", s, ts.address, ts.width, ts.height, ts.format,
              ts.valid ? "" : " (invalid)");
    }
    fprintf(stderr, "\n");
    // The low byte of word 52 is the stage count. It is capped at 8 because each bank of combiner
    // words has eight entries and a higher index would read into the next bank.
    for (uint32_t i = 0; i < (w[52] & 0xFF) && i < 8; i++)
      fprintf(stderr, "[FTRACE]       s%d icw %08X %08X ocw %08X %08X c %08X %08X%c", (int)i, w[i], w[8 + i], w[16 + i],
              w[24 + i], w[32 + i], w[40 + i], '\n');
  }
  if (program_mode())
    for (uint32_t c = 112; c <= 115; c++)
      fprintf(stderr, "[FTRACE]     c[%u] %g %g %g %g%c", c, st.constants[c][0], st.constants[c][1], st.constants[c][2],
              st.constants[c][3], '\n');
}

void verbose_draw() {
  const Nv2aState &st = *xbox_Nv2aState();
  const Nv2aVertexArray &a0 = st.arrays[0];
  const Nv2aTextureStage &t = st.stages[0];
  fprintf(stderr, "  [GPU] prim %u, %u indices, pos attr: off 0x%08X type %u size %u stride %u\n", st.primitive,
          st.index_count, a0.offset, a0.type, a0.size, a0.stride);
  fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X swizzled %d valid %d\n", t.address, t.width,
          t.height, t.pitch, t.format, (int)xbox_Nv2aIsSwizzledFormat(t.format), (int)t.valid);
  auto uv_lines = [&](uint32_t first) {
    for (uint32_t i = 0; i < first && i < st.index_count; i++) {
      float uv[2];
      if (xbox_Nv2aTexelCoords(st.indices[i], uv))
        fprintf(stderr, "  [GPU]   uv[%u] = %.3f %.3f\n", st.indices[i], uv[0], uv[1]);
    }
  };
  uv_lines(3);
  // Still set here for immediate and inline draws, because their wrappers clear it after
  // xbox_Nv2aDraw returns.
  if (st.from_inline) {
    fprintf(stderr, "  [GPU]   inline %u dwords:", st.inline_count);
    for (uint32_t i = 0; i < 16 && i < st.inline_count; i++) fprintf(stderr, " %08X", st.inline_data[i]);
    fprintf(stderr, "\n");
    uv_lines(4);
    fprintf(stderr, "  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X valid %d\n", t.address, t.width, t.height,
            t.pitch, t.format, (int)t.valid);
  }
  for (uint32_t i = 0; i < NV2A_VERTEX_ARRAYS; i++) {
    const Nv2aVertexArray &a = st.arrays[i];
    if (a.offset == 0 || a.size == 0) continue;
    fprintf(stderr, "  [GPU]   attr%-2u off 0x%08X type %u size %u stride %-3u  %u/64 bytes set\n", i, a.offset, a.type,
            a.size, a.stride, nonzero_bytes(a.offset, 64));
  }
  fprintf(stderr, "  [GPU]   bytes @0x%08X:", a0.offset);
  for (uint32_t i = 0; i < 32; i++) {
    const uint8_t *p = (const uint8_t *)guest_ptr(a0.offset + i, 1);
    fprintf(stderr, " %02X", p ? *p : 0);
  }
  fprintf(stderr, "\n  [GPU]   indices:");
  for (uint32_t i = 0; i < 8 && i < st.index_count; i++) fprintf(stderr, " %u", st.indices[i]);
  fprintf(stderr, "\n");
  for (uint32_t i = 0; i < 3 && i < st.index_count; i++) {
    float v[4];
    if (xbox_Nv2aFetchAttribute(a0, st.indices[i], v))
      fprintf(stderr, "  [GPU]   v[%u] = %.3f %.3f %.3f %.3f\n", st.indices[i], v[0], v[1], v[2], v[3]);
  }
}

// Needs at least three vertices, since it prints three indices and three program outputs; the
// caller checks n.
void trace_batch(uint32_t n) {
  const Nv2aState &st = *xbox_Nv2aState();
  fprintf(stderr, "[VTRACE] prim %u n %u idx %u %u %u\n", st.primitive, n, st.indices[0], st.indices[1], st.indices[2]);
  for (uint32_t i = 0; i < NV2A_VERTEX_ARRAYS; i++) {
    const Nv2aVertexArray &a = st.arrays[i];
    if (a.size == 0) continue;
    float v[4];
    // The result can be ignored because a failed fetch still leaves 0, 0, 0, 1 in v.
    xbox_Nv2aFetchAttribute(a, st.indices[0], v);
    fprintf(stderr, "[VTRACE]   v%u off %08X type %u size %u stride %u = %g %g %g %g\n", i, a.offset, a.type, a.size,
            a.stride, v[0], v[1], v[2], v[3]);
  }
  for (uint32_t c : {58u, 59u, 96u, 97u, 112u, 113u, 114u, 115u})
    fprintf(stderr, "[VTRACE]   c[%u] %g %g %g %g%c", c, st.constants[c][0], st.constants[c][1], st.constants[c][2],
            st.constants[c][3], '\n');
  for (uint32_t k = 0; k < 3; k++)
    fprintf(stderr, "[VTRACE]   out%u pos %g %g %g %g\n", k, program_out[k].v[0][0], program_out[k].v[0][1],
            program_out[k].v[0][2], program_out[k].v[0][3]);
}

}  // namespace

// Writes positions in the index list, not vertex numbers. The fixed path maps them through
// st.indices, and the program path uses them directly on program_out. Incomplete trailing vertices
// are ignored, and a primitive value not listed gives no triangles.
uint32_t xbox_Nv2aPrimitiveTriangles(uint32_t primitive, uint32_t n, uint32_t (*out)[3], uint32_t max) {
  uint32_t count = 0;
  auto add = [&](uint32_t a, uint32_t b, uint32_t c) {
    // Entries past max are counted but not stored; the return value is cut back to max, so it
    // matches what was written.
    if (count < max) out[count][0] = a, out[count][1] = b, out[count][2] = c;
    count++;
  };
  switch (primitive) {
    // Separate triangles: five indices give one triangle, 0 1 2, and the last two are dropped.
    case 5: for (uint32_t i = 2; i < n; i += 3) add(i - 2, i - 1, i); break;
    case 6: for (uint32_t i = 2; i < n; i++) add(i - 2, i - 1, i); break;
    case 7:
    // Both values fan out from the first vertex: four indices give 0 1 2 and 0 2 3.
    case 10: for (uint32_t i = 2; i < n; i++) add(0, i - 1, i); break;
    case 8:
      // Splits a quad along the diagonal from its first to its third vertex: 0 1 2 and 0 2 3.
      for (uint32_t i = 3; i < n; i += 4) {
        add(i - 3, i - 2, i - 1);
        add(i - 3, i - 1, i);
      }
      break;
    case 9:
      // In a quad strip two new vertices complete a quad with the two before them. Its corners run
      // 0, 1, 3, 2, hence the triangles 0 1 3 and 0 3 2, followed by 2 3 5 and 2 5 4.
      for (uint32_t i = 3; i < n; i += 2) {
        add(i - 3, i - 2, i);
        add(i - 3, i, i - 1);
      }
      break;
    default: break;
  }
  return count < max ? count : max;
}

const Nv2aOutVertex *xbox_Nv2aProgramOutput(void) { return program_out; }

// A non-zero value opens a primitive and empties the counters; zero closes it and draws. Data
// methods arriving outside such a pair are ignored, because they test st.primitive.
void xbox_Nv2aBeginEnd(uint32_t value) {
  Nv2aState &st = state();
  if (value != 0) {
    st.primitive = value;
    st.index_count = st.inline_count = st.immediate_count = 0;
    return;
  }
  // Immediate vertices come first since they are stored in the same inline buffer, counted by
  // immediate_count. Plain indexed drawing is what remains when neither count is set.
  if (st.immediate_count != 0) xbox_Nv2aDrawImmediate();
  else if (st.inline_count != 0) xbox_Nv2aDrawInlineArray();
  else xbox_Nv2aDraw();
  st.primitive = st.inline_count = st.immediate_count = 0;
}

// The low half is the earlier index: 0x00050004 appends 4, then 5. When fewer than two places are
// left, the pair is dropped whole.
void xbox_Nv2aIndexPair(uint32_t value) {
  Nv2aState &st = state();
  if (!st.primitive || st.index_count + 2 > NV2A_MAX_INDICES) return;
  st.indices[st.index_count++] = (uint16_t)(value & 0xFFFF);
  st.indices[st.index_count++] = (uint16_t)(value >> 16);
}

void xbox_Nv2aIndexRun(uint32_t value) {
  Nv2aState &st = state();
  if (!st.primitive) return;
  // The top byte holds the run length minus one and the low 16 bits the first index: 0x03000010
  // appends 16, 17, 18 and 19. Indices past 65535 wrap to 0, and the run stops when the list is
  // full.
  uint32_t n = (value >> 24) + 1;
  for (uint32_t i = 0; i < n && st.index_count < NV2A_MAX_INDICES; i++)
    st.indices[st.index_count++] = (uint16_t)((value + i) & 0xFFFF);
}

void xbox_Nv2aInlineWord(uint32_t value) {
  Nv2aState &st = state();
  if (st.primitive && st.inline_count < NV2A_INLINE_WORDS) st.inline_data[st.inline_count++] = value;
}

// Copies the sixteen current attributes, 256 bytes in total, into the inline buffer as one vertex.
// Attributes not set since the last vertex repeat their old values. Vertices that no longer fit
// are dropped.
void xbox_Nv2aEmitImmediateVertex(void) {
  Nv2aState &st = state();
  if (!st.primitive || (st.immediate_count + 1) * NV2A_IMMEDIATE_FLOATS > NV2A_INLINE_WORDS) return;
  memcpy(&st.inline_data[st.immediate_count * NV2A_IMMEDIATE_FLOATS], st.current_vertex, sizeof st.current_vertex);
  st.immediate_count++;
}

// Writes one component or more of a current attribute. Finishing attribute 0 emits the vertex, so
// the other attributes of that vertex must have been sent before it. Returns false for methods
// outside its ranges, which lets xbox_Nv2aExecute count them as unhandled.
bool xbox_Nv2aImmediateVertexData(uint32_t m, uint32_t value) {
  Nv2aState &st = state();
  float f = xbox_Nv2aFloat(value);
  if (m >= 0x1500 && m < 0x150C) {
    uint32_t c = (m - 0x1500) / 4;
    st.current_vertex[0][c] = f;
    // The three-float position is complete with its third component, and w is set to 1 because
    // this form does not send it.
    if (c == 2) {
      st.current_vertex[0][3] = 1.0f;
      xbox_Nv2aEmitImmediateVertex();
    }
    return true;
  }
  if (m >= 0x1518 && m < 0x1528) {
    uint32_t c = (m - 0x1518) / 4;
    st.current_vertex[0][c] = f;
    if (c == 3) xbox_Nv2aEmitImmediateVertex();
    return true;
  }
  if (m >= 0x1880 && m < 0x1900) {
    // Two floats per attribute, 8 bytes apart: method 0x188C is attribute 1, second component.
    // That second write also resets z to 0 and w to 1.
    float *v = st.current_vertex[(m - 0x1880) / 8];
    if (m & 4) {
      v[1] = f;
      v[2] = 0.0f;
      v[3] = 1.0f;
      if ((m - 0x1880) / 8 == 0) xbox_Nv2aEmitImmediateVertex();
    } else {
      v[0] = f;
    }
    return true;
  }
  if (m >= 0x1900 && m < 0x1940) {
    float *v = st.current_vertex[(m - 0x1900) / 4];
    // Two signed 16-bit values share the word, low half first, and are kept unscaled.
    v[0] = s16(value);
    v[1] = s16(value >> 16);
    v[2] = 0.0f;
    v[3] = 1.0f;
    if (m == 0x1900) xbox_Nv2aEmitImmediateVertex();
    return true;
  }
  if (m >= 0x1940 && m < 0x1980) {
    float *v = st.current_vertex[(m - 0x1940) / 4];
    // Component 0 comes from the lowest byte and 255 becomes 1.0. The order differs from type 0 in
    // xbox_Nv2aFetchAttribute, which swaps the first and third bytes.
    for (int k = 0; k < 4; k++) v[k] = (float)((value >> (8 * k)) & 0xFF) / 255.0f;
    if (m == 0x1940) xbox_Nv2aEmitImmediateVertex();
    return true;
  }
  if (m >= 0x1980 && m < 0x1A00) {
    float *v = st.current_vertex[(m - 0x1980) / 8];
    // Four 16-bit values arrive in two words; the second word fills components 2 and 3 and
    // completes the attribute.
    int at = (m & 4) ? 2 : 0;
    v[at] = s16(value);
    v[at + 1] = s16(value >> 16);
    if ((m & 4) && (m - 0x1980) / 8 == 0) xbox_Nv2aEmitImmediateVertex();
    return true;
  }
  if (m >= 0x1A00 && m < 0x1B00) {
    // Sixteen bytes per attribute: 0x1A94 is attribute 9, component 1.
    uint32_t a = (m - 0x1A00) / 16, c = (m >> 2) & 3;
    st.current_vertex[a][c] = f;
    if (a == 0 && c == 3) xbox_Nv2aEmitImmediateVertex();
    return true;
  }
  return false;
}

// Reads one attribute of one vertex as four floats. The output is set to 0, 0, 0, 1 before any
// test, so components the format lacks, and failed fetches, keep those values. A size or stride of
// zero, an unlisted type or an unreadable address returns false.
bool xbox_Nv2aFetchAttribute(const Nv2aVertexArray &a, uint32_t index, float out[4]) {
  const Nv2aState &st = *xbox_Nv2aState();
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = 1.0f;
  if (a.size == 0 || a.stride == 0) return false;
  uint32_t n = a.size > 4 ? 4 : a.size, bytes;
  switch (a.type) {
    case 0: case 6: bytes = 4; break;
    case 1: case 5: bytes = 2 * n; break;
    case 2: bytes = 4 * n; break;
    case 4: bytes = n; break;
    default: return false;
  }
  // Computed in 64 bits, since a high guest address plus index times stride can pass 4 GB; the
  // range tests below would miss a wrapped sum.
  uint64_t at = (uint64_t)a.offset + (uint64_t)index * a.stride;
  const uint8_t *p;
  // For inline data the offset counts bytes into inline_data, where 0 is valid for the first
  // attribute. For guest arrays an offset of 0 means the array is not set.
  if (st.from_inline) {
    // Only the first four bytes must lie among the words written; the whole read must lie in
    // the inline buffer.
    if ((uint64_t)st.inline_count * 4 < at + 4 || at + bytes > sizeof st.inline_data) return false;
    p = (const uint8_t *)st.inline_data + at;
  } else {
    if (a.offset == 0 || at + bytes > 0x100000000ull) return false;
    p = (const uint8_t *)guest_ptr((uint32_t)at, bytes);
    if (!p) return false;
  }
  switch (a.type) {
    case 0:
      // The bytes lie in memory as blue, green, red, alpha and come out as red, green, blue,
      // alpha.
      out[0] = p[2] / 255.0f;
      out[1] = p[1] / 255.0f;
      out[2] = p[0] / 255.0f;
      out[3] = p[3] / 255.0f;
      return true;
    case 1:
    case 5:
      for (uint32_t k = 0; k < n; k++) {
        float v = s16((uint32_t)(p[2 * k] | p[2 * k + 1] << 8));
        // Type 1 is scaled so that 32767 becomes 1.0; type 5 keeps the integer value.
        out[k] = a.type == 1 ? v / 32767.0f : v;
      }
      return true;
    case 2: memcpy(out, p, 4 * n); return true;
    case 4:
      for (uint32_t k = 0; k < n; k++) out[k] = p[k] / 255.0f;
      return true;
    // The first switch has already rejected unlisted types, so type 6 alone arrives here: one word
    // holding signed fields of 11, 11 and 10 bits. A field of 1023 becomes 1.0 in the first two,
    // and 511 does so in the third.
    default: {
      uint32_t v;
      memcpy(&v, p, 4);
      out[0] = (float)signed_bits(v, 0, 11) / 1023.0f;
      out[1] = (float)signed_bits(v, 11, 11) / 1023.0f;
      out[2] = (float)signed_bits(v, 22, 10) / 511.0f;
      return true;
    }
  }
}

// Draws the collected vertices by presenting them as sixteen interleaved float arrays with indices
// 0 to n - 1. The guest's descriptors are saved and put back, because later indexed draws still
// depend on them.
void xbox_Nv2aDrawImmediate(void) {
  Nv2aState &st = state();
  if (st.immediate_count < 3) return;
  Nv2aVertexArray saved[NV2A_VERTEX_ARRAYS];
  memcpy(saved, st.arrays, sizeof saved);
  // Attribute i starts 16 * i bytes into a 256-byte vertex and has type 2 and size 4, matching the
  // copy made by xbox_Nv2aEmitImmediateVertex.
  for (uint32_t i = 0; i < NV2A_VERTEX_ARRAYS; i++) st.arrays[i] = {16 * i, 2, 4, 256};
  uint32_t n = st.immediate_count < NV2A_MAX_INDICES ? st.immediate_count : NV2A_MAX_INDICES;
  for (uint32_t i = 0; i < n; i++) st.indices[i] = (uint16_t)i;
  st.index_count = n;
  // The fetch tests its reads against inline_count, so this must state the words in use or the
  // vertices would be rejected.
  st.inline_count = st.immediate_count * NV2A_IMMEDIATE_FLOATS;
  st.from_inline = 1;
  xbox_Nv2aDraw();
  // Left set, it would make the next indexed draw read the inline buffer instead of guest memory.
  st.from_inline = 0;
  memcpy(st.arrays, saved, sizeof saved);
  st.index_count = st.inline_count = 0;
}

// Works out the packed vertex layout from the arrays with a non-zero size, then draws from the
// inline words. Fewer than three whole vertices, or more than the index list holds, draw nothing;
// the saved descriptors are restored either way.
void xbox_Nv2aDrawInlineArray(void) {
  Nv2aState &st = state();
  Nv2aVertexArray saved[NV2A_VERTEX_ARRAYS];
  memcpy(saved, st.arrays, sizeof saved);
  uint32_t s = 0;
  for (Nv2aVertexArray &a : st.arrays) {
    if (a.size == 0) continue;
    uint32_t bytes = a.type == 0 ? 4 : a.type == 4 ? a.size : a.size * 4;
    a.offset = s;
    // Attributes follow one another, each rounded up to four bytes. With three floats, a type 0
    // colour and two floats the offsets are 0, 12 and 16, and a vertex takes 24 bytes.
    s += (bytes + 3) & ~3u;
  }
  if (s != 0) {
    // Leftover words that do not fill a vertex are ignored: 36 words of 4 bytes at 24 bytes a
    // vertex give 6 vertices.
    uint32_t n = st.inline_count * 4 / s;
    if (n >= 3 && n <= NV2A_MAX_INDICES) {
      for (Nv2aVertexArray &a : st.arrays)
        if (a.size != 0) a.stride = s;
      for (uint32_t i = 0; i < n; i++) st.indices[i] = (uint16_t)i;
      st.index_count = n;
      st.from_inline = 1;
      xbox_Nv2aDraw();
      st.from_inline = 0;
    }
  }
  memcpy(st.arrays, saved, sizeof saved);
  st.index_count = 0;
}

void xbox_Nv2aDraw(void) {
  Nv2aState &st = state();
  Nv2aStats *stats = xbox_Nv2aStats();
  if (!st.primitive || st.index_count == 0) return;
  // flip_stall subtracts this counter from its previous value to tell the video layer how much was
  // drawn, so it counts draws even when they produce no triangles.
  stats->draws++;
  if (stats->draws % 200 == 0) fprintf(stderr, "  [GPU] draw #%u\n", stats->draws);
  stats->indices += st.index_count;
  float v[4];
  // The first vertex stands for the whole draw in the coordinate statistics. A position at the
  // origin is left out, as are failed fetches.
  if (xbox_Nv2aFetchAttribute(st.arrays[0], st.indices[0], v) && (v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f)) {
    stats->draws_with_coordinates++;
    stats->x_min = fminf(stats->x_min, v[0]);
    stats->x_max = fmaxf(stats->x_max, v[0]);
    stats->y_min = fminf(stats->y_min, v[1]);
    stats->y_max = fmaxf(stats->y_max, v[1]);
  }
  uint32_t triangles_before = stats->triangles;
  uint64_t pixels_before = stats->pixels_written;
  xbox_Nv2aDrawBatch();
  if (xbox_Nv2aFrameTracing()) trace_draw(stats->triangles - triangles_before, stats->pixels_written - pixels_before);
  if (getenv("RECOMP_PB_EXEC_VERBOSE") && stats->draws <= 6) verbose_draw();
}

// Setting RECOMP_NO_VSH sends program-mode draws down the fixed path as well, where they still
// have to pass the screen-space test.
void xbox_Nv2aDrawBatch(void) {
  Nv2aState &st = state();
  Nv2aStats *stats = xbox_Nv2aStats();
  if (st.index_count < 3) return;
  if (sw.no_vsh < 0) sw.no_vsh = getenv("RECOMP_NO_VSH") != nullptr;
  if (program_mode() && sw.no_vsh != 1) {
    xbox_Nv2aProgramBatch();
    return;
  }
  if (!xbox_Nv2aIsScreenSpace()) {
    stats->not_screen_space++;
    return;
  }
  const Nv2aVertexArray &tc = xbox_Nv2aTexcoordArray();
  // These branches feed statistics and do not decide whether anything is drawn;
  // xbox_Nv2aFixedTriangle looks up texture coordinates for itself.
  if (tc.offset == 0 || tc.stride == 0) {
    stats->no_texcoords++;
  } else if (st.stages[0].valid) {
    stats->textured++;
    xbox_Nv2aNoteTextureUse();
  } else {
    stats->no_usable_stage++;
  }
  uint32_t before = stats->triangles;
  uint32_t n = xbox_Nv2aPrimitiveTriangles(st.primitive, st.index_count, triangles, 2 * NV2A_MAX_INDICES);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t a = st.indices[triangles[i][0]], b = st.indices[triangles[i][1]], c = st.indices[triangles[i][2]];
    // The colour of the first vertex is used for the whole triangle.
    xbox_Nv2aFixedTriangle(a, b, c, xbox_Nv2aVertexColour(a));
  }
  // The comparison with the count before the batch stops the line from repeating when later
  // batches add no triangles.
  if (stats->triangles != 0 && stats->triangles % 500 == 0 && stats->triangles != before)
    fprintf(stderr, "  [GPU] %u triangles rasterised\n", stats->triangles);
  // Dumps are limited to batches that added triangles and to the first NV2A_DRAW_DUMPS_MAX of
  // them, and give way to flip dumps when those are on.
  if (stats->triangles != before && !stats->flip_dumps && stats->draw_dumps < NV2A_DRAW_DUMPS_MAX) {
    stats->draw_dumps++;
    xbox_Nv2aDumpFramebuffer();
  }
}

// Judges from the bounding box of the positions whether they are already pixels. One vertex that
// cannot be fetched rejects the batch.
bool xbox_Nv2aIsScreenSpace(void) {
  const Nv2aState &st = *xbox_Nv2aState();
  if (!st.clip_width || !st.clip_height || !st.index_count) return false;
  float x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  for (uint32_t i = 0; i < st.index_count; i++) {
    float v[4];
    if (!xbox_Nv2aFetchAttribute(st.arrays[0], st.indices[i], v)) return false;
    if (i == 0 || v[0] < x_min) x_min = v[0];
    if (i == 0 || v[0] > x_max) x_max = v[0];
    if (i == 0 || v[1] < y_min) y_min = v[1];
    if (i == 0 || v[1] > y_max) y_max = v[1];
  }
  // A box wholly outside the clip rectangle is rejected; touching its edge is enough to pass.
  if (x_max < (float)st.clip_x || x_min > (float)(st.clip_x + st.clip_width) || y_max < (float)st.clip_y ||
      y_min > (float)(st.clip_y + st.clip_height))
    return false;
  // A box under 8 units in both directions is taken for untransformed geometry: a quad from -1 to
  // 1 measures 2 by 2 and fails, while a strip 640 wide and 4 high passes.
  return !(x_max - x_min < 8.0f && y_max - y_min < 8.0f);
}

namespace {
// Falls back to the first array of the given type and size when the preferred one has no offset or
// stride. With no match it still returns the preferred array, so callers must cope with an unset
// one. The reference points into the live state and changes with the descriptors.
const Nv2aVertexArray &array_or_first(uint32_t preferred, uint32_t type, uint32_t size) {
  const Nv2aState &st = *xbox_Nv2aState();
  const Nv2aVertexArray &p = st.arrays[preferred];
  if (p.offset && p.stride) return p;
  for (const Nv2aVertexArray &a : st.arrays)
    if (a.type == type && a.size == size && a.offset && a.stride) return a;
  return p;
}
}  // namespace

const Nv2aVertexArray &xbox_Nv2aColourArray(void) { return array_or_first(3, 0, 4); }
const Nv2aVertexArray &xbox_Nv2aTexcoordArray(void) { return array_or_first(9, 2, 2); }

uint32_t xbox_Nv2aVertexColour(uint32_t index) {
  float c[4];
  // Without a usable colour the vertex is opaque white.
  if (!xbox_Nv2aFetchAttribute(xbox_Nv2aColourArray(), index, c)) return 0xFFFFFFFFu;
  auto byte = [](float x) { return (uint32_t)xbox_Nv2aToInt(x * 255.0f) & 0xFF; };
  // Packs alpha, red, green and blue from the top byte down: red 1, green 0, blue 0 and alpha 1
  // give 0xFFFF0000.
  return byte(c[3]) << 24 | byte(c[0]) << 16 | byte(c[1]) << 8 | byte(c[2]);
}

bool xbox_Nv2aTexelCoords(uint32_t index, float out[2]) {
  float t[4];
  if (!xbox_Nv2aFetchAttribute(xbox_Nv2aTexcoordArray(), index, t)) return false;
  const Nv2aTextureStage &s0 = xbox_Nv2aState()->stages[0];
  // Formats with normalised coordinates are scaled by the size of stage 0, so 0.5 on a 256-wide
  // texture becomes 128. Other formats already give texels.
  bool normalised = xbox_Nv2aUsesNormalisedCoords(s0.format);
  out[0] = normalised ? t[0] * (float)s0.width : t[0];
  out[1] = normalised ? t[1] * (float)s0.height : t[1];
  return true;
}

// A position that cannot be read drops the triangle. One missing texture coordinate makes the
// whole triangle untextured, since a null uv pointer is passed on.
void xbox_Nv2aFixedTriangle(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t colour) {
  const Nv2aState &st = *xbox_Nv2aState();
  float p[3][4];
  uint32_t idx[3] = {i0, i1, i2};
  for (int k = 0; k < 3; k++)
    if (!xbox_Nv2aFetchAttribute(st.arrays[0], idx[k], p[k])) return;
  float uv[6];
  bool coords = true;
  for (int k = 0; k < 3 && coords; k++) coords = xbox_Nv2aTexelCoords(idx[k], &uv[2 * k]);
  xbox_Nv2aRasterScreenTriangle({p[0][0], p[0][1]}, {p[1][0], p[1][1]}, {p[2][0], p[2][1]}, colour,
                                coords ? uv : nullptr);
}

bool xbox_Nv2aRunVertex(uint32_t index, Nv2aOutVertex *out) {
  const Nv2aState &st = *xbox_Nv2aState();
  float inputs[16][4];
  // Fetch failures are deliberately not tested: an array that is unset supplies 0, 0, 0, 1 to the
  // program.
  for (uint32_t i = 0; i < NV2A_VERTEX_ARRAYS; i++) xbox_Nv2aFetchAttribute(st.arrays[i], index, inputs[i]);
  return xbox_VshRun(inputs, out);
}

// Runs the vertex program over the batch before counting or drawing, so a vertex that fails to run
// abandons the batch with no triangles and no statistics.
void xbox_Nv2aProgramBatch(void) {
  Nv2aState &st = state();
  Nv2aStats *stats = xbox_Nv2aStats();
  uint32_t n = st.index_count;
  for (uint32_t j = 0; j < n; j++)
    if (!xbox_Nv2aRunVertex(st.indices[j], &program_out[j])) return;
  uint32_t batch = stats->program_batches++;
  stats->program_vertices += n;
  if (st.blend_enable) {
    // The source factor fills the upper half of the key and the destination factor the lower half.
    record_key(stats->blend_pairs, &stats->blend_pair_count, st.blend_src << 16 | (st.blend_dst & 0xFFFF));
  }
  if (sw.vsh_trace < 0) {
    const char *text = getenv("RECOMP_VSH_TRACE");
    sw.vsh_trace = text ? strtol(text, nullptr, 10) : 0;
    // A negative setting would look like a switch not read yet and cause the variable to be parsed
    // again at each batch.
    if (sw.vsh_trace < 0) sw.vsh_trace = 0;
  }
  // Traces are spread out by the batch number, and each one uses up part of the allowance given in
  // the variable.
  if (sw.vsh_trace > 0 && n >= 3 && batch % NV2A_VTRACE_BATCH_STEP == 0) {
    sw.vsh_trace--;
    trace_batch(n);
  }
  for (uint32_t i = 0; i < NV2A_VERTEX_ARRAYS; i++) {
    const Nv2aVertexArray &a = st.arrays[i];
    if (a.size && a.stride)
      record_key(stats->attribute_formats, &stats->attribute_format_count, i << 8 | a.size << 4 | a.type);
  }
  if (st.stages[0].valid) xbox_Nv2aNoteTextureUse();
  uint32_t count = xbox_Nv2aPrimitiveTriangles(st.primitive, n, triangles, 2 * NV2A_MAX_INDICES);
  for (uint32_t i = 0; i < count; i++)
    xbox_Nv2aClipTriangle(&program_out[triangles[i][0]], &program_out[triangles[i][1]], &program_out[triangles[i][2]]);
}

void xbox_Nv2aDrawResetForTest(void) { sw = DrawSwitches(); }
