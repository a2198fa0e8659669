// Switches, code addresses and stored words in the shapes compilers emit (compiler_forms.asm),
// translated and run against the native processor: every case and default of each switch form,
// the functions reached only through addresses taken with lea and mov or stored in data, and the
// one reached only by a tail jump over padding.
#include "../recomp/corpus.h"
#include "run_output.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

struct FormRun {
  const char *routine;
  std::vector<std::string> extra;
};

TEST(CompilerForms, TranslatedRoutinesAgreeWithNativeRuns) {
  CorpusProgram p = corpus_load("compiler_forms");
  ASSERT_TRUE(p.loaded);
  std::vector<FormRun> runs;
  // Each switch with every index from below its lowest case to past its highest.
  for (const char *sw : {"reg_switch", "spill_switch", "shift_switch", "subcmp_switch", "below_switch", "byte_switch"})
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) runs.push_back({sw, {"--arg", runner_hex(i)}});
  for (uint32_t i : {8u, 9u, 10u, 11u, 12u, 13u, 0x109u, 0xFFFFFFFFu})
    runs.push_back({"byte_add_switch", {"--arg", runner_hex(i)}});
  const std::string scratch = runner_hex(corpus_symbol(p, "scratch"));
  for (uint32_t v : {0u, 1u, 2u, 3u, 0x80000000u})
    runs.push_back({"element_switch", {"--arg", scratch, "--arg", "1", "--poke", runner_hex(corpus_symbol(p, "scratch") + 4),
                                       runner_hex(v)}});
  for (uint32_t v : {0u, 1u, 2u, 3u, 0x80u, 0x101u})
    runs.push_back({"mem_byte_switch", {"--arg", scratch, "--arg", "4", "--poke",
                                        runner_hex(corpus_symbol(p, "scratch") + 4), runner_hex(v)}});
  for (const char *fn : {"pad_fn", "after_pad", "tail_first", "next_jump"}) runs.push_back({fn, {"--arg", "0x15"}});
  runs.push_back({"address_user", {}});
  runs.push_back({"inside_fn", {}});
  runs.push_back({"scan_fn", {"--eax", runner_hex(corpus_symbol(p, "scan_fn.dead"))}});
  runs.push_back({"_start", {}});
  for (const FormRun &r : runs) {
    std::vector<std::string> args;
    for (size_t i = 0; i < p.section_args.size(); i += 3)
      args.insert(args.end(), {"--section", p.section_args[i + 1], p.section_args[i + 2]});
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    args.insert(args.end(), {"--call", runner_hex(corpus_symbol(p, r.routine))});
    ProgramRun native = run_process(KVR_NATIVE_RUNNER, args);
    ProgramRun translated =
        run_process(std::string(KVR_TRANSLATED_RUNNER_DIR) + "/translated_runner_compiler_forms", args);
    std::string what = std::string(r.routine) + (r.extra.empty() ? "" : " " + r.extra.back());
    ASSERT_EQ(native.exit_code, 0) << what << ": " << native.err;
    ASSERT_EQ(translated.exit_code, 0) << what << ": " << translated.err;
    EXPECT_EQ(translated.err.find("[ICALL]"), std::string::npos) << what << ": " << translated.err;
    // Every routine returns through a path that sets its flags except where a callee's flags
    // reach the return, which the translation does not carry.
    std::vector<std::string> skip;
    if (translated.out.find("flags unknown\n") != std::string::npos) skip = {"cf", "flags"};
    EXPECT_EQ(output_without(native.out, skip), output_without(translated.out, skip)) << what;
  }
}

}  // namespace
