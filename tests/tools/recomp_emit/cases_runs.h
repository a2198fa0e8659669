// Runs of the emission cases' routines, translated and native, with the routine's arguments.
#pragma once
#include "../recomp/corpus.h"
#include "support/test_support.h"

#include <cstdio>
#include <string>
#include <vector>

inline std::string cases_hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

inline bool has_line(const std::string &out, const std::string &line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

struct Cases {
  CorpusProgram p = corpus_load("emit_cases");

  std::vector<std::string> args(const std::string &routine, const std::vector<std::string> &extra) const {
    std::vector<std::string> a;
    for (size_t i = 0; i < p.section_args.size(); i += 3)
      a.insert(a.end(), {"--section", p.section_args[i + 1], p.section_args[i + 2]});
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"--call", cases_hex(corpus_symbol(p, routine))});
    return a;
  }
  ProgramRun translated(const std::string &routine, const std::vector<std::string> &extra) const {
    return run_process(std::string(KVR_TRANSLATED_RUNNER_DIR) + "/translated_runner_emit_cases", args(routine, extra));
  }
  ProgramRun native(const std::string &routine, const std::vector<std::string> &extra) const {
    return run_process(KVR_NATIVE_RUNNER, args(routine, extra));
  }
};
