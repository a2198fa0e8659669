// Instruction text in the style of the untranslated-instruction reports: lower-case Intel syntax,
// numbers below 10 in decimal and others in hex ("0x", "-0x"), memory operands with their size word,
// immediate far pointers as "lcall sel, off" but "ljmp sel:off".
#include "recomp_decode.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

static void put_number(std::string &s, int64_t v) {
  char buf[32];
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) s += '-';
  if (mag < 10) std::snprintf(buf, sizeof buf, "%" PRIu64, mag);
  else std::snprintf(buf, sizeof buf, "0x%" PRIx64, mag);
  s += buf;
}

static void put_register(std::string &s, ZydisRegister reg) {
  if (reg >= ZYDIS_REGISTER_ST0 && reg <= ZYDIS_REGISTER_ST7) {
    s += "st(";
    s += static_cast<char>('0' + (reg - ZYDIS_REGISTER_ST0));
    s += ')';
    return;
  }
  const char *name = ZydisRegisterGetString(reg);
  s += name ? name : "?";
}

static const char *size_word(uint16_t bits) {
  switch (bits) {
  case 8: return "byte ptr ";
  case 16: return "word ptr ";
  case 32: return "dword ptr ";
  case 48: return "ptr ";  // far pointer m16:32
  case 64: return "qword ptr ";
  case 80: return "xword ptr ";
  case 128: return "xmmword ptr ";
  default: return "";
  }
}

// Logical operations print their sign-extended immediates as the unsigned value of the width.
static bool mnemonic_is_logic(ZydisMnemonic m) {
  return m == ZYDIS_MNEMONIC_AND || m == ZYDIS_MNEMONIC_OR || m == ZYDIS_MNEMONIC_XOR ||
         m == ZYDIS_MNEMONIC_TEST;
}

static void put_memory(std::string &s, const ZydisDecodedInstruction &insn, const ZydisDecodedOperand &op) {
  if (op.mem.type == ZYDIS_MEMOP_TYPE_MEM) s += size_word(op.size);
  ZydisRegister seg = op.mem.segment;
  // Flat segments are not named unless the instruction itself implies es: (string destinations)
  // or carries a prefix for fs:, gs: or cs:.
  bool show = seg == ZYDIS_REGISTER_ES || seg == ZYDIS_REGISTER_FS || seg == ZYDIS_REGISTER_GS ||
              seg == ZYDIS_REGISTER_CS;
  if (seg == ZYDIS_REGISTER_DS && (insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_DS)) show = true;
  if (seg == ZYDIS_REGISTER_SS && (insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_SS)) show = true;
  if (show) {
    put_register(s, seg);
    s += ':';
  }
  s += '[';
  bool any = false;
  if (op.mem.base != ZYDIS_REGISTER_NONE) {
    put_register(s, op.mem.base);
    any = true;
  }
  if (op.mem.index != ZYDIS_REGISTER_NONE) {
    if (any) s += " + ";
    put_register(s, op.mem.index);
    if (op.mem.scale > 1) {
      s += '*';
      s += static_cast<char>('0' + op.mem.scale);
    }
    any = true;
  }
  int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
  if (!any) {
    put_number(s, static_cast<uint32_t>(disp));
  } else if (disp != 0) {
    int32_t d = static_cast<int32_t>(disp);
    s += d < 0 ? " - " : " + ";
    put_number(s, d < 0 ? -static_cast<int64_t>(d) : d);
  }
  s += ']';
}

static void put_immediate(std::string &s, const RecompDecoded &d, const ZydisDecodedOperand &op, int index,
                          uint32_t address) {
  const ZydisDecodedInstruction &insn = d.insn;
  if (op.imm.is_relative) {
    uint32_t target = address + insn.length + static_cast<uint32_t>(op.imm.value.s);
    put_number(s, target);
    return;
  }
  // The nesting level of enter is printed as a signed byte.
  if (insn.mnemonic == ZYDIS_MNEMONIC_ENTER && index == 1) {
    put_number(s, static_cast<int8_t>(op.imm.value.u & 0xFF));
    return;
  }
  unsigned width = op.size ? op.size : insn.operand_width;
  if (op.imm.is_signed && width < insn.operand_width) {
    // A sign-extended short immediate: negative, except for the logical operations.
    if (!mnemonic_is_logic(insn.mnemonic)) {
      put_number(s, op.imm.value.s);
      return;
    }
    width = insn.operand_width;
  }
  uint64_t mask = width >= 64 ? ~0ull : ((1ull << width) - 1);
  put_number(s, static_cast<int64_t>(op.imm.value.u & mask));
}

// String instructions name their implied operands: the memory at es:[edi] and [esi], the
// accumulator and dx, in Intel order (destination first).
static bool string_operands(const RecompDecoded &d, const ZydisDecodedOperand *order[3], int *count) {
  const ZydisDecodedOperand *dst = nullptr, *src = nullptr, *acc = nullptr, *port = nullptr;
  for (int i = 0; i < d.insn.operand_count; ++i) {
    const ZydisDecodedOperand &op = d.operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_EDI) dst = &op;
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_ESI) src = &op;
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      ZydisRegister r = op.reg.value;
      if (r == ZYDIS_REGISTER_AL || r == ZYDIS_REGISTER_AX || r == ZYDIS_REGISTER_EAX) acc = &op;
      if (r == ZYDIS_REGISTER_DX) port = &op;
    }
  }
  int n = 0;
  switch (d.insn.mnemonic) {
  case ZYDIS_MNEMONIC_INSB: case ZYDIS_MNEMONIC_INSW: case ZYDIS_MNEMONIC_INSD:
    order[n++] = dst; order[n++] = port; break;
  case ZYDIS_MNEMONIC_OUTSB: case ZYDIS_MNEMONIC_OUTSW: case ZYDIS_MNEMONIC_OUTSD:
    order[n++] = port; order[n++] = src; break;
  case ZYDIS_MNEMONIC_MOVSB: case ZYDIS_MNEMONIC_MOVSW: case ZYDIS_MNEMONIC_MOVSD:
    order[n++] = dst; order[n++] = src; break;
  case ZYDIS_MNEMONIC_STOSB: case ZYDIS_MNEMONIC_STOSW: case ZYDIS_MNEMONIC_STOSD:
    order[n++] = dst; order[n++] = acc; break;
  case ZYDIS_MNEMONIC_LODSB: case ZYDIS_MNEMONIC_LODSW: case ZYDIS_MNEMONIC_LODSD:
    order[n++] = acc; order[n++] = src; break;
  case ZYDIS_MNEMONIC_SCASB: case ZYDIS_MNEMONIC_SCASW: case ZYDIS_MNEMONIC_SCASD:
    order[n++] = acc; order[n++] = dst; break;
  case ZYDIS_MNEMONIC_CMPSB: case ZYDIS_MNEMONIC_CMPSW: case ZYDIS_MNEMONIC_CMPSD:
    // cmpsd with explicit operands is the SSE2 compare, not the string instruction.
    if (d.insn.operand_count_visible > 0) return false;
    order[n++] = src; order[n++] = dst; break;
  default: return false;
  }
  for (int i = 0; i < n; ++i)
    if (!order[i]) return false;
  *count = n;
  return true;
}

void recomp_format(const RecompDecoded &d, uint32_t address, char *out, size_t size) {
  const ZydisDecodedInstruction &insn = d.insn;
  std::string s;
  if (insn.attributes & ZYDIS_ATTRIB_HAS_LOCK) s += "lock ";
  if (insn.attributes & ZYDIS_ATTRIB_HAS_REP) s += "rep ";
  if (insn.attributes & ZYDIS_ATTRIB_HAS_REPE) s += "repe ";
  if (insn.attributes & ZYDIS_ATTRIB_HAS_REPNE) s += "repne ";
  bool far_pointer = false;
  for (int i = 0; i < insn.operand_count_visible; ++i)
    if (d.operands[i].type == ZYDIS_OPERAND_TYPE_POINTER) far_pointer = true;
  bool far_memory = (insn.mnemonic == ZYDIS_MNEMONIC_CALL || insn.mnemonic == ZYDIS_MNEMONIC_JMP) &&
                    (insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR);
  if ((far_pointer || far_memory) && insn.mnemonic == ZYDIS_MNEMONIC_CALL) s += "lcall";
  else if ((far_pointer || far_memory) && insn.mnemonic == ZYDIS_MNEMONIC_JMP) s += "ljmp";
  else s += ZydisMnemonicGetString(insn.mnemonic);
  const ZydisDecodedOperand *order[ZYDIS_MAX_OPERAND_COUNT];
  int count = 0;
  if (!string_operands(d, order, &count)) {
    for (int i = 0; i < insn.operand_count_visible; ++i)
      if (d.operands[i].visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN) order[count++] = &d.operands[i];
  }
  for (int i = 0; i < count; ++i) {
    const ZydisDecodedOperand &op = *order[i];
    s += i == 0 ? " " : ", ";
    switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: put_register(s, op.reg.value); break;
    case ZYDIS_OPERAND_TYPE_MEMORY: put_memory(s, insn, op); break;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: put_immediate(s, d, op, static_cast<int>(&op - d.operands), address); break;
    case ZYDIS_OPERAND_TYPE_POINTER:
      put_number(s, op.ptr.segment);
      s += insn.mnemonic == ZYDIS_MNEMONIC_JMP ? ":" : ", ";
      put_number(s, op.ptr.offset);
      break;
    default: s += "?"; break;
    }
  }
  if (size == 0) return;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

void recomp_format_bytes(const uint8_t *bytes, size_t size, uint32_t address, char *out, size_t out_size) {
  RecompDecoded d;
  if (!recomp_decode(bytes, size, &d)) {
    std::snprintf(out, out_size, "(bad)");
    return;
  }
  recomp_format(d, address, out, out_size);
}
