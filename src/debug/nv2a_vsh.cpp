// The reference renderer's NV2A vertex-program interpreter and program listing.
#include "debug/nv2a_vsh.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debug/nv2a_texture.h"
#include "host/hash.h"

namespace {

// Casts away the const of the shared state so that the loaders, and programs that write constants,
// can change it in place. Code that only reads goes through xbox_Nv2aState() directly.
Nv2aState &state() { return *const_cast<Nv2aState *>(xbox_Nv2aState()); }

// Remembers the hashes of the programs already listed, so that each distinct one is printed once
// even though the check runs for every vertex.
struct DumpState {
  int enabled = -1;  // RECOMP_VSH_DUMP, -1: not read yet
  uint32_t hashes[NV2A_VSH_DUMPS_MAX] = {};
  uint32_t count = 0;
};
DumpState dumps;

const char *const kMacNames[16] = {"nop", "mov", "mul", "add", "mad", "dp3", "dph", "dp4",
                                   "dst", "min", "max", "slt", "sge", "arl", "mac14", "mac15"};
const char *const kIluNames[8] = {"nop", "mov", "rcp", "rcc", "rsq", "exp", "log", "lit"};

// Takes a field from a single word. The width must stay below 32 for the shift to be defined, and
// a field that straddles two words has to be joined by the caller.
uint32_t field(const uint32_t w[4], int word, int bit, int width) { return (w[word] >> bit) & ((1u << width) - 1); }

typedef float Vec[4];

float bits_float(uint32_t b) { return xbox_Nv2aFloat(b); }

// The registers of one vertex run.
struct Registers {
  Vec r[12];
  Vec out[13];  // out[0] is the position, which is also R12
  int32_t a0;
};

void set_vec(Vec v, float x, float y, float z, float w) {
  v[0] = x;
  v[1] = y;
  v[2] = z;
  v[3] = w;
}

// Mask bit 8 is x and bit 1 is w, so mask 0xA writes x and z. Unselected components keep their old
// value.
void write_masked(Vec dst, const Vec src, uint32_t mask) {
  for (int k = 0; k < 4; k++)
    if (mask & (8u >> k)) dst[k] = src[k];
}

// Source 1 is a temporary, 2 the vertex input, and any other value a constant. Temporary 12 reads
// the position output, and 13 to 15 fall back to R0. Negation applies after the swizzle.
void read_operand(const Registers &reg, const Nv2aVshInstruction &in, const float inputs[16][4], int n, Vec out) {
  const float *src;
  if (in.source[n] == 1) {
    uint32_t t = in.temp[n];
    src = t < 12 ? reg.r[t] : t == 12 ? reg.out[0] : reg.r[0];
  } else if (in.source[n] == 2) {
    src = inputs[in.input];
  } else {
    // A negative a0 works through unsigned wraparound: index 5 with a0 = -3 gives 2. With a0 = -6
    // it wraps to a huge value, which the range check below turns into constant 0.
    uint32_t index = in.const_index + (in.relative ? (uint32_t)reg.a0 : 0u);
    src = xbox_Nv2aState()->constants[index < NV2A_CONSTANTS ? index : 0];
  }
  // Two bits per component with x in the top pair, so 0x1B (00 01 10 11) is the identity xyzw.
  uint32_t s = in.swizzle[n];
  float v[4] = {src[s >> 6], src[(s >> 4) & 3], src[(s >> 2) & 3], src[s & 3]};
  for (int k = 0; k < 4; k++) out[k] = in.negate[n] ? -v[k] : v[k];
}

// Reciprocal with its magnitude clamped to lo..hi, so a zero or infinite input still gives a
// finite, nonzero result. The sign comes from the reciprocal itself, so -0 gives -hi. NaN fails
// both comparisons and passes through.
float rcc(float x) {
  float r = 1.0f / x;
  float m = fabsf(r);
  const float lo = bits_float(0x1F7FFFFD), hi = bits_float(0x5F82C2DC);
  if (m < lo) m = lo;
  if (m > hi) m = hi;
  return std::signbit(r) ? -m : m;
}

void ilu_result(uint32_t op, const Vec c, Vec out) {
  // The scalar operations use only C's x after swizzle and negation; mov and lit read further
  // components.
  float x = c[0];
  switch (op) {
    case 1: memcpy(out, c, sizeof(Vec)); return;
    case 2: {
      // The comparison also matches -0, so either zero gives positive infinity.
      float r = x == 0.0f ? INFINITY : 1.0f / x;
      set_vec(out, r, r, r, r);
      return;
    }
    case 3: {
      float r = rcc(x);
      set_vec(out, r, r, r, r);
      return;
    }
    case 4: {
      float r = 1.0f / sqrtf(fabsf(x));
      set_vec(out, r, r, r, r);
      return;
    }
    case 5: {
      // For x = 2.5 this gives 4, 0.5, about 5.657 and 1: the power of the whole part, the
      // fraction, the full power and one.
      float f = floorf(x);
      set_vec(out, exp2f(f), x - f, exp2f(x), 1.0f);
      return;
    }
    case 6: {
      // Without this case the mantissa below would be 0 / 0, which is NaN.
      if (x == 0.0f) {
        set_vec(out, -INFINITY, 1.0f, -INFINITY, 1.0f);
        return;
      }
      // For x = -10, e is about 3.32 and f is 3, so the mantissa is 10 / 8 = 1.25. The sign of x
      // is dropped.
      float e = log2f(fabsf(x)), f = floorf(e);
      set_vec(out, f, fabsf(x) / exp2f(f), e, 1.0f);
      return;
    }
    case 7: {
      // C holds the diffuse term in x, the specular base in y and the exponent in w. The base is
      // clamped at zero because powf of a negative base with a fractional exponent is NaN.
      float p = c[3] < -127.9961f ? -127.9961f : c[3] > 127.9961f ? 127.9961f : c[3];
      float z = x > 0.0f ? powf(c[1] > 0.0f ? c[1] : 0.0f, p) : 0.0f;
      set_vec(out, 1.0f, x > 0.0f ? x : 0.0f, z, 1.0f);
      return;
    }
    default: set_vec(out, 0, 0, 0, 0); return;
  }
}

void mac_result(uint32_t op, const Vec a, const Vec b, const Vec c, Registers &reg, Vec out) {
  float dp3 = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  switch (op) {
    case 0: set_vec(out, 0, 0, 0, 0); return;
    case 2: for (int k = 0; k < 4; k++) out[k] = a[k] * b[k]; return;
    // Addition takes A and C; B is not used.
    case 3: for (int k = 0; k < 4; k++) out[k] = a[k] + c[k]; return;
    case 4: for (int k = 0; k < 4; k++) out[k] = a[k] * b[k] + c[k]; return;
    case 5: set_vec(out, dp3, dp3, dp3, dp3); return;
    case 6: { float d = dp3 + b[3]; set_vec(out, d, d, d, d); return; }
    case 7: { float d = dp3 + a[3] * b[3]; set_vec(out, d, d, d, d); return; }
    case 8: set_vec(out, 1.0f, a[1] * b[1], a[2], b[3]); return;
    case 9: for (int k = 0; k < 4; k++) out[k] = a[k] < b[k] ? a[k] : b[k]; return;
    case 10: for (int k = 0; k < 4; k++) out[k] = a[k] > b[k] ? a[k] : b[k]; return;
    case 11: for (int k = 0; k < 4; k++) out[k] = a[k] < b[k] ? 1.0f : 0.0f; return;
    case 12: for (int k = 0; k < 4; k++) out[k] = a[k] >= b[k] ? 1.0f : 0.0f; return;
    case 13:
      // The small bias keeps a value just under a whole number from flooring one too low: 2.9995
      // becomes 3.0005 and gives 3. The operands were read before this call, so the new a0 first
      // affects the next instruction.
      reg.a0 = xbox_Nv2aToIntFloor(a[0] + 0.001f);
      memcpy(out, a, sizeof(Vec));
      return;
    default: memcpy(out, a, sizeof(Vec)); return;  // mov, mac14, mac15
  }
}

// Index 12 aliases the position output. Indices 13 to 15 have no target, and the null result makes
// the caller drop the write.
float *temp_target(Registers &reg, uint32_t index) {
  if (index < 12) return reg.r[index];
  if (index == 12) return reg.out[0];
  return nullptr;
}

}  // namespace

void xbox_VshDecode(const uint32_t w[4], Nv2aVshInstruction *o) {
  o->mac = field(w, 1, 21, 4);
  o->ilu = field(w, 1, 25, 3);
  o->input = field(w, 1, 9, 4);
  o->const_index = field(w, 1, 13, 8);
  o->negate[0] = field(w, 1, 8, 1);
  o->swizzle[0] = field(w, 1, 0, 8);
  o->source[0] = field(w, 2, 26, 2);
  o->temp[0] = field(w, 2, 28, 4);
  o->negate[1] = field(w, 2, 25, 1);
  o->swizzle[1] = field(w, 2, 17, 8);
  o->source[1] = field(w, 2, 11, 2);
  o->temp[1] = field(w, 2, 13, 4);
  o->negate[2] = field(w, 2, 10, 1);
  o->swizzle[2] = field(w, 2, 2, 8);
  o->source[2] = field(w, 3, 28, 2);
  // This index straddles two words: the low two bits of word 2 are its upper half and the top two
  // bits of word 3 its lower half. Values 3 and 0 give 12, the position alias.
  o->temp[2] = field(w, 2, 0, 2) << 2 | field(w, 3, 30, 2);
  o->final = field(w, 3, 0, 1);
  o->relative = field(w, 3, 1, 1);
  o->out_from_ilu = field(w, 3, 2, 1);
  o->out_address = field(w, 3, 3, 8);
  o->out_is_output = field(w, 3, 11, 1);
  o->out_mask = field(w, 3, 12, 4);
  o->ilu_mask = field(w, 3, 16, 4);
  o->temp_index = field(w, 3, 20, 4);
  o->mac_mask = field(w, 3, 24, 4);
}

const char *xbox_VshMacName(uint32_t op) { return kMacNames[op & 15]; }
const char *xbox_VshIluName(uint32_t op) { return kIluNames[op & 7]; }

// Four calls fill one slot, then the cursor moves on. Words past the last slot are discarded, but
// the cursor still advances.
void xbox_VshLoadProgramWord(uint32_t value) {
  Nv2aState &st = state();
  if (st.program_load_slot < NV2A_PROGRAM_SLOTS) st.program[st.program_load_slot][st.program_load_word & 3] = value;
  if (++st.program_load_word >= 4) {
    st.program_load_word = 0;
    st.program_load_slot++;
  }
}

void xbox_VshLoadConstantWord(uint32_t value) {
  Nv2aState &st = state();
  if (st.constant_load_slot < NV2A_CONSTANTS)
    st.constants[st.constant_load_slot][st.constant_load_word & 3] = xbox_Nv2aFloat(value);
  if (++st.constant_load_word >= 4) {
    st.constant_load_word = 0;
    st.constant_load_slot++;
  }
}

void xbox_VshSetProgramLoad(uint32_t slot) {
  state().program_load_slot = slot;
  // Restarting at word 0 abandons a partly loaded instruction, so the next word begins the new
  // slot.
  state().program_load_word = 0;
}
void xbox_VshSetProgramStart(uint32_t slot) { state().program_start = slot; }
void xbox_VshSetConstantLoad(uint32_t slot) {
  state().constant_load_slot = slot;
  state().constant_load_word = 0;
}
void xbox_VshSetWriteEnable(uint32_t value) { state().constant_write_enable = value; }

void xbox_VshSetConstantComponent(uint32_t index, uint32_t component, uint32_t bits) {
  // Writes one component directly and leaves the constant load cursor where it was.
  if (index < NV2A_CONSTANTS && component < 4) state().constants[index][component] = xbox_Nv2aFloat(bits);
}

Nv2aVec4 xbox_VshConstant(uint32_t index) {
  const float *c = xbox_Nv2aState()->constants[index < NV2A_CONSTANTS ? index : 0];
  return Nv2aVec4{{c[0], c[1], c[2], c[3]}};
}

uint32_t xbox_VshProgramHash(uint32_t slot) {
  const Nv2aState *st = xbox_Nv2aState();
  uint32_t h = HOST_FNV1A32_OFFSET;
  for (; slot < NV2A_PROGRAM_SLOTS; slot++) {
    // Each step folds in a whole 32-bit word, and the final instruction is hashed before its end
    // bit stops the loop.
    for (int k = 0; k < 4; k++) h = (h ^ st->program[slot][k]) * HOST_FNV1A32_PRIME;
    if (st->program[slot][3] & 1) break;
  }
  return h;
}

// Runs instructions in slot order until one has its final bit set. There are no branches, so the
// slot count bounds the run. On failure the output vertex is untouched, but constants already
// written stay changed.
bool xbox_VshRun(const float inputs[16][4], Nv2aOutVertex *out) {
  Nv2aState &st = state();
  if (dumps.enabled < 0) dumps.enabled = getenv("RECOMP_VSH_DUMP") != nullptr;
  // Once the table is full, hashing stops as well as listing.
  if (dumps.enabled == 1 && dumps.count < NV2A_VSH_DUMPS_MAX) {
    uint32_t h = xbox_VshProgramHash(st.program_start);
    bool seen = false;
    for (uint32_t i = 0; i < dumps.count; i++) seen |= dumps.hashes[i] == h;
    if (!seen) {
      dumps.hashes[dumps.count++] = h;
      xbox_VshDumpProgram(st.program_start);
    }
  }
  Registers reg;
  memset(&reg, 0, sizeof reg);
  // These outputs start with w = 1, so a program that never writes them still yields 0, 0, 0, 1;
  // the other registers start at zero.
  for (int o : {3, 4, 9, 10, 11, 12}) reg.out[o][3] = 1.0f;
  for (uint32_t slot = st.program_start;; slot++) {
    if (slot >= NV2A_PROGRAM_SLOTS) return false;
    Nv2aVshInstruction in;
    xbox_VshDecode(st.program[slot], &in);
    Vec a, b, c, mac, ilu;
    // All three operands are copied before anything is written, so both units see the register
    // values from before this instruction.
    read_operand(reg, in, inputs, 0, a);
    read_operand(reg, in, inputs, 1, b);
    read_operand(reg, in, inputs, 2, c);
    mac_result(in.mac, a, b, c, reg, mac);
    ilu_result(in.ilu, c, ilu);
    // Operation 13 sets only a0, so its result never reaches a temporary.
    if (in.mac != 0 && in.mac != 13 && in.mac_mask != 0)
      if (float *t = temp_target(reg, in.temp_index)) write_masked(t, mac, in.mac_mask);
    if (in.ilu != 0 && in.ilu_mask != 0) {
      // When both units are active the ILU result goes to R1 whatever the temporary index says. It
      // is written after the MAC result, so it wins where both write the same R1 component.
      float *t = in.mac != 0 ? reg.r[1] : temp_target(reg, in.temp_index);
      if (t) write_masked(t, ilu, in.ilu_mask);
    }
    if (in.out_mask != 0) {
      const float *src = in.out_from_ilu ? ilu : mac;
      if (in.out_is_output) {
        if (in.out_address <= 12) write_masked(reg.out[in.out_address], src, in.out_mask);
      } else if (st.constant_write_enable != 0 && in.out_address < NV2A_CONSTANTS) {
        // Goes into the shared state, so later instructions and later vertices see the new
        // constant.
        write_masked(st.constants[in.out_address], src, in.out_mask);
      }
    }
    if (in.final) break;
  }
  // Packs the eight kept outputs densely: register 9, for example, lands in v[4].
  static const int kKept[8] = {0, 3, 4, 5, 9, 10, 11, 12};
  for (int i = 0; i < 8; i++) memcpy(out->v[i], reg.out[kKept[i]], sizeof(Vec));
  return true;
}

void xbox_VshFormatOperand(char *text, size_t size, const Nv2aVshInstruction &in, int n) {
  const char *sign = in.negate[n] ? "-" : "";
  int len;
  if (in.source[n] == 1) len = snprintf(text, size, "%sR%u", sign, in.temp[n]);
  else if (in.source[n] == 2) len = snprintf(text, size, "%sv%u", sign, in.input);
  else len = snprintf(text, size, "%sc[%s%u]", sign, in.relative ? "a0.x+" : "", in.const_index);
  // The suffix needs five characters and a terminator. snprintf returns the untruncated length, so
  // this test also rejects operand text that was cut short.
  if (len >= 0 && (size_t)len + 6 < size) {
    const char *xyzw = "xyzw";
    uint32_t s = in.swizzle[n];
    snprintf(text + len, size - len, ".%c%c%c%c", xyzw[s >> 6], xyzw[(s >> 4) & 3], xyzw[(s >> 2) & 3], xyzw[s & 3]);
  }
}

void xbox_VshDumpProgram(uint32_t slot) {
  const Nv2aState *st = xbox_Nv2aState();
  fprintf(stderr, "  [VSH] program at slot %u:\n", slot);
  for (; slot < NV2A_PROGRAM_SLOTS; slot++) {
    Nv2aVshInstruction in;
    xbox_VshDecode(st->program[slot], &in);
    char a[40], b[40], c[40];
    xbox_VshFormatOperand(a, sizeof a, in, 0);
    xbox_VshFormatOperand(b, sizeof b, in, 1);
    xbox_VshFormatOperand(c, sizeof c, in, 2);
    fprintf(stderr, "  [VSH] %3u %-4s %-4s A=%s B=%s C=%s  R%u mac%X ilu%X out%s%u m%X%s%s\n", slot,
            xbox_VshMacName(in.mac), xbox_VshIluName(in.ilu), a, b, c, in.temp_index, in.mac_mask, in.ilu_mask,
            in.out_is_output ? "o" : "c", in.out_address, in.out_mask, in.out_from_ilu ? " ilu" : " mac",
            in.final ? " FINAL" : "");
    if (in.final) break;
  }
  fflush(stderr);
}

void xbox_VshResetForTest(void) { dumps = DumpState(); }
