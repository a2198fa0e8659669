// game_title_gen: writes the generated half of a game-shaped test title from a program's hook and
// probe lists: a guest routine at every listed address, the table the title checks them against,
// the code that calls each of them, and the linker script that puts the sections where the game
// has them.
//
//   game_title_gen --key NAME --hooks FILE --probes FILE --returns FILE
//                  --section NAME:ADDR:x|r|w ... [--custom NAME] ... [--replaced NAME] ...
//                  [--every N] [--first NAME] ...
//                  --layout OUT.inc --routines OUT.inc --ld OUT.ld
//
// --returns lists how each named function returns (see tests/app/title/game_routines.args).
// --section gives the program's sections in address order: x code, r read-only data, w data; the
// first code section holds the title's own code, the first r and w sections its data.
// --custom names a routine whose body, arguments and result check the title writes itself
// (labels gt_body_NAME, macros gt_prepare_NAME and gt_after_NAME). --replaced names a hook that
// replaces its function outright: its routine must never run, and EAX and EDX are the hook's.
// --first names a routine whose direct call comes before every other call, in the order given (a
// title that has a routine traced before the first Swap, say).
// Every routine is called once directly; every Nth (default 4), every routine with register
// arguments and every custom one is also called through a pointer and through a tail jump.
//
// The layout include declares the sections and the names' indices and addresses; the routines
// include needs the macros of tests/app/title/game_title.inc.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recomp_analysis.h"

namespace {

// Register use of a routine, as the title's table stores it.
enum : uint32_t {
  REG_ECX_IN = 1,
  REG_EDX_IN = 2,
  REG_EDX_OUT = 4,
  REG_CUSTOM = 8,
  REG_REPLACED = 16,
};

struct Returns {
  uint32_t stack_args = 0;
  uint32_t regs = 0;
};

struct Section {
  std::string name;
  uint32_t address = 0;
  char kind = 'x';
};

struct Routine {
  uint32_t address = 0;
  std::string name;  // the hook's name where the address is hooked, else the probe's
  bool hook = false, probe = false;
  Returns returns;
  bool selected = false;
  int section = -1;
};

bool read_file(const std::string &path, std::string *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

bool parse_number(const std::string &text, uint32_t *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFull) return false;
  *out = (uint32_t)v;
  return true;
}

// "NAME ARGS [ecx] [edx] [edx-out]" per line; '#' starts a comment.
bool parse_returns(const std::string &text, const std::string &file, std::map<std::string, Returns> *out,
                   std::string *error) {
  std::istringstream lines(text);
  std::string line;
  for (int line_no = 1; std::getline(lines, line); line_no++) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string name, args, word;
    if (!(words >> name)) continue;
    Returns r;
    if (!(words >> args) || !parse_number(args, &r.stack_args) || r.stack_args > 16) {
      *error = file + ":" + std::to_string(line_no) + ": expected a name and its number of stack arguments";
      return false;
    }
    while (words >> word) {
      if (word == "ecx") r.regs |= REG_ECX_IN;
      else if (word == "edx") r.regs |= REG_EDX_IN;
      else if (word == "edx-out") r.regs |= REG_EDX_OUT;
      else {
        *error = file + ":" + std::to_string(line_no) + ": unknown register word " + word;
        return false;
      }
    }
    if (out->count(name)) {
      *error = file + ":" + std::to_string(line_no) + ": " + name + " listed twice";
      return false;
    }
    (*out)[name] = r;
  }
  return true;
}

// Bytes of the routine body the title's gt_routine macro assembles (see game_title.inc).
uint32_t inline_size(const Routine &r) {
  uint32_t size = 6 + 5 + (r.returns.stack_args ? 3 : 1);  // the count, EAX, the ret
  if (r.returns.regs & REG_ECX_IN) size += 8;
  if (r.returns.regs & REG_EDX_IN) size += 8;
  if (r.returns.regs & REG_EDX_OUT) size += 5;
  return size;
}

const uint32_t kJumpSize = 5;  // jmp rel32 to a body placed elsewhere
const size_t kCallsPerPart = 24;

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

int usage(const char *why) {
  fprintf(stderr, "game_title_gen: %s\n", why);
  fprintf(stderr,
          "usage: game_title_gen --key NAME --hooks FILE --probes FILE --returns FILE\n"
          "                      --section NAME:ADDR:x|r|w ... [--custom NAME] ... [--replaced NAME] ...\n"
          "                      [--every N] [--first NAME] ...\n"
          "                      --layout OUT.inc --routines OUT.inc --ld OUT.ld\n");
  return 2;
}

bool write_text(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  return (bool)f;
}

}  // namespace

int main(int argc, char **argv) {
  std::string key, hooks_path, probes_path, returns_path, layout_path, routines_path, ld_path;
  std::vector<Section> sections;
  std::set<std::string> custom, replaced;
  std::vector<std::string> first;
  uint32_t every = 4;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--key") key = value;
    else if (arg == "--hooks") hooks_path = value;
    else if (arg == "--probes") probes_path = value;
    else if (arg == "--returns") returns_path = value;
    else if (arg == "--layout") layout_path = value;
    else if (arg == "--routines") routines_path = value;
    else if (arg == "--ld") ld_path = value;
    else if (arg == "--custom") custom.insert(value);
    else if (arg == "--replaced") replaced.insert(value);
    else if (arg == "--first") first.push_back(value);
    else if (arg == "--every") {
      if (!parse_number(value, &every) || every == 0) return usage(("bad number: " + value).c_str());
    } else if (arg == "--section") {
      Section s;
      size_t a = value.find(':'), b = value.rfind(':');
      if (a == std::string::npos || a == b || !parse_number(value.substr(a + 1, b - a - 1), &s.address) ||
          value.size() != b + 2 || std::string("xrw").find(value[b + 1]) == std::string::npos)
        return usage(("bad section: " + value).c_str());
      s.name = value.substr(0, a);
      s.kind = value[b + 1];
      if (!sections.empty() && s.address <= sections.back().address)
        return usage("sections must be given in ascending address order");
      sections.push_back(s);
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }
  if (key.empty() || hooks_path.empty() || probes_path.empty() || returns_path.empty() || layout_path.empty() ||
      routines_path.empty() || ld_path.empty())
    return usage("missing argument");
  auto first_of = [&](char kind) {
    for (size_t i = 0; i < sections.size(); i++)
      if (sections[i].kind == kind) return (int)i;
    return -1;
  };
  int code = first_of('x'), rdata = first_of('r'), data = first_of('w');
  if (code < 0 || rdata < 0 || data < 0) return usage("the layout needs a code, a read-only and a data section");

  std::string text, error;
  std::vector<RecompNamedAddress> hooks, probes;
  std::map<std::string, Returns> returns;
  if (!read_file(hooks_path, &text) || !recomp_parse_list(text, hooks_path.c_str(), true, &hooks, &error) ||
      !read_file(probes_path, &text) || !recomp_parse_list(text, probes_path.c_str(), true, &probes, &error) ||
      !read_file(returns_path, &text) || !parse_returns(text, returns_path, &returns, &error)) {
    fprintf(stderr, "game_title_gen: %s\n", error.empty() ? "cannot read an input file" : error.c_str());
    return 1;
  }

  // One routine per address; a hooked address that is also probed keeps the hook's convention.
  std::map<uint32_t, Routine> by_address;
  std::map<std::string, uint32_t> address_of;
  for (const RecompNamedAddress &h : hooks) {
    Routine &r = by_address[h.address];
    r.address = h.address, r.name = h.name, r.hook = true;
    address_of[h.name] = h.address;
  }
  for (const RecompNamedAddress &p : probes) {
    Routine &r = by_address[p.address];
    if (!r.hook) r.address = p.address, r.name = p.name;
    r.probe = true;
    address_of[p.name] = p.address;
  }
  std::vector<Routine> routines;
  for (auto &[address, r] : by_address) {
    if (auto it = returns.find(r.name); it != returns.end()) r.returns = it->second;
    if (custom.count(r.name)) r.returns.regs |= REG_CUSTOM;
    if (replaced.count(r.name)) r.returns.regs |= REG_REPLACED;
    for (size_t s = 0; s < sections.size(); s++)
      if (sections[s].address <= address) r.section = (int)s;
    if (r.section < 0 || sections[r.section].kind != 'x') {
      fprintf(stderr, "game_title_gen: %s at %s lies in no code section of the layout\n", r.name.c_str(),
              hex(address).c_str());
      return 1;
    }
    routines.push_back(r);
  }
  for (const std::string &name : custom)
    if (!address_of.count(name)) {
      fprintf(stderr, "game_title_gen: custom routine %s is in neither list\n", name.c_str());
      return 1;
    }
  for (const std::string &name : replaced)
    if (!address_of.count(name) || by_address[address_of[name]].name != name || !by_address[address_of[name]].hook) {
      fprintf(stderr, "game_title_gen: replaced routine %s is not a hook of the list\n", name.c_str());
      return 1;
    }
  // The routines whose direct call comes first, by index, each once.
  std::vector<size_t> first_index;
  for (const std::string &name : first) {
    auto it = address_of.find(name);
    if (it == address_of.end()) {
      fprintf(stderr, "game_title_gen: first routine %s is in neither list\n", name.c_str());
      return 1;
    }
    size_t index = 0;
    while (routines[index].address != it->second) index++;
    if (std::find(first_index.begin(), first_index.end(), index) == first_index.end()) first_index.push_back(index);
  }
  for (size_t i = 0; i < routines.size(); i++)
    routines[i].selected = i % every == 0 || (routines[i].returns.regs & (REG_ECX_IN | REG_EDX_IN | REG_EDX_OUT | REG_CUSTOM));

  // ---- the layout include ----
  std::ostringstream layout;
  layout << "; Generated by game_title_gen from " << hooks_path << " and " << probes_path << ".\n";
  layout << "%define GT_KEY \"" << key << "\"\n";
  layout << "%define GT_ROUTINE_COUNT " << routines.size() << "\n";
  layout << "%define GT_CODE " << sections[code].name << "\n";
  layout << "%define GT_RDATA " << sections[rdata].name << "\n";
  layout << "%define GT_DATA " << sections[data].name << "\n";
  for (const Section &s : sections) {
    const char *attributes = s.kind == 'x'   ? "progbits alloc exec nowrite align=16"
                             : s.kind == 'r' ? "progbits alloc noexec nowrite align=16"
                                             : "progbits alloc noexec write align=16";
    layout << "section " << s.name << " " << attributes << "\n";
  }
  for (size_t i = 0; i < routines.size(); i++) {
    layout << "%define GT_INDEX_" << routines[i].name << " " << i << "\n";
    layout << "%define GT_ADDRESS_" << routines[i].name << " " << hex(routines[i].address) << "\n";
  }
  for (const RecompNamedAddress &p : probes)
    if (by_address[p.address].name != p.name) {
      layout << "%define GT_INDEX_" << p.name << " GT_INDEX_" << by_address[p.address].name << "\n";
      layout << "%define GT_ADDRESS_" << p.name << " " << hex(p.address) << "\n";
    }

  // ---- the routines include ----
  std::ostringstream out;
  out << "; Generated by game_title_gen from " << hooks_path << " and " << probes_path << ".\n\n";

  // The calls, in parts of a few dozen so that no translated function grows large.
  struct Call {
    size_t index;
    char how;  // d direct, i through a pointer, t through a tail jump
  };
  std::vector<Call> calls;
  for (size_t i : first_index) calls.push_back({i, 'd'});
  for (size_t i = 0; i < routines.size(); i++)
    if (std::find(first_index.begin(), first_index.end(), i) == first_index.end()) calls.push_back({i, 'd'});
  for (size_t i = 0; i < routines.size(); i++)
    if (routines[i].selected) calls.push_back({i, 'i'});
  for (size_t i = 0; i < routines.size(); i++)
    if (routines[i].selected) calls.push_back({i, 't'});
  out << "section " << sections[code].name << "\n";
  out << "; Calls every routine: each directly, the selected ones also through a pointer and a tail jump.\n";
  out << "gt_run_calls:\n";
  size_t parts = (calls.size() + kCallsPerPart - 1) / kCallsPerPart;
  for (size_t p = 0; p < parts; p++) out << "    call gt_run_part_" << p << "\n";
  out << "    ret\n";
  for (size_t p = 0; p < parts; p++) {
    out << "gt_run_part_" << p << ":\n";
    for (size_t c = p * kCallsPerPart; c < calls.size() && c < (p + 1) * kCallsPerPart; c++) {
      const Routine &r = routines[calls[c].index];
      bool is_custom = r.returns.regs & REG_CUSTOM;
      out << "    ; " << r.name << (calls[c].how == 'd' ? "" : calls[c].how == 'i' ? ", through a pointer" : ", through a tail jump") << "\n";
      if (is_custom) out << "    gt_prepare_" << r.name << "\n";
      else out << "    gt_push_args " << r.returns.stack_args << "\n";
      const char *macro = calls[c].how == 'd' ? "gt_call_direct" : calls[c].how == 'i' ? "gt_call_indirect" : "gt_call_tail";
      out << "    " << macro << " " << calls[c].index << ", " << hex(r.address) << "\n";
      if (is_custom) out << "    gt_after_" << r.name << "\n";
    }
    out << "    ret\n";
  }
  for (size_t i = 0; i < routines.size(); i++)
    if (routines[i].selected) out << "gt_tail_" << i << ": jmp " << hex(routines[i].address) << "\n";

  // The routines at their addresses; one that has no room before the next address jumps to its
  // body, which follows the last routine of its section.
  int current = -1;
  std::vector<size_t> spilled;
  auto flush_spilled = [&]() {
    for (size_t i : spilled) {
      const Routine &r = routines[i];
      out << "gt_body_" << i << ":\n";
      out << "    gt_routine " << i << ", " << r.returns.stack_args * 4 << ", " << r.returns.regs << "\n";
    }
    spilled.clear();
  };
  for (size_t i = 0; i < routines.size(); i++) {
    const Routine &r = routines[i];
    if (r.section != current) {
      flush_spilled();
      current = r.section;
      if (current != code) out << "section " << sections[current].name << "\n";
    }
    uint32_t next = i + 1 < routines.size() && routines[i + 1].section == r.section ? routines[i + 1].address
                    : (size_t)r.section + 1 < sections.size()                        ? sections[r.section + 1].address
                                                                                      : 0xFFFFFFFF;
    uint32_t room = next - r.address;
    out << "; " << r.name << (r.hook ? " (hook" : " (probe") << (r.hook && r.probe ? " and probe)" : ")") << "\n";
    out << "    gt_at " << hex(sections[r.section].address) << ", " << hex(r.address) << "\n";
    out << "gt_routine_" << i << ":\n";
    if (r.returns.regs & REG_CUSTOM) {
      out << "    jmp gt_body_" << r.name << "\n";
    } else if (room < inline_size(r)) {
      if (room < kJumpSize) {
        fprintf(stderr, "game_title_gen: %s at %s has %u bytes before the next routine\n", r.name.c_str(),
                hex(r.address).c_str(), room);
        return 1;
      }
      out << "    jmp gt_body_" << i << "\n";
      spilled.push_back(i);
    } else {
      out << "    gt_routine " << i << ", " << r.returns.stack_args * 4 << ", " << r.returns.regs << "\n";
    }
  }
  flush_spilled();

  // Each code section holds at least one byte, so that the linker keeps it.
  std::set<int> used;
  for (const Routine &r : routines) used.insert(r.section);
  used.insert(code);
  for (size_t s = 0; s < sections.size(); s++)
    if (sections[s].kind == 'x' && !used.count((int)s)) out << "section " << sections[s].name << "\n    ret\n";

  // The table: address, argument bytes, register use, expected calls, name.
  out << "\nsection " << sections[rdata].name << "\nalign 4\ngt_table:\n";
  for (size_t i = 0; i < routines.size(); i++) {
    const Routine &r = routines[i];
    out << "    dd " << hex(r.address) << ", " << r.returns.stack_args * 4 << ", " << r.returns.regs << ", "
        << (r.returns.regs & REG_REPLACED ? 0 : r.selected ? 3 : 1) << ", gt_name_" << i << "\n";
  }
  for (size_t i = 0; i < routines.size(); i++) out << "gt_name_" << i << ": db \"" << routines[i].name << "\", 0\n";
  out << "\nsection " << sections[data].name << "\nalign 4\ngt_counters: times " << routines.size() << " dd 0\n";

  // ---- the linker script ----
  std::ostringstream ld;
  ld << "/* Generated by game_title_gen: the sections at the addresses of the program's layout. */\n";
  ld << "ENTRY(_start)\nSECTIONS {\n";
  for (const Section &s : sections)
    ld << "  . = " << hex(s.address) << ";\n  " << s.name << " : { *(" << s.name << ") }\n";
  ld << "  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }\n}\n";

  if (!write_text(layout_path, layout.str()) || !write_text(routines_path, out.str()) ||
      !write_text(ld_path, ld.str())) {
    fprintf(stderr, "game_title_gen: cannot write the outputs\n");
    return 1;
  }
  return 0;
}
