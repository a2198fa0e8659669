// NV2A vertex-program arithmetic shared by every interpreter path, so that all of them give the
// same bits: one definition of each operation, the same libm calls (exp2f, log2f, powf, frexpf).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "guest/vsh/vsh.h"

inline uint32_t vsh_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
inline float vsh_float(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
// Sign flip by bit: 0 becomes -0 and a NaN changes sign.
inline float vsh_negate(float f) { return vsh_float(vsh_bits(f) ^ 0x80000000u); }

// Zero-preserving product: +0 when either factor equals 0, whatever the other is.
inline float vsh_mulz(float x, float y) { return (x == 0.0f || y == 0.0f) ? 0.0f : x * y; }

inline float vsh_dp3(const float a[4], const float b[4]) {
  return (vsh_mulz(a[0], b[0]) + vsh_mulz(a[1], b[1])) + vsh_mulz(a[2], b[2]);
}

// a0 from ARL: floor(x); a NaN gives 0 and values beyond the int range are clamped.
inline int32_t vsh_arl(float x) {
  float f = floorf(x);
  if (f != f) return 0;
  if (f <= -2147483648.0f) return INT32_MIN;
  if (f >= 2147483648.0f) return INT32_MAX;
  return (int32_t)f;
}

// The constant an instruction reads: index + a0 clamped to 0..191 when relative; an absolute index
// of 192..255 names no constant (-1: reads zeros).
inline int vsh_constant_index(uint32_t index, bool relative, int32_t a0) {
  if (relative) {
    int64_t i = (int64_t)index + a0;
    return i < 0 ? 0 : i > 191 ? 191 : (int)i;
  }
  return index < VSH_CONSTANTS ? (int)index : -1;
}

// One MAC operation on one vertex. M starts at zeros; ARL is handled by the caller.
inline void vsh_mac(uint32_t op, const float a[4], const float b[4], const float c[4], float m[4]) {
  m[0] = m[1] = m[2] = m[3] = 0.0f;
  switch (op) {
    case VSH_MAC_MOV: for (int i = 0; i < 4; i++) m[i] = a[i]; break;
    case VSH_MAC_MUL: for (int i = 0; i < 4; i++) m[i] = vsh_mulz(a[i], b[i]); break;
    case VSH_MAC_ADD: for (int i = 0; i < 4; i++) m[i] = a[i] + c[i]; break;
    case VSH_MAC_MAD: for (int i = 0; i < 4; i++) m[i] = vsh_mulz(a[i], b[i]) + c[i]; break;
    case VSH_MAC_DP3: { float d = vsh_dp3(a, b); m[0] = m[1] = m[2] = m[3] = d; break; }
    case VSH_MAC_DPH: { float d = vsh_dp3(a, b) + b[3]; m[0] = m[1] = m[2] = m[3] = d; break; }
    case VSH_MAC_DP4: { float d = vsh_dp3(a, b) + vsh_mulz(a[3], b[3]); m[0] = m[1] = m[2] = m[3] = d; break; }
    case VSH_MAC_DST: m[0] = 1.0f; m[1] = vsh_mulz(a[1], b[1]); m[2] = a[2]; m[3] = b[3]; break;
    case VSH_MAC_MIN: for (int i = 0; i < 4; i++) m[i] = a[i] < b[i] ? a[i] : b[i]; break;
    case VSH_MAC_MAX: for (int i = 0; i < 4; i++) m[i] = a[i] > b[i] ? a[i] : b[i]; break;
    case VSH_MAC_SLT: for (int i = 0; i < 4; i++) m[i] = a[i] < b[i] ? 1.0f : 0.0f; break;
    case VSH_MAC_SGE: for (int i = 0; i < 4; i++) m[i] = a[i] >= b[i] ? 1.0f : 0.0f; break;
    default: break;
  }
}

// RCC's result range: |1/x| kept within [2^-64, 1.884467e19], sign kept, NaN kept.
inline float vsh_rcc(float x) {
  uint32_t r = vsh_bits(1.0f / x);
  uint32_t sign = r & 0x80000000u, mag = r & 0x7FFFFFFFu;
  if (mag > 0x7F800000u) return vsh_float(r);
  if (mag < 0x1F800000u) mag = 0x1F800000u;
  else if (mag > 0x5F82C2DCu) mag = 0x5F82C2DCu;
  return vsh_float(sign | mag);
}

// One ILU operation on operand C. I starts at zeros.
inline void vsh_ilu(uint32_t op, const float c[4], float out[4]) {
  float x = c[0];
  out[0] = out[1] = out[2] = out[3] = 0.0f;
  switch (op) {
    case VSH_ILU_MOV: for (int i = 0; i < 4; i++) out[i] = c[i]; break;
    case VSH_ILU_RCP: { float r = x == 1.0f ? 1.0f : 1.0f / x; out[0] = out[1] = out[2] = out[3] = r; break; }
    case VSH_ILU_RCC: { float r = vsh_rcc(x); out[0] = out[1] = out[2] = out[3] = r; break; }
    case VSH_ILU_RSQ: { float r = 1.0f / sqrtf(fabsf(x)); out[0] = out[1] = out[2] = out[3] = r; break; }
    case VSH_ILU_EXP: {
      float f = floorf(x);
      out[0] = exp2f(f);
      out[1] = x - f;
      out[2] = exp2f(x);
      out[3] = 1.0f;
      break;
    }
    case VSH_ILU_LOG: {
      float ax = fabsf(x);
      out[3] = 1.0f;
      if (ax == 0.0f) {
        out[0] = out[1] = out[2] = -INFINITY;
      } else if (!std::isfinite(ax)) {
        // frexp has no exponent for inf or NaN: pass the value through.
        out[0] = out[1] = out[2] = ax;
      } else {
        int e = 0;
        float m = frexpf(ax, &e);
        out[0] = (float)(e - 1);
        out[1] = 2.0f * m;
        out[2] = log2f(ax);
      }
      break;
    }
    case VSH_ILU_LIT: {
      const float lo = vsh_float(0xC2FFFE01u), hi = vsh_float(0x42FFFE01u);
      float y = c[1] > 0.0f ? c[1] : 0.0f;
      float w = c[3] < lo ? lo : c[3] > hi ? hi : c[3];
      out[0] = 1.0f;
      out[1] = x > 0.0f ? x : 0.0f;
      out[2] = x > 0.0f ? powf(y, w) : 0.0f;
      out[3] = 1.0f;
      break;
    }
    default: break;
  }
}

// Write-mask bit of component i (bit 3 x .. bit 0 w).
inline bool vsh_mask_has(uint32_t mask, int i) { return (mask >> (3 - i)) & 1; }

// The state every run starts from: zero outputs except oD0, oFog, oB0 = 1 and oPts = (1, 0, 0, 0);
// o0 (= r12) is (0, 0, 0, 1).
void vsh_initial_outputs(float outputs[16][4]);

// Reads KVR_VSH_BAD and creates the diagnostic's lock; part of vsh_init.
void vsh_bad_init(void);
