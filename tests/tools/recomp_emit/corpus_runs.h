// One corpus program's routines run on the native reference runner or on the program's
// translated runner, with the same arguments (tests that define KVR_NATIVE_RUNNER and
// KVR_TRANSLATED_RUNNER_DIR).
#pragma once
#include "../recomp/corpus.h"
#include "run_output.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// One run of a routine: its name and its own arguments.
struct CorpusRun {
  const char *routine;
  std::vector<std::string> extra;
};

struct CorpusRuns {
  std::string program;
  CorpusProgram p;
  std::vector<std::string> always;  // arguments of every run, after the routine's own (dumps)

  explicit CorpusRuns(const std::string &name) : program(name), p(corpus_load(name)) {}

  // The sections, `extra`, `always`, then the call of `routine`.
  std::vector<std::string> args(const std::string &routine, const std::vector<std::string> &extra) const {
    std::vector<std::string> a;
    for (size_t i = 0; i + 2 < p.section_args.size(); i += 3)
      a.insert(a.end(), {"--section", p.section_args[i + 1], p.section_args[i + 2]});
    if (p.input.kernel_thunk) a.insert(a.end(), {"--thunk", runner_hex(p.input.kernel_thunk)});
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), always.begin(), always.end());
    a.insert(a.end(), {"--call", runner_hex(corpus_symbol(p, routine))});
    return a;
  }
  ProgramRun translated(const std::string &routine, const std::vector<std::string> &extra) const {
    return run_process(std::string(KVR_TRANSLATED_RUNNER_DIR) + "/translated_runner_" + program, args(routine, extra));
  }
  ProgramRun native(const std::string &routine, const std::vector<std::string> &extra) const {
    return run_process(KVR_NATIVE_RUNNER, args(routine, extra));
  }
};

// The bytes of a run's dump at `va` (its "mem" line), empty when there is none.
inline std::vector<uint8_t> run_dump(const ProgramRun &r, uint32_t va) {
  char key[24];
  std::snprintf(key, sizeof key, "mem %08X", va);
  return runner_window_at(r.out, r.out.find(key));
}

// The value at `offset` of dumped bytes; zero when they end before it.
template <class T> T bytes_at(const std::vector<uint8_t> &b, size_t offset) {
  T v{};
  if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}
