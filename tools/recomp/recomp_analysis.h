// Analysis of a guest executable: decoding, entry discovery, function extents, per-entry control
// flow, jump tables, continuation entries, ret stubs, frame routines and no-return calls. Input is
// the loaded image as sections; the emitter works from the result.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RecompSection {
  uint32_t vaddr;
  std::vector<uint8_t> bytes;  // raw data; virtual size beyond it reads as zero
  uint32_t vsize;
  bool executable;
};

struct RecompNamedAddress {
  uint32_t address;
  std::string name;
};

struct RecompInput {
  std::vector<RecompSection> sections;
  uint32_t entry;
  uint32_t kernel_thunk;                     // 0 when the image has no import table
  std::vector<RecompNamedAddress> hooks;     // {function entry, host hook}
  std::vector<RecompNamedAddress> probes;    // {function entry, host probe}
  std::vector<uint32_t> seeds;               // extra function entries (indirect-only targets)
  std::vector<uint32_t> frame_routines;      // listed frame routines, added to those found
  std::vector<uint32_t> no_return;           // listed functions that never return
};

// What an instruction does to control flow.
enum RecompFlow : uint8_t {
  RECOMP_FLOW_NEXT,           // falls through (untranslated instructions too)
  RECOMP_FLOW_JCC,            // conditional jump to target, else next
  RECOMP_FLOW_JMP,            // direct jump to target
  RECOMP_FLOW_CALL,           // direct call of target
  RECOMP_FLOW_RET,            // ret / ret n
  RECOMP_FLOW_JMP_INDIRECT,   // jmp through a register or memory
  RECOMP_FLOW_CALL_INDIRECT,  // call through a register or memory
  RECOMP_FLOW_JUMP_TABLE,     // jmp through a table of case addresses
  RECOMP_FLOW_INVALID,        // bytes that do not decode: the path ends
};

enum : uint16_t {
  RECOMP_INSN_FLAG_CONSUMER = 1 << 0,  // reads an arithmetic flag (jcc, setcc, cmovcc, adc, sbb, rcl...)
  RECOMP_INSN_FLAG_PRODUCER = 1 << 1,  // writes an arithmetic flag
  RECOMP_INSN_UNTRANSLATED = 1 << 2,   // reported through the untranslated-instruction trap
  RECOMP_INSN_WRITES_EBP = 1 << 3,
  RECOMP_INSN_PUSH_EBP = 1 << 4,
  RECOMP_INSN_RESTORES_EBP = 1 << 5,   // pop ebp or leave
  RECOMP_INSN_IMPORT = 1 << 6,         // call/jmp through a kernel import slot (target = ordinal)
  RECOMP_INSN_NO_RETURN = 1 << 7,      // a call that does not come back: the path ends after it
  RECOMP_INSN_RDTSC = 1 << 8,          // the time-stamp counter read, a runtime call
  RECOMP_INSN_DEBUG_SERVICE = 1 << 9,  // int 2Dh, a runtime call
};

struct RecompInsn {
  uint32_t address;
  uint8_t length;
  RecompFlow flow;
  uint16_t flags;
  uint16_t ret_pop;   // n of ret n
  uint32_t target;    // direct target; jump-table index for RECOMP_FLOW_JUMP_TABLE; import ordinal
};

struct RecompJumpTable {
  uint32_t jump;       // address of the jmp
  uint32_t table;      // guest address of the case addresses
  uint32_t count;      // number of entries read
  bool bounded;        // count comes from the guest's bound check
  std::vector<uint32_t> cases;  // entry i's case address
};

// Why an address needs a host function of its own.
enum : uint32_t {
  RECOMP_WHY_ENTRY_POINT = 1 << 0,
  RECOMP_WHY_CALL = 1 << 1,            // target of a direct call
  RECOMP_WHY_HOOK = 1 << 2,
  RECOMP_WHY_PROBE = 1 << 3,
  RECOMP_WHY_SEED = 1 << 4,
  RECOMP_WHY_DATA_POINTER = 1 << 5,    // stored in data (method and callback tables)
  RECOMP_WHY_CODE_IMMEDIATE = 1 << 6,  // a code address in push imm, mov [..], imm, lea r32 or mov r32
  RECOMP_WHY_SEH_HANDLER = 1 << 7,     // exception handler block of a scope table
  RECOMP_WHY_SEH_FILTER = 1 << 8,      // exception filter of a scope table
  RECOMP_WHY_FOREIGN_JUMP = 1 << 9,    // jumped to from another function
  RECOMP_WHY_BACKWARD_JUMP = 1 << 10,  // backward jump out of a continuation's range
  RECOMP_WHY_FLAG_SUCCESSOR = 1 << 11, // successor of a jump target at a conditional jump
  RECOMP_WHY_TAIL_JUMP = 1 << 12,      // jumped to over the alignment padding after the jmp: the next function
};
// Reasons that mean an indirect transfer (or the runtime) can enter here.
enum : uint32_t {
  RECOMP_WHY_INDIRECT = RECOMP_WHY_ENTRY_POINT | RECOMP_WHY_HOOK | RECOMP_WHY_SEED | RECOMP_WHY_DATA_POINTER |
                        RECOMP_WHY_CODE_IMMEDIATE | RECOMP_WHY_SEH_HANDLER | RECOMP_WHY_SEH_FILTER,
  RECOMP_WHY_FUNCTION = RECOMP_WHY_ENTRY_POINT | RECOMP_WHY_CALL | RECOMP_WHY_HOOK | RECOMP_WHY_PROBE |
                        RECOMP_WHY_SEED | RECOMP_WHY_TAIL_JUMP,
};

enum RecompEntryKind : uint8_t { RECOMP_ENTRY_FUNCTION, RECOMP_ENTRY_CONTINUATION };

struct RecompEntry {
  uint32_t address;
  RecompEntryKind kind;
  uint32_t why;                // RECOMP_WHY_ bits
  uint32_t extent_start, extent_end;  // the function extent holding the entry
  // The entry begins at a flag consumer that an indirect transfer can reach: its flags are unknown
  // and the emitter reports it like an untranslated instruction.
  bool flags_unknown;
  std::vector<uint32_t> range;  // instruction addresses of the complete copy, ascending
  uint32_t range_bytes;
  std::vector<uint32_t> tail_targets;  // targets left through a tail jump, ascending
};

// A conditional jump that a jump from outside the range reaches: the jumping site decides the
// condition with its own flags and goes to the taken or the not-taken entry.
struct RecompFlagJump {
  uint32_t address;   // the conditional jump
  uint32_t taken, not_taken;
};

struct RecompRetStub {
  uint32_t address;
  uint16_t pop;  // n of ret n
};

enum RecompFrameKind : uint8_t { RECOMP_FRAME_OPENS, RECOMP_FRAME_CLOSES, RECOMP_FRAME_LISTED };

struct RecompFrameRoutine {
  uint32_t address;
  RecompFrameKind kind;
};

struct RecompAnalysis {
  uint32_t code_start, code_end;            // lowest start and highest end of executable sections
  std::map<uint32_t, RecompInsn> insns;     // every decoded instruction reached
  std::vector<RecompEntry> entries;         // ascending by address
  std::vector<RecompJumpTable> tables;      // ascending by jump address
  std::vector<RecompFlagJump> flag_jumps;   // ascending
  std::vector<RecompRetStub> ret_stubs;     // ascending
  std::vector<RecompFrameRoutine> frame_routines;  // ascending
  std::vector<uint32_t> no_return;          // functions that never return, ascending
  std::vector<uint32_t> untranslated;       // untranslated instruction sites in ranges, ascending
  std::vector<uint32_t> runtime_calls;      // rdtsc and int 2Dh sites in ranges, ascending
  std::vector<std::string> warnings;        // one line each, deterministic order
  uint64_t copy_insns, copy_bytes;          // size of all complete copies together
};

// ---- analysis ----
// Runs every step on `in`; false with one line of reason in `error` when the input is unusable
// (no executable section, entry point outside code).
bool recomp_analyze(const RecompInput &in, RecompAnalysis *out, std::string *error);
// The entry at `address`, or null.
const RecompEntry *recomp_find_entry(const RecompAnalysis &a, uint32_t address);
// Whether translation goes on after a call instruction (false for calls that do not come back:
// no-return imports and functions).
bool recomp_call_returns(const RecompAnalysis &a, const RecompInsn &call);

// ---- image access ----
// Reads `size` bytes at guest address `va` from the sections; false when any byte lies outside them.
bool recomp_read(const RecompInput &in, uint32_t va, void *out, uint32_t size);
// True when `va` lies in an executable section.
bool recomp_is_code(const RecompInput &in, uint32_t va);

// ---- executables ----
struct XbeInfo;
// Fills `in` (sections with their raw data, entry point, thunk table) from an XBE file read with
// the shared reader; false with one line of reason.
bool recomp_load_xbe(const std::vector<uint8_t> &file, RecompInput *in, XbeInfo *info, std::string *error);
// SHA-256 of the sections' raw data in table order: the executable's image digest, which the
// generated code carries as expected_image_sha256.
void recomp_image_sha256(const RecompInput &in, uint8_t digest[32]);

// ---- output ----
// The analysis as text for a person: entries with kind and reason, extents, jump tables, stubs.
// Byte-identical for equal inputs.
std::string recomp_dump_analysis(const RecompInput &in, const RecompAnalysis &a);
// The same, with every entry's range listed under it, one "    VA `text`" line per instruction.
std::string recomp_dump_analysis_with_code(const RecompInput &in, const RecompAnalysis &a);
// The kind of an analysis warning line ("unbounded jump table", "undecodable bytes", ...; "other").
const char *recomp_warning_kind(const std::string &warning);
// One line of counts by kind ("3 analysis warnings: 2 unbounded jump table, 1 undecodable bytes",
// kinds in a fixed order; "no analysis warnings"), without a line feed.
std::string recomp_warning_summary(const RecompAnalysis &a);
// Every warning, one line each, in the analysis's order.
std::string recomp_warning_list(const RecompAnalysis &a);

// ---- build inputs ----
// Parses an address list: one "0xADDRESS name" per line, '#' starts a comment, blank lines skipped;
// `need_name` requires the name. False with "file:line: reason" in `error`.
bool recomp_parse_list(const std::string &text, const char *file, bool need_name,
                       std::vector<RecompNamedAddress> *out, std::string *error);
// For executables that hold only part of a program's code (test titles): takes the hook and probe
// entries whose address lies in no executable section out of `in`, and appends one line per entry
// left out to `notes` ("hook NAME at 0xADDRESS is not code; left out") and its name to `names`.
void recomp_leave_out_missing(RecompInput *in, std::vector<std::string> *notes, std::vector<std::string> *names);
