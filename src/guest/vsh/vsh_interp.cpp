// The CPU vertex-program interpreter: the reference path (the definition, with trace), the fast
// one-vertex path over the prepared instructions and the four-lane path, plus the check that runs
// the reference beside the others.
#include <SDL2/SDL.h>
#include <emmintrin.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "guest/vsh/vsh_math.h"
#include "guest/vsh/vsh_testing.h"

namespace {

bool g_check = false;
bool g_corrupt_fast = false;
std::atomic<uint32_t> g_reports[2];  // vsh_run_vertex, vsh_run_vertex4
std::once_flag g_init_once;
thread_local bool t_trace = false;

// For each write mask, all-ones in the components it names.
struct MaskTable {
  uint32_t lanes[16][4];
};
MaskTable g_masks;

void build_masks(void) {
  for (uint32_t m = 0; m < 16; m++)
    for (int i = 0; i < 4; i++) g_masks.lanes[m][i] = vsh_mask_has(m, i) ? 0xFFFFFFFFu : 0u;
}

const float kZero4[4] = {0, 0, 0, 0};

}  // namespace

// oPos (0, 0, 0, 1), oD0, oFog and oB0 all ones, oPts (1, 0, 0, 0), the rest zeros.
const float kInitialOutputs[16][4] = {
    {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}, {1, 0, 0, 0}, {1, 1, 1, 1},
    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
};

void vsh_initial_outputs(float outputs[16][4]) { memcpy(outputs, kInitialOutputs, sizeof(kInitialOutputs)); }

bool vsh_check_switch_value(const char *value) {
  if (!value) return false;
  return strtol(value, nullptr, 10) != 0;
}

void vsh_init(void) {
  std::call_once(g_init_once, [] {
    g_check = vsh_check_switch_value(SDL_getenv("KVR_VSH_CHECK"));
    build_masks();
    vsh_bad_init();
  });
}

void vsh_set_trace(bool on) { t_trace = on; }

namespace {

// Two registers agree bit for bit (any NaN equals any NaN).
bool registers_match(const float a[4], const float b[4]) {
  for (int i = 0; i < 4; i++) {
    if (vsh_bits(a[i]) == vsh_bits(b[i])) continue;
    if (a[i] != a[i] && b[i] != b[i]) continue;
    return false;
  }
  return true;
}

}  // namespace

bool vsh_outputs_match(const float a[16][4], const float b[16][4]) {
  for (int o = 0; o < 16; o++)
    if (!registers_match(a[o], b[o])) return false;
  return true;
}

// ---- reference path ----

void vsh_run_reference(const VertexProgram *program, const float inputs[16][4], float constants[192][4],
                       float outputs[16][4], bool trace) {
  float r[12][4];
  memset(r, 0, sizeof(r));
  vsh_initial_outputs(outputs);
  float *r12 = outputs[VSH_O_POS];
  int32_t a0 = 0;
  float operand[3][4] = {};
  for (uint32_t n = 0; n < program->instruction_count; n++) {
    const VshDecodedInstruction *d = &program->decoded[n];
    int ci = vsh_constant_index(d->const_index, d->a0_relative, a0);
    for (int k = 0; k < 3; k++) {
      if (!(d->operands_used & (1 << k))) continue;
      const VshDecodedOperand *op = &d->operand[k];
      const float *src = kZero4;
      if (op->mux == VSH_MUX_TEMP) src = op->reg < 12 ? r[op->reg] : op->reg == 12 ? r12 : kZero4;
      else if (op->mux == VSH_MUX_INPUT) src = inputs[d->input_reg & 15];
      else if (op->mux == VSH_MUX_CONST) src = ci >= 0 ? constants[ci] : kZero4;
      for (int i = 0; i < 4; i++) {
        float v = src[op->swizzle[i]];
        operand[k][i] = op->negate ? vsh_negate(v) : v;
      }
    }
    float m[4], il[4];
    vsh_mac(d->mac_op, operand[0], operand[1], operand[2], m);
    vsh_ilu(d->ilu_op, operand[2], il);
    int32_t next_a0 = d->mac_op == VSH_MAC_ARL ? vsh_arl(operand[0][0]) : a0;
    if (trace) {
      SDL_Log("vsh %3u: mac %u ilu %u c%d%s a0 %d | A %g %g %g %g | B %g %g %g %g | C %g %g %g %g | "
              "mac %g %g %g %g -> r%u/%x | ilu %g %g %g %g -> r%u/%x | o %s%u/%x",
              n, d->mac_op, d->ilu_op, ci, d->a0_relative ? "(rel)" : "", a0, operand[0][0], operand[0][1],
              operand[0][2], operand[0][3], operand[1][0], operand[1][1], operand[1][2], operand[1][3],
              operand[2][0], operand[2][1], operand[2][2], operand[2][3], m[0], m[1], m[2], m[3], d->out_reg,
              d->mac_mask, il[0], il[1], il[2], il[3], d->ilu_reg, d->ilu_mask, d->out_bank ? "o" : "c",
              d->out_address, d->out_mask);
    }
    auto temp = [&](uint32_t reg) -> float * { return reg < 12 ? r[reg] : reg == 12 ? r12 : nullptr; };
    if (d->mac_op != VSH_MAC_NOP && d->mac_op != VSH_MAC_ARL) {
      if (float *dst = temp(d->out_reg))
        for (int i = 0; i < 4; i++)
          if (vsh_mask_has(d->mac_mask, i)) dst[i] = m[i];
    }
    if (d->ilu_op != VSH_ILU_NOP) {
      if (float *dst = temp(d->ilu_reg))
        for (int i = 0; i < 4; i++)
          if (vsh_mask_has(d->ilu_mask, i)) dst[i] = il[i];
    }
    if (d->out_mask) {
      float *dst = nullptr;
      if (d->out_bank) dst = d->out_address == 0 ? r12 : d->out_address < 16 ? outputs[d->out_address] : nullptr;
      else dst = d->out_address < VSH_CONSTANTS ? constants[d->out_address] : nullptr;
      const float *val = d->out_from_ilu ? il : m;
      if (dst)
        for (int i = 0; i < 4; i++)
          if (vsh_mask_has(d->out_mask, i)) dst[i] = val[i];
    }
    a0 = next_a0;
  }
}

// ---- vector helpers (SSE2; the same IEEE operations as the scalar definitions) ----

namespace {

typedef __m128 V4;

inline V4 v4_sign(void) { return _mm_castsi128_ps(_mm_set1_epi32((int)0x80000000u)); }
inline V4 v4_ones(void) { return _mm_set1_ps(1.0f); }
inline V4 v4_mulz(V4 a, V4 b) {
  V4 z = _mm_setzero_ps();
  return _mm_andnot_ps(_mm_or_ps(_mm_cmpeq_ps(a, z), _mm_cmpeq_ps(b, z)), _mm_mul_ps(a, b));
}
inline V4 v4_select(V4 mask, V4 yes, V4 no) { return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no)); }
// MINPS and MAXPS return their second operand when the comparison fails, as A < B ? A : B does.
inline V4 v4_min(V4 a, V4 b) { return _mm_min_ps(a, b); }
inline V4 v4_max(V4 a, V4 b) { return _mm_max_ps(a, b); }
inline V4 v4_slt(V4 a, V4 b) { return _mm_and_ps(_mm_cmplt_ps(a, b), v4_ones()); }
inline V4 v4_sge(V4 a, V4 b) { return _mm_and_ps(_mm_cmpge_ps(a, b), v4_ones()); }
inline V4 v4_mask(uint32_t mask) { return _mm_loadu_ps((const float *)g_masks.lanes[mask & 15]); }

// The component-wise MAC operations, shared by both vector paths; false for the others.
inline bool v4_componentwise(uint32_t op, V4 a, V4 b, V4 c, V4 *m) {
  switch (op) {
    case VSH_MAC_MOV: *m = a; return true;
    case VSH_MAC_MUL: *m = v4_mulz(a, b); return true;
    case VSH_MAC_ADD: *m = _mm_add_ps(a, c); return true;
    case VSH_MAC_MAD: *m = _mm_add_ps(v4_mulz(a, b), c); return true;
    case VSH_MAC_MIN: *m = v4_min(a, b); return true;
    case VSH_MAC_MAX: *m = v4_max(a, b); return true;
    case VSH_MAC_SLT: *m = v4_slt(a, b); return true;
    case VSH_MAC_SGE: *m = v4_sge(a, b); return true;
    default: return false;
  }
}

}  // namespace

// ---- fast path ----

namespace {

inline V4 fetch_fast(const VshOperand *op, const float *file, const float *constant) {
  const float *src = op->is_constant ? constant : file + op->row * 4;
  V4 v;
  if (op->swizzle_kind == 1) v = _mm_loadu_ps(src);
  else if (op->swizzle_kind == 2) v = _mm_set1_ps(src[op->swizzle[0]]);
  else v = _mm_setr_ps(src[op->swizzle[0]], src[op->swizzle[1]], src[op->swizzle[2]], src[op->swizzle[3]]);
  return op->negate ? _mm_xor_ps(v, v4_sign()) : v;
}

inline void store_fast(float *dst, V4 value, uint32_t mask) {
  _mm_storeu_ps(dst, v4_select(v4_mask(mask), value, _mm_loadu_ps(dst)));
}

}  // namespace

void vsh_run_fast(const VertexProgram *program, const float inputs[16][4], float constants[192][4],
                  float outputs[16][4]) {
  alignas(16) float file[VSH_ROWS * 4];
  memset(file, 0, sizeof(file));
  file[VSH_ROW_R12 * 4 + 3] = 1.0f;
  for (uint32_t v = program->inputs_read; v; v &= v - 1) {
    int i = __builtin_ctz(v);
    memcpy(file + (VSH_ROW_INPUT0 + i) * 4, inputs[i], 16);
  }
  vsh_initial_outputs(outputs);
  int32_t a0 = 0;
  for (uint32_t n = 0; n < program->instruction_count; n++) {
    const VshPreparedInstruction *p = &program->prepared[n];
    int ci = vsh_constant_index(p->const_index, p->a0_relative, a0);
    const float *constant = ci >= 0 ? constants[ci] : kZero4;
    V4 op[3] = {v4_ones(), v4_ones(), v4_ones()};
    for (int k = 0; k < 3; k++)
      if (p->operands_used & (1 << k)) op[k] = fetch_fast(&p->operand[k], file, constant);
    V4 m = _mm_setzero_ps(), il = _mm_setzero_ps();
    switch (p->mac_op) {
      case VSH_MAC_DP3:
      case VSH_MAC_DPH:
      case VSH_MAC_DP4:
      case VSH_MAC_DST:
      case VSH_MAC_ARL: {
        alignas(16) float a[4], b[4], pr[4];
        _mm_store_ps(a, op[0]);
        _mm_store_ps(b, op[1]);
        _mm_store_ps(pr, v4_mulz(op[0], op[1]));
        float d3 = (pr[0] + pr[1]) + pr[2];
        if (p->mac_op == VSH_MAC_DP3) m = _mm_set1_ps(d3);
        else if (p->mac_op == VSH_MAC_DPH) m = _mm_set1_ps(d3 + b[3]);
        else if (p->mac_op == VSH_MAC_DP4) m = _mm_set1_ps(d3 + pr[3]);
        else if (p->mac_op == VSH_MAC_DST) m = _mm_setr_ps(1.0f, pr[1], a[2], b[3]);
        else a0 = vsh_arl(a[0]);
        break;
      }
      default: v4_componentwise(p->mac_op, op[0], op[1], op[2], &m); break;  // NOP leaves m at zeros
    }
    if (p->ilu_op == VSH_ILU_MOV) {
      il = op[2];
    } else if (p->ilu_op != VSH_ILU_NOP) {
      alignas(16) float c[4], r[4];
      _mm_store_ps(c, op[2]);
      vsh_ilu(p->ilu_op, c, r);
      il = _mm_load_ps(r);
    }
    if (p->mac_row != VSH_NO_ROW) store_fast(file + p->mac_row * 4, m, p->mac_mask);
    if (p->ilu_row != VSH_NO_ROW) store_fast(file + p->ilu_row * 4, il, p->ilu_mask);
    V4 val = p->out_from_ilu ? il : m;
    switch (p->o_kind) {
      case VSH_OUT_ROW: store_fast(file + p->o_index * 4, val, p->out_mask); break;
      case VSH_OUT_REGISTER: store_fast(outputs[p->o_index], val, p->out_mask); break;
      case VSH_OUT_CONSTANT: store_fast(constants[p->o_index], val, p->out_mask); break;
      default: break;
    }
  }
  memcpy(outputs[VSH_O_POS], file + VSH_ROW_R12 * 4, 16);
  if (g_corrupt_fast) outputs[VSH_O_D1][2] += 1.0f;
}

// ---- four-lane path ----

namespace {

// One register of four vertices: each component holds the four lanes.
struct Lanes {
  V4 c[4];
};

inline void lanes_fetch(const VshOperand *op, const Lanes *file, const float constants[192][4], const int ci[4],
                        bool uniform, Lanes *out) {
  if (op->is_constant) {
    if (uniform) {
      const float *src = ci[0] >= 0 ? constants[ci[0]] : kZero4;
      for (int i = 0; i < 4; i++) out->c[i] = _mm_set1_ps(src[op->swizzle[i]]);
    } else {
      for (int i = 0; i < 4; i++) {
        int s = op->swizzle[i];
        out->c[i] = _mm_setr_ps(constants[ci[0]][s], constants[ci[1]][s], constants[ci[2]][s], constants[ci[3]][s]);
      }
    }
  } else {
    const Lanes *src = &file[op->row];
    for (int i = 0; i < 4; i++) out->c[i] = src->c[op->swizzle[i]];
  }
  if (op->negate)
    for (int i = 0; i < 4; i++) out->c[i] = _mm_xor_ps(out->c[i], v4_sign());
}

inline V4 lanes_dp3(const Lanes *a, const Lanes *b) {
  return _mm_add_ps(_mm_add_ps(v4_mulz(a->c[0], b->c[0]), v4_mulz(a->c[1], b->c[1])), v4_mulz(a->c[2], b->c[2]));
}

inline void lanes_mac(uint32_t op, const Lanes *a, const Lanes *b, const Lanes *c, Lanes *m) {
  V4 z = _mm_setzero_ps();
  switch (op) {
    case VSH_MAC_DP3:
    case VSH_MAC_DPH:
    case VSH_MAC_DP4: {
      V4 d = lanes_dp3(a, b);
      if (op == VSH_MAC_DPH) d = _mm_add_ps(d, b->c[3]);
      if (op == VSH_MAC_DP4) d = _mm_add_ps(d, v4_mulz(a->c[3], b->c[3]));
      m->c[0] = m->c[1] = m->c[2] = m->c[3] = d;
      return;
    }
    case VSH_MAC_DST:
      m->c[0] = v4_ones();
      m->c[1] = v4_mulz(a->c[1], b->c[1]);
      m->c[2] = a->c[2];
      m->c[3] = b->c[3];
      return;
    default:
      for (int i = 0; i < 4; i++)
        if (!v4_componentwise(op, a->c[i], b->c[i], c->c[i], &m->c[i])) m->c[i] = z;
      return;
  }
}

void lanes_ilu(uint32_t op, const Lanes *c, Lanes *out) {
  alignas(16) float in[4][4], res[4][4];
  for (int i = 0; i < 4; i++) _mm_store_ps(in[i], c->c[i]);
  for (int l = 0; l < 4; l++) {
    float v[4] = {in[0][l], in[1][l], in[2][l], in[3][l]}, r[4];
    vsh_ilu(op, v, r);
    for (int i = 0; i < 4; i++) res[i][l] = r[i];
  }
  for (int i = 0; i < 4; i++) out->c[i] = _mm_load_ps(res[i]);
}

inline void lanes_store(Lanes *dst, const Lanes *src, uint32_t mask) {
  for (int i = 0; i < 4; i++)
    if (vsh_mask_has(mask, i)) dst->c[i] = src->c[i];
}

}  // namespace

void vsh_run_lanes4(const VertexProgram *program, const float inputs[4][16][4], const float constants[192][4],
                    float outputs[4][16][4]) {
  Lanes file[VSH_ROWS];
  V4 z = _mm_setzero_ps();
  for (Lanes &r : file) r.c[0] = r.c[1] = r.c[2] = r.c[3] = z;
  file[VSH_ROW_R12].c[3] = v4_ones();
  for (uint32_t v = program->inputs_read; v; v &= v - 1) {
    int r = __builtin_ctz(v);
    V4 l0 = _mm_loadu_ps(inputs[0][r]), l1 = _mm_loadu_ps(inputs[1][r]);
    V4 l2 = _mm_loadu_ps(inputs[2][r]), l3 = _mm_loadu_ps(inputs[3][r]);
    _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
    file[VSH_ROW_INPUT0 + r] = Lanes{{l0, l1, l2, l3}};
  }
  Lanes out[16];
  for (int o = 0; o < 16; o++)
    for (int i = 0; i < 4; i++) out[o].c[i] = _mm_set1_ps(kInitialOutputs[o][i]);
  int32_t a0[4] = {0, 0, 0, 0};
  for (uint32_t n = 0; n < program->instruction_count; n++) {
    const VshPreparedInstruction *p = &program->prepared[n];
    int ci[4];
    for (int l = 0; l < 4; l++) ci[l] = vsh_constant_index(p->const_index, p->a0_relative, a0[l]);
    bool uniform = ci[0] == ci[1] && ci[1] == ci[2] && ci[2] == ci[3];
    Lanes op[3];
    for (int k = 0; k < 3; k++) {
      if (p->operands_used & (1 << k)) lanes_fetch(&p->operand[k], file, constants, ci, uniform, &op[k]);
      else op[k].c[0] = op[k].c[1] = op[k].c[2] = op[k].c[3] = v4_ones();
    }
    Lanes m, il;
    lanes_mac(p->mac_op, &op[0], &op[1], &op[2], &m);
    if (p->ilu_op == VSH_ILU_NOP) il.c[0] = il.c[1] = il.c[2] = il.c[3] = z;
    else if (p->ilu_op == VSH_ILU_MOV) il = op[2];
    else lanes_ilu(p->ilu_op, &op[2], &il);
    if (p->mac_op == VSH_MAC_ARL) {
      alignas(16) float x[4];
      _mm_store_ps(x, op[0].c[0]);
      for (int l = 0; l < 4; l++) a0[l] = vsh_arl(x[l]);
    }
    if (p->mac_row != VSH_NO_ROW) lanes_store(&file[p->mac_row], &m, p->mac_mask);
    if (p->ilu_row != VSH_NO_ROW) lanes_store(&file[p->ilu_row], &il, p->ilu_mask);
    const Lanes *val = p->out_from_ilu ? &il : &m;
    if (p->o_kind == VSH_OUT_ROW) lanes_store(&file[p->o_index], val, p->out_mask);
    else if (p->o_kind == VSH_OUT_REGISTER) lanes_store(&out[p->o_index], val, p->out_mask);
  }
  out[VSH_O_POS] = file[VSH_ROW_R12];
  for (int o = 0; o < 16; o++) {
    V4 c0 = out[o].c[0], c1 = out[o].c[1], c2 = out[o].c[2], c3 = out[o].c[3];
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    _mm_storeu_ps(outputs[0][o], c0);
    _mm_storeu_ps(outputs[1][o], c1);
    _mm_storeu_ps(outputs[2][o], c2);
    _mm_storeu_ps(outputs[3][o], c3);
  }
  if (g_corrupt_fast)
    for (int l = 0; l < 4; l++) outputs[l][VSH_O_D1][2] += 1.0f;
}

// ---- entry points ----

namespace {

// Counts a mismatch for entry point `entry`; logs it while fewer than 16 were reported.
void report_mismatch(int entry, const VertexProgram *program, int lane, const float fast[16][4],
                     const float ref[16][4]) {
  uint32_t previous = g_reports[entry].fetch_add(1);
  if (previous >= 16) return;
  for (int o = 0; o < 16; o++) {
    const float *f = fast[o], *r = ref[o];
    if (registers_match(f, r)) continue;
    if (entry == 0)
      SDL_Log("vsh check: %u insns, output %d fast %g %g %g %g ref %g %g %g %g", program->instruction_count, o,
              f[0], f[1], f[2], f[3], r[0], r[1], r[2], r[3]);
    else
      SDL_Log("vsh check4: %u insns lane %d output %d fast %g %g %g %g ref %g %g %g %g",
              program->instruction_count, lane, o, f[0], f[1], f[2], f[3], r[0], r[1], r[2], r[3]);
  }
}

}  // namespace

void vsh_run_vertex(const VertexProgram *program, const float inputs[16][4], float constants[192][4],
                    float outputs[16][4]) {
  if (t_trace) {
    vsh_run_reference(program, inputs, constants, outputs, true);
    return;
  }
  vsh_run_fast(program, inputs, constants, outputs);
  if (g_check && !program->writes_constants) {
    float ref[16][4];
    vsh_run_reference(program, inputs, constants, ref, false);
    if (!vsh_outputs_match(outputs, ref)) report_mismatch(0, program, 0, outputs, ref);
  }
}

void vsh_run_vertex4(const VertexProgram *program, const float inputs[4][16][4], float constants[192][4],
                     float outputs[4][16][4]) {
  if (program->writes_constants || t_trace) {
    for (int l = 0; l < 4; l++) vsh_run_vertex(program, inputs[l], constants, outputs[l]);
    return;
  }
  vsh_run_lanes4(program, inputs, constants, outputs);
  if (!g_check) return;
  for (int l = 0; l < 4; l++) {
    float ref[16][4];
    vsh_run_reference(program, inputs[l], constants, ref, false);
    if (!vsh_outputs_match(outputs[l], ref)) report_mismatch(1, program, l, outputs[l], ref);
  }
}

// ---- test controls ----

void vsh_testing_set_check(bool on) {
  vsh_init();
  g_check = on;
}
void vsh_testing_corrupt_fast(bool on) { g_corrupt_fast = on; }
uint32_t vsh_testing_reports(int entry) { return g_reports[entry & 1].load(); }
void vsh_testing_reset_reports(void) {
  g_reports[0] = 0;
  g_reports[1] = 0;
}
