// Two guest programs linked into one executable, each with a hook named pair_hook at its own
// address and a probe pair_probe: each program's code reaches its own copy of the hook, by direct
// call, indirect call, tail jump and jump table; the hook reaches its program's hooked translation
// through the table of hooked translations; the probe's writes are seen by the translation.
#include "../recomp/corpus.h"
#include "guest/dispatch.h"
#include "guest/hooked.h"
#include "hook_pair0.h"
#include "hook_pair1.h"
#include "support/guest_memory_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint32_t kHooked[2] = {0x11100u, 0x11200u};  // hook_pair0.hooks, hook_pair1.hooks
constexpr uint32_t kProbed = 0x11300u;                  // hook_pair.probes
enum : uint32_t { kStackTop = 0x00F0F000, kReturnVa = 0x00F0FFF0 };

int hook_runs[2], probe_runs[2], hooks_without_translation;

}  // namespace

// Each program's copy counts its runs and ends with a host tail jump to its program's hooked
// translation, which pops the return address and the argument itself.
template <int Program> void pair_hook(void) {
  hook_runs[Program] += 1;
  GuestFn own = hooked_translation<Program>(kHooked[Program]);
  if (!own) {  // returns as the replaced function would (ret 4)
    hooks_without_translation += 1;
    GuestState &g = guest_state();
    g.eax = 0;
    g.esp += 8;
    return;
  }
  own();
}

// Each program's copy writes its own EAX, which the probed function reads first.
template <int Program> void pair_probe(void) {
  probe_runs[Program] += 1;
  guest_state().eax = 0x1000u * (Program + 1);
}

template void pair_hook<0>(void);
template void pair_hook<1>(void);
template void pair_probe<0>(void);
template void pair_probe<1>(void);

namespace {

struct Result {
  uint32_t eax;
  int32_t esp_delta;  // ESP after the return against ESP at the call (the return address's slot)
  bool callee_saved_kept;
};

class HookPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory.ok());
    ASSERT_TRUE(p.loaded);
    for (const RecompSection &s : p.input.sections)
      if (!s.bytes.empty()) std::memcpy(memory.host(s.vaddr), s.bytes.data(), s.bytes.size());
    ASSERT_EQ(corpus_symbol(p, "hooked_a"), kHooked[0]);
    ASSERT_EQ(corpus_symbol(p, "hooked_b"), kHooked[1]);
    ASSERT_EQ(corpus_symbol(p, "probed_reader"), kProbed);
  }

  // Enters program P at va through its dispatch table, as a caller would: arguments, then the
  // return address.
  template <int P> Result run(uint32_t va, std::vector<uint32_t> args = {}, uint32_t eax = 0) {
    hook_runs[0] = hook_runs[1] = probe_runs[0] = probe_runs[1] = hooks_without_translation = 0;
    GuestFn fn = dispatch_lookup<P>(va);
    EXPECT_NE(fn, nullptr);
    if (!fn) return {};
    GuestState &g = guest_state();
    g.esp = kStackTop;
    for (size_t k = args.size(); k > 0; --k) {
      g.esp -= 4;
      guest_write32(g.esp, args[k - 1]);
    }
    g.esp -= 4;
    guest_write32(g.esp, kReturnVa);
    uint32_t esp0 = g.esp;
    g.eax = eax;
    g.ebx = 0xB0B0B0B0u, g.esi = 0x51515151u, g.edi = 0xD1D1D1D1u;
    g.ebp = g.ebp_shadow = 0xEBEBEBEBu;
    fn();
    bool kept = g.ebx == 0xB0B0B0B0u && g.esi == 0x51515151u && g.edi == 0xD1D1D1D1u && g.ebp_shadow == 0xEBEBEBEBu;
    return {g.eax, static_cast<int32_t>(g.esp - esp0), kept};
  }
  uint32_t at(const char *routine) { return corpus_symbol(p, routine); }

  GuestMemoryFixture memory{16u << 20};
  CorpusProgram p = corpus_load("hook_pair");
};

TEST_F(HookPair, EachProgramsCodeCallsItsOwnCopyOfTheHook) {
  struct Case {
    int program;
    const char *routine;
    uint32_t eax;
    int runs0, runs1;
  };
  const Case cases[] = {
      {0, "call_a", 0x105, 1, 0},  // program 0 hooks hooked_a
      {0, "call_b", 0x205, 0, 0},  // and runs hooked_b's own translation
      {1, "call_b", 0x205, 0, 1},  // program 1 hooks hooked_b
      {1, "call_a", 0x105, 0, 0},
  };
  for (const Case &c : cases) {
    Result r = c.program ? run<1>(at(c.routine)) : run<0>(at(c.routine));
    EXPECT_EQ(r.eax, c.eax) << c.program << " " << c.routine;
    EXPECT_EQ(r.esp_delta, 4) << c.program << " " << c.routine;
    EXPECT_TRUE(r.callee_saved_kept) << c.program << " " << c.routine;
    EXPECT_EQ(hook_runs[0], c.runs0) << c.program << " " << c.routine;
    EXPECT_EQ(hook_runs[1], c.runs1) << c.program << " " << c.routine;
    EXPECT_EQ(hooks_without_translation, 0);
  }
  // The dispatch row of a hooked address names the program's hook; its hooked translation is
  // found only in the program's own table of hooked translations.
  EXPECT_EQ(dispatch_lookup<0>(kHooked[0]), &pair_hook<0>);
  EXPECT_EQ(dispatch_lookup<1>(kHooked[1]), &pair_hook<1>);
  EXPECT_NE(dispatch_lookup<0>(kHooked[1]), nullptr);
  EXPECT_NE(dispatch_lookup<0>(kHooked[1]), &pair_hook<0>);
  EXPECT_NE(hooked_translation<0>(kHooked[0]), nullptr);
  EXPECT_NE(hooked_translation<1>(kHooked[1]), nullptr);
  EXPECT_EQ(hooked_translation<0>(kHooked[1]), nullptr);
  EXPECT_EQ(hooked_translation<1>(kHooked[0]), nullptr);
  // The same guest address, two programs' own host functions.
  EXPECT_NE(hooked_translation<1>(kHooked[1]), dispatch_lookup<0>(kHooked[1]));
  EXPECT_EQ(hooked_count<0>(), 1u);
  EXPECT_EQ(hooked_count<1>(), 1u);
}

TEST_F(HookPair, IndirectCallsTailJumpsAndJumpTablesReachTheHookWhichPopsOnce) {
  struct Case {
    const char *what;
    uint32_t va;
    std::vector<uint32_t> args;
    uint32_t eax;
    int32_t esp_delta;
    int runs;
  };
  const Case cases[] = {
      {"indirect call", at("icall_a"), {}, 0x106, 4, 1},
      {"tail jump", at("tail_a"), {9}, 0x109, 8, 1},  // the hook's ret 4, popped once
      {"jump-table case", at("switch_to_hook"), {0}, 0x100, 8, 1},
      {"another case", at("switch_to_hook"), {1}, 1, 8, 0},
      {"dispatch row", kHooked[0], {3}, 0x103, 8, 1},
  };
  for (const Case &c : cases) {
    Result r = run<0>(c.va, c.args);
    EXPECT_EQ(r.eax, c.eax) << c.what;
    EXPECT_EQ(r.esp_delta, c.esp_delta) << c.what;
    EXPECT_TRUE(r.callee_saved_kept) << c.what;
    EXPECT_EQ(hook_runs[0], c.runs) << c.what;
    EXPECT_EQ(hook_runs[1], 0) << c.what;
  }
}

TEST_F(HookPair, ProbeRunsBeforeTheTranslationReadsTheGuestState) {
  Result r = run<0>(kProbed, {}, 0x55);
  EXPECT_EQ(r.eax, 0x1007u);  // the probe's EAX, then add eax, 7
  EXPECT_EQ(probe_runs[0], 1);
  EXPECT_EQ(probe_runs[1], 0);
  r = run<1>(kProbed, {}, 0x55);
  EXPECT_EQ(r.eax, 0x2007u);
  EXPECT_EQ(probe_runs[0], 0);
  EXPECT_EQ(probe_runs[1], 1);
  EXPECT_EQ(r.esp_delta, 4);
}

}  // namespace
