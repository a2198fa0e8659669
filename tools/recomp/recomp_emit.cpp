// Emission of translated functions: one host function per entry, its range as straight-line C++
// with labels for jump targets inside the range; transfers out of the range are tail calls.
#include "recomp_emit.h"

#include "recomp_decode.h"

#include "guest/xbe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

namespace {

const char kFlagCluster[] =
#include "recomp_emit_flags.inc"
    ;
const char kRuntimeHelpers[] =
#include "recomp_helpers_text.inc"
    ;

// ---- helper selection ----
// One helper definition with the comment lines above it, as a file carries it.
struct HelperUnit {
  std::string name, text;
};

bool ident_char(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Adds each whole identifier of `text` that is followed by '(' (a call or a definition) to `names`.
void called_names(const std::string &text, std::unordered_set<std::string> *names) {
  for (size_t at = 0; at < text.size();) {
    if (!ident_char(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && ident_char(text[end])) ++end;
    if (end < text.size() && text[end] == '(') names->emplace(text, at, end - at);
    at = end;
  }
}

// Splits a header of `static inline` definitions into units; everything else goes to `rest`
// (includes, pragmas, types), banner comments are dropped.
std::vector<HelperUnit> split_helpers(const std::string &src, std::string *rest) {
  std::vector<HelperUnit> units;
  std::vector<std::string> lines;
  for (size_t at = 0; at < src.size();) {
    size_t end = src.find('\n', at);
    if (end == std::string::npos) end = src.size();
    lines.push_back(src.substr(at, end - at));
    at = end + 1;
  }
  std::string comment;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    size_t def = l.find("static inline ");
    if (def == std::string::npos || (def != 0 && l.rfind("[[maybe_unused]] static inline ", 0) != 0)) {
      if (l.rfind("//", 0) == 0 && l.rfind("// ----", 0) != 0) {
        comment += l + "\n";
      } else {
        if (rest && !l.empty() && l.rfind("#pragma once", 0) != 0 && l.rfind("//", 0) != 0) *rest += l + "\n";
        comment.clear();
      }
      continue;
    }
    size_t paren = l.find('(');
    size_t start = paren;
    while (start > 0 && ident_char(l[start - 1])) --start;
    HelperUnit u{l.substr(start, paren - start), comment + l + "\n"};
    comment.clear();
    std::string head = l.substr(0, l.find("//"));  // braces in a trailing comment do not count
    bool one_line = head.find('{') != std::string::npos && head.find('}') != std::string::npos &&
                    head.rfind('}') > head.find('{');
    while (!one_line && ++i < lines.size()) {
      u.text += lines[i] + "\n";
      if (lines[i] == "}") break;
    }
    units.push_back(u);
  }
  return units;
}

// The helpers a file's code uses, and the helpers those use, in their order of definition. Units
// named in `behind` go to *behind_text instead, with their prototypes at the head of the result.
std::string selected_helpers(const std::vector<HelperUnit> &units, const std::string &code,
                             const std::set<std::string> &behind = {}, std::string *behind_text = nullptr) {
  std::vector<bool> used(units.size(), false);
  std::unordered_set<std::string> called;
  called_names(code, &called);
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < units.size(); ++i)
      if (!used[i] && called.count(units[i].name)) {
        used[i] = true;
        called_names(units[i].text, &called);
        grew = true;
      }
  }
  std::string out, prototypes;
  for (size_t i = 0; i < units.size(); ++i) {
    if (!used[i]) continue;
    if (!behind_text || !behind.count(units[i].name)) {
      out += units[i].text;
      continue;
    }
    *behind_text += units[i].text;
    size_t def = units[i].text.find("static inline ");
    size_t open = units[i].text.find(") {", def);
    prototypes += units[i].text.substr(def, open + 1 - def) + ";\n";
  }
  return prototypes + out;
}

// The helpers that program 1's files define behind their last translation.
const std::set<std::string> kProgram1BehindHelpers = {
    "x87_store_int", "x87_round_to_single", "x87_round_rc", "x87_examine", "parity8",
    "mmx_sat_s16", "mmx_sat_u8", "sse_load_half", "sse_store_half"};

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string hex32(uint64_t v) { return fmt("0x%Xu", static_cast<uint32_t>(v)); }

std::string c_string(const std::string &s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

uint32_t mask_of(uint32_t w) { return w >= 32 ? 0xFFFFFFFFu : (1u << w) - 1; }

// ---- registers ----
// The 32-bit home of a general register: GuestState fields, EBP the function's local.
const char *reg32_home(ZydisRegister r) {
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, r)) {
  case ZYDIS_REGISTER_EAX: return "g.eax";
  case ZYDIS_REGISTER_ECX: return "g.ecx";
  case ZYDIS_REGISTER_EDX: return "g.edx";
  case ZYDIS_REGISTER_EBX: return "g.ebx";
  case ZYDIS_REGISTER_ESP: return "g.esp";
  case ZYDIS_REGISTER_EBP: return "ebp";
  case ZYDIS_REGISTER_ESI: return "g.esi";
  case ZYDIS_REGISTER_EDI: return "g.edi";
  default: return nullptr;
  }
}

bool reg_high8(ZydisRegister r) {
  return r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_CH || r == ZYDIS_REGISTER_DH || r == ZYDIS_REGISTER_BH;
}

std::string reg_read(ZydisRegister r) {
  const char *h = reg32_home(r);
  uint32_t w = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LEGACY_32, r);
  if (w == 32) return h;
  if (w == 16) return fmt("(uint32_t)(uint16_t)%s", h);
  if (reg_high8(r)) return fmt("(uint32_t)(uint8_t)(%s >> 8)", h);
  return fmt("(uint32_t)(uint8_t)%s", h);
}

std::string reg_write(ZydisRegister r, const std::string &v) {
  const char *h = reg32_home(r);
  uint32_t w = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LEGACY_32, r);
  if (w == 32) return fmt("%s = (uint32_t)(%s);", h, v.c_str());
  if (w == 16) return fmt("%s = (%s & 0xFFFF0000u) | (uint16_t)(%s);", h, h, v.c_str());
  if (reg_high8(r)) return fmt("%s = (%s & 0xFFFF00FFu) | ((uint32_t)(uint8_t)(%s) << 8);", h, h, v.c_str());
  return fmt("%s = (%s & 0xFFFFFF00u) | (uint8_t)(%s);", h, h, v.c_str());
}

bool reg_ok(ZydisRegister r) { return r == ZYDIS_REGISTER_NONE || reg32_home(r) != nullptr; }

// A memory operand the translation can address: general-register base and index, a flat segment
// or fs (whose base is the thread block's).
bool memory_ok(const ZydisDecodedOperand &o) {
  ZydisRegister s = o.mem.segment;
  return reg_ok(o.mem.base) && reg_ok(o.mem.index) &&
         (s == ZYDIS_REGISTER_NONE || s == ZYDIS_REGISTER_DS || s == ZYDIS_REGISTER_SS || s == ZYDIS_REGISTER_ES ||
          s == ZYDIS_REGISTER_CS || s == ZYDIS_REGISTER_FS);
}

bool operand_is(const ZydisDecodedOperand &o, ZydisRegisterClass c) {
  return o.type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(o.reg.value) == c;
}
// The GuestState homes of the SIMD registers.
std::string xmm_reg(const ZydisDecodedOperand &o) { return fmt("g.xmm[%d]", o.reg.value - ZYDIS_REGISTER_XMM0); }
std::string mm_reg(const ZydisDecodedOperand &o) { return fmt("g.mmx[%d]", o.reg.value - ZYDIS_REGISTER_MM0); }

// Condition code cc (the low nibble of jcc/setcc/cmovcc: o no b ae e ne be a s ns p np l ge le g)
// from the flags it reads, so parity is computed only where a condition needs it.
std::string condition(int cc) {
  static const char *const kTrue[8] = {"fl_of(f)", "fl_cf(f)", "fl_zf(f)", "(fl_cf(f) || fl_zf(f))", "fl_sf(f)",
                                       "fl_pf(f)", "(fl_sf(f) != fl_of(f))", "(fl_zf(f) || fl_sf(f) != fl_of(f))"};
  return (cc & 1) ? std::string("!") + kTrue[cc >> 1] : std::string(kTrue[cc >> 1]);
}

// ---- SIMD routing ----
// Which emitter takes an instruction: any xmm operand (cvtps2pi included) or an SSE control and
// cache instruction goes to SSE, any other instruction on an mm register (or emms) to MMX.
enum SimdUnit { SIMD_NONE, SIMD_SSE, SIMD_MMX };
SimdUnit simd_unit(const RecompDecoded &d) {
  bool mm = false;
  for (int k = 0; k < d.insn.operand_count; ++k) {
    if (d.operands[k].type != ZYDIS_OPERAND_TYPE_REGISTER) continue;
    ZydisRegisterClass c = ZydisRegisterGetClass(d.operands[k].reg.value);
    if (c == ZYDIS_REGCLASS_XMM) return SIMD_SSE;
    if (c == ZYDIS_REGCLASS_MMX) mm = true;
  }
  // The pair conversions from memory name only an mm register; they are SSE's all the same.
  if (d.insn.mnemonic == ZYDIS_MNEMONIC_CVTPS2PI || d.insn.mnemonic == ZYDIS_MNEMONIC_CVTTPS2PI) return SIMD_SSE;
  if (mm || d.insn.mnemonic == ZYDIS_MNEMONIC_EMMS) return SIMD_MMX;
  switch (d.insn.meta.isa_ext) {
  case ZYDIS_ISA_EXT_SSE: case ZYDIS_ISA_EXT_SSE2: case ZYDIS_ISA_EXT_MMX: return SIMD_SSE;
  default: return SIMD_NONE;
  }
}

// ---- one function's emission ----
struct Emitter {
  const RecompInput &in;
  const RecompAnalysis &a;
  const RecompEmitOptions &opt;
  const RecompEntry *e = nullptr;
  std::string body;
  std::set<uint32_t> labels;
  bool frame_routine = false;
  const std::unordered_set<uint32_t> *ebp_readers = nullptr;  // entries that can see the EBP handed to them
  bool assigns_ebp = false;  // some instruction of the range assigns EBP

  // Whether a call of va must hand this function's EBP on first (`ebp` and `ebp_shadow`): after
  // the function assigned EBP, as the contract has it, and whenever the callee can see it.
  bool hands_ebp_to(uint32_t va) const { return assigns_ebp || !ebp_readers || ebp_readers->count(va); }

  bool in_range(uint32_t va) const { return std::binary_search(e->range.begin(), e->range.end(), va); }

  void line(const std::string &s) { body += "  " + s + "\n"; }
  // One statement block; `ad` holds the address of `mem` in it when there is a memory operand.
  void mem_block(const ZydisDecodedOperand *mem, const std::string &s) {
    line("{ " + (mem ? "uint32_t ad = " + address(*mem) + "; " : std::string()) + s + " }");
  }

  std::string target_name(uint32_t va) const { return recomp_direct_target(in, a, opt.program, va); }

  // A transfer to va that leaves the range: ebp_shadow, then a tail call (a flag jump there decided
  // here with this path's flags).
  std::string leave_to(uint32_t va) const {
    for (const RecompFlagJump &j : a.flag_jumps) {
      if (j.address != va) continue;
      int cc = condition_at(va);
      std::string t = target_name(j.taken), n = target_name(j.not_taken);
      if (cc >= 0 && !t.empty() && !n.empty())
        return fmt("{ g.ebp_shadow = ebp; if (%s) %s(); else %s(); return; }", condition(cc).c_str(), t.c_str(),
                   n.c_str());
    }
    std::string name = target_name(va);
    if (name.empty())
      return fmt("{ unimpl_trap(\"jump to 0x%08x without a translation\", 0x%08Xu); return; }", va, va);
    std::string report;
    if (opt.flags_at_return && name.rfind("ret_stub_", 0) == 0)  // the stub returns for this function
      report = "recomp_at_return(f.kind == FL_NONE ? 0x80000000u : fl_word(f), ebp); ";
    return fmt("{ g.ebp_shadow = ebp; %s%s(); return; }", report.c_str(), name.c_str());
  }

  // A transfer to va: a host goto inside the range (loops stay host loops), else a tail call.
  std::string go(uint32_t va) {
    if (!in_range(va)) return leave_to(va);
    labels.insert(va);
    return fmt("goto L_%08X;", va);
  }

  int condition_at(uint32_t va) const {
    uint8_t bytes[16] = {};
    auto it = a.insns.find(va);
    if (it == a.insns.end() || !recomp_read(in, va, bytes, it->second.length)) return -1;
    RecompDecoded d;
    if (!recomp_decode(bytes, it->second.length, &d)) return -1;
    if (d.insn.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && d.insn.opcode >= 0x70 && d.insn.opcode <= 0x7F)
      return d.insn.opcode & 15;
    if (d.insn.opcode_map == ZYDIS_OPCODE_MAP_0F && d.insn.opcode >= 0x80 && d.insn.opcode <= 0x8F)
      return d.insn.opcode & 15;
    return -1;
  }

  // Address of a memory operand as a u32 expression; fs: adds the thread block's base.
  static std::string address(const ZydisDecodedOperand &o) {
    std::string s;
    if (o.mem.base != ZYDIS_REGISTER_NONE) s += reg_read(o.mem.base);
    if (o.mem.index != ZYDIS_REGISTER_NONE) {
      if (!s.empty()) s += " + ";
      s += reg_read(o.mem.index);
      if (o.mem.scale > 1) s += fmt(" * %u", o.mem.scale);
    }
    if (o.mem.disp.has_displacement || s.empty()) {
      if (!s.empty()) s += " + ";
      s += hex32(static_cast<uint64_t>(o.mem.disp.value));
    }
    if (o.mem.segment == ZYDIS_REGISTER_FS) s = "g.fs_base + " + s;
    return "(uint32_t)(" + s + ")";
  }

  static std::string mem_read(uint32_t w, const std::string &ad) { return fmt("(uint32_t)guest_read%u(%s)", w, ad.c_str()); }
  static std::string mem_write(uint32_t w, const std::string &ad, const std::string &v) {
    return fmt("guest_write%u(%s, (uint%u_t)(%s));", w, ad.c_str(), w, v.c_str());
  }

  // Operand value (memory through the precomputed `ad`), masked to width w.
  static std::string rd(const ZydisDecodedOperand &o, uint32_t w) {
    switch (o.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: return reg_read(o.reg.value);
    case ZYDIS_OPERAND_TYPE_MEMORY: return mem_read(o.size, "ad");
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: return hex32(o.imm.value.u & mask_of(w));
    default: return "0u";
    }
  }
  static std::string wr(const ZydisDecodedOperand &o, const std::string &v) {
    if (o.type == ZYDIS_OPERAND_TYPE_REGISTER) return reg_write(o.reg.value, v);
    return mem_write(o.size, "ad", v);
  }

  static bool operands_ok(const RecompDecoded &d) {
    for (int i = 0; i < d.insn.operand_count; ++i) {
      const ZydisDecodedOperand &o = d.operands[i];
      if (o.type == ZYDIS_OPERAND_TYPE_REGISTER && (o.visibility != ZYDIS_OPERAND_VISIBILITY_HIDDEN) &&
          !reg_ok(o.reg.value))
        return false;
      if (o.type == ZYDIS_OPERAND_TYPE_MEMORY && !memory_ok(o)) return false;
    }
    return true;
  }

  // `uint32_t ad = ...;` when the instruction has a (non-lea) memory operand.
  static std::string address_line(const RecompDecoded &d) {
    for (int i = 0; i < d.insn.operand_count_visible; ++i)
      if (d.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.operands[i].mem.type == ZYDIS_MEMOP_TYPE_MEM)
        return "uint32_t ad = " + address(d.operands[i]) + "; ";
    return "";
  }

  void trap(const RecompDecoded *d, uint32_t va, const char *why = nullptr) {
    char text[160];
    if (d)
      recomp_format(*d, va, text, sizeof text);
    else
      std::snprintf(text, sizeof text, "(bad)");
    std::string t = why ? std::string(why) + ": " + text : std::string(text);
    line(fmt("unimpl_trap(%s, 0x%08Xu);", c_string(t).c_str(), va));
  }

  bool emit_string(const RecompDecoded &d);
  bool emit_integer(const RecompDecoded &d, uint32_t va);
  bool emit_x87(const RecompDecoded &d);
  bool emit_sse(const RecompDecoded &d);
  bool emit_mmx(const RecompDecoded &d);
  bool emit_flow(const RecompInsn &r, const RecompDecoded &d, uint32_t va);
  void emit_call(const RecompInsn &r, const RecompDecoded &d, uint32_t va);
  uint32_t snapshot_pushes(uint32_t call_va) const;
  std::vector<uint32_t> predicted_targets(const RecompInsn &r, const ZydisDecodedOperand &o) const;
  void emit_function();
};

// The flags an ordered compare of the locals a and b leaves (comiss, ucomiss, fcomi): ZF, PF and
// CF from the result (unordered sets all three), OF, SF and AF clear.
const char kCompareFlags[] = "f = fl_from_word((a != a || b != b) ? 0x47u : a < b ? 0x03u : a == b ? 0x42u : 0x02u);";

#include "recomp_emit_x87.inc"
#include "recomp_emit_sse.inc"
#include "recomp_emit_mmx.inc"

// ---- integer instructions ----
bool Emitter::emit_integer(const RecompDecoded &d, uint32_t va) {
  const ZydisDecodedInstruction &I = d.insn;
  const ZydisDecodedOperand *o = d.operands;
  uint32_t w = I.operand_count_visible ? o[0].size : I.operand_width;
  if (w != 8 && w != 16 && w != 32) w = 32;
  std::string m = hex32(mask_of(w));
  std::string ad = address_line(d);
  bool lock = (I.attributes & ZYDIS_ATTRIB_HAS_LOCK) != 0;
  auto block = [&](const std::string &s) { line("{ " + ad + s + " }"); };
  switch (I.mnemonic) {
  case ZYDIS_MNEMONIC_NOP: return true;
  case ZYDIS_MNEMONIC_MOV:
    if (o[0].type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(o[0].reg.value) == ZYDIS_REGCLASS_SEGMENT)
      return false;
    if (o[1].type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(o[1].reg.value) == ZYDIS_REGCLASS_SEGMENT)
      return false;
    block(wr(o[0], rd(o[1], w)));
    if (o[0].type == ZYDIS_OPERAND_TYPE_REGISTER && o[0].reg.value == ZYDIS_REGISTER_EBP &&
        o[1].type == ZYDIS_OPERAND_TYPE_REGISTER && o[1].reg.value == ZYDIS_REGISTER_ESP)
      line("g.ebp = ebp; g.ebp_shadow = ebp;");
    return true;
  case ZYDIS_MNEMONIC_MOVZX: block(wr(o[0], rd(o[1], o[1].size))); return true;
  case ZYDIS_MNEMONIC_MOVSX:
    block(wr(o[0], fmt("(uint32_t)(int32_t)(int%u_t)(%s)", o[1].size, rd(o[1], o[1].size).c_str())));
    return true;
  case ZYDIS_MNEMONIC_LEA: line(wr(o[0], address(o[1]))); return true;
  case ZYDIS_MNEMONIC_XCHG:
    // With memory too a plain read and write: only xadd and cmpxchg are host atomics, the guest
    // CPU lock serialises the rest.
    block(fmt("uint32_t x = %s; uint32_t y = %s; ", rd(o[0], w).c_str(), rd(o[1], w).c_str()) + wr(o[0], "y") + " " +
          wr(o[1], "x"));
    return true;
  case ZYDIS_MNEMONIC_BSWAP: line(wr(o[0], "__builtin_bswap32(" + rd(o[0], 32) + ")")); return true;
  case ZYDIS_MNEMONIC_CDQ: line("g.edx = (uint32_t)((int32_t)g.eax >> 31);"); return true;
  case ZYDIS_MNEMONIC_CWDE: line("g.eax = (uint32_t)(int32_t)(int16_t)g.eax;"); return true;
  case ZYDIS_MNEMONIC_CBW: line(reg_write(ZYDIS_REGISTER_AX, "(int16_t)(int8_t)g.eax")); return true;
  case ZYDIS_MNEMONIC_CWD:
    line(reg_write(ZYDIS_REGISTER_DX, "(uint16_t)((int16_t)g.eax < 0 ? 0xFFFF : 0)"));
    return true;
  case ZYDIS_MNEMONIC_PUSH:
    w = I.operand_width;  // push imm8 pushes a sign-extended dword
    if (w != 32) return false;
    block("uint32_t v = " + rd(o[0], 32) + "; g.esp -= 4; guest_write32(g.esp, v);");
    return true;
  case ZYDIS_MNEMONIC_POP:
    if (I.operand_width != 32) return false;
    if (o[0].type == ZYDIS_OPERAND_TYPE_MEMORY)  // the address is computed with ESP already raised
      line("{ uint32_t v = guest_read32(g.esp); g.esp += 4; uint32_t ad = " + address(o[0]) + "; " + wr(o[0], "v") + " }");
    else
      line("{ uint32_t v = guest_read32(g.esp); g.esp += 4; " + wr(o[0], "v") + " }");
    return true;
  case ZYDIS_MNEMONIC_LEAVE: line("g.esp = ebp; ebp = guest_read32(g.esp); g.esp += 4;"); return true;
  case ZYDIS_MNEMONIC_ADD: case ZYDIS_MNEMONIC_OR: case ZYDIS_MNEMONIC_ADC: case ZYDIS_MNEMONIC_SBB:
  case ZYDIS_MNEMONIC_AND: case ZYDIS_MNEMONIC_SUB: case ZYDIS_MNEMONIC_XOR: case ZYDIS_MNEMONIC_CMP:
  case ZYDIS_MNEMONIC_TEST: {
    const char *kind = "FL_LOGIC", *op = nullptr;
    bool carry = false, store = true;
    switch (I.mnemonic) {
    case ZYDIS_MNEMONIC_ADD: kind = "FL_ADD"; op = "a + b"; break;
    case ZYDIS_MNEMONIC_ADC: kind = "FL_ADC"; op = "a + b + c"; carry = true; break;
    case ZYDIS_MNEMONIC_SUB: kind = "FL_SUB"; op = "a - b"; break;
    case ZYDIS_MNEMONIC_CMP: kind = "FL_SUB"; op = "a - b"; store = false; break;
    case ZYDIS_MNEMONIC_SBB: kind = "FL_SBB"; op = "a - b - c"; carry = true; break;
    case ZYDIS_MNEMONIC_OR: op = "a | b"; break;
    case ZYDIS_MNEMONIC_XOR: op = "a ^ b"; break;
    case ZYDIS_MNEMONIC_TEST: op = "a & b"; store = false; break;
    default: op = "a & b"; break;
    }
    std::string s = "uint32_t a = " + rd(o[0], w) + "; uint32_t b = " + rd(o[1], w) + "; ";
    s += carry ? "uint32_t c = fl_cf(f); " : "uint32_t c = 0; ";
    s += fmt("uint32_t r = (%s) & %s; ", op, m.c_str());
    // One read, one write, flags from the values used (no read-back). Only xadd and cmpxchg are
    // host atomics; other locked read-modify-writes are plain and the guest CPU lock serialises them.
    if (store) s += wr(o[0], "r") + " ";
    s += fmt("f = LazyFlags{%s, %u, a, b, r, c, 0};", kind, w);
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_NOT: block(wr(o[0], "~" + rd(o[0], w))); return true;
  case ZYDIS_MNEMONIC_NEG:
    block("uint32_t b = " + rd(o[0], w) + "; uint32_t r = (0u - b) & " + m + "; " + wr(o[0], "r") +
          fmt(" f = LazyFlags{FL_SUB, %u, 0, b, r, 0, 0};", w));
    return true;
  case ZYDIS_MNEMONIC_INC: case ZYDIS_MNEMONIC_DEC: {
    bool inc = I.mnemonic == ZYDIS_MNEMONIC_INC;
    block("uint32_t a = " + rd(o[0], w) + "; uint32_t r = (a " + (inc ? "+" : "-") + " 1u) & " + m + "; " +
          wr(o[0], "r") + fmt(" f = LazyFlags{%s, %u, a, 1, r, fl_cf(f), 0};", inc ? "FL_INC" : "FL_DEC", w));
    return true;
  }
  case ZYDIS_MNEMONIC_SHL: case ZYDIS_MNEMONIC_SHR: case ZYDIS_MNEMONIC_SAR: {
    std::string s = "uint32_t a = " + rd(o[0], w) + "; uint32_t n = " + rd(o[1], 8) + " & 31u; if (n) { ";
    if (I.mnemonic == ZYDIS_MNEMONIC_SHR) {
      // OF as the processor gives it for any count: the top two bits of the result differ.
      s += "uint32_t r = a >> n; uint32_t c = (a >> (n - 1)) & 1u; " +
           fmt("uint32_t v = fl_msb(%u, r ^ (r << 1)); ", w);
    } else if (I.mnemonic == ZYDIS_MNEMONIC_SAR) {
      s += fmt("int32_t x = (int32_t)(a << %u) >> %u; ", 32 - w, 32 - w) +
           "uint32_t r = (uint32_t)(x >> n) & " + m + "; uint32_t c = (uint32_t)(x >> (n - 1)) & 1u; uint32_t v = 0; ";
    } else {
      s += "uint64_t t = (uint64_t)a << n; uint32_t r = (uint32_t)t & " + m +
           fmt("; uint32_t c = (uint32_t)(t >> %u) & 1u; uint32_t v = fl_msb(%u, r) ^ c; ", w, w);
    }
    s += wr(o[0], "r") + fmt(" f = LazyFlags{FL_EXPLICIT, %u, a, n, r, c, v}; }", w);
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_ROL: case ZYDIS_MNEMONIC_ROR: {
    bool left = I.mnemonic == ZYDIS_MNEMONIC_ROL;
    // Only CF and OF change (and only for a non-zero count); SF, ZF and PF stay the producer's.
    std::string s = "uint32_t a = " + rd(o[0], w) + "; uint32_t n = " + rd(o[1], 8) + " & 31u; if (n) { ";
    s += fmt("uint32_t k = n %% %u; ", w);
    if (left)
      s += fmt("uint32_t r = ((a << k) | (a >> ((%u - k) %% %u))) & %s; uint32_t c = r & 1u; uint32_t v = fl_msb(%u, r) ^ c; ",
               w, w, m.c_str(), w);
    else
      s += fmt("uint32_t r = ((a >> k) | (a << ((%u - k) %% %u))) & %s; uint32_t c = fl_msb(%u, r); "
               "uint32_t v = c ^ ((r >> %u) & 1u); ",
               w, w, m.c_str(), w, w - 2);
    s += wr(o[0], "r") + " f = fl_from_word((fl_word(f) & ~0x801u) | c | v << 11); }";
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_RCL: case ZYDIS_MNEMONIC_RCR: {
    bool left = I.mnemonic == ZYDIS_MNEMONIC_RCL;
    std::string s = "uint32_t a = " + rd(o[0], w) + "; uint32_t n = " + rd(o[1], 8) + " & 31u; if (n) { ";
    s += "uint32_t c = fl_cf(f); ";
    s += fmt("uint32_t r = rotate_carry(a, n, &c, %u, %d); ", w, left ? 1 : 0);
    s += left ? fmt("uint32_t v = fl_msb(%u, r) ^ c; ", w) : fmt("uint32_t v = fl_msb(%u, r ^ (r << 1)); ", w);
    s += wr(o[0], "r") + " f = fl_from_word((fl_word(f) & ~0x801u) | c | v << 11); }";
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_SHLD: case ZYDIS_MNEMONIC_SHRD: {
    if (w != 32) return false;
    bool left = I.mnemonic == ZYDIS_MNEMONIC_SHLD;
    std::string s = "uint32_t a = " + rd(o[0], 32) + "; uint32_t b = " + rd(o[1], 32) + "; uint32_t n = " +
                    rd(o[2], 8) + " & 31u; if (n) { ";
    if (left)
      s += "uint32_t r = (a << n) | (b >> (32 - n)); uint32_t c = (a >> (32 - n)) & 1u; ";
    else
      s += "uint32_t r = (a >> n) | (b << (32 - n)); uint32_t c = (a >> (n - 1)) & 1u; ";
    s += wr(o[0], "r") + " f = LazyFlags{FL_EXPLICIT, 32, a, n, r, c, fl_msb(32, r ^ a)}; }";
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_MUL: case ZYDIS_MNEMONIC_IMUL: {
    bool sign = I.mnemonic == ZYDIS_MNEMONIC_IMUL;
    std::string ext = sign ? fmt("(int64_t)(int%u_t)", w) : std::string("(uint64_t)");
    if (I.operand_count_visible == 1) {
      std::string acc = w == 8 ? "(uint8_t)g.eax" : w == 16 ? "(uint16_t)g.eax" : "g.eax";
      std::string s = "uint32_t b = " + rd(o[0], w) + "; uint64_t p = (uint64_t)(" + ext + "(" + acc + ") * " + ext +
                      "(b)); ";
      if (w == 8) s += reg_write(ZYDIS_REGISTER_AX, "p") + " uint32_t hi = (uint32_t)(p >> 8) & 0xFFu; ";
      if (w == 16)
        s += reg_write(ZYDIS_REGISTER_AX, "p") + " " + reg_write(ZYDIS_REGISTER_DX, "p >> 16") +
             " uint32_t hi = (uint32_t)(p >> 16) & 0xFFFFu; ";
      if (w == 32) s += "g.eax = (uint32_t)p; g.edx = (uint32_t)(p >> 32); uint32_t hi = g.edx; ";
      if (sign)
        s += fmt("uint32_t c = (int64_t)p != (int64_t)(int%u_t)p; (void)hi; ", w);
      else
        s += "uint32_t c = hi != 0; ";
      s += fmt("f = LazyFlags{FL_EXPLICIT, %u, 0, b, (uint32_t)p & %s, c, c};", w, m.c_str());
      block(s);
      return true;
    }
    const ZydisDecodedOperand &x = I.operand_count_visible == 3 ? o[1] : o[0];
    const ZydisDecodedOperand &y = I.operand_count_visible == 3 ? o[2] : o[1];
    // The result from a multiply of the operand's width, the flags from the whole product: the host
    // compiler drops the wide multiply when nothing reads the flags.
    std::string s = fmt("uint32_t a = %s; uint32_t b = %s; uint32_t r = (a * b) & %s; ", rd(x, w).c_str(),
                        rd(y, w).c_str(), m.c_str());
    s += fmt("int64_t p = (int64_t)(int%u_t)a * (int64_t)(int%u_t)b; uint32_t c = p != (int64_t)(int%u_t)r; ", w, w, w);
    s += wr(o[0], "r") + fmt(" f = LazyFlags{FL_EXPLICIT, %u, 0, 0, r, c, c};", w);
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_DIV: case ZYDIS_MNEMONIC_IDIV: {
    // The guest raises #DE for a zero divisor or a quotient that does not fit; the host would
    // trap too (SIGFPE). Tested first: reported once for this site, registers left as they were.
    bool sign = I.mnemonic == ZYDIS_MNEMONIC_IDIV;
    std::string s = "uint32_t b = " + rd(o[0], w) + "; ";
    std::string dividend = w == 32 ? "((uint64_t)g.edx << 32 | g.eax)"
                           : w == 16 ? "((uint64_t)(uint16_t)g.edx << 16 | (uint16_t)g.eax)"
                                     : "(uint64_t)(uint16_t)g.eax";
    if (sign)
      s += fmt("int64_t n = (int64_t)(int%u_t)%s; int64_t q = 0, rem = 0; int64_t dv = (int64_t)(int%u_t)b; "
               "bool fits = dv != 0 && !(n == INT64_MIN && dv == -1); "
               "if (fits) { q = n / dv; rem = n %% dv; fits = q == (int64_t)(int%u_t)q; } ",
               w * 2, dividend.c_str(), w, w);
    else
      s += fmt("uint64_t n = %s; uint64_t q = 0, rem = 0; bool fits = b != 0; "
               "if (fits) { q = n / b; rem = n %% b; fits = (q >> %u) == 0; } ",
               dividend.c_str(), w);
    s += fmt("if (!fits) { static bool reported; if (!reported) { reported = true; unimpl_trap(%s, 0x%08Xu); } } else { ",
             c_string(sign ? "idiv: divide error" : "div: divide error").c_str(), va);
    if (w == 8)
      s += reg_write(ZYDIS_REGISTER_AL, "q") + " " + reg_write(ZYDIS_REGISTER_AH, "rem");
    else if (w == 16)
      s += reg_write(ZYDIS_REGISTER_AX, "q") + " " + reg_write(ZYDIS_REGISTER_DX, "rem");
    else
      s += "g.eax = (uint32_t)q; g.edx = (uint32_t)rem;";
    s += " } f = LazyFlags{FL_NONE, 32, 0, 0, 0, 0, 0};";  // the flags are undefined afterwards
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_BT: case ZYDIS_MNEMONIC_BTS: case ZYDIS_MNEMONIC_BTR: case ZYDIS_MNEMONIC_BTC: {
    std::string s;
    if (o[0].type == ZYDIS_OPERAND_TYPE_MEMORY && o[1].type == ZYDIS_OPERAND_TYPE_REGISTER)  // bit string in memory
      s = fmt("uint32_t bo = %s; ad += (uint32_t)(((int32_t)bo >> %u) * %u); uint32_t n = bo & %uu; ", rd(o[1], w).c_str(),
              w == 16 ? 4 : 5, w / 8, w - 1);
    else
      s = "uint32_t n = " + rd(o[1], w) + fmt(" & %uu; ", w - 1);
    s += "uint32_t a = " + rd(o[0], w) + "; uint32_t c = (a >> n) & 1u; ";
    if (I.mnemonic == ZYDIS_MNEMONIC_BTS) s += wr(o[0], "a | (1u << n)") + " ";
    if (I.mnemonic == ZYDIS_MNEMONIC_BTR) s += wr(o[0], "a & ~(1u << n)") + " ";
    if (I.mnemonic == ZYDIS_MNEMONIC_BTC) s += wr(o[0], "a ^ (1u << n)") + " ";
    s += "f = fl_from_word((fl_word(f) & ~1u) | c);";
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_BSF: case ZYDIS_MNEMONIC_BSR: {
    bool fwd = I.mnemonic == ZYDIS_MNEMONIC_BSF;
    std::string s = "uint32_t b = " + rd(o[1], w) + "; if (b) { " +
                    wr(o[0], fwd ? "__builtin_ctz(b)" : "31 - __builtin_clz(b)") + " } ";
    s += "f = fl_from_word((fl_word(f) & ~0x40u) | (b ? 0u : 0x40u));";  // source 0 leaves the destination
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_XADD: {
    std::string s;
    if (o[0].type == ZYDIS_OPERAND_TYPE_MEMORY && lock)
      s = fmt("uint32_t b = %s; uint32_t a = __atomic_fetch_add((uint%u_t *)guest_host_ptr(ad), (uint%u_t)b, "
              "__ATOMIC_SEQ_CST); ",
              rd(o[1], w).c_str(), w, w);
    else
      s = "uint32_t b = " + rd(o[1], w) + "; uint32_t a = " + rd(o[0], w) + "; ";
    s += "uint32_t r = (a + b) & " + m + "; ";
    if (!(o[0].type == ZYDIS_OPERAND_TYPE_MEMORY && lock)) s += wr(o[0], "r") + " ";
    s += wr(o[1], "a") + fmt(" f = LazyFlags{FL_ADD, %u, a, b, r, 0, 0};", w);
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_CMPXCHG: {
    std::string acc = w == 8 ? "(uint32_t)(uint8_t)g.eax" : w == 16 ? "(uint32_t)(uint16_t)g.eax" : "g.eax";
    ZydisRegister accr = w == 8 ? ZYDIS_REGISTER_AL : w == 16 ? ZYDIS_REGISTER_AX : ZYDIS_REGISTER_EAX;
    std::string s = "uint32_t e = " + acc + "; uint32_t src = " + rd(o[1], w) + "; ";
    if (o[0].type == ZYDIS_OPERAND_TYPE_MEMORY && lock) {
      // One host compare-exchange; an unaligned operand is a split lock on the host, still atomic.
      s += fmt("uint%u_t old = (uint%u_t)e; bool ok = __atomic_compare_exchange_n((uint%u_t *)guest_host_ptr(ad), &old, "
               "(uint%u_t)src, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); uint32_t a = old; ",
               w, w, w, w);
      s += "if (!ok) { " + reg_write(accr, "a") + " } ";
    } else {
      s += "uint32_t a = " + rd(o[0], w) + "; if (a == e) { " + wr(o[0], "src") + " } else { " +
           (o[0].type == ZYDIS_OPERAND_TYPE_MEMORY ? wr(o[0], "a") + " " : std::string()) + reg_write(accr, "a") + " } ";
    }
    s += fmt("f = LazyFlags{FL_SUB, %u, e, a, (e - a) & %s, 0, 0};", w, m.c_str());
    block(s);
    return true;
  }
  case ZYDIS_MNEMONIC_LAHF:
    // From this path's producer; with none, from the last x87 compare.
    line("{ uint32_t fw = fl_word(f); if (f.kind == FL_NONE) fw = g.fpu_cmp == 2 ? 0x47u : g.fpu_cmp < 0 ? 0x03u : "
         "g.fpu_cmp == 0 ? 0x42u : 0x02u; " +
         reg_write(ZYDIS_REGISTER_AH, "fw & 0xD7u") + " }");
    return true;
  case ZYDIS_MNEMONIC_SAHF:
    line("f = fl_from_word((fl_word(f) & 0x800u) | (((g.eax >> 8) & 0xD5u) | 2u));");
    return true;
  case ZYDIS_MNEMONIC_CLC: line("f = fl_from_word(fl_word(f) & ~1u);"); return true;
  case ZYDIS_MNEMONIC_STC: line("f = fl_from_word(fl_word(f) | 1u);"); return true;
  case ZYDIS_MNEMONIC_CMC: line("f = fl_from_word(fl_word(f) ^ 1u);"); return true;
  case ZYDIS_MNEMONIC_CLD: line("g.df = 0;"); return true;
  case ZYDIS_MNEMONIC_STD: line("g.df = 1;"); return true;
  case ZYDIS_MNEMONIC_RDTSC: line("{ uint64_t t = xbox_Rdtsc(); g.eax = (uint32_t)t; g.edx = (uint32_t)(t >> 32); }"); return true;
  case ZYDIS_MNEMONIC_INT:
    if ((o[0].imm.value.u & 0xFF) != 0x2D) return false;
    line("xbox_DebugService(g.eax, g.ecx);");
    return true;
  default: break;
  }
  if (I.opcode_map == ZYDIS_OPCODE_MAP_0F && I.opcode >= 0x90 && I.opcode <= 0x9F) {  // setcc
    block(wr(o[0], "(" + condition(I.opcode & 15) + ") ? 1u : 0u"));
    return true;
  }
  if (I.opcode_map == ZYDIS_OPCODE_MAP_0F && I.opcode >= 0x40 && I.opcode <= 0x4F) {  // cmovcc
    block("uint32_t v = " + rd(o[1], w) + "; if (" + condition(I.opcode & 15) + ") { " + wr(o[0], "v") + " }");
    return true;
  }
  return false;
}

// ---- string instructions ----
bool Emitter::emit_string(const RecompDecoded &d) {
  const ZydisDecodedInstruction &I = d.insn;
  uint32_t w = I.operand_width;
  uint32_t n = w / 8;
  bool rep = (I.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0;
  bool repne = (I.attributes & ZYDIS_ATTRIB_HAS_REPNE) != 0;
  // The source segment may be overridden (fs:); the destination is always es: (flat).
  std::string src = "g.esi";
  for (int i = 0; i < I.operand_count; ++i)
    if (d.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY && d.operands[i].mem.segment == ZYDIS_REGISTER_FS &&
        d.operands[i].mem.base == ZYDIS_REGISTER_ESI)
      src = "(g.fs_base + g.esi)";
  std::string step = fmt("(g.df ? (uint32_t)-%u : %uu)", n, n);
  ZydisRegister acc = w == 8 ? ZYDIS_REGISTER_AL : w == 16 ? ZYDIS_REGISTER_AX : ZYDIS_REGISTER_EAX;
  std::string accv = reg_read(acc);
  std::string one;
  bool compares = false;
  switch (I.mnemonic) {
  case ZYDIS_MNEMONIC_MOVSB: case ZYDIS_MNEMONIC_MOVSW: case ZYDIS_MNEMONIC_MOVSD:
    one = fmt("guest_write%u(g.edi, guest_read%u(%s)); g.esi += st; g.edi += st;", w, w, src.c_str());
    break;
  case ZYDIS_MNEMONIC_STOSB: case ZYDIS_MNEMONIC_STOSW: case ZYDIS_MNEMONIC_STOSD:
    one = fmt("guest_write%u(g.edi, (uint%u_t)(%s)); g.edi += st;", w, w, accv.c_str());
    break;
  case ZYDIS_MNEMONIC_LODSB: case ZYDIS_MNEMONIC_LODSW: case ZYDIS_MNEMONIC_LODSD:
    one = reg_write(acc, fmt("guest_read%u(%s)", w, src.c_str())) + " g.esi += st;";
    break;
  case ZYDIS_MNEMONIC_SCASB: case ZYDIS_MNEMONIC_SCASW: case ZYDIS_MNEMONIC_SCASD:
    one = fmt("{ uint32_t a = %s; uint32_t b = guest_read%u(g.edi); g.edi += st; "
              "f = LazyFlags{FL_SUB, %u, a, b, (a - b) & 0x%Xu, 0, 0}; }",
              accv.c_str(), w, w, mask_of(w));
    compares = true;
    break;
  case ZYDIS_MNEMONIC_CMPSB: case ZYDIS_MNEMONIC_CMPSW: case ZYDIS_MNEMONIC_CMPSD:
    one = fmt("{ uint32_t a = guest_read%u(%s); uint32_t b = guest_read%u(g.edi); g.esi += st; g.edi += st; "
              "f = LazyFlags{FL_SUB, %u, a, b, (a - b) & 0x%Xu, 0, 0}; }",
              w, src.c_str(), w, w, mask_of(w));
    compares = true;
    break;
  default: return false;
  }
  if (!rep) {
    line("{ uint32_t st = " + step + "; " + one + " }");
    return true;
  }
  std::string s = "{ uint32_t st = " + step + "; ";
  bool movs = I.mnemonic == ZYDIS_MNEMONIC_MOVSB || I.mnemonic == ZYDIS_MNEMONIC_MOVSD;
  bool stosb = I.mnemonic == ZYDIS_MNEMONIC_STOSB;
  // Fast paths (forward only, both ranges below 0xFD000000 in 64-bit arithmetic so that neither
  // wraps nor reaches the device windows): one host copy for disjoint ranges, one fill for stosb.
  // Both work on guest addresses only, so the string registers stay in their locals.
  if (movs && src == "g.esi")
    s += fmt("uint64_t len = (uint64_t)g.ecx * %u; if (g.df == 0 && g.ecx && (uint64_t)g.esi + len <= 0xFD000000u && "
             "(uint64_t)g.edi + len <= 0xFD000000u && ((uint64_t)g.esi + len <= g.edi || (uint64_t)g.edi + len <= g.esi)) { "
             "guest_copy_forward(g.edi, g.esi, len); g.esi += (uint32_t)len; "
             "g.edi += (uint32_t)len; g.ecx = 0; } ",
             n);
  if (stosb)
    s += "if (g.df == 0 && g.ecx && (uint64_t)g.edi + g.ecx <= 0xFD000000u) { guest_fill_forward(g.edi, "
         "(uint8_t)g.eax, g.ecx); g.edi += g.ecx; g.ecx = 0; } ";
  if (compares)  // ECX 0 keeps the flags as they were: a join of two producers
    s += fmt("while (g.ecx) { %s g.ecx -= 1; if (%sfl_zf(f)) break; } }", one.c_str(), repne ? "" : "!");
  else
    s += fmt("while (g.ecx) { %s g.ecx -= 1; } }", one.c_str());
  line(s);
  return true;
}

// The argument pushes of an indirect call: the run of pushes just before it in the same block,
// back to the first instruction that otherwise reads or writes ESP (mov ebp, esp; sub esp, n;
// mov reg, esp; a label), or 0 when the caller removes the arguments itself (add esp, n right
// after the call). A skipped call's stack goes back to before the first of those pushes: the
// return address and the call's own arguments are dropped, saved registers and locals pushed
// before that point stay. Pushes of locals with nothing between them and the argument pushes
// count as arguments.
uint32_t Emitter::snapshot_pushes(uint32_t call_va) const {
  auto it = a.insns.find(call_va);
  if (it == a.insns.end()) return 0;
  auto next = a.insns.find(call_va + it->second.length);
  if (next != a.insns.end()) {
    uint8_t bytes[16] = {};
    RecompDecoded d;
    if (recomp_read(in, next->first, bytes, next->second.length) && recomp_decode(bytes, next->second.length, &d) &&
        d.insn.mnemonic == ZYDIS_MNEMONIC_ADD && d.operands[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        d.operands[0].reg.value == ZYDIS_REGISTER_ESP)
      return 0;
  }
  uint32_t pushes = 0;
  auto at = std::lower_bound(e->range.begin(), e->range.end(), call_va);
  while (at != e->range.begin()) {
    uint32_t prev = *(at - 1);
    const RecompInsn &p = a.insns.at(prev);
    if (prev + p.length != *at || labels.count(*at) || p.flow != RECOMP_FLOW_NEXT) break;
    uint8_t bytes[16] = {};
    RecompDecoded d;
    if (!recomp_read(in, prev, bytes, p.length) || !recomp_decode(bytes, p.length, &d)) break;
    bool uses_esp = false;  // reads or writes ESP: the stack state before it is in use
    for (int i = 0; i < d.insn.operand_count; ++i) {
      const ZydisDecodedOperand &o = d.operands[i];
      if (o.type == ZYDIS_OPERAND_TYPE_REGISTER && o.reg.value == ZYDIS_REGISTER_ESP) uses_esp = true;
      if (o.type == ZYDIS_OPERAND_TYPE_MEMORY && (o.mem.base == ZYDIS_REGISTER_ESP || o.mem.index == ZYDIS_REGISTER_ESP))
        uses_esp = true;
    }
    if (d.insn.mnemonic == ZYDIS_MNEMONIC_PUSH && d.insn.operand_width == 32)
      pushes += 1;
    else if (uses_esp)
      break;
    --at;
  }
  return pushes;
}

void Emitter::emit_call(const RecompInsn &r, const RecompDecoded &d, uint32_t va) {
  uint32_t ret = va + r.length;
  // EBP reaches a callee through both copies whenever the callee can see it (it reads EBP, pushes
  // it, hands it on, or calls one that does), so such a callee never sees a value an earlier
  // callee left; a callee that cannot see it is called without the two stores.
  const char *hand_on = "g.ebp = ebp; g.ebp_shadow = ebp; ";
  if (r.flow == RECOMP_FLOW_CALL) {
    std::string name = target_name(r.target);
    if (name.empty()) {
      line(hand_on);
      line(fmt("unimpl_trap(\"call of 0x%08x without a translation\", 0x%08Xu);", r.target, va));
      return;
    }
    bool frame = false;
    for (const RecompFrameRoutine &fr : a.frame_routines) frame |= fr.address == r.target;
    if (frame || hands_ebp_to(r.target)) line(hand_on);
    line(fmt("g.esp -= 4; guest_write32(g.esp, 0x%08Xu); %s();", ret, name.c_str()));
    if (frame) line("ebp = g.ebp_shadow;");
    return;
  }
  const ZydisDecodedOperand &o = d.operands[0];
  std::string target = o.type == ZYDIS_OPERAND_TYPE_REGISTER ? reg_read(o.reg.value) : mem_read(32, address(o));
  uint32_t k = snapshot_pushes(va);
  std::string s = "{ uint32_t t = " + target + "; ";
  for (uint32_t p : predicted_targets(r, o))
    s += fmt("if (t == 0x%08Xu) { %sicall_enter(t, 0x%08Xu); %s(); } else ", p, hands_ebp_to(p) ? hand_on : "", ret,
             target_name(p).c_str());
  // Any other target is unknown code: it gets EBP.
  line(s + fmt("{ %sicall_call<%d>(t, 0x%08Xu, g.esp + %uu); } }", hand_on, opt.program, ret, 4 * k));
}

// The targets an indirect call through a slot of the image is likely to find there: for
// call [slot], the entry the slot holds; for call [table + index * 4], the distinct entries of the
// table's first slots, up to the first slot that holds no entry. Only translated entries qualify
// (they have dispatch rows, so the resolve chain would reach the same host function); the site
// compares the run-time target with them and calls a match directly.
std::vector<uint32_t> Emitter::predicted_targets(const RecompInsn &r, const ZydisDecodedOperand &o) const {
  enum { MOST_TARGETS = 4, MOST_SLOTS = 16 };
  std::vector<uint32_t> out;
  if (o.type != ZYDIS_OPERAND_TYPE_MEMORY || (r.flags & RECOMP_INSN_IMPORT) || o.mem.base != ZYDIS_REGISTER_NONE ||
      o.mem.segment == ZYDIS_REGISTER_FS)
    return out;
  bool table = o.mem.index != ZYDIS_REGISTER_NONE;
  if (table && o.mem.scale != 4) return out;
  uint32_t slot = static_cast<uint32_t>(o.mem.disp.value);
  for (int i = 0; i < (table ? MOST_SLOTS : 1) && out.size() < MOST_TARGETS; ++i, slot += 4) {
    uint32_t v;
    if (!recomp_read(in, slot, &v, 4) || !recomp_find_entry(a, v)) break;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

bool Emitter::emit_flow(const RecompInsn &r, const RecompDecoded &d, uint32_t va) {
  switch (r.flow) {
  case RECOMP_FLOW_JCC: {
    const ZydisDecodedInstruction &I = d.insn;
    std::string cond;
    if (I.mnemonic == ZYDIS_MNEMONIC_JECXZ) cond = "g.ecx == 0";
    else if (I.mnemonic == ZYDIS_MNEMONIC_LOOP) cond = "g.ecx != 0";
    else if (I.mnemonic == ZYDIS_MNEMONIC_LOOPE) cond = "g.ecx != 0 && fl_zf(f)";
    else if (I.mnemonic == ZYDIS_MNEMONIC_LOOPNE) cond = "g.ecx != 0 && !fl_zf(f)";
    else cond = condition(I.opcode & 15);
    // loop decrements ECX first, as a statement of its own: a transfer never changes a register.
    if (I.mnemonic == ZYDIS_MNEMONIC_LOOP || I.mnemonic == ZYDIS_MNEMONIC_LOOPE || I.mnemonic == ZYDIS_MNEMONIC_LOOPNE)
      line("g.ecx -= 1;");
    std::string to = go(r.target);
    if (to.rfind("{ ", 0) == 0) {  // leaving: the registers go back on the taken path alone
      line(fmt("if (%s) {", cond.c_str()));
      line(to.substr(2));
    } else {
      line(fmt("if (%s) %s", cond.c_str(), to.c_str()));
    }
    return true;
  }
  case RECOMP_FLOW_JMP: line(go(r.target)); return false;
  case RECOMP_FLOW_RET:
    if (frame_routine) line("g.ebp_shadow = ebp;");
    if (opt.flags_at_return) line("recomp_at_return(f.kind == FL_NONE ? 0x80000000u : fl_word(f), ebp);");
    line(fmt("g.esp += %uu; return;", 4u + r.ret_pop));
    return false;
  case RECOMP_FLOW_CALL:
  case RECOMP_FLOW_CALL_INDIRECT:
    emit_call(r, d, va);
    line("f = LazyFlags{FL_NONE, 32, 0, 0, 0, 0, 0};");  // flags do not survive a call
    if (!recomp_call_returns(a, r)) {
      line("return;");
      return false;
    }
    return true;
  case RECOMP_FLOW_JMP_INDIRECT: {
    const ZydisDecodedOperand &o = d.operands[0];
    std::string target = o.type == ZYDIS_OPERAND_TYPE_REGISTER ? reg_read(o.reg.value) : mem_read(32, address(o));
    line(fmt("{ uint32_t t = %s; g.ebp_shadow = ebp; icall_jump<%d>(t); return; }", target.c_str(), opt.program));
    return false;
  }
  case RECOMP_FLOW_JUMP_TABLE: {
    const RecompJumpTable &t = a.tables.at(r.target);
    // jmp reg: the instructions before it read the entry into the register.
    const ZydisDecodedOperand &o = d.operands[0];
    std::string entry = o.type == ZYDIS_OPERAND_TYPE_REGISTER ? reg_read(o.reg.value) : mem_read(32, address(o));
    // One line for each case, so the registers go back to the record only on the paths that leave.
    line("{ uint32_t t = " + entry + ";");
    std::set<uint32_t> seen;
    for (uint32_t c : t.cases) {
      if (!seen.insert(c).second) continue;
      line(fmt("if (t == 0x%08Xu) %s", c, go(c).c_str()));
    }
    line(fmt("g.ebp_shadow = ebp; icall_jump<%d>(t); return; }", opt.program));
    return false;
  }
  default: return true;
  }
}

bool is_string_insn(ZydisMnemonic m) {
  switch (m) {
  case ZYDIS_MNEMONIC_MOVSB: case ZYDIS_MNEMONIC_MOVSW: case ZYDIS_MNEMONIC_MOVSD:
  case ZYDIS_MNEMONIC_STOSB: case ZYDIS_MNEMONIC_STOSW: case ZYDIS_MNEMONIC_STOSD:
  case ZYDIS_MNEMONIC_LODSB: case ZYDIS_MNEMONIC_LODSW: case ZYDIS_MNEMONIC_LODSD:
  case ZYDIS_MNEMONIC_SCASB: case ZYDIS_MNEMONIC_SCASW: case ZYDIS_MNEMONIC_SCASD:
  case ZYDIS_MNEMONIC_CMPSB: case ZYDIS_MNEMONIC_CMPSW: case ZYDIS_MNEMONIC_CMPSD:
    return true;
  default: return false;
  }
}

void Emitter::emit_function() {
  for (const RecompFrameRoutine &fr : a.frame_routines) frame_routine |= fr.address == e->address;
  for (uint32_t va : e->range)
    assigns_ebp |= (a.insns.at(va).flags & (RECOMP_INSN_WRITES_EBP | RECOMP_INSN_RESTORES_EBP)) != 0;
  // Labels are known only after the body is written: emit the body, then insert labels.
  std::vector<std::pair<uint32_t, size_t>> marks;
  bool reachable = true;
  for (size_t i = 0; i < e->range.size(); ++i) {
    uint32_t va = e->range[i];
    const RecompInsn &r = a.insns.at(va);
    marks.push_back({va, body.size()});
    uint8_t bytes[16] = {};
    RecompDecoded d;
    bool decoded = recomp_read(in, va, bytes, r.length) && recomp_decode(bytes, r.length, &d);
    if (i == 0 && e->flags_unknown && decoded) trap(&d, va, "flags unknown at entry");
    reachable = true;
    if (!decoded || r.flow == RECOMP_FLOW_INVALID) {
      trap(decoded ? &d : nullptr, va);
      line("return;");
      reachable = false;
    } else if (r.flow != RECOMP_FLOW_NEXT) {
      reachable = emit_flow(r, d, va);
    } else if (r.flags & RECOMP_INSN_UNTRANSLATED) {
      trap(&d, va);
    } else if (d.insn.meta.isa_ext == ZYDIS_ISA_EXT_X87 || d.insn.mnemonic == ZYDIS_MNEMONIC_FWAIT ||
               d.insn.mnemonic == ZYDIS_MNEMONIC_FISTTP) {  // fisttp: an SSE3 encoding of an x87 store
      if (!emit_x87(d)) trap(&d, va);
    } else if (SimdUnit unit = simd_unit(d); unit != SIMD_NONE) {
      if (!(unit == SIMD_SSE ? emit_sse(d) : emit_mmx(d))) trap(&d, va);
    } else if (!operands_ok(d) || !(is_string_insn(d.insn.mnemonic) ? emit_string(d) : emit_integer(d, va))) {
      trap(&d, va);
    }
    if (reachable) {
      uint32_t next = va + r.length;
      bool next_in_copy = i + 1 < e->range.size() && e->range[i + 1] == next;
      if (!next_in_copy) {
        line(go(next));
        reachable = false;
      }
    }
  }
  std::string out;
  size_t from = 0;
  for (const auto &[va, at] : marks) {
    out += body.substr(from, at - from);
    from = at;
    if (labels.count(va)) out += fmt("L_%08X:\n", va);
  }
  out += body.substr(from);
  body = out;
}

bool hooked_address(const RecompInput &in, uint32_t va) {
  for (const RecompNamedAddress &h : in.hooks)
    if (h.address == va) return true;
  return false;
}

std::string probe_of(const RecompInput &in, uint32_t va) {
  for (const RecompNamedAddress &p : in.probes)
    if (p.address == va) return p.name;
  return "";
}

// The entries whose host functions can see the EBP they are entered with, the `ebp_shadow` their
// caller handed on: through an instruction that reads EBP (push ebp and leave included), a
// transfer that hands it on (a tail jump, an indirect jump or call, a jump table), the runtime (a
// hook or probe, an untranslated instruction or a runtime call, a flag consumer at the entry), or
// a direct call of an entry that can see it. Hooked addresses count as such entries. The rest
// neither read nor pass on the value, so a caller need not store it before calling them.
std::unordered_set<uint32_t> ebp_readers(const RecompInput &in, const RecompAnalysis &a) {
  std::unordered_set<uint32_t> touches;  // instructions that read or write EBP, or reach other code
  for (const auto &[va, r] : a.insns) {
    bool t = r.flow == RECOMP_FLOW_JMP_INDIRECT || r.flow == RECOMP_FLOW_CALL_INDIRECT ||
             r.flow == RECOMP_FLOW_JUMP_TABLE || r.flow == RECOMP_FLOW_INVALID ||
             (r.flags & (RECOMP_INSN_UNTRANSLATED | RECOMP_INSN_RDTSC | RECOMP_INSN_DEBUG_SERVICE)) != 0;
    uint8_t bytes[16] = {};
    RecompDecoded d;
    if (!recomp_read(in, va, bytes, r.length) || !recomp_decode(bytes, r.length, &d)) t = true;
    auto is_ebp = [](ZydisRegister reg) {
      return reg != ZYDIS_REGISTER_NONE &&
             ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg) == ZYDIS_REGISTER_EBP;
    };
    for (int i = 0; !t && i < d.insn.operand_count; ++i) {
      const ZydisDecodedOperand &o = d.operands[i];
      t = (o.type == ZYDIS_OPERAND_TYPE_REGISTER && is_ebp(o.reg.value)) ||
          (o.type == ZYDIS_OPERAND_TYPE_MEMORY && (is_ebp(o.mem.base) || is_ebp(o.mem.index)));
    }
    if (t) touches.insert(va);
  }
  std::unordered_set<uint32_t> readers;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> open;  // the others, with their direct callees
  for (const RecompEntry &e : a.entries) {
    bool reads = hooked_address(in, e.address) || !probe_of(in, e.address).empty() || e.flags_unknown ||
                 !e.tail_targets.empty();
    for (const RecompFrameRoutine &fr : a.frame_routines) reads |= fr.address == e.address;
    std::vector<uint32_t> callees;
    for (size_t i = 0; i < e.range.size() && !reads; ++i) {
      uint32_t va = e.range[i];
      const RecompInsn &r = a.insns.at(va);
      auto inside = [&](uint32_t to) { return std::binary_search(e.range.begin(), e.range.end(), to); };
      bool falls = r.flow == RECOMP_FLOW_NEXT || r.flow == RECOMP_FLOW_JCC ||
                   (r.flow == RECOMP_FLOW_CALL && recomp_call_returns(a, r));
      reads = touches.count(va) || (falls && !inside(va + r.length)) ||
              ((r.flow == RECOMP_FLOW_JCC || r.flow == RECOMP_FLOW_JMP) && !inside(r.target));
      if (r.flow == RECOMP_FLOW_CALL) {
        std::string name = recomp_direct_target(in, a, 0, r.target);
        if (name.empty() || hooked_address(in, r.target)) reads = true;
        else if (recomp_find_entry(a, r.target)) callees.push_back(r.target);
      }
    }
    if (reads) readers.insert(e.address);
    else open.push_back({e.address, std::move(callees)});
  }
  for (bool grew = true; grew;) {  // a caller of a reader hands its own incoming EBP on: a reader too
    grew = false;
    for (auto &[address, callees] : open) {
      if (readers.count(address)) continue;
      for (uint32_t c : callees)
        if (readers.count(c)) {
          readers.insert(address);
          grew = true;
          break;
        }
    }
  }
  return readers;
}

// ---- registers in host locals ----
// The general, xmm and mm registers, the x87 stack top and control word of GuestState live in the
// function's locals r_eax ... r_esp, r_xmm0 ... r_xmm7, r_mm0 ... r_mm7, r_fpu_top and r_fpu_cw: loaded at
// entry, stored back (those written since the last store on any path that gets there) before
// every statement that calls out of the translation or returns, and loaded again after such a
// call. A statement that calls out works on the record itself. Only the thread's own runtime code
// reads its record, and only through such calls, so the record is current wherever it can be
// read; between them, loops included, the host compiler keeps the registers in host registers
// although guest memory stores could alias the record.
struct CachedReg {
  const char *field, *local, *type;  // "g." + field in the record, the local, its type
};
const CachedReg kCachedRegs[] = {
    {"eax", "r_eax", "uint32_t"},     {"ecx", "r_ecx", "uint32_t"},     {"edx", "r_edx", "uint32_t"},
    {"ebx", "r_ebx", "uint32_t"},     {"esi", "r_esi", "uint32_t"},     {"edi", "r_edi", "uint32_t"},
    {"esp", "r_esp", "uint32_t"},     {"xmm[0]", "r_xmm0", "Xmm128"},   {"xmm[1]", "r_xmm1", "Xmm128"},
    {"xmm[2]", "r_xmm2", "Xmm128"},   {"xmm[3]", "r_xmm3", "Xmm128"},   {"xmm[4]", "r_xmm4", "Xmm128"},
    {"xmm[5]", "r_xmm5", "Xmm128"},   {"xmm[6]", "r_xmm6", "Xmm128"},   {"xmm[7]", "r_xmm7", "Xmm128"},
    {"fpu_top", "r_fpu_top", "int32_t"}, {"fpu_cw", "r_fpu_cw", "uint16_t"},
    {"mmx[0]", "r_mm0", "uint64_t"},  {"mmx[1]", "r_mm1", "uint64_t"},  {"mmx[2]", "r_mm2", "uint64_t"},
    {"mmx[3]", "r_mm3", "uint64_t"},  {"mmx[4]", "r_mm4", "uint64_t"},  {"mmx[5]", "r_mm5", "uint64_t"},
    {"mmx[6]", "r_mm6", "uint64_t"},  {"mmx[7]", "r_mm7", "uint64_t"},
};
enum { CACHED = sizeof kCachedRegs / sizeof kCachedRegs[0] };

bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_part(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Whether every call in the statement is one that cannot read or write the general registers in
// the record: guest memory accesses, the lazy-flag helpers, the x87, SSE and MMX helpers (which
// touch only their own fields) and compiler builtins; no bare `g` is handed to anything.
bool stays_in_translation(const std::string &s) {
  static const char *const pure[] = {"guest_read", "guest_write", "guest_copy_forward", "guest_fill_forward",
                                      "fl_", "sse_", "mmx_", "x87_", "__builtin_"};
  static const char *const words[] = {"if", "while", "for", "switch", "sizeof", "LazyFlags"};
  for (size_t i = 0; i < s.size();) {
    if (!ident_start(s[i]) || (i > 0 && (ident_part(s[i - 1]) || s[i - 1] == '.'))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && ident_part(s[j])) ++j;
    std::string id = s.substr(i, j - i);
    if (id == "g" && (j >= s.size() || s[j] != '.')) return false;  // the record handed on
    size_t k = j;
    if (k < s.size() && s[k] == '<') {  // a template argument list: NAME<P>(
      while (k < s.size() && s[k] != '>' && s[k] != '(' && s[k] != ';') ++k;
      if (k < s.size() && s[k] == '>') ++k;
    }
    while (k < s.size() && s[k] == ' ') ++k;
    if (k < s.size() && s[k] == '(') {
      bool ok = false;
      for (const char *p : pure) ok |= id.rfind(p, 0) == 0;
      for (const char *w : words) ok |= id == w;
      if (!ok) return false;
    }
    i = j;
  }
  return true;
}

// Whether the statement writes the local `name` or a part of it: name = ..., name op= ...,
// ++name, name++, name.u32[0] = ..., &name handed to a helper.
bool assigns(const std::string &s, const std::string &name) {
  for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
    if (at > 0 && ident_part(s[at - 1])) continue;
    size_t k = at + name.size();
    if (k < s.size() && ident_part(s[k])) continue;
    if (at >= 1 && s[at - 1] == '&') return true;
    if (at >= 2 && (s.compare(at - 2, 2, "++") == 0 || s.compare(at - 2, 2, "--") == 0)) return true;
    for (;;) {  // a member or an element of it
      if (k < s.size() && s[k] == '.') {
        ++k;
        while (k < s.size() && ident_part(s[k])) ++k;
      } else if (k < s.size() && s[k] == '[') {
        k = s.find(']', k);
        k = k == std::string::npos ? s.size() : k + 1;
      } else {
        break;
      }
    }
    while (k < s.size() && s[k] == ' ') ++k;
    if (s.compare(k, 2, "++") == 0 || s.compare(k, 2, "--") == 0) return true;
    if (k < s.size() && s[k] == '=' && (k + 1 >= s.size() || s[k + 1] != '=')) return true;
    if (k + 1 < s.size() && s[k + 1] == '=' && std::strchr("+-*/%&|^", s[k])) return true;
    if (k + 2 < s.size() && s[k + 2] == '=' && (s.compare(k, 2, "<<") == 0 || s.compare(k, 2, ">>") == 0)) return true;
  }
  return false;
}

// Where the record's field of register r stands in s as a whole name, from `from` on; npos when not.
// "g." + the field of each register, made once.
const std::string &field_of(int r) {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> v;
    for (const CachedReg &c : kCachedRegs) v.push_back(std::string("g.") + c.field);
    return v;
  }();
  return fields[r];
}

size_t field_at(const std::string &s, int r, size_t from) {
  const std::string &field = field_of(r);
  for (size_t p = s.find(field, from); p != std::string::npos; p = s.find(field, p + 1))
    if (!(p > 0 && (ident_part(s[p - 1]) || s[p - 1] == '.')) &&
        !(p + field.size() < s.size() && ident_part(s[p + field.size()])))
      return p;
  return std::string::npos;
}

// The labels a line jumps to (`goto L_XXXXXXXX;`).
std::vector<std::string> goto_targets(const std::string &l) {
  std::vector<std::string> out;
  for (size_t at = l.find("goto L_"); at != std::string::npos; at = l.find("goto L_", at + 1))
    out.push_back(l.substr(at + 5, 10));
  return out;
}

// ---- the x87 stack in locals ----
// Where every instruction of a function finds the stack top at a fixed distance from the top it
// was entered with (the depth D: pushes and pops balance along every path to a label), the eight
// registers live in locals too: r_st0 ... r_st7 hold fpu_st[(r_fpu_base + k) & 7], so ST(i) at
// depth D is r_st((D + i) & 7), a name the host compiler keeps in a host register. A call out
// stores the slots written and the top, (r_fpu_base + D) & 7, and reloads them after the call
// with the base recomputed from the top the callee left, so a callee may push or pop as it likes.
// A function that sets the top otherwise (fninit) or whose depths disagree keeps the stack in the
// record, indexed at run time.
enum { X87_SLOT_BIT = CACHED, X87_TOP_BIT = CACHED + 8 };
static_assert(X87_TOP_BIT < 64, "dirty bits fit a word");

struct X87Depths {
  bool on = false;                        // the stack lives in locals
  bool bad_form = false;                  // a statement the renaming cannot follow
  bool conflict = false;                  // paths that reach a label at different depths (this pass)
  std::map<std::string, int> at_label;    // the depth at each label, first path there wins
  uint32_t slots = 0;                     // the slots the function names
};

const char kTopDown[] = "g.fpu_top = (g.fpu_top - 1) & 7;";
const char kTopUp[] = "g.fpu_top = (g.fpu_top + 1) & 7;";

// The stack effect of a statement that works on the record: its pushes and pops.
int x87_record_delta(const std::string &l) {
  int d = 0;
  for (size_t p = l.find(kTopDown); p != std::string::npos; p = l.find(kTopDown, p + 1)) d -= 1;
  for (size_t p = l.find(kTopUp); p != std::string::npos; p = l.find(kTopUp, p + 1)) d += 1;
  return d;
}

// A statement that stays in the translation, its stack accesses renamed to the slots at depth
// *depth (which follows its pushes and pops); sets *top_moved when it pushes or pops, and
// x->bad_form when it has a form the renaming cannot follow.
std::string x87_rename(const std::string &l, int *depth, bool *top_moved, X87Depths *x) {
  std::string out;
  static const std::string st = "g.fpu_st[", top = "g.fpu_top";
  for (size_t at = 0; at < l.size();) {
    if (l.compare(at, sizeof kTopDown - 1, kTopDown) == 0 || l.compare(at, sizeof kTopUp - 1, kTopUp) == 0) {
      *depth = (*depth + (l[at + 23] == '-' ? 7 : 1)) & 7;
      *top_moved = true;
      at += sizeof kTopDown - 1;
      while (at < l.size() && l[at] == ' ') ++at;
      continue;
    }
    if (l.compare(at, st.size(), st) == 0) {
      size_t close = l.find(']', at);
      std::string index = l.substr(at + st.size(), close == std::string::npos ? 0 : close - at - st.size());
      int i = -1;
      if (index == "g.fpu_top & 7" || index == "g.fpu_top") i = 0;
      else if (index.size() == 19 && index.compare(0, 13, "(g.fpu_top + ") == 0 && index.compare(14, 5, ") & 7") == 0)
        i = index[13] - '0';
      if (i < 0 || i > 7) {
        x->bad_form = true;
        return l;
      }
      int slot = (*depth + i) & 7;
      x->slots |= 1u << slot;
      out += fmt("r_st%d", slot);
      at = close + 1;
      continue;
    }
    if (l.compare(at, top.size(), top) == 0 && !(at + top.size() < l.size() && ident_part(l[at + top.size()]))) {
      size_t k = at + top.size();
      while (k < l.size() && l[k] == ' ') ++k;
      if (k < l.size() && l[k] == '=' && !(k + 1 < l.size() && l[k + 1] == '=')) {  // set otherwise: fninit
        x->bad_form = true;
        return l;
      }
      out += fmt("((r_fpu_base + %d) & 7)", *depth);
      at += top.size();
      continue;
    }
    out += l[at++];
  }
  for (int k = 0; k < 8; ++k) {  // a register stored to itself (fst st(0)) is no statement
    std::string same = fmt("r_st%d = r_st%d;", k, k);
    for (size_t p; (p = out.find(same)) != std::string::npos;) out.erase(p, same.size());
  }
  return out;
}

// One pass over the body: the registers written since their last store are `dirty`; a label
// takes over those of every jump to it (`into`, from the previous pass), so what a path left
// unstored is stored at the next call out or return whichever way it came there.
std::string cache_pass(const std::string &body, const bool used[CACHED], std::map<std::string, uint64_t> *into,
                       X87Depths *x, bool *backward) {
  std::string out;
  std::set<std::string> passed;  // the labels behind this line
  *backward = false;
  uint64_t dirty = 0;
  bool in_if = false;   // inside `if (...) {` whose body leaves: the path that skips it keeps its registers
  uint64_t skipped = 0;  // what is unstored on that path
  int depth = 0;         // the x87 depth, with the stack in locals
  bool reached = true;   // the line before runs on into this one
  auto store_back = [&](std::string &to) {
    std::string s;
    for (int r = 0; r < CACHED; ++r)
      if (dirty & (1ull << r)) s += fmt("g.%s = %s; ", kCachedRegs[r].field, kCachedRegs[r].local);
    for (int k = 0; k < 8; ++k)
      if (dirty & (1ull << (X87_SLOT_BIT + k))) s += fmt("g.fpu_st[(r_fpu_base + %d) & 7] = r_st%d; ", k, k);
    if (dirty & (1ull << X87_TOP_BIT)) s += fmt("g.fpu_top = (r_fpu_base + %d) & 7; ", depth);
    dirty = 0;
    if (!s.empty()) to += "  " + s.substr(0, s.size() - 1) + "\n";
  };
  auto reload = [&](std::string &to) {  // after a call the registers are as the callee left them
    std::string s;
    for (int r = 0; r < CACHED; ++r)
      if (used[r]) s += fmt("%s = g.%s; ", kCachedRegs[r].local, kCachedRegs[r].field);
    if (x->on && x->slots) {
      s += fmt("r_fpu_base = (g.fpu_top - %d) & 7; ", depth);
      for (int k = 0; k < 8; ++k)
        if (x->slots & (1u << k)) s += fmt("r_st%d = g.fpu_st[(r_fpu_base + %d) & 7]; ", k, k);
    }
    if (!s.empty()) to += "  " + s.substr(0, s.size() - 1) + "\n";
  };
  auto depth_to = [&](const std::string &label) {  // a path reaches the label at `depth`
    auto [it, fresh] = x->at_label.emplace(label, depth);
    if (!fresh && it->second != depth) x->conflict = true;
  };
  x->conflict = false;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    std::string l = body.substr(at, end - at);
    at = end + 1;
    bool label = !l.empty() && l[0] == 'L';
    bool leaves = l.find("return") != std::string::npos;
    if (label) {
      std::string name = l.substr(0, l.size() - 1);
      passed.insert(name);
      dirty |= (*into)[name];
      if (x->on) {
        if (reached) depth_to(name);
        auto it = x->at_label.find(name);
        depth = it != x->at_label.end() ? it->second : 0;
      }
      reached = true;
      out += l + "\n";
      continue;
    }
    if (in_if) {  // the body: it stores what is unstored, leaves, and closes the block
      store_back(out);
      out += l + "\n";
      dirty = skipped;
      in_if = false;
      continue;
    }
    if (l.rfind("  if (", 0) == 0 && l.back() == '{' && stays_in_translation(l)) {
      for (int r = 0; r < CACHED; ++r) {
        size_t p;
        while ((p = field_at(l, r, 0)) != std::string::npos)
          l.replace(p, 2 + std::strlen(kCachedRegs[r].field), kCachedRegs[r].local);
      }
      out += l + "\n";
      in_if = true;
      skipped = dirty;
      continue;
    }
    if (leaves || !stays_in_translation(l)) {
      store_back(out);
      out += l + "\n";
      if (x->on) depth = (depth + x87_record_delta(l) + 8) & 7;
      if (!leaves || l.find("if (") != std::string::npos || l.find("? ") != std::string::npos) reload(out);
      else reached = false;
      continue;
    }
    if (x->on && l.find("g.fpu_") != std::string::npos) {
      bool moved = false;
      l = x87_rename(l, &depth, &moved, x);
      if (moved) dirty |= 1ull << X87_TOP_BIT;
      for (int k = 0; k < 8; ++k)
        if (assigns(l, fmt("r_st%d", k))) dirty |= 1ull << (X87_SLOT_BIT + k);
    }
    for (int r = 0; r < CACHED && l.find("g.") != std::string::npos; ++r) {
      const std::string &field = field_of(r), local = kCachedRegs[r].local;
      bool any = false;
      for (size_t p = field_at(l, r, 0); p != std::string::npos; p = field_at(l, r, p + local.size())) {
        l.replace(p, field.size(), local);
        any = true;
      }
      if (any && assigns(l, local)) dirty |= 1ull << r;
    }
    for (const std::string &t : goto_targets(l)) {
      *backward |= passed.count(t) != 0;
      (*into)[t] |= dirty;
      if (x->on) depth_to(t);
    }
    if (l.rfind("  goto ", 0) == 0) dirty = 0, reached = false;  // nothing runs on past an unconditional jump
    out += l + "\n";
  }
  return out;
}

// The passes to a fixpoint: the registers unstored at each label grow with every pass until they
// settle (at most one more register a pass), and so do the x87 depths at labels and the slots named.
std::string cache_passes(const std::string &body, bool used[CACHED], X87Depths *x) {
  std::map<std::string, uint64_t> into;
  std::string out;
  for (;;) {
    std::map<std::string, uint64_t> before = into;
    std::map<std::string, int> depths = x->at_label;
    uint32_t slots = x->slots;
    bool backward;
    out = cache_pass(body, used, &into, x, &backward);
    if (x->bad_form) return out;
    // Without a jump back every label had what reaches it before the pass got there: one pass
    // does (unless the x87 slots named grew, which the reloads before them lack).
    if (!backward && slots == x->slots) return out;
    // A conflict counts once the depths settled: before, a label first reached by a later jump
    // has a guessed depth.
    if (into == before && depths == x->at_label && slots == x->slots) return out;
  }
}

std::string cache_registers(const std::string &body) {
  bool used[CACHED] = {};
  for (int r = 0; r < CACHED; ++r) used[r] = field_at(body, r, 0) != std::string::npos;  // loaded after each call
  X87Depths x;
  x.on = body.find("g.fpu_st[") != std::string::npos;
  const int top = 15;  // kCachedRegs' fpu_top: with the stack in locals its value is base + depth
  bool top_used = used[top];
  if (x.on) used[top] = false;
  std::string out = cache_passes(body, used, &x);
  if (x.on && (x.bad_form || x.conflict)) {  // the stack stays in the record
    x = X87Depths{};
    used[top] = top_used;
    out = cache_passes(body, used, &x);
  }
  std::string head;
  for (int r = 0; r < CACHED; ++r)
    if (used[r])
      head += fmt("  [[maybe_unused]] %s %s = g.%s;\n", kCachedRegs[r].type, kCachedRegs[r].local, kCachedRegs[r].field);
  if (x.on) {
    head += "  [[maybe_unused]] int32_t r_fpu_base = g.fpu_top;\n";
    for (int k = 0; k < 8; ++k)
      if (x.slots & (1u << k)) head += fmt("  [[maybe_unused]] double r_st%d = g.fpu_st[(r_fpu_base + %d) & 7];\n", k, k);
  }
  return head + out;
}

std::string function_text(const RecompInput &in, const RecompAnalysis &a, const RecompEmitOptions &opt,
                          const RecompEntry &e, const std::unordered_set<uint32_t> *readers) {
  Emitter em{in, a, opt, &e, {}, {}, false, readers};
  em.emit_function();
  std::string probe = probe_of(in, e.address);
  std::string s = fmt("void sub_%08X(void) {\n", e.address);
  // The probe comes before anything reads the guest state, so the body sees what it writes.
  if (!probe.empty()) s += fmt("  %s<%d>();\n", probe.c_str(), opt.program);
  s += "  GuestState &g = guest_state();\n  [[maybe_unused]] uint32_t ebp = g.ebp_shadow;\n"
       "  [[maybe_unused]] LazyFlags f = LazyFlags{FL_NONE, 32, 0, 0, 0, 0, 0};\n";
  s += cache_registers(em.body);
  s += "}\n";
  return s;
}

// The first function of each file when the functions fill files in order: a file takes up to
// `per` functions and closes early when the next one would take its text past `bytes` (0: no such
// limit; a function larger than it stands alone). With a pinned file count the limit grows as far
// as needed to fit that many files, so a program whose text outgrows the files given still builds,
// its files as even as the limit allows.
std::vector<size_t> file_starts(const std::vector<std::string> &texts, uint32_t per, uint64_t bytes,
                                size_t pinned_files) {
  auto fill = [&](uint64_t limit) {
    std::vector<size_t> starts;
    uint64_t used = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      bool full = starts.empty() || i - starts.back() == per || (limit && used + texts[i].size() > limit);
      if (full) starts.push_back(i), used = 0;
      used += texts[i].size();
    }
    return starts;
  };
  std::vector<size_t> starts = fill(bytes);
  if (!bytes || !pinned_files || starts.size() <= pinned_files) return starts;
  uint64_t low = bytes, high = 0;  // too small, and large enough (no limit fits: the count check passed)
  for (const std::string &t : texts) high += t.size();
  while (high - low > 1) {
    uint64_t mid = low + (high - low) / 2;
    (fill(mid).size() <= pinned_files ? high : low) = mid;
  }
  return fill(high);
}

std::string ident_upper(const std::string &s) {
  std::string out;
  for (char c : s) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

}  // namespace

std::string recomp_direct_target(const RecompInput &in, const RecompAnalysis &a, int program, uint32_t va) {
  for (const RecompNamedAddress &h : in.hooks)
    if (h.address == va) return fmt("%s<%d>", h.name.c_str(), program);
  if (recomp_find_entry(a, va)) return fmt("sub_%08X", va);
  for (const RecompRetStub &r : a.ret_stubs)
    if (r.address == va) return fmt("ret_stub_%08X", va);
  return "";
}

// Ahead of the translations of a file: gcc may not use what it learns of a callee's writes across
// the call. Otherwise it keeps guest_mem_base in a host register across a call of a translation
// of the same file (it sees that none writes it), holding a pointer into guest memory across the
// call, and every function with a call then saves one more register in its host frame.
const char kNoCalleeSummaries[] =
    "#if defined(__GNUC__) && !defined(__clang__)\n#pragma GCC optimize(\"no-ipa-modref\")\n#endif\n\n";

bool recomp_emit(const RecompInput &in, const RecompAnalysis &a, const RecompEmitOptions &opt,
                 std::vector<RecompEmitFile> *out, std::string *error) {
  if (opt.prefix.empty() || opt.functions_per_file == 0) {
    *error = "the file prefix and the functions per file must not be empty";
    return false;
  }
  for (char c : opt.prefix)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      *error = "the file prefix must be a C identifier";
      return false;
    }
  uint32_t per = opt.functions_per_file;
  size_t needed = (a.entries.size() + per - 1) / per;
  size_t files = opt.file_count ? opt.file_count : needed;
  if (files < needed) {
    *error = fmt("%zu functions need %zu files; --files gives %zu", a.entries.size(), needed, files);
    return false;
  }
  const std::unordered_set<uint32_t> readers = ebp_readers(in, a);
  std::vector<std::string> texts;
  texts.reserve(a.entries.size());
  for (const RecompEntry &e : a.entries) texts.push_back(function_text(in, a, opt, e, &readers) + "\n");
  // Which functions each file holds: `starts[f]` is file f's first.
  std::vector<size_t> starts = file_starts(texts, per, opt.file_bytes, opt.file_count);
  if (!opt.file_count) files = starts.size();
  starts.resize(files, texts.size());
  starts.push_back(texts.size());
  out->clear();
  const std::string header = opt.prefix + ".h";
  const std::string program_namespace = fmt("kvr_program%d", opt.program);
  // The header: every prototype (translations, hooks, probes, ret stubs).
  {
    std::string h = "// Generated by tools/recomp: prototypes of one program's host functions.\n#pragma once\n"
                    "#include <cstdint>\n\n";
    // Hooks and probes are the runtime's, one copy per program (the template argument; this
    // program's code uses only its own); the translations and stubs are the program's own, in its
    // namespace, so the two programs' functions at the same guest addresses never clash. Names whose
    // entries were left out are declared all the same: nothing here calls them.
    std::set<std::string> names(opt.left_out_names.begin(), opt.left_out_names.end());
    for (const RecompNamedAddress &n : in.hooks) names.insert(n.name);
    for (const RecompNamedAddress &n : in.probes) names.insert(n.name);
    for (const std::string &n : names) h += "template <int Program> void " + n + "(void);\n";
    if (opt.flags_at_return) h += "void recomp_at_return(uint32_t flags, uint32_t ebp);\n";
    h += "\nnamespace " + program_namespace + " {\n\n";
    for (const RecompEntry &e : a.entries) h += fmt("void sub_%08X(void);\n", e.address);
    for (const RecompRetStub &r : a.ret_stubs) h += fmt("void ret_stub_%08X(void);\n", r.address);
    h += "\n}  // namespace " + program_namespace + "\n";
    out->push_back({header, h});
  }
  std::string runtime_rest, flag_preamble;
  const std::vector<HelperUnit> runtime_units = split_helpers(kRuntimeHelpers, &runtime_rest);
  const std::vector<HelperUnit> flag_units = split_helpers(kFlagCluster, &flag_preamble);
  std::vector<std::string> sources;
  for (size_t f = 0; f < files; ++f) {
    std::string name = fmt("%s_%03zu.cpp", opt.prefix.c_str(), f);
    std::string t = "// Generated by tools/recomp: translated functions in ascending guest-address order.\n";
    std::string code;
    for (size_t i = starts[f]; i < starts[f + 1]; ++i) code += texts[i];
    t += "#include \"" + header + "\"\n#include \"guest/icall.h\"\n#include \"guest/system.h\"\n"
         "#include \"guest/unimpl.h\"\n" + runtime_rest + "\n";
    if (!code.empty()) {
      // The helpers this file's translations use, file-local, ahead of the first translation; in
      // program 1's files one group of them stands behind the last one, declared ahead.
      std::string flags = selected_helpers(flag_units, code), behind;
      t += "namespace {\n\n" +
           selected_helpers(runtime_units, code + flags, kProgram1BehindHelpers, opt.program == 1 ? &behind : nullptr) +
           flag_preamble + flags + "\n}  // namespace\n\n" + kNoCalleeSummaries + "namespace " + program_namespace +
           " {\n\n" + code +
           "}  // namespace " + program_namespace + "\n";
      if (!behind.empty()) t += "\nnamespace {\n\n" + behind + "\n}  // namespace\n";
    }
    sources.push_back(name);
    out->push_back({name, t});
  }
  // The dispatch file: rows (a hooked address points at its hook), stubs, digest, binding.
  {
    uint8_t digest[32];
    recomp_image_sha256(in, digest);
    char hexd[65];
    sha256_hex(digest, hexd);
    std::string t = "// Generated by tools/recomp: the dispatch table, ret stubs and image digest.\n";
    t += "#include \"" + header + "\"\n#include \"guest/dispatch.h\"\n#include \"guest/hooked.h\"\n"
         "#include \"guest/program_table.h\"\n\n";
    t += "namespace " + program_namespace + " {\n\n";
    for (const RecompRetStub &r : a.ret_stubs)
      t += fmt("void ret_stub_%08X(void) { dispatch_ret_stub<%u>(); }\n", r.address, r.pop);
    t += "\nnamespace {\n\nconst DispatchRow dispatch_rows[] = {\n";
    for (const RecompEntry &e : a.entries)
      t += fmt("    {0x%08Xu, %s},\n", e.address, recomp_direct_target(in, a, opt.program, e.address).c_str());
    if (a.entries.empty()) t += "    {0, nullptr},\n";
    t += "};\n\n";
    // The hooked translations, reached only through this table by their hooks.
    uint32_t hooked = 0;
    std::string hooked_rows;
    for (const RecompEntry &e : a.entries)
      if (hooked_address(in, e.address)) {
        hooked_rows += fmt("    {0x%08Xu, sub_%08X},\n", e.address, e.address);
        ++hooked;
      }
    if (hooked) t += "const HookedRow hooked_rows[] = {\n" + hooked_rows + "};\n\n";
    t += std::string("const char expected_image_sha256[] = \"") + hexd + "\";\n\n";
    t += fmt("bool bind(void) {\n  program_set_expected_digest(%d, expected_image_sha256);\n"
             "  bool rows = dispatch_bind<%d>(dispatch_rows, %uu);\n"
             "  return hooked_bind<%d>(%s, %uu) && rows;\n}\n\n",
             opt.program, opt.program, static_cast<uint32_t>(a.entries.size()), opt.program,
             hooked ? "hooked_rows" : "nullptr", hooked);
    t += "[[maybe_unused]] const bool bound = bind();\n\n}  // namespace\n\n}  // namespace " + program_namespace + "\n";
    std::string name = opt.prefix + "_dispatch.cpp";
    sources.push_back(name);
    out->push_back({name, t});
  }
  {
    std::string m = "# Generated by tools/recomp: the program's generated sources.\nset(" + ident_upper(opt.prefix) +
                    "_SOURCES\n";
    for (const std::string &s : sources) m += "  ${CMAKE_CURRENT_LIST_DIR}/" + s + "\n";
    m += ")\n";
    out->push_back({opt.prefix + ".cmake", m});
  }
  return true;
}
