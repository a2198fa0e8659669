// NV2A vertex-program microcode and Direct3D 8 declarations into a VertexProgram.
#include <cstring>

#include "guest/vsh/vsh.h"

namespace {

uint32_t field(uint32_t word, int low, int width) { return (word >> low) & ((1u << width) - 1u); }

// Operands each MAC opcode reads (bit 1 A, 2 B, 4 C).
const uint8_t kMacOperands[16] = {0, 1, 3, 5, 7, 3, 3, 3, 3, 3, 3, 3, 3, 1, 0, 0};

void decode_operand(VshDecodedOperand *op, uint32_t mux, uint32_t reg, uint32_t negate, uint32_t swizzle_word,
                    const int shifts[4]) {
  op->mux = (uint8_t)mux;
  op->reg = (uint8_t)reg;
  op->negate = (uint8_t)negate;
  for (int i = 0; i < 4; i++) op->swizzle[i] = (uint8_t)field(swizzle_word, shifts[i], 2);
}

void decode_instruction(const uint32_t w[4], VshDecodedInstruction *d) {
  memset(d, 0, sizeof(*d));
  d->ilu_op = (uint8_t)field(w[1], 25, 3);
  d->mac_op = (uint8_t)field(w[1], 21, 4);
  d->const_index = (uint8_t)field(w[1], 13, 8);
  d->input_reg = (uint8_t)field(w[1], 9, 4);
  d->mac_mask = (uint8_t)field(w[3], 24, 4);
  d->out_reg = (uint8_t)field(w[3], 20, 4);
  d->ilu_mask = (uint8_t)field(w[3], 16, 4);
  d->out_mask = (uint8_t)field(w[3], 12, 4);
  d->out_bank = (uint8_t)field(w[3], 11, 1);
  d->out_address = (uint8_t)field(w[3], 3, 8);
  d->out_from_ilu = (uint8_t)field(w[3], 2, 1);
  d->a0_relative = (uint8_t)field(w[3], 1, 1);
  static const int a_shifts[4] = {6, 4, 2, 0};
  static const int b_shifts[4] = {23, 21, 19, 17};
  static const int c_shifts[4] = {8, 6, 4, 2};
  decode_operand(&d->operand[0], field(w[2], 26, 2), field(w[2], 28, 4), field(w[1], 8, 1), w[1], a_shifts);
  decode_operand(&d->operand[1], field(w[2], 11, 2), field(w[2], 13, 4), field(w[2], 25, 1), w[2], b_shifts);
  uint32_t c_reg = (field(w[2], 0, 2) << 2) | field(w[3], 30, 2);
  decode_operand(&d->operand[2], field(w[3], 28, 2), c_reg, field(w[2], 10, 1), w[2], c_shifts);
  d->ilu_reg = d->mac_op != 0 ? 1 : d->out_reg;
  d->operands_used = (uint8_t)(kMacOperands[d->mac_op] | (d->ilu_op != 0 ? 4 : 0));
}

void prepare_operand(const VshDecodedInstruction *d, const VshDecodedOperand *src, VshOperand *op) {
  memset(op, 0, sizeof(*op));
  switch (src->mux) {
    case VSH_MUX_TEMP: op->row = src->reg <= 12 ? src->reg : VSH_ROW_ZERO; break;
    case VSH_MUX_INPUT: op->row = (uint8_t)(VSH_ROW_INPUT0 + (d->input_reg & 15)); break;
    case VSH_MUX_CONST: op->is_constant = 1; op->row = 0; break;
    default: op->row = VSH_ROW_ZERO; break;
  }
  op->negate = src->negate;
  const uint8_t *s = src->swizzle;
  memcpy(op->swizzle, s, 4);
  if (s[0] == 0 && s[1] == 1 && s[2] == 2 && s[3] == 3) op->swizzle_kind = 1;
  else if (s[0] == s[1] && s[1] == s[2] && s[2] == s[3]) op->swizzle_kind = 2;
  else op->swizzle_kind = 0;
  for (int i = 0; i < 4; i++) op->lane[i] = (uint8_t)(op->row * 4 + s[i]);
}

void prepare_instruction(const VshDecodedInstruction *d, VshPreparedInstruction *p) {
  memset(p, 0, sizeof(*p));
  p->mac_op = d->mac_op;
  p->ilu_op = d->ilu_op;
  p->operands_used = d->operands_used;
  p->a0_relative = d->a0_relative;
  p->const_index = d->const_index;
  bool mac_writes = d->mac_op != VSH_MAC_NOP && d->mac_op != VSH_MAC_ARL && d->mac_mask != 0 && d->out_reg <= 12;
  p->mac_row = mac_writes ? d->out_reg : VSH_NO_ROW;
  bool ilu_writes = d->ilu_op != VSH_ILU_NOP && d->ilu_mask != 0 && d->ilu_reg <= 12;
  p->ilu_row = ilu_writes ? d->ilu_reg : VSH_NO_ROW;
  p->mac_mask = d->mac_mask;
  p->ilu_mask = d->ilu_mask;
  p->out_mask = d->out_mask;
  p->out_from_ilu = d->out_from_ilu;
  p->o_kind = VSH_OUT_NONE;
  p->o_index = 0;
  if (d->out_mask != 0) {
    if (d->out_bank == 1) {
      if (d->out_address == 0) {
        p->o_kind = VSH_OUT_ROW;
        p->o_index = VSH_ROW_R12;
      } else if (d->out_address < 16) {
        p->o_kind = VSH_OUT_REGISTER;
        p->o_index = d->out_address;
      }
    } else if (d->out_address < VSH_CONSTANTS) {
      p->o_kind = VSH_OUT_CONSTANT;
      p->o_index = d->out_address;
    }
  }
  for (int i = 0; i < 3; i++) prepare_operand(d, &d->operand[i], &p->operand[i]);
}

void note_reads(VertexProgram *program, const VshDecodedInstruction *d) {
  for (int i = 0; i < 3; i++) {
    if (!(d->operands_used & (1 << i))) continue;
    const VshDecodedOperand *op = &d->operand[i];
    if (op->mux == VSH_MUX_INPUT) program->inputs_read |= (uint16_t)(1u << (d->input_reg & 15));
    if (op->mux != VSH_MUX_CONST) continue;
    if (d->a0_relative) memset(program->constants_read, 0xFF, sizeof(program->constants_read));
    else if (d->const_index < VSH_CONSTANTS)
      program->constants_read[d->const_index / 8] |= (uint8_t)(1u << (d->const_index % 8));
  }
  if (d->out_mask != 0 && d->out_bank == 0) program->writes_constants = 1;
}

// Direct3D 8 declaration tokens into one VshAttribute per input register.
void walk_declaration(VertexProgram *program, const uint32_t *tokens, uint32_t count) {
  uint32_t offsets[16] = {};
  uint32_t stream = 0;
  uint32_t i = 0;
  while (i < count) {
    uint32_t token = tokens[i++];
    if (token == 0xFFFFFFFFu) break;
    switch (token >> 29) {
      case 1: stream = token & 15; break;
      case 2:
        if (token & (1u << 28)) {
          uint32_t n = (token >> 16) & 255;
          offsets[stream] += (token & (1u << 27)) ? n : n * 4;
        } else {
          uint32_t reg = token & 31, type = (token >> 16) & 255;
          if (reg < 16) {
            VshAttribute *a = &program->attributes[reg];
            a->stream = (uint8_t)stream;
            a->type = (uint8_t)type;
            a->offset = (uint16_t)offsets[stream];
            a->present = vsh_type_size(type) != 0;
          }
          offsets[stream] += vsh_type_size(type);
        }
        break;
      case 4: {
        // Constant data follows; never skip past the end of the given tokens.
        uint32_t skip = 4 * ((token >> 25) & 15);
        i = skip > count - i ? count : i + skip;
        break;
      }
      case 5: {
        uint32_t skip = (token >> 24) & 31;
        i = skip > count - i ? count : i + skip;
        break;
      }
      default: break;
    }
  }
}

uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t read_u32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
float read_f32(const uint8_t *p) {
  uint32_t v = read_u32(p);
  float f;
  memcpy(&f, &v, 4);
  return f;
}
// Sign-extends the `bits`-bit field of v at `low`.
int32_t signed_field(uint32_t v, int low, int bits) {
  return (int32_t)(v << (32 - low - bits)) >> (32 - bits);
}

}  // namespace

uint32_t vsh_type_size(uint32_t type) {
  uint32_t count = type >> 4, kind = type & 15;
  if (type > 0xFF) return 0;
  if (type == 0x16 || type == 0x40) return 4;
  if (count < 1 || count > 4) return 0;
  switch (kind) {
    case 2: return count * 4;
    case 1:
    case 5: return count * 2;
    case 4: return count;
    default: return 0;
  }
}

void kvr_vsh_fetch(uint32_t type, const uint8_t *bytes, float out[4]) {
  out[0] = out[1] = out[2] = 0.0f;
  out[3] = 1.0f;
  uint32_t count = (type >> 4) & 15, kind = type & 15;
  if (count > 4) count = 4;
  if (type == 0x40) {
    out[0] = bytes[2] / 255.0f;
    out[1] = bytes[1] / 255.0f;
    out[2] = bytes[0] / 255.0f;
    out[3] = bytes[3] / 255.0f;
    return;
  }
  switch (kind) {
    case 1:
      for (uint32_t i = 0; i < count; i++) {
        float v = (int16_t)read_u16(bytes + 2 * i) / 32767.0f;
        out[i] = v < -1.0f ? -1.0f : v;
      }
      break;
    case 2:
      for (uint32_t i = 0; i < count; i++) out[i] = read_f32(bytes + 4 * i);
      break;
    case 4:
      for (uint32_t i = 0; i < count; i++) out[i] = bytes[i] / 255.0f;
      break;
    case 5:
      for (uint32_t i = 0; i < count; i++) out[i] = (float)(int16_t)read_u16(bytes + 2 * i);
      break;
    case 6:
      // Only NORMPACKED3 itself; other counts of this kind have no size and no meaning.
      if (type == 0x16) {
        uint32_t v = read_u32(bytes);
        out[0] = signed_field(v, 0, 11) / 1023.0f;
        out[1] = signed_field(v, 11, 11) / 1023.0f;
        out[2] = signed_field(v, 22, 10) / 511.0f;
      }
      break;
    default: break;
  }
}

bool vsh_load_program(VertexProgram *program, const uint32_t *function, uint32_t token_count,
                      const uint32_t *declaration, uint32_t declaration_count) {
  vsh_init();
  memset(program, 0, sizeof(*program));
  program->gpu_index = -1;
  if (!function || token_count == 0) return false;
  uint32_t header = function[0];
  uint32_t n = header >> 16;
  if ((header & 0xFFFF) != VSH_HEADER || n < 1 || n > VSH_MAX_INSTRUCTIONS) return false;
  if (token_count < 4 * n + 1) return false;
  program->instruction_count = n;
  memcpy(program->microcode, function + 1, n * 4 * sizeof(uint32_t));
  for (uint32_t i = 0; i < n; i++) {
    VshDecodedInstruction *d = &program->decoded[i];
    decode_instruction(program->microcode[i], d);
    prepare_instruction(d, &program->prepared[i]);
    note_reads(program, d);
    if (program->microcode[i][3] & 1) {
      program->instruction_count = i + 1;
      break;
    }
  }
  if (declaration) walk_declaration(program, declaration, declaration_count);
  return true;
}

namespace {
uint32_t export_operand(const VshOperand *op) {
  return op->row | (uint32_t)op->is_constant << 8 | (uint32_t)(op->negate & 1) << 9 | (uint32_t)op->swizzle[0] << 12 |
         (uint32_t)op->swizzle[1] << 14 | (uint32_t)op->swizzle[2] << 16 | (uint32_t)op->swizzle[3] << 18;
}
}  // namespace

bool vsh_export_program(const VertexProgram *program, VshGpuInstruction *out) {
  if (program->writes_constants) return false;
  for (uint32_t i = 0; i < program->instruction_count; i++) {
    const VshPreparedInstruction *p = &program->prepared[i];
    VshGpuInstruction *g = &out[i];
    memset(g, 0, sizeof(*g));
    g->word[0] = (p->mac_op & 15u) | (p->ilu_op & 15u) << 4 | (p->operands_used & 15u) << 8 |
                 (p->a0_relative & 15u) << 12 | (uint32_t)p->const_index << 16 | (uint32_t)p->out_from_ilu << 24;
    uint32_t kind = p->o_kind == VSH_OUT_CONSTANT ? 0 : p->o_kind;
    g->word[1] = p->mac_row | (uint32_t)p->ilu_row << 8 | kind << 16 | (uint32_t)p->o_index << 24;
    g->word[2] = (p->mac_mask & 15u) | (p->ilu_mask & 15u) << 4 | (p->out_mask & 15u) << 8;
    for (int k = 0; k < 3; k++) g->word[3 + k] = export_operand(&p->operand[k]);
  }
  return true;
}
