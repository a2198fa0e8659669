// The analysis as lines of text, one finding per line, in ascending address order within each kind.
#include "recomp_analysis.h"
#include "recomp_decode.h"

#include "guest/xbe.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <cstdio>

namespace {

void line(std::string &s, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s += buf;
  s += '\n';
}

std::string text_at(const RecompInput &in, uint32_t va) {
  uint8_t bytes[15];
  uint32_t n = 0;
  while (n < sizeof bytes && recomp_read(in, va + n, bytes + n, 1)) ++n;
  char text[128];
  recomp_format_bytes(bytes, n, va, text, sizeof text);
  return text;
}

struct WhyName {
  uint32_t bit;
  const char *name;
};
const WhyName kWhyNames[] = {
    {RECOMP_WHY_ENTRY_POINT, "entry-point"},   {RECOMP_WHY_CALL, "call"},
    {RECOMP_WHY_HOOK, "hook"},                 {RECOMP_WHY_PROBE, "probe"},
    {RECOMP_WHY_SEED, "seed"},                 {RECOMP_WHY_DATA_POINTER, "data-pointer"},
    {RECOMP_WHY_CODE_IMMEDIATE, "code-immediate"}, {RECOMP_WHY_SEH_HANDLER, "seh-handler"},
    {RECOMP_WHY_SEH_FILTER, "seh-filter"},     {RECOMP_WHY_FOREIGN_JUMP, "foreign-jump"},
    {RECOMP_WHY_BACKWARD_JUMP, "backward-jump"}, {RECOMP_WHY_FLAG_SUCCESSOR, "flag-successor"},
    {RECOMP_WHY_TAIL_JUMP, "tail-jump"},
};

const char *frame_kind_name(RecompFrameKind k) {
  return k == RECOMP_FRAME_OPENS ? "opens" : k == RECOMP_FRAME_CLOSES ? "closes" : "listed";
}

}  // namespace

static std::string dump(const RecompInput &in, const RecompAnalysis &a, bool with_code) {
  std::string s;
  size_t functions = 0;
  for (const RecompEntry &e : a.entries) functions += e.kind == RECOMP_ENTRY_FUNCTION;
  line(s, "code 0x%08X-0x%08X", a.code_start, a.code_end);
  line(s, "entry-point 0x%08X", in.entry);
  uint8_t digest[32];
  recomp_image_sha256(in, digest);
  char hex[65];
  sha256_hex(digest, hex);
  line(s, "expected-image-sha256 %s", hex);
  line(s, "entries %zu functions %zu continuations %zu", a.entries.size(), functions, a.entries.size() - functions);
  line(s, "copies insns %llu bytes %llu", static_cast<unsigned long long>(a.copy_insns),
       static_cast<unsigned long long>(a.copy_bytes));
  for (const RecompEntry &e : a.entries) {
    std::string why;
    for (const WhyName &w : kWhyNames)
      if (e.why & w.bit) why += (why.empty() ? "" : ",") + std::string(w.name);
    if (why.empty()) why = "-";
    line(s, "entry 0x%08X %s extent 0x%08X-0x%08X insns %zu bytes %u why %s%s", e.address,
         e.kind == RECOMP_ENTRY_FUNCTION ? "function" : "continuation", e.extent_start, e.extent_end,
         e.range.size(), e.range_bytes, why.c_str(), e.flags_unknown ? " flags-unknown" : "");
    for (uint32_t t : e.tail_targets) line(s, "  tail 0x%08X", t);
    if (with_code)
      for (uint32_t va : e.range) line(s, "    0x%08X `%s`", va, text_at(in, va).c_str());
  }
  for (const RecompJumpTable &t : a.tables) {
    std::string cases;
    for (uint32_t c : t.cases) {
      char buf[16];
      std::snprintf(buf, sizeof buf, " 0x%08X", c);
      cases += buf;
    }
    line(s, "jump-table 0x%08X table 0x%08X count %u %s cases%s", t.jump, t.table, t.count,
         t.bounded ? "bounded" : "unbounded", cases.c_str());
  }
  for (const RecompFlagJump &f : a.flag_jumps)
    line(s, "flag-jump 0x%08X taken 0x%08X not-taken 0x%08X", f.address, f.taken, f.not_taken);
  for (const RecompRetStub &r : a.ret_stubs) line(s, "ret-stub 0x%08X ret %u", r.address, r.pop);
  for (const RecompFrameRoutine &f : a.frame_routines)
    line(s, "frame-routine 0x%08X %s", f.address, frame_kind_name(f.kind));
  for (uint32_t f : a.no_return) line(s, "no-return 0x%08X", f);
  for (const char *kind : {"hook", "probe"}) {
    std::vector<RecompNamedAddress> list = kind[0] == 'h' ? in.hooks : in.probes;
    std::sort(list.begin(), list.end(),
              [](const RecompNamedAddress &x, const RecompNamedAddress &y) { return x.address < y.address; });
    for (const RecompNamedAddress &n : list) line(s, "%s 0x%08X %s", kind, n.address, n.name.c_str());
  }
  // Calls of interest inside the ranges: indirect ones and those behind which nothing follows.
  for (const auto &[va, r] : a.insns) {
    if (r.flow == RECOMP_FLOW_CALL_INDIRECT && (r.flags & RECOMP_INSN_IMPORT))
      line(s, "icall 0x%08X import %u%s `%s`", va, r.target, (r.flags & RECOMP_INSN_NO_RETURN) ? " no-return" : "",
           text_at(in, va).c_str());
    else if (r.flow == RECOMP_FLOW_CALL_INDIRECT)
      line(s, "icall 0x%08X `%s`", va, text_at(in, va).c_str());
    else if (r.flow == RECOMP_FLOW_JMP_INDIRECT)
      line(s, "ijump 0x%08X%s `%s`", va, (r.flags & RECOMP_INSN_IMPORT) ? " import" : "", text_at(in, va).c_str());
  }
  for (uint32_t va : a.untranslated) line(s, "untranslated 0x%08X `%s`", va, text_at(in, va).c_str());
  for (uint32_t va : a.runtime_calls)
    line(s, "%s 0x%08X", (a.insns.at(va).flags & RECOMP_INSN_RDTSC) ? "rdtsc" : "debug-service", va);
  for (const std::string &w : a.warnings) line(s, "warning %s", w.c_str());
  return s;
}

std::string recomp_dump_analysis(const RecompInput &in, const RecompAnalysis &a) { return dump(in, a, false); }

std::string recomp_dump_analysis_with_code(const RecompInput &in, const RecompAnalysis &a) {
  return dump(in, a, true);
}

namespace {

struct WarningKind {
  const char *marker;  // words only lines of this kind hold
  const char *kind;
};

// Kinds of analysis warnings in the order the summary lists them; the first match wins.
const WarningKind kWarningKinds[] = {
    {"no bound check found", "unbounded jump table"},
    {"is no code address", "jump-table entry not code"},
    {"begins at a flag consumer", "entry at a flag consumer"},
    {"undecodable bytes", "undecodable bytes"},
    {"call at ", "call outside the code"},
    {"jump at ", "jump outside the code"},
};

}  // namespace

const char *recomp_warning_kind(const std::string &warning) {
  for (const WarningKind &k : kWarningKinds)
    if (warning.find(k.marker) != std::string::npos) return k.kind;
  return "other";
}

std::string recomp_warning_summary(const RecompAnalysis &a) {
  if (a.warnings.empty()) return "no analysis warnings";
  const size_t kinds = std::size(kWarningKinds);
  std::vector<size_t> counts(kinds + 1, 0);  // the last: other
  for (const std::string &w : a.warnings) {
    size_t k = 0;
    while (k < kinds && w.find(kWarningKinds[k].marker) == std::string::npos) ++k;
    ++counts[k];
  }
  std::string s = std::to_string(a.warnings.size()) + (a.warnings.size() == 1 ? " analysis warning:" : " analysis warnings:");
  const char *sep = " ";
  for (size_t k = 0; k <= kinds; ++k) {
    if (!counts[k]) continue;
    s += sep + std::to_string(counts[k]) + " " + (k < kinds ? kWarningKinds[k].kind : "other");
    sep = ", ";
  }
  return s;
}

std::string recomp_warning_list(const RecompAnalysis &a) {
  std::string s;
  for (const std::string &w : a.warnings) s += w + "\n";
  return s;
}
