#version 450
#extension GL_EXT_control_flow_attributes : require
// NV2A vertex programs on the GPU, one vertex per invocation, with the instruction set and the
// results of the CPU interpreter. One source, several forms:
// - no defines: the interpreter vertex shader, which runs a program's words from `prog` in a loop;
// - KVR_VSH_SPEC: a program's own vertex shader, with a `run_spec` appended to this text that holds
//   the program as straight-line code;
// - KVR_VSH_SPEC and KVR_VSH_COMPUTE: the same as a compute shader that stores each vertex's
//   outputs in `vout` for the draws to read;
// - KVR_VSH_COMPUTE and KVR_VSH_TEST: the interpreter as a compute shader that runs the vertex
//   shader's whole path (blending, point squares, colour steps) and stores one VOut per invocation,
//   so that tests can read the results back.
// The vertex streams are the game's raw bytes, decoded here per input type; the constants come per
// draw in two uniform blocks of 3 KiB (SDL binds 4 KiB of a uniform block).

#ifdef KVR_VSH_COMPUTE
layout(local_size_x = 64) in;
#define DRAW_SET 2
#else
#define DRAW_SET 1
#endif

layout(set = DRAW_SET, binding = 0, std140) uniform Draw {
  ivec4 info;         // program base (u32x4 units), instruction count, constant base, reversed depth
  ivec4 inputs[16];   // per v register: byte base, stride, offset, D3DVSDT type (0 absent)
  vec4 vp_scale;      // w: a point list's smallest point size
  vec4 vp_offset;     // w: the depth scale
  ivec4 interp;       // partner constant base (-1 none), streams match, tint, largest point size bits
                      // (compute form: vertex count, first output slot)
  ivec4 prev_in[4];   // the previous frame's byte bases of v0..v15
  vec4 blend_t;       // blend factor (1: this frame only), point mode, viewport width and height
  ivec4 prev_prog;    // paired program base and count (0: the same), run once blended, always 0
  vec4 prev_vp_scale;
  vec4 prev_vp_offset;
};

layout(set = DRAW_SET, binding = 1, std140) uniform Consts { vec4 kc[192]; };

layout(set = 0, binding = 0, std430) readonly buffer Streams { uint blob[]; };

#ifdef KVR_VSH_COMPUTE
struct VOut {
  vec4 pos;
  vec4 tc[4];
  uint d0, d1;  // four unsigned normalised bytes, x in the low byte
  float fog, psize;
};
layout(set = 1, binding = 0, std430) writeonly buffer Outs { VOut vout[]; };
#ifdef KVR_VSH_TEST
layout(set = 0, binding = 1, std430) readonly buffer Programs { uvec4 prog[]; };
layout(set = DRAW_SET, binding = 2, std140) uniform PrevConsts { vec4 kp[192]; };
#else
#define kp kc
#endif
#define pblob blob
#else
layout(set = 0, binding = 1, std430) readonly buffer Programs { uvec4 prog[]; };
layout(set = 0, binding = 2, std430) readonly buffer Constants { vec4 cbuf[]; };
layout(set = 0, binding = 3, std430) readonly buffer PrevStreams { uint pblob[]; };
layout(set = 0, binding = 4, std430) readonly buffer PrevConstants { vec4 pcbuf[]; };
layout(set = DRAW_SET, binding = 2, std140) uniform PrevConsts { vec4 kp[192]; };
layout(location = 0) out vec4 v_diffuse;
layout(location = 1) out vec4 v_specular;
layout(location = 2) out vec4 v_tc0;
layout(location = 3) out vec4 v_tc1;
layout(location = 4) out vec4 v_tc2;
layout(location = 5) out vec4 v_tc3;
layout(location = 6) out float v_fog;
#endif

// ---- per invocation ----
uint vidx;  // the vertex (a point list's vertex index / 4)
int mode;   // 0 both frames blended, 1 the previous frame alone, 2 this frame alone
#ifdef KVR_VSH_SPEC
vec4 R[13];
#else
vec4 R[30];  // r0..r12, v0..v15, a row of zeros
#endif
vec4 O[16];

// A zero the compiler cannot see through, so that Z + x is not folded into x (which would keep a
// -0 where the CPU gets +0).
float opaque_zero() { return intBitsToFloat(prev_prog.w); }

// ---- stream bytes ----
uint word_at(uint i, bool prev) { return prev ? pblob[i] : blob[i]; }
// The four bytes from address a, little-endian: one word when aligned, else the two words it spans.
uint u32_at(uint a, bool prev) {
  uint low = word_at(a >> 2, prev), shift = (a & 3u) * 8u;
  if (shift == 0u) return low;
  return (low >> shift) | (word_at((a >> 2) + 1u, prev) << (32u - shift));
}

// Input register r of vertex vidx at byte base `base`, decoded by its D3DVSDT type.
vec4 fetch_at(int r, uint base, bool prev) {
  vec4 v = vec4(0.0, 0.0, 0.0, 1.0);
  uint type = uint(inputs[r].w);
  if (type == 0u) return v;
  uint a = base + vidx * uint(inputs[r].y) + uint(inputs[r].z);
  uint kind = type & 15u;
  bool whole = type == 0x40u || type == 0x16u;  // one 32-bit value
  uint count = whole ? 1u : min(type >> 4, 4u);
  uint size = kind == 2u ? 4u : kind == 4u ? 1u : 2u;  // FLOAT, PBYTE, (NORM)SHORT
  [[dont_unroll]] for (uint i = 0u; i < count; i++) {
    uint raw = u32_at(a + size * i, prev);
    float s16 = float(int(raw << 16) >> 16);
    if (type == 0x40u) {  // D3DCOLOR: B, G, R, A bytes
      v = vec4(float((raw >> 16) & 255u), float((raw >> 8) & 255u), float(raw & 255u), float(raw >> 24)) / 255.0;
    } else if (type == 0x16u) {  // NORMPACKED3: 11, 11 and 10 signed bits
      int p = int(raw);
      v.xyz = vec3(float(bitfieldExtract(p, 0, 11)) / 1023.0, float(bitfieldExtract(p, 11, 11)) / 1023.0,
                   float(bitfieldExtract(p, 22, 10)) / 511.0);
    } else if (kind == 1u) {
      v[i] = max(s16 / 32767.0, -1.0);  // NORMSHORTn
    } else if (kind == 2u) {
      v[i] = uintBitsToFloat(raw);  // FLOATn
    } else if (kind == 4u) {
      v[i] = float(raw & 255u) / 255.0;  // PBYTEn
    } else if (kind == 5u) {
      v[i] = s16;  // SHORTn
    }
  }
  return v;
}

vec4 fetch(int r) {
  bool paired = interp.y != 0 && inputs[r].w != 0;
  bool blend = mode == 0 && blend_t.x < 1.0 && paired;
  uint prev_base = uint(prev_in[r >> 2][r & 3]);
  // Blending reads the previous frame's value first, then this frame's: one decode in a loop.
  vec4 v[2];
  [[dont_unroll]] for (int k = 0; k < (blend ? 2 : 1); k++) {
    bool prev = (mode == 1 && paired) || (blend && k == 0);
    v[k] = fetch_at(r, prev ? prev_base : uint(inputs[r].x), prev);
  }
  return blend ? mix(v[0], v[1], blend_t.x) : v[0];
}

// Constant ci (0..191; an absolute index above 191 names none and reads zeros).
vec4 cread(int ci) {
  if (ci > 191) return vec4(0.0);
  if (mode == 1) return kp[ci];
  if (mode == 2 || blend_t.x >= 1.0 || interp.x < 0) return kc[ci];
  return mix(kp[ci], kc[ci], blend_t.x);
}

// ---- the CPU interpreter's arithmetic ----
// Zero-preserving product: +0 where either factor equals 0, whatever the other is.
vec4 mulz(vec4 a, vec4 b) {
  precise vec4 p = a * b;
  p = mix(p, vec4(0.0), equal(a, vec4(0.0)));
  return mix(p, vec4(0.0), equal(b, vec4(0.0)));
}
float mulz1(float a, float b) {
  precise float p = a * b;
  return (a == 0.0 || b == 0.0) ? 0.0 : p;
}
float dp3(vec4 a, vec4 b) {
  vec4 p = mulz(a, b);
  precise float d = (p.x + p.y) + p.z;
  return d;
}
// 1 / x with its magnitude kept within [2^-64, 1.884467e19], the sign kept, a NaN kept.
float rcc(float x) {
  precise float q = 1.0 / x;
  uint r = floatBitsToUint(q), sign = r & 0x80000000u, mag = r & 0x7FFFFFFFu;
  if (mag > 0x7F800000u) return q;
  return uintBitsToFloat(sign | clamp(mag, 0x1F800000u, 0x5F82C2DCu));
}
// pow for LIT (y >= 0) with the C library's results where GLSL's pow is undefined.
float lit_pow(float y, float w) {
  if (w == 0.0 || y == 1.0) return 1.0;
  if (y == 0.0) return w > 0.0 ? 0.0 : w < 0.0 ? uintBitsToFloat(0x7F800000u) : w;
  return pow(y, w);
}
// a0 from ARL: floor(x); a NaN gives 0 and values beyond the int range are clamped.
int arl(float x) {
  float f = floor(x);
  if (f != f) return 0;
  if (f <= -2147483648.0) return -2147483647 - 1;
  if (f >= 2147483648.0) return 2147483647;
  return int(f);
}

vec4 mac_op(uint op, vec4 A, vec4 B, vec4 C) {
  precise vec4 M = vec4(0.0);
  switch (op) {
    case 1u: M = A; break;
    case 2u: M = mulz(A, B); break;
    case 3u: M = A + C; break;
    case 4u: M = mulz(A, B) + C; break;
    case 5u: M = vec4(dp3(A, B)); break;
    case 6u: { precise float d = dp3(A, B) + B.w; M = vec4(d); break; }
    case 7u: { precise float d = dp3(A, B) + mulz1(A.w, B.w); M = vec4(d); break; }
    case 8u: M = vec4(1.0, mulz1(A.y, B.y), A.z, B.w); break;
    case 9u: M = mix(B, A, lessThan(A, B)); break;
    case 10u: M = mix(B, A, greaterThan(A, B)); break;
    case 11u: M = vec4(lessThan(A, B)); break;
    case 12u: M = vec4(greaterThanEqual(A, B)); break;
    default: break;
  }
  return M;
}

vec4 ilu_op(uint op, vec4 C) {
  float x = C.x;
  vec4 I = vec4(0.0);
  switch (op) {
    case 1u: I = C; break;
    case 2u: { precise float r = 1.0 / x; I = vec4(x == 1.0 ? 1.0 : r); break; }
    case 3u: I = vec4(rcc(x)); break;
    case 4u: { precise float r = 1.0 / sqrt(abs(x)); I = vec4(r); break; }
    case 5u: {
      float f = floor(x);
      precise float fraction = x - f;
      I = vec4(exp2(f), fraction, exp2(x), 1.0);
      break;
    }
    case 6u: {
      uint u = floatBitsToUint(x) & 0x7FFFFFFFu;
      float ax = uintBitsToFloat(u);
      if (u == 0u) {
        I = vec4(vec3(uintBitsToFloat(0xFF800000u)), 1.0);
      } else if (u >= 0x7F800000u) {
        I = vec4(ax, ax, ax, 1.0);  // inf and NaN pass through
      } else {
        // |x| = m * 2^e with m in [0.5, 1), from the bits (denormals included).
        int e;
        uint mantissa;
        if ((u >> 23) == 0u) {
          int top = findMSB(u);
          e = top - 148;
          mantissa = (u << uint(23 - top)) & 0x7FFFFFu;
        } else {
          e = int(u >> 23) - 126;
          mantissa = u & 0x7FFFFFu;
        }
        I = vec4(float(e - 1), uintBitsToFloat(0x3F800000u | mantissa), log2(ax), 1.0);
      }
      break;
    }
    case 7u: {
      float lo = uintBitsToFloat(0xC2FFFE01u), hi = uintBitsToFloat(0x42FFFE01u);
      float y = C.y > 0.0 ? C.y : 0.0;
      float w = C.w < lo ? lo : C.w > hi ? hi : C.w;
      I = vec4(1.0, x > 0.0 ? x : 0.0, x > 0.0 ? lit_pow(y, w) : 0.0, 1.0);
      break;
    }
    default: break;
  }
  return I;
}

// The state every run starts from: rows zero, r12 = (0, 0, 0, 1); outputs zero except oD0, oFog
// and oB0 = 1 and oPts = (1, 0, 0, 0).
void begin_run() {
  for (int i = 0; i < R.length(); i++) R[i] = vec4(0.0);
  R[12] = vec4(0.0, 0.0, 0.0, 1.0);
  for (int i = 0; i < 16; i++) O[i] = vec4(0.0);
  O[3] = O[5] = O[7] = vec4(1.0);
  O[6] = vec4(1.0, 0.0, 0.0, 0.0);
}

bvec4 write_mask(uint m) { return bvec4((m & 8u) != 0u, (m & 4u) != 0u, (m & 2u) != 0u, (m & 1u) != 0u); }

#ifdef KVR_VSH_SPEC
void run_spec();
void run_program(int base, int count) {
  begin_run();
  run_spec();
}
#else
// An operand word: row, constant flag (bit 8), negation (bit 9), 2-bit swizzles from bit 12.
vec4 operand(uint w, int ci) {
  vec4 v = (w & 0x100u) != 0u ? cread(ci) : R[w & 255u];
  v = vec4(v[(w >> 12) & 3u], v[(w >> 14) & 3u], v[(w >> 16) & 3u], v[(w >> 18) & 3u]);
  if ((w & 0x200u) != 0u) v = uintBitsToFloat(floatBitsToUint(v) ^ uvec4(0x80000000u));
  return v;
}

// Runs `count` instructions from unit `base` of `prog`, two units an instruction.
void run(int base, int count) {
  begin_run();
  [[dont_unroll]] for (int r = 0; r < 16; r++) R[13 + r] = fetch(r);
  int a0 = 0;
  for (int pc = 0; pc < count; pc++) {
    uvec4 h = prog[base + 2 * pc], s = prog[base + 2 * pc + 1];
    uint used = (h.x >> 8) & 7u;
    int ci = int((h.x >> 16) & 255u);
    if ((h.x & 0x1000u) != 0u) ci = clamp(ci + clamp(a0, -256, 256), 0, 191);
    // Operands A, B and C from one place in the code (an unused one is (1, 1, 1, 1)).
    uint word[3] = uint[3](h.w, s.x, s.y);
    vec4 operands[3];
    [[dont_unroll]] for (int k = 0; k < 3; k++)
      operands[k] = (used & (1u << k)) != 0u ? operand(word[k], ci) : vec4(1.0);
    vec4 A = operands[0], B = operands[1], C = operands[2];
    uint mac = h.x & 15u;
    vec4 M = mac_op(mac, A, B, C);
    vec4 I = ilu_op((h.x >> 4) & 7u, C);
    // The writes in order: M into its row, I into its row, the output value into a row (oPos is
    // r12) or an output register; later writes win.
    uint kind = (h.y >> 16) & 255u, index = h.y >> 24;
    uint rows[3] = uint[3](h.y & 255u, (h.y >> 8) & 255u, kind == 1u ? index : 255u);
    vec4 values[3] = vec4[3](M, I, (h.x & 0x1000000u) != 0u ? I : M);
    [[dont_unroll]] for (int k = 0; k < 3; k++)
      if (rows[k] != 255u) R[rows[k]] = mix(R[rows[k]], values[k], write_mask((h.z >> (4u * uint(k))) & 15u));
    if (kind == 2u) O[index] = mix(O[index], values[2], write_mask((h.z >> 8) & 15u));
    if (mac == 13u) a0 = arl(A.x);  // from the next instruction on
  }
}

void run_program(int base, int count) { run(base, count); }
#endif

// The program's screen position back to clip space; reversed depth stores (scale + offset) - z.
vec4 to_clip(vec4 p, vec4 sc, vec4 of) {
  float w = p.w;
  precise float x = (p.x - of.x) / sc.x * w;
  precise float y = (p.y - of.y) / sc.y * w;
  precise float z;
  if (info.w != 0) {
    precise float top = of.w + of.z;
    z = (top - p.z) / of.w * w;
  } else {
    z = (p.z - of.z) / of.w * w;
  }
  return vec4(x, y, z, w);
}

// A colour as the CPU packs it: clamped to 0..1 with NaN as 0, then to 8-bit steps.
uvec4 colour_bytes(vec4 c) {
  vec4 unit = mix(vec4(0.0), min(c, vec4(1.0)), greaterThan(c, vec4(0.0)));
  precise vec4 scaled = unit * 255.0 + 0.5;
  return uvec4(floor(scaled));
}
uint pack_bytes(uvec4 b) { return b.x | b.y << 8 | b.z << 16 | b.w << 24; }

#if !defined(KVR_VSH_COMPUTE) || defined(KVR_VSH_TEST)
// ---- the vertex shader's path ----
vec4 v_pos;
uvec4 v_d0, v_d1;  // colour bytes (tinted diffuse included)

void vertex_main(uint index) {
  bool points = blend_t.y != 0.0;
  vidx = points ? index >> 2 : index;
  float t = blend_t.x;
  bool blending = interp.x >= 0 && t < 1.0;
  bool once = blending && prev_prog.z != 0 && prev_prog.y == 0;
  // Blending without `once`: the paired program alone in the previous frame, then this one, the
  // outputs mixed. One loop, so that the program runs from one place in the code.
  int passes = blending && !once ? 2 : 1;
  vec4 kept_pos = vec4(0.0);
  vec4 kept[8];
  [[dont_unroll]] for (int pass = 0; pass < passes; pass++) {
    bool previous = passes == 2 && pass == 0;
    mode = once ? 0 : previous ? 1 : 2;
    bool other = previous && prev_prog.y > 0;  // the paired draw's own program
    run_program(other ? prev_prog.x : info.x, other ? prev_prog.y : info.y);
    vec4 sc = previous ? prev_vp_scale : vp_scale, of = previous ? prev_vp_offset : vp_offset;
    if (once) sc = mix(prev_vp_scale, vp_scale, t), of = mix(prev_vp_offset, vp_offset, t);
    v_pos = to_clip(R[12], sc, of);
    if (previous) {
      kept_pos = v_pos;
      kept = vec4[8](O[3], O[4], O[5], O[6], O[9], O[10], O[11], O[12]);
    }
  }
  if (passes == 2) {
    // A vertex that crossed the eye plane between the frames is not blended.
    if ((kept_pos.w > 0.0) == (v_pos.w > 0.0)) v_pos = mix(kept_pos, v_pos, t);
    O[3] = mix(kept[0], O[3], t);
    O[4] = mix(kept[1], O[4], t);
    O[5] = mix(kept[2], O[5], t);
    O[6] = mix(kept[3], O[6], t);
    for (int i = 0; i < 4; i++) O[9 + i] = mix(kept[4 + i], O[9 + i], t);
  }
  if (points) {  // a square of four vertices per point
    uint corner = index & 3u;
    float sx = float(corner & 1u), sy = float(corner >> 1);
    float size = max(O[6].x, vp_scale.w);
    float largest = intBitsToFloat(interp.w);
    if (largest > 0.0) size = min(size, largest);
    v_pos.x += (2.0 * sx - 1.0) * size / blend_t.z * v_pos.w;
    v_pos.y -= (2.0 * sy - 1.0) * size / blend_t.w * v_pos.w;
    if (blend_t.y >= 2.0)
      for (int i = 0; i < 4; i++) O[9 + i] = vec4(sx, sy, 0.0, 1.0);
  }
  v_d0 = interp.z != 0 ? uvec4(255u, 0u, 255u, 255u) : colour_bytes(O[3]);
  v_d1 = colour_bytes(O[4]);
}
#endif

#ifdef KVR_VSH_COMPUTE
#ifdef KVR_VSH_TEST
// One VOut per invocation: the caller dispatches whole groups into a buffer sized for them.
void main() {
  uint i = gl_GlobalInvocationID.x;
  vertex_main(i);
  vout[i] = VOut(v_pos, vec4[4](O[9], O[10], O[11], O[12]), pack_bytes(v_d0), pack_bytes(v_d1), O[5].x, O[6].x);
}
#else
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= uint(interp.x)) return;
  vidx = i;
  mode = 2;
  run_program(info.x, info.y);
  vout[uint(interp.y) + i] = VOut(to_clip(R[12], vp_scale, vp_offset), vec4[4](O[9], O[10], O[11], O[12]),
                                  pack_bytes(colour_bytes(O[3])), pack_bytes(colour_bytes(O[4])), O[5].x, O[6].x);
}
#endif
#else
void main() {
  vertex_main(uint(gl_VertexIndex));
  gl_Position = v_pos;
  v_diffuse = vec4(v_d0) / 255.0;
  v_specular = vec4(v_d1) / 255.0;
  v_tc0 = O[9];
  v_tc1 = O[10];
  v_tc2 = O[11];
  v_tc3 = O[12];
  v_fog = O[5].x;
}
#endif
