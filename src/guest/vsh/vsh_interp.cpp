// The CPU vertex-program interpreter: the reference path (the definition, with trace), the fast
// one-vertex path over the prepared instructions and the four-lane path, plus the check that runs
// the reference beside the others.
#include <SDL2/SDL.h>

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

// dst = src where the mask selects, else unchanged.
inline void masked_store(float *dst, const float src[4], uint32_t mask) {
  const uint32_t *sel = g_masks.lanes[mask & 15];
  for (int i = 0; i < 4; i++) {
    uint32_t d = vsh_bits(dst[i]), s = vsh_bits(src[i]);
    dst[i] = vsh_float((d & ~sel[i]) | (s & sel[i]));
  }
}

const float kZero4[4] = {0, 0, 0, 0};

}  // namespace

void vsh_initial_outputs(float outputs[16][4]) {
  memset(outputs, 0, 16 * 4 * sizeof(float));
  for (int o : {VSH_O_D0, VSH_O_FOG, VSH_O_B0})
    for (int i = 0; i < 4; i++) outputs[o][i] = 1.0f;
  outputs[VSH_O_PTS][0] = 1.0f;
  outputs[VSH_O_POS][3] = 1.0f;
}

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

bool vsh_outputs_match(const float a[16][4], const float b[16][4]) {
  for (int o = 0; o < 16; o++)
    for (int i = 0; i < 4; i++) {
      if (vsh_bits(a[o][i]) == vsh_bits(b[o][i])) continue;
      if (a[o][i] != a[o][i] && b[o][i] != b[o][i]) continue;
      return false;
    }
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

// ---- fast path ----

namespace {

inline void fetch_fast(const VshOperand *op, const float *file, const float *constant, float out[4]) {
  const float *src = op->is_constant ? constant : file + op->row * 4;
  if (op->swizzle_kind == 1) {
    memcpy(out, src, 16);
  } else if (op->swizzle_kind == 2) {
    float v = src[op->swizzle[0]];
    out[0] = out[1] = out[2] = out[3] = v;
  } else {
    if (op->is_constant)
      for (int i = 0; i < 4; i++) out[i] = src[op->swizzle[i]];
    else
      for (int i = 0; i < 4; i++) out[i] = file[op->lane[i]];
  }
  if (op->negate)
    for (int i = 0; i < 4; i++) out[i] = vsh_negate(out[i]);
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
    alignas(16) float op[3][4] = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};
    for (int k = 0; k < 3; k++)
      if (p->operands_used & (1 << k)) fetch_fast(&p->operand[k], file, constant, op[k]);
    alignas(16) float m[4], il[4];
    vsh_mac(p->mac_op, op[0], op[1], op[2], m);
    vsh_ilu(p->ilu_op, op[2], il);
    if (p->mac_op == VSH_MAC_ARL) a0 = vsh_arl(op[0][0]);
    if (p->mac_row != VSH_NO_ROW) masked_store(file + p->mac_row * 4, m, p->mac_mask);
    if (p->ilu_row != VSH_NO_ROW) masked_store(file + p->ilu_row * 4, il, p->ilu_mask);
    const float *val = p->out_from_ilu ? il : m;
    switch (p->o_kind) {
      case VSH_OUT_ROW: masked_store(file + p->o_index * 4, val, p->out_mask); break;
      case VSH_OUT_REGISTER: masked_store(outputs[p->o_index], val, p->out_mask); break;
      case VSH_OUT_CONSTANT: masked_store(constants[p->o_index], val, p->out_mask); break;
      default: break;
    }
  }
  memcpy(outputs[VSH_O_POS], file + VSH_ROW_R12 * 4, 16);
  if (g_corrupt_fast) outputs[VSH_O_D1][2] += 1.0f;
}

// ---- four-lane path ----

namespace {

// Structure of arrays: [component][lane].
struct Lanes {
  alignas(16) float c[4][4];
};

inline void lanes_fetch(const VshOperand *op, const Lanes *file, const float constants[192][4], const int ci[4],
                        Lanes *out) {
  if (op->is_constant) {
    for (int i = 0; i < 4; i++)
      for (int l = 0; l < 4; l++) out->c[i][l] = ci[l] >= 0 ? constants[ci[l]][op->swizzle[i]] : 0.0f;
  } else {
    const Lanes *src = &file[op->row];
    for (int i = 0; i < 4; i++) memcpy(out->c[i], src->c[op->swizzle[i]], 16);
  }
  if (op->negate)
    for (int i = 0; i < 4; i++)
      for (int l = 0; l < 4; l++) out->c[i][l] = vsh_negate(out->c[i][l]);
}

inline void lanes_dp3(const Lanes *a, const Lanes *b, float d[4]) {
  for (int l = 0; l < 4; l++)
    d[l] = (vsh_mulz(a->c[0][l], b->c[0][l]) + vsh_mulz(a->c[1][l], b->c[1][l])) + vsh_mulz(a->c[2][l], b->c[2][l]);
}

void lanes_mac(uint32_t op, const Lanes *a, const Lanes *b, const Lanes *c, Lanes *m) {
  memset(m, 0, sizeof(*m));
  switch (op) {
    case VSH_MAC_MOV: *m = *a; break;
    case VSH_MAC_MUL:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = vsh_mulz(a->c[i][l], b->c[i][l]);
      break;
    case VSH_MAC_ADD:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = a->c[i][l] + c->c[i][l];
      break;
    case VSH_MAC_MAD:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = vsh_mulz(a->c[i][l], b->c[i][l]) + c->c[i][l];
      break;
    case VSH_MAC_DP3:
    case VSH_MAC_DPH:
    case VSH_MAC_DP4: {
      float d[4];
      lanes_dp3(a, b, d);
      if (op == VSH_MAC_DPH)
        for (int l = 0; l < 4; l++) d[l] = d[l] + b->c[3][l];
      if (op == VSH_MAC_DP4)
        for (int l = 0; l < 4; l++) d[l] = d[l] + vsh_mulz(a->c[3][l], b->c[3][l]);
      for (int i = 0; i < 4; i++) memcpy(m->c[i], d, 16);
      break;
    }
    case VSH_MAC_DST:
      for (int l = 0; l < 4; l++) {
        m->c[0][l] = 1.0f;
        m->c[1][l] = vsh_mulz(a->c[1][l], b->c[1][l]);
        m->c[2][l] = a->c[2][l];
        m->c[3][l] = b->c[3][l];
      }
      break;
    case VSH_MAC_MIN:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = a->c[i][l] < b->c[i][l] ? a->c[i][l] : b->c[i][l];
      break;
    case VSH_MAC_MAX:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = a->c[i][l] > b->c[i][l] ? a->c[i][l] : b->c[i][l];
      break;
    case VSH_MAC_SLT:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = a->c[i][l] < b->c[i][l] ? 1.0f : 0.0f;
      break;
    case VSH_MAC_SGE:
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) m->c[i][l] = a->c[i][l] >= b->c[i][l] ? 1.0f : 0.0f;
      break;
    default: break;
  }
}

void lanes_ilu(uint32_t op, const Lanes *c, Lanes *out) {
  if (op == VSH_ILU_NOP) {
    memset(out, 0, sizeof(*out));
    return;
  }
  if (op == VSH_ILU_MOV) {
    *out = *c;
    return;
  }
  for (int l = 0; l < 4; l++) {
    float in[4] = {c->c[0][l], c->c[1][l], c->c[2][l], c->c[3][l]}, r[4];
    vsh_ilu(op, in, r);
    for (int i = 0; i < 4; i++) out->c[i][l] = r[i];
  }
}

inline void lanes_store(Lanes *dst, const Lanes *src, uint32_t mask) {
  for (int i = 0; i < 4; i++)
    if (vsh_mask_has(mask, i)) memcpy(dst->c[i], src->c[i], 16);
}

}  // namespace

void vsh_run_lanes4(const VertexProgram *program, const float inputs[4][16][4], const float constants[192][4],
                    float outputs[4][16][4]) {
  Lanes file[VSH_ROWS];
  memset(file, 0, sizeof(file));
  for (int l = 0; l < 4; l++) file[VSH_ROW_R12].c[3][l] = 1.0f;
  for (uint32_t v = program->inputs_read; v; v &= v - 1) {
    int r = __builtin_ctz(v);
    for (int l = 0; l < 4; l++)
      for (int i = 0; i < 4; i++) file[VSH_ROW_INPUT0 + r].c[i][l] = inputs[l][r][i];
  }
  Lanes out[16];
  {
    float initial[16][4];
    vsh_initial_outputs(initial);
    for (int o = 0; o < 16; o++)
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < 4; l++) out[o].c[i][l] = initial[o][i];
  }
  int32_t a0[4] = {0, 0, 0, 0};
  const Lanes ones = {{{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}}};
  for (uint32_t n = 0; n < program->instruction_count; n++) {
    const VshPreparedInstruction *p = &program->prepared[n];
    int ci[4];
    for (int l = 0; l < 4; l++) ci[l] = vsh_constant_index(p->const_index, p->a0_relative, a0[l]);
    Lanes op[3] = {ones, ones, ones};
    for (int k = 0; k < 3; k++)
      if (p->operands_used & (1 << k)) lanes_fetch(&p->operand[k], file, constants, ci, &op[k]);
    Lanes m, il;
    lanes_mac(p->mac_op, &op[0], &op[1], &op[2], &m);
    lanes_ilu(p->ilu_op, &op[2], &il);
    if (p->mac_op == VSH_MAC_ARL)
      for (int l = 0; l < 4; l++) a0[l] = vsh_arl(op[0].c[0][l]);
    if (p->mac_row != VSH_NO_ROW) lanes_store(&file[p->mac_row], &m, p->mac_mask);
    if (p->ilu_row != VSH_NO_ROW) lanes_store(&file[p->ilu_row], &il, p->ilu_mask);
    const Lanes *val = p->out_from_ilu ? &il : &m;
    if (p->o_kind == VSH_OUT_ROW) lanes_store(&file[p->o_index], val, p->out_mask);
    else if (p->o_kind == VSH_OUT_REGISTER) lanes_store(&out[p->o_index], val, p->out_mask);
  }
  out[VSH_O_POS] = file[VSH_ROW_R12];
  for (int l = 0; l < 4; l++)
    for (int o = 0; o < 16; o++)
      for (int i = 0; i < 4; i++) outputs[l][o][i] = out[o].c[i][l];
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
    bool same = true;
    for (int i = 0; i < 4; i++)
      if (vsh_bits(f[i]) != vsh_bits(r[i]) && !(f[i] != f[i] && r[i] != r[i])) same = false;
    if (same) continue;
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
