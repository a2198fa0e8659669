// The real-code corpus: C programs built by gcc and clang at several optimisation levels and by
// clang's 32-bit Windows code generation. For each build: its routines agree with their native
// runs; and the analysis is held against what the compiler emitted, read from the build's own
// files: every function symbol has an entry, no entry lies inside an instruction of the linear
// disassembly, and every jump table has as many cases as the compiler emitted words for it.
#include "corpus_runs.h"

#include "guest/xbe.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

std::vector<std::string> real_builds() {
  std::vector<std::string> out;
  std::stringstream list(KVR_REAL_BUILDS);
  std::string name;
  while (std::getline(list, name, ',')) out.push_back(name);
  return out;
}

std::string corpus_file(const std::string &build, const std::string &suffix) {
  return std::string(KVR_GUEST_CORPUS_DIR) + "/" + build + suffix;
}

// The Windows target names a C symbol with a leading underscore.
std::string c_symbol(const CorpusProgram &p, const std::string &name) {
  return p.symbols.count(name) ? name : "_" + name;
}

// The build's executable as the recompiler reads it, and its analysis.
struct Analysed {
  RecompInput input;
  RecompAnalysis analysis;
  bool ok = false;
};

Analysed analyse(const std::string &build) {
  Analysed a;
  std::ifstream f(corpus_file(build, ".xbe"), std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  XbeInfo info;
  std::string error;
  a.ok = recomp_load_xbe(file, &a.input, &info, &error) && recomp_analyze(a.input, &a.analysis, &error);
  EXPECT_TRUE(a.ok) << build << ": " << error;
  return a;
}

// The function symbols of the text, from the build's nm list ("ADDRESS KIND NAME", T and t):
// section symbols and the linker script's section markers are not functions.
std::map<uint32_t, std::string> function_symbols(const std::string &build) {
  std::map<uint32_t, std::string> out;
  std::ifstream f(corpus_file(build, ".sym"));
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string addr, kind, name;
    if (!(ls >> addr >> kind >> name) || (kind != "T" && kind != "t")) continue;
    if (name[0] == '.' || name.rfind("kvr_section_", 0) == 0) continue;
    out[static_cast<uint32_t>(std::stoul(addr, nullptr, 16))] = name;
  }
  return out;
}

std::string hex(uint32_t v) { return runner_hex(v); }

class RealCode : public ::testing::TestWithParam<std::string> {};

// ---- native agreement ----

struct RealRun {
  const char *routine;
  std::vector<uint32_t> args;
};

const RealRun kRuns[] = {
    {"switch_small", {0xFFFFFFFF}}, {"switch_small", {0}}, {"switch_small", {1}}, {"switch_small", {3}},
    {"switch_small", {4}}, {"switch_small", {5}}, {"switch_small", {0x80000000}},
    {"switch_large", {0xFFFFFFFE, 5}}, {"switch_large", {0, 123}}, {"switch_large", {4, 9}},
    {"switch_large", {8, 0xFFFFFF00}}, {"switch_large", {13, 0xFFFFFF00}}, {"switch_large", {17, 33}},
    {"switch_large", {20, 1}}, {"switch_large", {25, 70}}, {"switch_large", {29, 2}}, {"switch_large", {35, 1}},
    {"switch_large", {39, 6}}, {"switch_large", {40, 6}}, {"switch_large", {1000, 6}},
    {"switch_sparse", {0xFFFFFC18}}, {"switch_sparse", {0xFFFFFFF9}}, {"switch_sparse", {3}},
    {"switch_sparse", {100}}, {"switch_sparse", {1000}}, {"switch_sparse", {4096}}, {"switch_sparse", {65536}},
    {"switch_sparse", {0x12345678}}, {"switch_sparse", {5}},
    {"switch_offset", {999}}, {"switch_offset", {1000}}, {"switch_offset", {1002}}, {"switch_offset", {1005}},
    {"switch_offset", {1007}}, {"switch_offset", {1008}}, {"switch_offset", {5}}, {"switch_offset", {70000}},
    {"switch_offset", {0}},
    {"char_class", {' '}}, {"char_class", {'7'}}, {"char_class", {'+'}}, {"char_class", {'/'}},
    {"char_class", {'('}}, {"char_class", {')'}}, {"char_class", {'='}}, {"char_class", {'a'}}, {"char_class", {0xFF}},
    {"run_interpreter", {200}}, {"run_interpreter", {10}},
    {"call_table", {0, 9, 4}}, {"call_table", {2, 9, 4}}, {"call_table", {7, 9, 4}},
    {"tail_call_table", {0, 9, 4}}, {"tail_call_table", {3, 9, 4}},
    {"fire_events", {1, 3}}, {"fire_events", {0xFFFFFFFB, 4}},
    {"run_threads", {0}}, {"run_threads", {1}}, {"number_mix", {0}}, {"number_mix", {0x11003}},
    {"fib", {10}}, {"parity", {7}}, {"parity", {0}},
    {"tail_wide", {5, 3}}, {"tail_narrow", {5, 4, 5}}, {"gcd", {1071, 462}}, {"gcd", {17, 0}},
    {"sum_ints", {4, 1, 2, 3, 9}}, {"sum_ints", {0}},
    {"format_all", {5}}, {"format_all", {0xFFFFFF85}},
    {"structs", {5, 9}}, {"structs", {0xFFFFFFF0, 0x7FFFFFFF}},
    {"big_frame", {5000, 5}}, {"big_frame", {100, 77}},
    {"wide_math", {5, 33}}, {"wide_math", {0xFFFE7960, 7}}, {"wide_math", {0x7FFFFFFF, 0}},
    {"flow_all", {5}}, {"calls_all", {5}},
};

// The lines of two runner outputs that differ ("native: ... / translated: ..."); empty when equal.
std::string differing_lines(const std::string &native, const std::string &translated) {
  std::istringstream a(native), b(translated);
  std::string la, lb, out;
  while (true) {
    bool more_a = static_cast<bool>(std::getline(a, la)), more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    if (!more_a) la = "(none)";
    if (!more_b) lb = "(none)";
    if (la != lb) out += "\n  native:     " + la + "\n  translated: " + lb;
  }
  return out;
}

// Registers, the ESP change and the routines' output (the two result arrays and the formatter's
// buffer), bit for bit. The flags are not compared: at a C function's return they are dead by the
// calling convention, and their last producer is often one whose flags the processor leaves
// undefined (imul, div, shifts).
void expect_runs_agree(const std::string &build, const std::vector<RealRun> &cases) {
  CorpusRuns runs(build);
  ASSERT_TRUE(runs.p.loaded);
  for (const char *window : {"flow_out", "calls_out"})
    runs.always.insert(runs.always.end(), {"--dump", hex(corpus_symbol(runs.p, c_symbol(runs.p, window))), "128"});
  uint32_t buffer = corpus_symbol(runs.p, c_symbol(runs.p, "format_buffer"));
  runs.always.insert(runs.always.end(), {"--dump", hex(buffer), "64"});
  for (const RealRun &r : cases) {
    std::vector<std::string> extra;
    for (uint32_t a : r.args) extra.insert(extra.end(), {"--arg", hex(a)});
    std::string routine = c_symbol(runs.p, r.routine), what = build + " " + r.routine;
    for (uint32_t a : r.args) what += " " + hex(a);
    ProgramRun native = runs.native(routine, extra), translated = runs.translated(routine, extra);
    ASSERT_EQ(native.exit_code, 0) << what << ": " << native.err;
    EXPECT_EQ(translated.exit_code, 0) << what << ": " << translated.err;
    if (translated.exit_code != 0) continue;
    const std::vector<std::string> flags = {"cf", "flags"};
    std::string diff = differing_lines(output_without(native.out, flags), output_without(translated.out, flags));
    EXPECT_TRUE(diff.empty()) << what << diff;
  }
}

TEST_P(RealCode, AgreesWithNativeRuns) {
  expect_runs_agree(GetParam(), std::vector<RealRun>(std::begin(kRuns), std::end(kRuns)));
}

// Disabled: a longjmp across translated frames is beyond the call contract. The longjmp
// (`mov ebp, [buf]; mov esp, [buf+8]; jmp [buf+4]`) is an indirect tail jump to the setjmp's
// receiving label in jump_out: that label's entry runs inside the innermost dive's host function,
// and its ret (jump_out's) host-returns there, so each dive frame and then jump_out's own frame go
// on after their calls with the stack pointer the longjmp left (jump_out returns -1, not
// 1000 + depth). Leaving the skipped host frames would need a test of ESP after every call, which
// the translated calls do not make: a caller goes on with whatever ESP its callee left.
TEST_P(RealCode, DISABLED_LongjmpAgreesWithNativeRuns) {
  expect_runs_agree(GetParam(), {{"jump_out", {4}}, {"jump_out", {0}}});
}

// ---- the analysis against the build's own files ----

// The build's linear disassembly (objdump -d: "  ADDRESS:\tTEXT"): each instruction's text.
std::map<uint32_t, std::string> disassembly(const std::string &build) {
  std::map<uint32_t, std::string> out;
  std::ifstream f(corpus_file(build, ".dis"));
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.compare(0, 2, "  ") != 0) continue;
    out[static_cast<uint32_t>(std::stoul(line.substr(0, colon), nullptr, 16))] = line.substr(colon + 2);
  }
  return out;
}

// Whether an instruction's text is one of the compilers' alignment fillers (nop forms, `lea esi,
// [esi+0]`, `xchg ax, ax`, int3).
bool is_padding(const std::string &text) {
  for (const char *filler : {"nop", "xchg   %ax,%ax", "lea    0x0(", "int3"})
    if (text.rfind(filler, 0) == 0) return true;
  return false;
}

// Whether the last instruction before `va`, alignment padding aside, is a jmp to `va`: a function
// the compiler entered only by a tail jump from the function laid out just before it.
bool entered_by_adjacent_tail_jump(const std::map<uint32_t, std::string> &dis, uint32_t va) {
  for (auto it = dis.lower_bound(va); it != dis.begin();) {
    const std::string &text = (--it)->second;
    if (is_padding(text)) continue;
    if (text.rfind("jmp    ", 0) != 0 || text.size() < 8 || !std::isxdigit(static_cast<unsigned char>(text[7])))
      return false;
    return std::stoul(text.substr(7), nullptr, 16) == va;
  }
  return false;
}

// Function symbols without an entry: those entered by an adjacent tail jump (`entered`) or not.
std::vector<std::string> functions_without_entry(const std::string &build, bool entered) {
  Analysed a = analyse(build);
  std::set<uint32_t> entries;
  for (const RecompEntry &e : a.analysis.entries) entries.insert(e.address);
  std::map<uint32_t, std::string> dis = disassembly(build);
  std::vector<std::string> missing;
  for (const auto &[va, name] : function_symbols(build))
    if (!entries.count(va) && entered_by_adjacent_tail_jump(dis, va) == entered)
      missing.push_back(name + " " + hex(va));
  return missing;
}

TEST_P(RealCode, EveryFunctionSymbolHasAnEntry) {
  ASSERT_GT(function_symbols(GetParam()).size(), 40u);
  for (const std::string &f : functions_without_entry(GetParam(), false))
    ADD_FAILURE() << GetParam() << ": no entry at " << f;
}

// A function entered only by a tail jump from the function just before it (clang -O2's tail_narrow
// ends with `jmp narrow`, and narrow follows the jmp's padding) has an entry of its own too.
TEST_P(RealCode, FunctionsEnteredByAnAdjacentTailJumpHaveEntries) {
  for (const std::string &f : functions_without_entry(GetParam(), true))
    ADD_FAILURE() << GetParam() << ": no entry at " << f << ", entered by a tail jump from the function before it";
}

// Entries lying inside an instruction of the linear disassembly: those inside alignment padding
// (`in_padding`) or the others, each with the instruction holding it.
std::vector<std::string> entries_inside_instructions(const std::string &build, bool in_padding) {
  Analysed a = analyse(build);
  std::map<uint32_t, std::string> dis = disassembly(build);
  EXPECT_GT(dis.size(), 500u) << build;
  std::vector<std::string> inside;
  for (const RecompEntry &e : a.analysis.entries) {
    auto at = dis.upper_bound(e.address);
    if (at == dis.begin() || std::prev(at)->first == e.address) continue;
    const auto &[start, text] = *std::prev(at);
    if (is_padding(text) == in_padding)
      inside.push_back(hex(e.address) + " lies inside the instruction at " + hex(start) + " `" + text + "`");
  }
  return inside;
}

TEST_P(RealCode, NoEntryLiesInsideAnInstruction) {
  for (const std::string &e : entries_inside_instructions(GetParam(), false))
    ADD_FAILURE() << GetParam() << ": entry " << e;
}

// A word of data that happens to hold an address inside the alignment padding after a function's
// last jmp or ret (gcc -O2: one of number_mix's numbers lies inside the seven-byte
// `lea esi, [esi+0]` filler after switch_large) makes no entry.
TEST_P(RealCode, NoEntryLiesInsideAlignmentPadding) {
  for (const std::string &e : entries_inside_instructions(GetParam(), true))
    ADD_FAILURE() << GetParam() << ": entry " << e;
}

// What the compiler emitted outside the text, from the build's relocations (readelf -r: "OFFSET
// INFO TYPE ...", under "Relocation section '.rel.NAME'"), the relocated words read from the
// linked sections: the words holding a code address, and the addresses the code refers to with
// the address of the instruction field referring to each.
struct CompilerWords {
  std::set<uint32_t> code_words;
  std::map<uint32_t, std::set<uint32_t>> referenced;  // address -> fields in the text
};

uint32_t word_at(const RecompInput &in, uint32_t va, bool *found) {
  for (const RecompSection &s : in.sections)
    if (va >= s.vaddr && va - s.vaddr + 4 <= s.bytes.size()) {
      uint32_t w;
      std::memcpy(&w, s.bytes.data() + (va - s.vaddr), 4);
      *found = true;
      return w;
    }
  *found = false;
  return 0;
}

CompilerWords compiler_words(const std::string &build, const RecompInput &in, uint32_t text_start, uint32_t text_end) {
  CompilerWords t;
  std::ifstream f(corpus_file(build, ".rel"));
  std::string line;
  bool in_text = false;
  while (std::getline(f, line)) {
    if (line.rfind("Relocation section '", 0) == 0) {
      in_text = line.rfind("Relocation section '.rel.text'", 0) == 0;
      continue;
    }
    std::istringstream ls(line);
    std::string offset, info, type;
    if (!(ls >> offset >> info >> type) || type != "R_386_32") continue;
    bool found = false;
    uint32_t at = static_cast<uint32_t>(std::stoul(offset, nullptr, 16));
    uint32_t word = word_at(in, at, &found);
    if (!found) continue;
    if (in_text) {
      if (word < text_start || word >= text_end) t.referenced[word].insert(at);
    } else if (word >= text_start && word < text_end) {
      t.code_words.insert(at);
    }
  }
  return t;
}

// The words of the table at `table`: consecutive code-address words from its start, up to the next
// address the code refers to on its own (another table or array).
uint32_t table_words(const CompilerWords &t, uint32_t table) {
  uint32_t words = 0;
  for (uint32_t at = table; t.code_words.count(at) && (at == table || !t.referenced.count(at)); at += 4) ++words;
  return words;
}

// The compiler's jump tables: tables the code refers to whose every word lies inside the function
// holding the referring instruction and is not its start (a table of function addresses holds
// function starts), each with its number of words.
std::map<uint32_t, uint32_t> compiler_jump_tables(const CompilerWords &t, const RecompInput &in,
                                                  const std::map<uint32_t, std::string> &functions, uint32_t text_end) {
  std::map<uint32_t, uint32_t> out;
  for (const auto &[table, fields] : t.referenced) {
    uint32_t words = table_words(t, table);
    for (uint32_t field : fields) {
      auto next = functions.upper_bound(field);
      if (!words || next == functions.begin()) continue;
      uint32_t start = std::prev(next)->first, end = next == functions.end() ? text_end : next->first;
      bool inside = true;
      for (uint32_t k = 0; k < words && inside; ++k) {
        bool found = false;
        uint32_t target = word_at(in, table + 4 * k, &found);
        inside = found && target > start && target < end;
      }
      if (inside) out[table] = words;
    }
  }
  return out;
}

// A build's analysis with the compiler's words and jump tables.
struct TableView {
  Analysed a;
  CompilerWords words;
  std::map<uint32_t, uint32_t> compiler;  // the compiler's jump tables: address -> words
};

TableView table_view(const std::string &build) {
  TableView v{analyse(build), {}, {}};
  uint32_t text_start = ~0u, text_end = 0;
  for (const RecompSection &s : v.a.input.sections)
    if (s.executable) {
      text_start = std::min(text_start, s.vaddr);
      text_end = std::max(text_end, s.vaddr + static_cast<uint32_t>(s.bytes.size()));
    }
  v.words = compiler_words(build, v.a.input, text_start, text_end);
  v.compiler = compiler_jump_tables(v.words, v.a.input, function_symbols(build), text_end);
  return v;
}

// Every jump table of the compiler is found with as many cases as it has words, and every table
// the analysis reads (a compiler's or not) has as many cases as the words there.
TEST_P(RealCode, JumpTablesHaveTheCompilersCaseCounts) {
  TableView v = table_view(GetParam());
  ASSERT_TRUE(v.a.ok);
  ASSERT_GE(v.compiler.size(), 4u) << GetParam();  // a compiler may turn a switch into compares, never all
  std::set<uint32_t> found;
  for (const RecompJumpTable &j : v.a.analysis.tables) {
    found.insert(j.table);
    EXPECT_EQ(j.count, table_words(v.words, j.table))
        << GetParam() << ": jump table of the jmp at " << hex(j.jump) << ", table " << hex(j.table)
        << (j.bounded ? " (bounded)" : " (unbounded)");
  }
  for (const auto &[table, words] : v.compiler)
    EXPECT_TRUE(found.count(table)) << GetParam() << ": the compiler's table at " << hex(table) << " (" << words
                                    << " words, referred to at " << hex(*v.words.referenced[table].begin())
                                    << ") is no jump table of the analysis";
}

// Every jump table of the compiler has its bound found, not only its case count right (an
// unbounded table is read up to the first word that is no code address of the function): among
// them the index checked in a byte register (`sub al, 9; cmp al, 0x34; ja; movzx eax, al;
// jmp [table+eax*4]`, gcc -O1 and up, clang -O2) and a byte of memory checked before it is loaded
// (`cmp byte [esi+eax], 10; lea edi, [eax+1]; ja interpret.cold; movzx edx, byte [esi+eax];
// jmp [table+edx*4]`, gcc -O1 and up).
TEST_P(RealCode, CompilerJumpTablesAreBounded) {
  TableView v = table_view(GetParam());
  std::map<uint32_t, std::string> dis = disassembly(GetParam());
  for (const RecompJumpTable &j : v.a.analysis.tables) {
    if (j.bounded || !v.compiler.count(j.table)) continue;
    std::string before;
    auto at = dis.find(j.jump);
    for (int k = 0; k < 5 && at != dis.begin(); ++k) before = "\n    " + (--at)->second + before;
    ADD_FAILURE() << GetParam() << ": no bound found for the jmp at " << hex(j.jump) << ", after:" << before;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, RealCode, ::testing::ValuesIn(real_builds()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
