// The analysis passes. Each round traces all code reachable from the known function entries,
// classifies code addresses found in data and immediates, fixes the function extents, computes every
// entry's range (adding continuation entries to a fixpoint) and then looks for functions that never
// return; a round that finds new ones starts the next, since code behind their calls is not code.
#include "recomp_analysis.h"

#include "recomp_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace {

// Kernel imports that never come back: HalReturnToFirmware, KeBugCheck, KeBugCheckEx,
// PsTerminateSystemThread.
const uint32_t kNoReturnOrdinals[] = {49, 95, 96, 258};

// Instructions the runtime does not carry out; each is reported and skipped.
const ZydisMnemonic kUntranslated[] = {
    ZYDIS_MNEMONIC_PUSHFD, ZYDIS_MNEMONIC_POPFD, ZYDIS_MNEMONIC_PUSHF, ZYDIS_MNEMONIC_POPF,
    ZYDIS_MNEMONIC_IN, ZYDIS_MNEMONIC_OUT, ZYDIS_MNEMONIC_INSB, ZYDIS_MNEMONIC_INSW, ZYDIS_MNEMONIC_INSD,
    ZYDIS_MNEMONIC_OUTSB, ZYDIS_MNEMONIC_OUTSW, ZYDIS_MNEMONIC_OUTSD, ZYDIS_MNEMONIC_CLI, ZYDIS_MNEMONIC_STI,
    ZYDIS_MNEMONIC_HLT, ZYDIS_MNEMONIC_WBINVD, ZYDIS_MNEMONIC_INVD, ZYDIS_MNEMONIC_LTR, ZYDIS_MNEMONIC_SLDT,
    ZYDIS_MNEMONIC_LLDT, ZYDIS_MNEMONIC_STR, ZYDIS_MNEMONIC_LGDT, ZYDIS_MNEMONIC_LIDT, ZYDIS_MNEMONIC_SGDT,
    ZYDIS_MNEMONIC_SIDT, ZYDIS_MNEMONIC_GETSEC, ZYDIS_MNEMONIC_INT1, ZYDIS_MNEMONIC_INT3, ZYDIS_MNEMONIC_INTO,
    ZYDIS_MNEMONIC_IRETD, ZYDIS_MNEMONIC_IRET, ZYDIS_MNEMONIC_LDS, ZYDIS_MNEMONIC_LES, ZYDIS_MNEMONIC_LFS,
    ZYDIS_MNEMONIC_LGS, ZYDIS_MNEMONIC_LSS, ZYDIS_MNEMONIC_DAA, ZYDIS_MNEMONIC_DAS, ZYDIS_MNEMONIC_AAA,
    ZYDIS_MNEMONIC_AAS, ZYDIS_MNEMONIC_AAM, ZYDIS_MNEMONIC_AAD, ZYDIS_MNEMONIC_BOUND, ZYDIS_MNEMONIC_ENTER,
    ZYDIS_MNEMONIC_ARPL, ZYDIS_MNEMONIC_SETO, ZYDIS_MNEMONIC_BNDSTX, ZYDIS_MNEMONIC_BNDLDX,
    ZYDIS_MNEMONIC_BNDMK, ZYDIS_MNEMONIC_BNDCL, ZYDIS_MNEMONIC_BNDCU, ZYDIS_MNEMONIC_BNDCN,
    ZYDIS_MNEMONIC_BNDMOV, ZYDIS_MNEMONIC_UD2, ZYDIS_MNEMONIC_SALC,
    ZYDIS_MNEMONIC_RDMSR, ZYDIS_MNEMONIC_WRMSR, ZYDIS_MNEMONIC_CPUID, ZYDIS_MNEMONIC_INVLPG,
    ZYDIS_MNEMONIC_CLTS, ZYDIS_MNEMONIC_LMSW, ZYDIS_MNEMONIC_SMSW, ZYDIS_MNEMONIC_LAR, ZYDIS_MNEMONIC_LSL,
    ZYDIS_MNEMONIC_VERR, ZYDIS_MNEMONIC_VERW,
};

const uint32_t kMaxCodeSection = 256u << 20;

const uint32_t kArithFlags = ZYDIS_CPUFLAG_CF | ZYDIS_CPUFLAG_PF | ZYDIS_CPUFLAG_AF | ZYDIS_CPUFLAG_ZF |
                             ZYDIS_CPUFLAG_SF | ZYDIS_CPUFLAG_OF;

// How an address was reached by the whole-program trace.
enum : uint8_t { REACH_FALL = 1, REACH_JCC = 2, REACH_JMP = 4, REACH_CASE = 8, REACH_ROOT = 16 };

struct Candidate {
  uint32_t value;
  uint32_t why;     // RECOMP_WHY_DATA_POINTER or RECOMP_WHY_CODE_IMMEDIATE
  uint32_t source;  // the data word's address, or the instruction's
};

struct Ctx {
  const RecompInput *in;
  RecompAnalysis *out;
  std::set<uint32_t> no_return;  // function entries known not to return
  // Per executable section: the decoded instruction at each address and how the trace reached it.
  struct CodeIndex {
    uint32_t vaddr, vsize;
    std::vector<const RecompInsn *> insn;
    std::vector<uint8_t> reach;
  };
  std::vector<CodeIndex> code;
  // Decoding does not depend on what a round knows, so its results are kept for every round:
  std::deque<RecompInsn> store;                                // every decoded instruction
  std::unordered_map<uint32_t, const RecompInsn *> outside;    // decodes outside the code sections
  std::vector<RecompJumpTable> tables;                         // indexed by RecompInsn::target
  std::vector<std::vector<uint32_t>> table_words;              // an unbounded table's possible cases
  std::vector<int> table_round;                                // the round that cut an unbounded table
  int round = 0;
  int pass = 0;                               // discovery passes, counted over all rounds
  std::unordered_map<uint32_t, int> table_pass;  // the pass that last decided an indirect jmp
  std::set<uint32_t> hint_functions;  // function entries earlier rounds found: extents for table cuts
  std::map<uint32_t, std::vector<std::string>> decode_warnings;  // by instruction address
  struct Immediate {
    uint32_t value;
    bool code;  // a code address (else a push of a data address)
  };
  std::unordered_map<uint32_t, Immediate> immediate_of;        // by instruction address
  CodeIndex *code_of(uint32_t va) {
    for (CodeIndex &ci : code)
      if (va - ci.vaddr < ci.vsize) return &ci;
    return nullptr;
  }
  uint8_t reached(uint32_t va) {
    CodeIndex *ci = code_of(va);
    return ci ? ci->reach[va - ci->vaddr] : 0;
  }
  std::map<uint32_t, uint32_t> functions;  // function entry -> why bits
  std::vector<Candidate> immediates;       // code addresses in push imm, mov [..], imm, lea and mov r32
  std::vector<uint32_t> data_pushes;       // push imm of a non-code address (scope-table candidates)
  std::map<uint32_t, uint32_t> scope_tables; // scope-table start -> end
  std::set<std::string> warnings;
  uint32_t thunk_count;
};

uint32_t key_of(uint32_t v) { return v; }
uint32_t key_of(const std::pair<const uint32_t, uint32_t> &v) { return v.first; }

const RecompSection *section_of(const RecompInput &in, uint32_t va) {
  for (const RecompSection &s : in.sections)
    if (va >= s.vaddr && va - s.vaddr < s.vsize) return &s;
  return nullptr;
}

void warn(Ctx &c, const char *fmt, uint32_t a, uint32_t b = 0) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, a, b);
  c.warnings.insert(line);
}

// A warning about the bytes at `va`, reported in every round that reaches them.
void warn_decode(Ctx &c, uint32_t va, const char *fmt, uint32_t a, uint32_t b = 0) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, a, b);
  c.decode_warnings[va].push_back(line);
}

// Decoding of one guest instruction into its analysis record, cached.
const RecompInsn &insn_at(Ctx &c, uint32_t va);

// The cached record at va, or null when nothing was decoded there.
const RecompInsn *cached(Ctx &c, uint32_t va) {
  Ctx::CodeIndex *ci = c.code_of(va);
  if (ci) return ci->insn[va - ci->vaddr];
  auto it = c.outside.find(va);
  return it == c.outside.end() ? nullptr : it->second;
}

bool redecode(const RecompInput &in, uint32_t va, RecompDecoded *d) {
  const RecompSection *s = section_of(in, va);
  if (!s || !s->executable) return false;
  uint32_t off = va - s->vaddr;
  uint8_t buf[16] = {};
  uint32_t avail = s->vsize - off;
  uint32_t n = avail < 15 ? avail : 15;
  for (uint32_t i = 0; i < n; ++i) buf[i] = off + i < s->bytes.size() ? s->bytes[off + i] : 0;
  return recomp_decode(buf, n, d);
}

bool is_untranslated(const RecompDecoded &d) {
  ZydisMnemonic m = d.insn.mnemonic;
  if (m == ZYDIS_MNEMONIC_INT) return (d.operands[0].imm.value.u & 0xFF) != 0x2D;
  if ((m == ZYDIS_MNEMONIC_CALL || m == ZYDIS_MNEMONIC_JMP || m == ZYDIS_MNEMONIC_RET) &&
      d.insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR)
    return true;
  for (ZydisMnemonic u : kUntranslated)
    if (u == m) return true;
  return false;
}

bool reg_is_ebp(ZydisRegister r) {
  return r == ZYDIS_REGISTER_EBP || r == ZYDIS_REGISTER_BP || r == ZYDIS_REGISTER_BPL;
}

// A memory operand that names one absolute address: [disp] with no base and no index.
bool absolute_memory(const ZydisDecodedOperand &op, uint32_t *address) {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.base != ZYDIS_REGISTER_NONE ||
      op.mem.index != ZYDIS_REGISTER_NONE || op.mem.segment == ZYDIS_REGISTER_FS ||
      op.mem.segment == ZYDIS_REGISTER_GS)
    return false;
  *address = static_cast<uint32_t>(op.mem.disp.value);
  return true;
}

bool import_slot(Ctx &c, uint32_t address, uint32_t *ordinal) {
  if (!c.in->kernel_thunk || address < c.in->kernel_thunk || address - c.in->kernel_thunk >= 4 * c.thunk_count ||
      (address - c.in->kernel_thunk) % 4)
    return false;
  uint32_t word = 0;
  recomp_read(*c.in, address, &word, 4);
  *ordinal = word & 0x7FFFFFFF;
  return true;
}

bool ordinal_no_return(uint32_t ordinal) {
  for (uint32_t o : kNoReturnOrdinals)
    if (o == ordinal) return true;
  return false;
}

void note_immediates(Ctx &c, uint32_t va, const RecompDecoded &d) {
  const ZydisDecodedInstruction &insn = d.insn;
  bool push = insn.mnemonic == ZYDIS_MNEMONIC_PUSH && d.operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
  bool store = insn.mnemonic == ZYDIS_MNEMONIC_MOV && d.operands[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
               d.operands[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && d.operands[0].size == 32;
  // A register loaded with an address: lea r32, [disp32] and mov r32, imm32.
  const ZydisDecodedOperand &dst = d.operands[0], &src = d.operands[1];
  bool to_reg = dst.type == ZYDIS_OPERAND_TYPE_REGISTER && dst.size == 32;
  bool lea = to_reg && insn.mnemonic == ZYDIS_MNEMONIC_LEA && src.type == ZYDIS_OPERAND_TYPE_MEMORY &&
             src.mem.base == ZYDIS_REGISTER_NONE && src.mem.index == ZYDIS_REGISTER_NONE;
  bool load = to_reg && insn.mnemonic == ZYDIS_MNEMONIC_MOV && src.type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
  if (lea || load) {
    uint32_t value = static_cast<uint32_t>(lea ? src.mem.disp.value : src.imm.value.u);
    if (recomp_is_code(*c.in, value)) c.immediate_of[va] = {value, true};
    return;
  }
  if (!push && !store) return;
  uint32_t value = static_cast<uint32_t>(d.operands[push ? 0 : 1].imm.value.u);
  if (recomp_is_code(*c.in, value)) c.immediate_of[va] = {value, true};
  else if (push && section_of(*c.in, value)) c.immediate_of[va] = {value, false};
}

RecompInsn classify(Ctx &c, uint32_t va, bool *decoded_ok, RecompDecoded *d) {
  RecompInsn r{};
  r.address = va;
  *decoded_ok = redecode(*c.in, va, d);
  if (!*decoded_ok) {
    r.length = 1;
    r.flow = RECOMP_FLOW_INVALID;
    return r;
  }
  const ZydisDecodedInstruction &insn = d->insn;
  r.length = insn.length;
  r.flow = RECOMP_FLOW_NEXT;
  if (insn.cpu_flags) {
    if (insn.cpu_flags->tested & kArithFlags) r.flags |= RECOMP_INSN_FLAG_CONSUMER;
    if ((insn.cpu_flags->modified | insn.cpu_flags->set_0 | insn.cpu_flags->set_1 | insn.cpu_flags->undefined) &
        kArithFlags)
      r.flags |= RECOMP_INSN_FLAG_PRODUCER;
  }
  for (int i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand &op = d->operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && reg_is_ebp(op.reg.value) && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
      r.flags |= RECOMP_INSN_WRITES_EBP;
  }
  const ZydisDecodedOperand &op0 = d->operands[0];
  if (insn.mnemonic == ZYDIS_MNEMONIC_PUSH && op0.type == ZYDIS_OPERAND_TYPE_REGISTER && op0.reg.value == ZYDIS_REGISTER_EBP)
    r.flags |= RECOMP_INSN_PUSH_EBP;
  if ((insn.mnemonic == ZYDIS_MNEMONIC_POP && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
       op0.reg.value == ZYDIS_REGISTER_EBP) ||
      insn.mnemonic == ZYDIS_MNEMONIC_LEAVE)
    r.flags |= RECOMP_INSN_RESTORES_EBP;
  if (is_untranslated(*d)) {
    // Reported and skipped: it neither reads nor writes the translated flags.
    r.flags = static_cast<uint16_t>((r.flags & ~(RECOMP_INSN_FLAG_CONSUMER | RECOMP_INSN_FLAG_PRODUCER)) |
                                    RECOMP_INSN_UNTRANSLATED);
    return r;
  }
  if (insn.mnemonic == ZYDIS_MNEMONIC_RDTSC) r.flags |= RECOMP_INSN_RDTSC;
  if (insn.mnemonic == ZYDIS_MNEMONIC_INT) r.flags |= RECOMP_INSN_DEBUG_SERVICE;  // int 2Dh: others are untranslated
  note_immediates(c, va, *d);
  bool relative = op0.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op0.imm.is_relative;
  uint32_t rel_target = relative ? va + insn.length + static_cast<uint32_t>(op0.imm.value.s) : 0;
  uint32_t slot = 0;
  switch (insn.meta.category) {
  case ZYDIS_CATEGORY_COND_BR:
    r.flow = RECOMP_FLOW_JCC;
    r.target = rel_target;
    break;
  case ZYDIS_CATEGORY_UNCOND_BR:
  case ZYDIS_CATEGORY_CALL: {
    bool call = insn.meta.category == ZYDIS_CATEGORY_CALL;
    if (relative) {
      r.flow = call ? RECOMP_FLOW_CALL : RECOMP_FLOW_JMP;
      r.target = rel_target;
    } else {
      r.flow = call ? RECOMP_FLOW_CALL_INDIRECT : RECOMP_FLOW_JMP_INDIRECT;
      if (absolute_memory(op0, &slot) && import_slot(c, slot, &r.target)) {
        r.flags |= RECOMP_INSN_IMPORT;
        if (ordinal_no_return(r.target)) r.flags |= RECOMP_INSN_NO_RETURN;
      }
    }
    break;
  }
  case ZYDIS_CATEGORY_RET:
    r.flow = RECOMP_FLOW_RET;
    if (op0.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) r.ret_pop = static_cast<uint16_t>(op0.imm.value.u);
    break;
  default: break;
  }
  return r;
}

// ---- jump tables ----

// The register a jump table is indexed by, in a memory operand [index*4 + table].
bool table_operand(const ZydisDecodedOperand &op, ZydisRegister *index, uint32_t *table) {
  if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.base != ZYDIS_REGISTER_NONE ||
      op.mem.index == ZYDIS_REGISTER_NONE || op.mem.scale != 4 || op.size != 32)
    return false;
  *index = op.mem.index;
  *table = static_cast<uint32_t>(op.mem.disp.value);
  return true;
}

// The decoded instruction that ends where va begins; of several (bytes decoded on overlapping
// paths), the shortest that the round's trace reached.
const RecompInsn *previous_insn(Ctx &c, uint32_t va) {
  const RecompInsn *first = nullptr;
  for (uint32_t k = 1; k <= 15 && k <= va; ++k) {
    const RecompInsn *p = cached(c, va - k);
    if (!p || p->length != k) continue;
    if (c.reached(va - k)) return p->flow == RECOMP_FLOW_INVALID ? nullptr : p;
    if (!first) first = p;
  }
  return first && first->flow != RECOMP_FLOW_INVALID ? first : nullptr;
}

ZydisRegister reg32(ZydisRegister r) { return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, r); }

// Where a value lives in the few instructions before a table jump: a general register of 8, 16 or
// 32 bits, or a byte, word or dword of memory named by registers and a displacement (a frame slot
// where unoptimised code keeps the switch index, an array element the switch reads).
struct Loc {
  ZydisRegister reg;  // the register; for memory its base (or none)
  ZydisRegister index = ZYDIS_REGISTER_NONE;
  uint8_t scale = 0;
  int64_t disp = 0;
  bool slot = false;  // memory
  uint16_t size = 32; // bits
  bool operator==(const Loc &o) const {
    return reg == o.reg && slot == o.slot && size == o.size &&
           (!slot || (index == o.index && scale == o.scale && disp == o.disp));
  }
};
using Locs = std::vector<Loc>;

bool loc_of(const ZydisDecodedOperand &op, Loc *out) {
  if (op.size != 8 && op.size != 16 && op.size != 32) return false;
  if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
    ZydisRegisterClass k = ZydisRegisterGetClass(op.reg.value);
    if (k != ZYDIS_REGCLASS_GPR8 && k != ZYDIS_REGCLASS_GPR16 && k != ZYDIS_REGCLASS_GPR32) return false;
    *out = {op.reg.value};
    out->size = op.size;
    return true;
  }
  if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.segment != ZYDIS_REGISTER_FS &&
      op.mem.segment != ZYDIS_REGISTER_GS && (op.mem.base != ZYDIS_REGISTER_NONE || op.mem.index != ZYDIS_REGISTER_NONE)) {
    *out = {op.mem.base, op.mem.index, op.mem.index != ZYDIS_REGISTER_NONE ? op.mem.scale : uint8_t{0},
            op.mem.disp.value, true, op.size};
    return true;
  }
  return false;
}

bool holds(const Locs &s, const Loc &l) { return std::find(s.begin(), s.end(), l) != s.end(); }

// Whether the instruction writes the location (a register also through any part of its 32 bits;
// memory also when a register naming it changes). Writes through other registers are taken not to
// alias it.
bool writes_loc(const RecompDecoded &d, const Loc &l) {
  for (int i = 0; i < d.insn.operand_count; ++i) {
    const ZydisDecodedOperand &op = d.operands[i];
    if (!(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) continue;
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      ZydisRegister r = reg32(op.reg.value);
      if (!l.slot && r == reg32(l.reg)) return true;
      if (l.slot && (r == l.reg || (l.index != ZYDIS_REGISTER_NONE && r == l.index))) return true;
    }
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && l.slot && op.mem.base == l.reg && op.mem.index == l.index &&
        (l.index == ZYDIS_REGISTER_NONE || op.mem.scale == l.scale)) {
      int64_t lo = op.mem.disp.value, hi = lo + op.size / 8;
      if (lo < l.disp + l.size / 8 && l.disp < hi) return true;
    }
  }
  return false;
}

// The locations that hold a value before `d` runs, given those that hold it after: a move copies
// it from its source, and so does a zero extension (the wider value is the narrower one's number);
// any other write of a location loses it there.
void step_back(const RecompDecoded &d, Locs *s) {
  Loc dst, src;
  ZydisMnemonic m = d.insn.mnemonic;
  bool copied = (m == ZYDIS_MNEMONIC_MOV || m == ZYDIS_MNEMONIC_MOVZX) && loc_of(d.operands[0], &dst) &&
                loc_of(d.operands[1], &src) && holds(*s, dst);
  Locs kept;
  for (const Loc &l : *s)
    if (!writes_loc(d, l)) kept.push_back(l);
  if (copied && !holds(kept, src)) kept.push_back(src);
  *s = std::move(kept);
}

// Finds the guest's bound check before the instruction at `from` that reads a jump table indexed
// by `index`: ja (N + 1 cases) or jae (N cases) after cmp V, N or sub V, N, where V holds the
// index's value: the index itself, or a register, a part of one or a memory location it was copied
// or zero-extended from or to (unoptimised code spills the index, checks it and reloads it;
// optimised code checks a byte register or a byte of memory and then zero-extends it into the
// index). Conditional jumps between the check and the branch test the same flags and are passed.
// A byte index table in between (movzx index, byte ptr [i + table]) moves the check to i and the
// count to the highest byte + 1. 0 when none is found.
uint32_t bound_check(Ctx &c, uint32_t from, ZydisRegister index) {
  enum { FIND_BRANCH, FIND_COMPARE, FIND_COPY } phase = FIND_BRANCH;
  Locs held{{reg32(index)}};  // where the index's value is, before the current point
  Locs compared;                        // where the compared value is (FIND_COPY)
  uint64_t adjust = 0, n = 0;
  uint32_t byte_table = 0;
  bool has_byte_table = false;
  auto finish = [&]() -> uint32_t {
    if (n == 0 || n > 4096) return 0;
    if (!has_byte_table) return static_cast<uint32_t>(n);
    uint32_t highest = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t byte;
      if (!recomp_read(*c.in, byte_table + i, &byte, 1)) return 0;
      highest = byte > highest ? byte : highest;
    }
    return highest + 1;
  };
  uint32_t va = from;
  for (int steps = 0; steps < 16; ++steps) {
    const RecompInsn *p = previous_insn(c, va);
    if (!p) return 0;
    va = p->address;
    RecompDecoded d;
    if (!redecode(*c.in, va, &d)) return 0;
    const ZydisDecodedOperand &a = d.operands[0], &b = d.operands[1];
    ZydisMnemonic m = d.insn.mnemonic;
    if (phase == FIND_BRANCH && (m == ZYDIS_MNEMONIC_JNBE || m == ZYDIS_MNEMONIC_JNB)) {
      adjust = m == ZYDIS_MNEMONIC_JNBE ? 1 : 0;
      phase = FIND_COMPARE;
      continue;
    }
    if (p->flow != RECOMP_FLOW_NEXT && !(phase == FIND_COMPARE && p->flow == RECOMP_FLOW_JCC)) return 0;
    if (phase == FIND_BRANCH && !has_byte_table && m == ZYDIS_MNEMONIC_MOVZX && a.type == ZYDIS_OPERAND_TYPE_REGISTER &&
        holds(held, {reg32(a.reg.value)}) && b.type == ZYDIS_OPERAND_TYPE_MEMORY && b.size == 8 &&
        (b.mem.base == ZYDIS_REGISTER_NONE) != (b.mem.index == ZYDIS_REGISTER_NONE) && b.mem.scale <= 1 &&
        section_of(*c.in, static_cast<uint32_t>(b.mem.disp.value))) {
      has_byte_table = true;
      byte_table = static_cast<uint32_t>(b.mem.disp.value);
      held = {{reg32(b.mem.base != ZYDIS_REGISTER_NONE ? b.mem.base : b.mem.index)}};
      continue;
    }
    if (phase == FIND_COMPARE && (p->flags & RECOMP_INSN_FLAG_PRODUCER)) {
      // The flags the branch tests come from here: cmp V, N or sub V, N compare V's old value.
      Loc v;
      bool sub = m == ZYDIS_MNEMONIC_SUB;
      if ((m != ZYDIS_MNEMONIC_CMP && !sub) || !loc_of(a, &v) || b.type != ZYDIS_OPERAND_TYPE_IMMEDIATE) return 0;
      n = (b.imm.value.u & (0xFFFFFFFFu >> (32 - v.size))) + adjust;
      if (holds(held, v)) return sub ? 0 : finish();  // after sub V, N the index is V - N: no bound of it
      compared = {v};
      phase = FIND_COPY;
      continue;
    }
    step_back(d, &held);
    if (phase == FIND_COPY) step_back(d, &compared);
    if (held.empty() || (phase == FIND_COPY && compared.empty())) return 0;
    if (phase == FIND_COPY)
      for (const Loc &l : compared)
        if (holds(held, l)) return finish();
  }
  return 0;
}

// The table a jump reads and the register indexing it: jmp [index*4 + table]; or jmp reg after a
// load of reg from [index*4 + table], or, as unoptimised code computes it, after shl index, 2;
// add index, table; mov reg, [index]. `load` is the instruction where the index is last itself:
// the bound check lies before it.
bool table_form(Ctx &c, uint32_t jump, const RecompDecoded &d, ZydisRegister *index, uint32_t *table,
                uint32_t *load) {
  if (table_operand(d.operands[0], index, table)) {
    *load = jump;
    return true;
  }
  if (d.operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER) return false;
  Loc target{reg32(d.operands[0].reg.value)};
  uint32_t va = jump;
  auto back = [&](RecompDecoded *pd) {
    const RecompInsn *p = previous_insn(c, va);
    if (!p || p->flow != RECOMP_FLOW_NEXT || !redecode(*c.in, p->address, pd)) return false;
    va = p->address;
    return true;
  };
  // The load of the jump's register, a few instructions back; nothing between writes it.
  for (int steps = 0; steps < 4; ++steps) {
    RecompDecoded pd;
    if (!back(&pd)) return false;
    if (!writes_loc(pd, target)) continue;
    const ZydisDecodedOperand &a = pd.operands[0], &b = pd.operands[1];
    if (pd.insn.mnemonic != ZYDIS_MNEMONIC_MOV || a.type != ZYDIS_OPERAND_TYPE_REGISTER || a.size != 32 ||
        b.type != ZYDIS_OPERAND_TYPE_MEMORY || b.size != 32 || b.mem.segment == ZYDIS_REGISTER_FS ||
        b.mem.segment == ZYDIS_REGISTER_GS)
      return false;
    if (table_operand(b, index, table)) {
      *load = va;
      return true;
    }
    if (b.mem.base == ZYDIS_REGISTER_NONE || b.mem.index != ZYDIS_REGISTER_NONE) return false;
    ZydisRegister r = reg32(b.mem.base);
    uint32_t base = static_cast<uint32_t>(b.mem.disp.value);
    RecompDecoded add, shl;
    if (!back(&add) || add.insn.mnemonic != ZYDIS_MNEMONIC_ADD || add.operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        add.operands[0].reg.value != r || add.operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
      return false;
    if (!back(&shl) || shl.insn.mnemonic != ZYDIS_MNEMONIC_SHL || shl.operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        shl.operands[0].reg.value != r || shl.operands[1].type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
        shl.operands[1].imm.value.u != 2)
      return false;
    *index = r;
    *table = base + static_cast<uint32_t>(add.operands[1].imm.value.u);
    *load = va;
    return true;
  }
  return false;
}

// Whether an indirect jmp has the table form; reads the cases. A table without a bound check
// keeps the words that may be cases (code addresses, up to where code or another table begins);
// each round cuts them at the extent of the jump's function.
bool find_table(Ctx &c, uint32_t jump, const RecompDecoded &d, RecompJumpTable *out) {
  ZydisRegister index;
  uint32_t table, load;
  if (!table_form(c, jump, d, &index, &table, &load) || !section_of(*c.in, table)) return false;
  RecompJumpTable t{};
  t.jump = jump;
  t.table = table;
  uint32_t bound = bound_check(c, load, index);
  t.bounded = bound != 0;
  uint32_t limit = bound ? bound : 256;
  for (uint32_t i = 0; i < limit; ++i) {
    uint32_t word;
    if (!recomp_read(*c.in, table + 4 * i, &word, 4)) break;
    if (!recomp_is_code(*c.in, word)) {
      if (!bound) break;
      warn_decode(c, jump, "jump table at 0x%08X: entry %u is no code address", jump, i);
      word = 0;
    }
    if (!bound && i > 0 && (cached(c, table + 4 * i) || c.reached(table + 4 * i))) break;
    t.cases.push_back(word);
  }
  t.count = static_cast<uint32_t>(t.cases.size());
  *out = std::move(t);
  return out->count != 0;
}

// Decides, once in each discovery pass, whether a reached indirect jmp is a jump table: the
// instructions before it (its bound check) are those this pass reached, not bytes that an earlier
// pass decoded on a path it later rejected.
void check_table(Ctx &c, const RecompInsn &reached) {
  if ((reached.flow != RECOMP_FLOW_JMP_INDIRECT && reached.flow != RECOMP_FLOW_JUMP_TABLE) ||
      (reached.flags & RECOMP_INSN_IMPORT))
    return;
  auto [it, fresh] = c.table_pass.try_emplace(reached.address, c.pass);
  if (!fresh && it->second == c.pass) return;
  it->second = c.pass;
  RecompDecoded d;
  if (!redecode(*c.in, reached.address, &d)) return;
  c.decode_warnings.erase(reached.address);
  RecompJumpTable t;
  RecompInsn &r = const_cast<RecompInsn &>(reached);  // the record lives in c.store
  if (!find_table(c, r.address, d, &t)) {
    r.flow = RECOMP_FLOW_JMP_INDIRECT;
    r.target = 0;
    return;
  }
  if (r.flow != RECOMP_FLOW_JUMP_TABLE) {
    r.flow = RECOMP_FLOW_JUMP_TABLE;
    r.target = static_cast<uint32_t>(c.tables.size());
    c.tables.emplace_back();
    c.table_words.emplace_back();
    c.table_round.push_back(-1);
  }
  c.table_words[r.target] = t.cases;
  c.table_round[r.target] = -1;
  c.tables[r.target] = std::move(t);
}

// The extent of the function holding `va` as far as the round knows the functions (and the
// boundaries earlier rounds found).
void known_extent(Ctx &c, uint32_t va, uint32_t *lo, uint32_t *hi) {
  const RecompSection *s = section_of(*c.in, va);
  *lo = s ? s->vaddr : va;
  *hi = s ? s->vaddr + s->vsize : va + 1;
  auto narrow = [&](auto &set) {
    auto it = set.upper_bound(va);
    if (it != set.end() && *hi > key_of(*it)) *hi = key_of(*it);
    if (it != set.begin() && key_of(*std::prev(it)) > *lo) *lo = key_of(*std::prev(it));
  };
  narrow(c.functions);
  narrow(c.hint_functions);
}

// The words of an unbounded table up to the first that lies outside the extent of the jump's
// function.
std::vector<uint32_t> cut_table(Ctx &c, uint32_t index) {
  const RecompJumpTable &t = c.tables[index];
  uint32_t lo, hi;
  known_extent(c, t.jump, &lo, &hi);
  std::vector<uint32_t> cases;
  for (uint32_t w : c.table_words[index]) {
    if (w < lo || w >= hi) break;
    cases.push_back(w);
  }
  return cases;
}

// A jump table's cases in this round: an unbounded table is cut when the round first reaches it.
const std::vector<uint32_t> &cases_of(Ctx &c, uint32_t index) {
  RecompJumpTable &t = c.tables[index];
  if (!t.bounded && c.table_round[index] != c.round) {
    t.cases = cut_table(c, index);
    t.count = static_cast<uint32_t>(t.cases.size());
    c.table_round[index] = c.round;
  }
  return t.cases;
}

const RecompInsn &insn_at(Ctx &c, uint32_t va) {
  if (const RecompInsn *p = cached(c, va)) return *p;
  bool ok;
  RecompDecoded d;
  RecompInsn r = classify(c, va, &ok, &d);
  if (!ok) warn_decode(c, va, "undecodable bytes at 0x%08X", va);
  c.store.push_back(r);
  const RecompInsn &stored = c.store.back();
  if (Ctx::CodeIndex *ci = c.code_of(va)) ci->insn[va - ci->vaddr] = &stored;
  else c.outside[va] = &stored;
  return stored;
}

bool call_returns(Ctx &c, const RecompInsn &r) {
  if (r.flags & RECOMP_INSN_NO_RETURN) return false;
  if (r.flow == RECOMP_FLOW_CALL) return !c.no_return.count(r.target);
  return true;
}

bool is_lone_ret(Ctx &c, uint32_t va) {
  return recomp_is_code(*c.in, va) && insn_at(c, va).flow == RECOMP_FLOW_RET;
}

void add_function(Ctx &c, uint32_t va, uint32_t why) { c.functions[va] |= why; }

// ---- alignment padding ----

// The most filler a compiler puts after a function's last instruction or before a branch target
// (alignment to 64 bytes).
const uint32_t kMaxPadding = 64;

// The instructions compilers and assemblers align code with: nop of every length and prefix,
// xchg ax, ax, lea r, [r + 0] and int3.
bool is_filler(const RecompDecoded &d) {
  const ZydisDecodedOperand &a = d.operands[0], &b = d.operands[1];
  switch (d.insn.mnemonic) {
  case ZYDIS_MNEMONIC_NOP:
  case ZYDIS_MNEMONIC_INT3: return true;
  case ZYDIS_MNEMONIC_XCHG:
    return a.type == ZYDIS_OPERAND_TYPE_REGISTER && b.type == ZYDIS_OPERAND_TYPE_REGISTER && a.reg.value == b.reg.value;
  case ZYDIS_MNEMONIC_LEA:
    return a.type == ZYDIS_OPERAND_TYPE_REGISTER && b.mem.base == a.reg.value && b.mem.index == ZYDIS_REGISTER_NONE &&
           b.mem.disp.value == 0 && b.mem.segment != ZYDIS_REGISTER_FS && b.mem.segment != ZYDIS_REGISTER_GS;
  default: return false;
  }
}

// Where the filler instructions that follow each other from `from` end: at the first instruction
// that is no filler, or at the first end at or beyond `limit`.
uint32_t filler_end(Ctx &c, uint32_t from, uint32_t limit) {
  uint32_t at = from;
  while (at < limit) {
    RecompDecoded d;
    if (!redecode(*c.in, at, &d) || !is_filler(d)) break;
    at += d.insn.length;
  }
  return at;
}

// A direct jmp over filler to the first instruction after it: compilers never jump to the block
// they lay out next inside a function, so the target is the next function, which the jumping
// function enters by a tail call (often its only way in).
bool jumps_past_padding(Ctx &c, const RecompInsn &r) {
  uint32_t next = r.address + r.length;
  return r.flow == RECOMP_FLOW_JMP && r.target > next && r.target - next <= kMaxPadding &&
         filler_end(c, next, r.target) == r.target;
}

// Whether `va` lies in the filler after the end of a path: the nearest instruction the trace
// reached before it does not fall through (a jmp, a ret), and filler from its end covers `va`. No
// code runs there. An address strictly inside a filler instruction is never code; one where a
// filler instruction begins is the start of a function that begins with nops unless the filler
// from it runs into code that something else `entered` (the next function, a branch target).
bool in_padding(Ctx &c, uint32_t va, const std::function<bool(uint32_t)> &entered) {
  uint32_t end = 0;
  for (uint32_t k = 1; k <= kMaxPadding + 15 && k <= va && !end; ++k) {
    if (!c.reached(va - k)) continue;
    const RecompInsn *p = cached(c, va - k);
    if (!p) return false;
    bool ends_path = p->flow == RECOMP_FLOW_JMP || p->flow == RECOMP_FLOW_RET || p->flow == RECOMP_FLOW_JMP_INDIRECT ||
                     p->flow == RECOMP_FLOW_JUMP_TABLE ||
                     ((p->flow == RECOMP_FLOW_CALL || p->flow == RECOMP_FLOW_CALL_INDIRECT) && !call_returns(c, *p));
    end = va - k + p->length;
    if (!ends_path || end > va || va - end >= kMaxPadding) return false;
  }
  if (!end) return false;
  for (uint32_t at = end; at <= va;) {
    RecompDecoded d;
    if (!redecode(*c.in, at, &d) || !is_filler(d)) return false;
    if (at == va) return entered(filler_end(c, va, va + kMaxPadding));
    at += d.insn.length;
    if (at > va) return true;
  }
  return false;
}

// ---- whole-program trace ----

void trace(Ctx &c, std::deque<uint32_t> &work) {
  auto reach = [&](uint32_t va, uint8_t how) {
    if (!recomp_is_code(*c.in, va)) return;
    Ctx::CodeIndex *ci = c.code_of(va);
    uint8_t &bits = ci->reach[va - ci->vaddr];
    bool fresh = bits == 0;
    bits |= how;
    if (fresh) work.push_back(va);
  };
  for (uint32_t va : work) {
    Ctx::CodeIndex *ci = c.code_of(va);
    if (ci) ci->reach[va - ci->vaddr] |= REACH_ROOT;
  }
  while (!work.empty()) {
    uint32_t va = work.front();
    work.pop_front();
    check_table(c, insn_at(c, va));
    const RecompInsn r = insn_at(c, va);
    auto imm = c.immediate_of.find(va);
    if (imm != c.immediate_of.end()) {
      if (imm->second.code) c.immediates.push_back({imm->second.value, RECOMP_WHY_CODE_IMMEDIATE, va});
      else c.data_pushes.push_back(imm->second.value);
    }
    uint32_t next = va + r.length;
    switch (r.flow) {
    case RECOMP_FLOW_NEXT: reach(next, REACH_FALL); break;
    case RECOMP_FLOW_JCC:
    case RECOMP_FLOW_JMP:
      // A jump out of the code has no entry to go to: reported.
      if (!recomp_is_code(*c.in, r.target)) warn(c, "jump at 0x%08X to 0x%08X outside the code", va, r.target);
      if (jumps_past_padding(c, r)) add_function(c, r.target, RECOMP_WHY_TAIL_JUMP);
      reach(r.target, r.flow == RECOMP_FLOW_JCC ? REACH_JCC : REACH_JMP);
      if (r.flow == RECOMP_FLOW_JCC) reach(next, REACH_FALL);
      break;
    case RECOMP_FLOW_CALL:
      if (recomp_is_code(*c.in, r.target) && !is_lone_ret(c, r.target)) {
        add_function(c, r.target, RECOMP_WHY_CALL);
        reach(r.target, REACH_ROOT);
      } else if (!recomp_is_code(*c.in, r.target)) {
        warn(c, "call at 0x%08X to 0x%08X outside the code", va, r.target);
      }
      if (call_returns(c, r)) reach(next, REACH_FALL);
      break;
    case RECOMP_FLOW_CALL_INDIRECT:
      if (call_returns(c, r)) reach(next, REACH_FALL);
      break;
    case RECOMP_FLOW_JUMP_TABLE: {
      std::vector<uint32_t> cases = cases_of(c, r.target);
      for (uint32_t t : cases)
        if (t) reach(t, REACH_CASE);
      break;
    }
    default: break;
    }
  }
}

// Whether an instruction the trace reached begins before `va` and covers it.
bool inside_reached(Ctx &c, uint32_t va) {
  for (uint32_t k = 1; k < 15 && k <= va; ++k) {
    const RecompInsn *p = cached(c, va - k);
    if (p && p->length > k && c.reached(va - k)) return true;
  }
  return false;
}

// Whether code the trace reached covers a byte of the word at `va`.
bool word_in_reached_code(Ctx &c, uint32_t va) {
  if (!recomp_is_code(*c.in, va)) return false;
  for (uint32_t b = va; b < va + 4; ++b)
    if (c.reached(b) || inside_reached(c, b)) return true;
  return false;
}

// No code begins at a flag consumer (it has no producer) or with an instruction the runtime does
// not carry out; a stored word that points at one is data.
bool plausible_start(const RecompDecoded &d) {
  if (d.insn.cpu_flags && (d.insn.cpu_flags->tested & kArithFlags)) return false;
  return !is_untranslated(d);
}

// Whether the instruction is two zero bytes, `add [eax], al`: what zero-filled memory decodes as.
bool zero_pair(const RecompInput &in, uint32_t va, const RecompDecoded &d) {
  uint8_t b[2];
  return d.insn.length == 2 && recomp_read(in, va, b, 2) && b[0] == 0 && b[1] == 0;
}

// A code address found in data or an immediate: a function entry when nothing else runs into it,
// a continuation when it lies inside traced code, nothing when it is not code at all. Zero-filled
// bytes are no code: no function begins with `add [eax], al`, and none runs two of them in a row,
// so a word that points into zero padding (or just before it) makes no entry; a real function
// reached only through a table of data still passes.
bool plausible_code(Ctx &c, uint32_t va) {
  if (inside_reached(c, va)) return false;
  bool zeros_before = false;
  for (int i = 0; i < 24; ++i) {
    RecompDecoded d;
    if (!redecode(*c.in, va, &d)) return false;
    if (i == 0 && !plausible_start(d)) return false;
    if (c.reached(va) && i > 0) return true;
    bool zeros = zero_pair(*c.in, va, d);
    if (zeros && (i == 0 || zeros_before)) return false;
    zeros_before = zeros;
    ZydisInstructionCategory cat = d.insn.meta.category;
    if (cat == ZYDIS_CATEGORY_RET || cat == ZYDIS_CATEGORY_UNCOND_BR) return true;
    va += d.insn.length;
    if (!recomp_is_code(*c.in, va)) return false;
  }
  return true;
}

// Scope tables of the guest compiler's structured exception handling: records of
// {previous level, filter, handler}, the first with previous level 0xFFFFFFFF.
void scan_scope_tables(Ctx &c, size_t from, std::vector<std::pair<uint32_t, uint32_t>> *entries) {
  for (size_t k = from; k < c.data_pushes.size(); ++k) {
    uint32_t p = c.data_pushes[k];
    if (c.scope_tables.count(p)) continue;
    uint32_t records = 0;
    for (uint32_t i = 0; i < 64; ++i) {
      uint32_t rec[3];
      if (!recomp_read(*c.in, p + 12 * i, rec, 12)) break;
      bool level_ok = rec[0] == 0xFFFFFFFF || rec[0] < i;
      bool filter_ok = rec[1] == 0 || recomp_is_code(*c.in, rec[1]);
      if (!level_ok || !filter_ok || !recomp_is_code(*c.in, rec[2]) || (i == 0 && rec[0] != 0xFFFFFFFF)) break;
      if (rec[1]) entries->push_back({rec[1], RECOMP_WHY_SEH_FILTER});
      entries->push_back({rec[2], RECOMP_WHY_SEH_HANDLER});
      records = i + 1;
    }
    if (records) c.scope_tables[p] = p + 12 * records;
  }
}

// Code addresses stored in data: aligned words of data sections and of code-section gaps the trace
// did not reach, jump tables excepted.
void scan_data(Ctx &c, std::vector<Candidate> *found) {
  std::vector<std::pair<uint32_t, uint32_t>> tables;
  for (const RecompJumpTable &t : c.tables) tables.push_back({t.table, t.table + 4 * t.count});
  for (auto [start, end] : c.scope_tables) tables.push_back({start, end});
  std::sort(tables.begin(), tables.end());
  for (const RecompSection &s : c.in->sections) {
    uint32_t end_covered = 0;  // code bytes covered by reached instructions end here
    size_t size = s.bytes.size() < s.vsize ? s.bytes.size() : s.vsize;
    for (uint32_t off = 0; off + 4 <= size; off += 4) {
      uint32_t va = s.vaddr + off;
      if (s.executable) {
        bool covered = false;
        for (uint32_t b = va; b < va + 4; ++b) {
          if (b < end_covered) { covered = true; continue; }
          if (c.reached(b)) {
            end_covered = b + insn_at(c, b).length;
            covered = true;
          }
        }
        if (covered) continue;
      }
      auto t = std::upper_bound(tables.begin(), tables.end(), std::make_pair(va, 0xFFFFFFFFu));
      if (t != tables.begin() && va < (t - 1)->second) continue;
      uint32_t word;
      std::memcpy(&word, s.bytes.data() + off, 4);
      if (recomp_is_code(*c.in, word)) found->push_back({word, RECOMP_WHY_DATA_POINTER, va});
    }
  }
}

// ---- ranges ----

struct RangeWork {
  std::map<uint32_t, RecompEntry> entries;
  std::set<uint32_t> stubs;
  std::map<uint32_t, RecompFlagJump> flag_jumps;
  std::set<uint32_t> untranslated;
  std::set<uint32_t> runtime_calls;
};

uint32_t extent_end_of(Ctx &c, uint32_t start) {
  auto it = c.functions.upper_bound(start);
  const RecompSection *s = section_of(*c.in, start);
  uint32_t end = s ? s->vaddr + s->vsize : start + 1;
  if (it != c.functions.end() && it->first < end) end = it->first;
  return end;
}

uint32_t extent_start_of(Ctx &c, uint32_t va) {
  auto it = c.functions.upper_bound(va);
  if (it == c.functions.begin()) return 0;
  --it;
  return extent_end_of(c, it->first) > va ? it->first : 0;
}

void need_entry(Ctx &c, RangeWork &w, std::deque<uint32_t> &work, uint32_t va, uint32_t why) {
  auto it = w.entries.find(va);
  if (it != w.entries.end()) {
    it->second.why |= why;
    return;
  }
  RecompEntry e{};
  e.address = va;
  e.why = why;
  e.kind = c.functions.count(va) ? RECOMP_ENTRY_FUNCTION : RECOMP_ENTRY_CONTINUATION;
  e.extent_start = c.functions.count(va) ? va : extent_start_of(c, va);
  if (!e.extent_start) {
    // Code ahead of every function: it starts an extent of its own.
    e.extent_start = va;
  }
  e.extent_end = c.functions.count(va) ? extent_end_of(c, va) : extent_end_of(c, e.extent_start);
  w.entries.emplace(va, std::move(e));
  work.push_back(va);
}

// Computes the range of one entry: reachable code of its extent at or after it.
void compute_range(Ctx &c, RangeWork &w, std::deque<uint32_t> &work, uint32_t ea) {
  RecompEntry &e = w.entries[ea];
  uint32_t lo = ea, hi = e.extent_end, extent = e.extent_start;
  std::set<uint32_t> in_range, tails, flag_tails;
  std::vector<uint32_t> stack{ea};
  auto inside = [&](uint32_t t) { return t >= lo && t < hi; };
  // A transfer to t from this range: followed inside it, else a tail target. A conditional jump
  // reached from outside its range is decided at the jumping site, so its two successors are the
  // targets instead.
  std::function<void(uint32_t, int)> go = [&](uint32_t t, int depth) {
    if (inside(t)) {
      stack.push_back(t);
      return;
    }
    if (!recomp_is_code(*c.in, t)) return;
    const RecompInsn &r = insn_at(c, t);
    bool needed_anyway = w.entries.count(t) && (w.entries[t].why & RECOMP_WHY_INDIRECT);
    if (r.flow == RECOMP_FLOW_JCC && !c.functions.count(t) && !needed_anyway && depth < 8) {
      w.flag_jumps[t] = {t, r.target, t + r.length};
      go(r.target, depth + 1);
      go(t + r.length, depth + 1);
      return;
    }
    tails.insert(t);
    if (depth > 0) flag_tails.insert(t);
  };
  while (!stack.empty()) {
    uint32_t va = stack.back();
    stack.pop_back();
    if (!in_range.insert(va).second) continue;
    const RecompInsn &r = insn_at(c, va);
    uint32_t next = va + r.length;
    if (r.flags & RECOMP_INSN_UNTRANSLATED) w.untranslated.insert(va);
    if (r.flags & (RECOMP_INSN_RDTSC | RECOMP_INSN_DEBUG_SERVICE)) w.runtime_calls.insert(va);
    switch (r.flow) {
    case RECOMP_FLOW_NEXT: go(next, 0); break;
    case RECOMP_FLOW_JCC:
      go(r.target, 0);
      go(next, 0);
      break;
    case RECOMP_FLOW_JMP: go(r.target, 0); break;
    case RECOMP_FLOW_CALL:
      if (!c.functions.count(r.target) && recomp_is_code(*c.in, r.target) && is_lone_ret(c, r.target))
        w.stubs.insert(r.target);
      if (call_returns(c, r)) go(next, 0);
      break;
    case RECOMP_FLOW_CALL_INDIRECT:
      if (call_returns(c, r)) go(next, 0);
      break;
    case RECOMP_FLOW_JUMP_TABLE: {
      std::vector<uint32_t> cases = cases_of(c, r.target);
      for (uint32_t t : cases)
        if (t) go(t, 0);
      break;
    }
    default: break;
    }
  }
  e.range.assign(in_range.begin(), in_range.end());
  e.range_bytes = 0;
  for (uint32_t va : e.range) e.range_bytes += insn_at(c, va).length;
  e.tail_targets.assign(tails.begin(), tails.end());
  for (uint32_t t : tails) {
    if (c.functions.count(t)) {
      need_entry(c, w, work, t, 0);
      continue;
    }
    if (insn_at(c, t).flow == RECOMP_FLOW_RET && !w.entries.count(t)) {
      w.stubs.insert(t);
      continue;
    }
    uint32_t t_extent = extent_start_of(c, t);
    uint32_t why = flag_tails.count(t) ? RECOMP_WHY_FLAG_SUCCESSOR
                   : t_extent == extent ? RECOMP_WHY_BACKWARD_JUMP
                                        : RECOMP_WHY_FOREIGN_JUMP;
    need_entry(c, w, work, t, why);
  }
}

// ---- frame routines and no-return functions ----

enum : uint8_t { EBP_PUSHED = 1, EBP_CHANGED = 2, EBP_CLOSED = 4 };

// Walks a function's range with the state of its EBP; returns whether some return leaves EBP other
// than it came, and how (a set-up that opens a frame, or a tear-down that closes one).
bool frame_effect(Ctx &c, const RecompEntry &e, const std::map<uint32_t, RecompFrameKind> &frames,
                  RecompFrameKind *kind) {
  // Only a function that touches EBP or calls a frame routine can change it.
  bool relevant = false;
  for (uint32_t va : e.range) {
    const RecompInsn &r = insn_at(c, va);
    if ((r.flags & (RECOMP_INSN_WRITES_EBP | RECOMP_INSN_PUSH_EBP | RECOMP_INSN_RESTORES_EBP)) ||
        (r.flow == RECOMP_FLOW_CALL && frames.count(r.target))) {
      relevant = true;
      break;
    }
  }
  if (!relevant) return false;
  std::unordered_map<uint32_t, uint8_t> seen;  // va -> bitmask of the 8 states
  std::vector<std::pair<uint32_t, uint8_t>> stack{{e.address, 0}};
  std::unordered_set<uint32_t> range(e.range.begin(), e.range.end());
  bool found = false;
  while (!stack.empty()) {
    // Plain locals, not a structured binding: the lambdas below capture st (clang 14 cannot).
    uint32_t va = stack.back().first;
    uint8_t st = stack.back().second;
    stack.pop_back();
    uint8_t &mask = seen[va];
    if (mask & (1u << st)) continue;
    mask |= static_cast<uint8_t>(1u << st);
    const RecompInsn &r = insn_at(c, va);
    auto restore = [&]() {
      if (st & EBP_PUSHED) st = 0;
      else st = EBP_CHANGED | EBP_CLOSED;
    };
    if (r.flags & RECOMP_INSN_PUSH_EBP) st |= EBP_PUSHED;
    else if (r.flags & RECOMP_INSN_RESTORES_EBP) restore();
    else if (r.flags & RECOMP_INSN_WRITES_EBP) st = (st & EBP_PUSHED) ? (st | EBP_CHANGED) : EBP_CHANGED;
    if (r.flow == RECOMP_FLOW_CALL) {
      auto f = frames.find(r.target);
      if (f != frames.end()) {
        if (f->second == RECOMP_FRAME_CLOSES) restore();
        else st = EBP_PUSHED | EBP_CHANGED;
      }
    }
    if (r.flow == RECOMP_FLOW_RET) {
      if (st & EBP_CHANGED) {
        found = true;
        *kind = (st & EBP_CLOSED) ? RECOMP_FRAME_CLOSES : RECOMP_FRAME_OPENS;
      }
      continue;
    }
    auto push = [&](uint32_t t) {
      if (range.count(t)) stack.push_back({t, st});
    };
    uint32_t next = va + r.length;
    switch (r.flow) {
    case RECOMP_FLOW_NEXT: push(next); break;
    case RECOMP_FLOW_JCC: push(r.target); push(next); break;
    case RECOMP_FLOW_JMP: push(r.target); break;
    case RECOMP_FLOW_CALL:
    case RECOMP_FLOW_CALL_INDIRECT:
      if (call_returns(c, r)) push(next);
      break;
    case RECOMP_FLOW_JUMP_TABLE:
      for (uint32_t t : cases_of(c, r.target)) push(t);
      break;
    default: break;
    }
  }
  return found;
}

// Whether some path of the entry's range ends in a way that returns to its caller.
bool can_return(Ctx &c, const RecompEntry &e, const std::set<uint32_t> &stubs) {
  for (uint32_t va : e.range) {
    const RecompInsn &r = insn_at(c, va);
    if (r.flow == RECOMP_FLOW_RET || r.flow == RECOMP_FLOW_INVALID) return true;
    if (r.flow == RECOMP_FLOW_JMP_INDIRECT && !(r.flags & RECOMP_INSN_NO_RETURN)) return true;
    if (r.flow == RECOMP_FLOW_JUMP_TABLE) return true;  // a miss leaves through the resolver
  }
  for (uint32_t t : e.tail_targets)
    if (stubs.count(t) || !c.no_return.count(t)) return true;
  return false;
}

}  // namespace

bool recomp_call_returns(const RecompAnalysis &a, const RecompInsn &call) {
  if (call.flags & RECOMP_INSN_NO_RETURN) return false;
  return call.flow != RECOMP_FLOW_CALL || !std::binary_search(a.no_return.begin(), a.no_return.end(), call.target);
}

bool recomp_read(const RecompInput &in, uint32_t va, void *out, uint32_t size) {
  uint8_t *dst = static_cast<uint8_t *>(out);
  for (uint32_t i = 0; i < size; ++i) {
    const RecompSection *s = section_of(in, va + i);
    if (!s) return false;
    uint32_t off = va + i - s->vaddr;
    dst[i] = off < s->bytes.size() ? s->bytes[off] : 0;
  }
  return true;
}

bool recomp_is_code(const RecompInput &in, uint32_t va) {
  const RecompSection *s = section_of(in, va);
  return s && s->executable;
}

const RecompEntry *recomp_find_entry(const RecompAnalysis &a, uint32_t address) {
  auto it = std::lower_bound(a.entries.begin(), a.entries.end(), address,
                             [](const RecompEntry &e, uint32_t v) { return e.address < v; });
  return it != a.entries.end() && it->address == address ? &*it : nullptr;
}

// Entries found only from stored words or immediates that are no code addresses after all: one
// inside an instruction the trace reached or in the alignment padding after a path's end (unless a
// direct jump or a jump table reaches it too), or one whose every stored word lies inside reached
// code.
static std::set<uint32_t> stray_entries(Ctx &c, const std::map<uint32_t, uint32_t> &inner,
                                        const std::map<uint32_t, std::vector<Candidate>> &sources) {
  const uint32_t found_in_data = RECOMP_WHY_DATA_POINTER | RECOMP_WHY_CODE_IMMEDIATE;
  auto has_source = [&](uint32_t va) {
    auto it = sources.find(va);
    if (it == sources.end()) return false;
    for (const Candidate &k : it->second)
      if (k.why == RECOMP_WHY_CODE_IMMEDIATE || !word_in_reached_code(c, k.source)) return true;
    return false;
  };
  // Code entered other than by running on from the instruction before it.
  auto entered = [&](uint32_t va) { return (c.reached(va) & ~REACH_FALL) || sources.count(va); };
  std::set<uint32_t> stray;
  for (const auto &[va, why] : c.functions) {
    if ((why & ~found_in_data) || (c.reached(va) & (REACH_JMP | REACH_JCC | REACH_CASE))) continue;
    if (inside_reached(c, va) || in_padding(c, va, entered) || !has_source(va)) stray.insert(va);
  }
  for (const auto &[va, why] : inner)
    if (!c.functions.count(va) && !(why & ~found_in_data) && !has_source(va)) stray.insert(va);
  return stray;
}

static bool analyze_round(Ctx &c, std::string *error) {
  RecompAnalysis &out = *c.out;
  out = RecompAnalysis{};
  ++c.round;
  const RecompInput &in = *c.in;
  out.code_start = 0xFFFFFFFF;
  out.code_end = 0;
  for (const RecompSection &s : in.sections)
    if (s.executable) {
      out.code_start = std::min(out.code_start, s.vaddr);
      out.code_end = std::max(out.code_end, s.vaddr + s.vsize);
    }

  struct Root {
    uint32_t va, why;
    const char *what;
  };
  std::vector<Root> roots{{in.entry, RECOMP_WHY_ENTRY_POINT, "entry point"}};
  for (const RecompNamedAddress &h : in.hooks) roots.push_back({h.address, RECOMP_WHY_HOOK, "hook"});
  for (const RecompNamedAddress &p : in.probes) roots.push_back({p.address, RECOMP_WHY_PROBE, "probe"});
  for (uint32_t s : in.seeds) roots.push_back({s, RECOMP_WHY_SEED, "seed"});
  for (uint32_t f : in.frame_routines) roots.push_back({f, RECOMP_WHY_SEED, "frame routine"});
  for (uint32_t f : in.no_return) roots.push_back({f, RECOMP_WHY_SEED, "no-return function"});
  // Discovery: the trace from the roots, then code addresses in immediates, scope tables and data
  // to a fixpoint (new code brings new immediates). Scope tables come before the data scan so their
  // words are not taken for function pointers. An entry found only from stored words or immediates
  // that turns out to lie inside a reached instruction, or whose every stored word lies inside
  // reached code, is rejected and discovery starts again without it (the code it alone reached
  // goes with it).
  std::set<uint32_t> rejected;
  std::map<uint32_t, uint32_t> inner;  // mid-function addresses that need a continuation
  for (;;) {
    ++c.pass;
    for (Ctx::CodeIndex &ci : c.code) std::fill(ci.reach.begin(), ci.reach.end(), 0);
    c.functions.clear();
    c.immediates.clear();
    c.data_pushes.clear();
    c.scope_tables.clear();
    c.warnings.clear();
    inner.clear();
    std::map<uint32_t, std::vector<Candidate>> sources;
    std::deque<uint32_t> work;
    for (const Root &r : roots) {
      if (!recomp_is_code(in, r.va)) {
        char line[96];
        std::snprintf(line, sizeof line, "%s 0x%08X is not in an executable section", r.what, r.va);
        *error = line;
        return false;
      }
      add_function(c, r.va, r.why);
      work.push_back(r.va);
    }
    trace(c, work);
    size_t imm_done = 0, pushes_done = 0;
    bool data_scanned = false;
    for (;;) {
      std::vector<Candidate> pending(c.immediates.begin() + static_cast<long>(imm_done), c.immediates.end());
      imm_done = c.immediates.size();
      if (pending.empty() && pushes_done < c.data_pushes.size()) {
        std::vector<std::pair<uint32_t, uint32_t>> seh;
        scan_scope_tables(c, pushes_done, &seh);
        pushes_done = c.data_pushes.size();
        for (auto [va, why] : seh) {
          if (c.functions.count(va)) {
            c.functions[va] |= why;
          } else if (!inner.count(va)) {
            inner[va] |= why;
            work.push_back(va);
          } else {
            inner[va] |= why;
          }
        }
        trace(c, work);
        continue;
      }
      if (pending.empty() && !data_scanned) {
        scan_data(c, &pending);
        data_scanned = true;
      }
      if (pending.empty()) break;
      for (const Candidate &k : pending) {
        if (rejected.count(k.value)) continue;
        sources[k.value].push_back(k);
        if (c.functions.count(k.value)) {
          c.functions[k.value] |= k.why;
          continue;
        }
        uint8_t how = c.reached(k.value);
        RecompDecoded first;
        if (!redecode(*c.in, k.value, &first) || !plausible_start(first)) continue;
        if (inner.count(k.value) || (how & (REACH_FALL | REACH_JCC | REACH_CASE))) {
          inner[k.value] |= k.why;
          continue;
        }
        if (!how && !plausible_code(c, k.value)) continue;
        add_function(c, k.value, k.why);
        work.push_back(k.value);
      }
      trace(c, work);
    }
    for (auto &[va, why] : inner) {
      if (c.functions.count(va)) c.functions[va] |= why;
    }
    std::set<uint32_t> stray = stray_entries(c, inner, sources);
    if (stray.empty()) break;
    rejected.insert(stray.begin(), stray.end());
  }

  // Ranges and continuation entries to a fixpoint.
  RangeWork w;
  std::deque<uint32_t> rwork;
  for (auto [va, why] : c.functions) need_entry(c, w, rwork, va, why);
  for (auto [va, why] : inner)
    if (!c.functions.count(va)) need_entry(c, w, rwork, va, why);
  while (!rwork.empty()) {
    uint32_t va = rwork.front();
    rwork.pop_front();
    compute_range(c, w, rwork, va);
  }
  for (const auto &[va, e] : w.entries) w.stubs.erase(va);
  for (auto it = w.flag_jumps.begin(); it != w.flag_jumps.end();)
    it = w.entries.count(it->first) ? w.flag_jumps.erase(it) : std::next(it);

  // Entries that begin at a flag consumer: no producer is known there.
  for (auto &[va, e] : w.entries) {
    if (insn_at(c, va).flags & RECOMP_INSN_FLAG_CONSUMER) {
      e.flags_unknown = true;
      warn(c, "entry 0x%08X begins at a flag consumer: its flags are unknown and it is reported", va);
    }
    out.copy_insns += e.range.size();
    out.copy_bytes += e.range_bytes;
  }

  // Frame routines: found by their EBP at return, to a fixpoint (callers of set-up routines).
  std::map<uint32_t, RecompFrameKind> frames;
  for (int pass = 0; pass < 8; ++pass) {
    std::map<uint32_t, RecompFrameKind> found;
    for (const auto &[va, e] : w.entries) {
      if (e.kind != RECOMP_ENTRY_FUNCTION) continue;
      RecompFrameKind k;
      if (frame_effect(c, e, frames, &k)) found[va] = k;
    }
    if (found == frames) break;
    frames = found;
  }
  for (uint32_t f : in.frame_routines)
    if (!frames.count(f)) frames[f] = RECOMP_FRAME_LISTED;
  for (auto [va, k] : frames) out.frame_routines.push_back({va, k});

  // No-return functions: every path ends in a no-return call or never ends.
  std::set<uint32_t> nr(in.no_return.begin(), in.no_return.end());
  for (const auto &[va, e] : w.entries)
    if (e.kind == RECOMP_ENTRY_FUNCTION && !(e.why & RECOMP_WHY_HOOK) && !can_return(c, e, w.stubs)) nr.insert(va);
  bool changed = nr != c.no_return;
  c.no_return = nr;

  for (auto &[va, e] : w.entries) out.entries.push_back(std::move(e));
  for (uint32_t s : w.stubs) out.ret_stubs.push_back({s, insn_at(c, s).ret_pop});
  for (auto &[va, f] : w.flag_jumps) out.flag_jumps.push_back(f);
  out.untranslated.assign(w.untranslated.begin(), w.untranslated.end());
  out.runtime_calls.assign(w.runtime_calls.begin(), w.runtime_calls.end());
  out.no_return.assign(c.no_return.begin(), c.no_return.end());
  // The instructions this round reached (and the rets its stubs stand for), with their tables
  // in address order and the table jumps' indexes following them.
  std::vector<const RecompInsn *> decoded;
  for (const RecompInsn &r : c.store)
    if (c.reached(r.address) || w.stubs.count(r.address)) decoded.push_back(&r);
  std::sort(decoded.begin(), decoded.end(),
            [](const RecompInsn *x, const RecompInsn *y) { return x->address < y->address; });
  std::vector<uint32_t> used;
  for (const RecompInsn *r : decoded) {
    out.insns.emplace_hint(out.insns.end(), r->address, *r);
    if (r->flow == RECOMP_FLOW_JUMP_TABLE) used.push_back(r->target);
    auto dw = c.decode_warnings.find(r->address);
    if (dw != c.decode_warnings.end()) c.warnings.insert(dw->second.begin(), dw->second.end());
  }
  std::sort(used.begin(), used.end(), [&](uint32_t x, uint32_t y) { return c.tables[x].jump < c.tables[y].jump; });
  // An unbounded table cut against extents that the round then narrowed needs another round, which
  // starts from the boundaries this one found.
  for (const auto &[va, why] : c.functions) c.hint_functions.insert(va);
  bool tables_changed = false;
  for (uint32_t u : used) {
    RecompJumpTable &t = c.tables[u];
    if (t.bounded) continue;
    if (cut_table(c, u) != t.cases) tables_changed = true;
    if (t.count) warn(c, "jump table at 0x%08X: no bound check found, read %u entries", t.jump, t.count);
  }
  // A table without a case inside its function is an indirect jump.
  std::unordered_map<uint32_t, uint32_t> moved_to;
  for (uint32_t u : used) {
    if (c.tables[u].count == 0) continue;
    moved_to[u] = static_cast<uint32_t>(out.tables.size());
    out.tables.push_back(c.tables[u]);
  }
  for (auto &[va, r] : out.insns) {
    if (r.flow != RECOMP_FLOW_JUMP_TABLE) continue;
    auto m = moved_to.find(r.target);
    if (m == moved_to.end()) {
      r.flow = RECOMP_FLOW_JMP_INDIRECT;
      r.target = 0;
    } else {
      r.target = m->second;
    }
  }
  out.warnings.assign(c.warnings.begin(), c.warnings.end());
  return !changed && !tables_changed;
}

bool recomp_analyze(const RecompInput &in, RecompAnalysis *out, std::string *error) {
  bool any_code = false;
  for (const RecompSection &s : in.sections) {
    any_code |= s.executable && s.vsize > 0;
    // The analysis indexes every byte of code; no guest executable has this much of it.
    if (s.executable && s.vsize > kMaxCodeSection) {
      char line[96];
      std::snprintf(line, sizeof line, "executable section at 0x%08X is too large (%u bytes)", s.vaddr, s.vsize);
      *error = line;
      return false;
    }
  }
  if (!any_code) {
    *error = "no executable section";
    return false;
  }
  Ctx c;
  c.in = &in;
  c.out = out;
  c.thunk_count = 0;
  if (in.kernel_thunk) {
    for (uint32_t i = 0; i < 400; ++i) {
      uint32_t word;
      if (!recomp_read(in, in.kernel_thunk + 4 * i, &word, 4) || word == 0) break;
      c.thunk_count = i + 1;
    }
  }
  c.no_return.insert(in.no_return.begin(), in.no_return.end());
  for (const RecompSection &s : in.sections)
    if (s.executable)
      c.code.push_back({s.vaddr, s.vsize, std::vector<const RecompInsn *>(s.vsize), std::vector<uint8_t>(s.vsize)});
  for (int round = 0; round < 8; ++round) {
    error->clear();
    bool stable = analyze_round(c, error);
    if (!error->empty()) return false;
    if (stable) return true;
  }
  return true;
}
