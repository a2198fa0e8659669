// Program 0's game patches and the render-callback pool guard on synthetic guest data, with stub
// game routines bound as the hooked translations the hooks call and as the dispatch rows the pool
// guard's run calls through.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/patches.h"
#include "app/settings.h"
#include "guest/dispatch.h"
#include "guest/hooked.h"
#include "guest/program_table.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"
#include "support/stderr_capture.h"

namespace {

constexpr uint32_t kTop = KERNEL_TEST_STACK_TOP, kReturn = KERNEL_TEST_RETURN;
constexpr uint32_t kUnmapped = 0xF0000000;  // outside the fixture's window

// Moves on by one character after a match, so overlapping matches count too.
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Patches : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    saved = *settings_get();
    patch_reset();
    pool_reset();
    program_set_current(0);
  }
  // Settings, press source, digest and both binding tables are process-wide, so each is put back
  // here. The base fixture, set up first, is torn down last.
  void TearDown() override {
    *settings_get() = saved;
    patch_set_press_source(nullptr);
    hooked_unbind<0>();
    dispatch_unbind<0>();
    program_set_expected_digest(1, nullptr);
    KernelCallFixture::TearDown();
  }
  Settings saved;
};

// ---- extras ----

uint32_t extras_answer = 0;
int extras_calls = 0;
// Acts like a translated guest routine: the answer goes into EAX, and adding 4 to ESP removes the
// return address, leaving the argument to the caller.
void stub_extras(void) {
  extras_calls++;
  guest_state().eax = extras_answer;
  guest_state().esp += 4;
}

// With unlock_box on, the hook answers 1 whatever the routine says, but extras_calls shows that
// the routine still runs once either way. The hook reaches it through hooked_translation; if that
// gave the hook itself, the call would never end.
TEST_F(Patches, TheExtrasRoutineAnswersOneWithUnlockBoxAndItsOwnAnswerWithout) {
  static const HookedRow rows[] = {{0x0309B0, stub_extras}};
  ASSERT_TRUE(hooked_bind<0>(rows, 1));
  ASSERT_NE(hooked_translation<0>(0x0309B0), (GuestFn)patch_extras_unlocked<0>);
  struct Case {
    uint8_t unlock;
    uint32_t answer, want;
  } cases[] = {{1, 0, 1}, {1, 1, 1}, {0, 0, 0}, {0, 1, 1}};
  for (const Case &c : cases) {
    settings_get()->unlock_box = c.unlock;
    extras_answer = c.answer;
    extras_calls = 0;
    EXPECT_TRUE(call_hook(patch_extras_unlocked<0>, kTop, kReturn, {7}, 4, c.want))
        << "unlock " << (int)c.unlock << " answer " << c.answer;
    EXPECT_EQ(extras_calls, 1);
  }
}

// No routine is bound here. The hook must still answer 0 and remove the return address, or the
// guest stack would be off by 4 in the caller. Two calls give one log line.
TEST_F(Patches, WithoutTheRoutinesTranslationTheExtrasHookSaysSoOnceAndReturns) {
  LogCapture log;
  settings_get()->unlock_box = 0;
  EXPECT_TRUE(call_hook(patch_extras_unlocked<0>, kTop, kReturn, {}, 4, 0u));
  EXPECT_TRUE(call_hook(patch_extras_unlocked<0>, kTop, kReturn, {}, 4, 0u));
  EXPECT_EQ(log.count("patch_extras_unlocked has no translation"), 1);
}

// ---- the boot logos ----

constexpr uint32_t kLogo = 0x00300000;
constexpr uint32_t kTimer[3] = {0x00301000, 0x00302000, 0x00303000};

int presses_left = 0;
// Each true uses up one press, so presses_left also tells whether the hook asked at all.
bool fake_press(void) {
  if (presses_left <= 0) return false;
  presses_left--;
  return true;
}

class Logos : public Patches {
 protected:
  // Builds the pointer chain that the hook follows to a card's timer: the logo object at 0x34 + 4
  // * card gives a, a + 0x24 gives b, and b + 0x50 gives the timer. Skipping writes the word at
  // timer + 8. The two source words get different values, so a test can tell which was copied: 111
  // for cards 0 and 1, 333 for card 2.
  void SetUp() override {
    Patches::SetUp();
    patch_set_press_source(fake_press);
    presses_left = 0;
    settings_get()->skip_logos = 1;
    guest_write32(0x314D88, 111);
    guest_write32(0x315150, 333);
    for (uint32_t card = 0; card < 3; card++) {
      uint32_t a = 0x00304000 + 0x100 * card, b = a + 0x80;
      guest_write32(kLogo + 0x34 + 4 * card, a);
      guest_write32(a + 0x24, b);
      guest_write32(b + 0x50, kTimer[card]);
    }
  }
  // One entry of the logo routine at the card, its state word 2 unless given.
  void call(uint32_t card, uint32_t state = 2) {
    guest_write32(kLogo + 0x1A0, card);
    guest_write32(kLogo + 0x10, state);
    guest_state().ecx = kLogo;
    uint32_t esp = hook_stack(kTop, kReturn, {});
    patch_skip_logos<0>();
    EXPECT_EQ(guest_state().esp, esp) << "an entry probe leaves the stack alone";
  }
  uint32_t timer(int card) { return guest_read32(kTimer[card] + 8); }
};

// One press sets a latch that skips the current card and the later ones without asking for another
// press, though a card is left alone while its state is not 2. Card 3 means the cards are over and
// clears the latch, so a replay of card 0 needs a new press. The skip is logged once, not per
// card.
TEST_F(Logos, APressSkipsTheCurrentCardAndEveryCardAfterItUntilTheCardsAreOver) {
  LogCapture log;
  call(0);
  EXPECT_EQ(timer(0), 0u) << "no press: the logo plays";
  presses_left = 1;
  call(0);
  EXPECT_EQ(timer(0), 111u);
  EXPECT_TRUE(log.has("intro: logos skipped from card 0"));
  call(1);
  EXPECT_EQ(timer(1), 111u) << "the latch holds without a new press";
  call(2, 1);
  EXPECT_EQ(timer(2), 0u) << "only while the card shows (state 2)";
  call(2);
  EXPECT_EQ(timer(2), 333u);
  call(3);  // the cards are over: the latch clears
  guest_write32(kTimer[0] + 8, 0);
  call(0);
  EXPECT_EQ(timer(0), 0u) << "a START still held is no new press";
  EXPECT_EQ(log.count("intro: logos skipped"), 1);
}

TEST_F(Logos, OffOrABrokenCardChainCopiesNothing) {
  settings_get()->skip_logos = 0;
  presses_left = 1;
  call(0);
  EXPECT_EQ(timer(0), 0u);
  EXPECT_EQ(presses_left, 1) << "with the setting off the press is not even asked for";
  settings_get()->skip_logos = 1;
  call(0);  // the latch is set from here on
  ASSERT_EQ(timer(0), 111u);
  // Each link of the chain in turn is 0, then a pointer into memory that is not there.
  const uint32_t links[3] = {kLogo + 0x38, 0x00304100 + 0x24, 0x00304180 + 0x50};
  // With the latch set, card 1 would be skipped if its chain were whole. Each of the three links
  // is broken in both ways, with the timer cleared first so that a copy would show, and then put
  // back so that one link at a time is bad.
  for (uint32_t bad : {0u, kUnmapped}) {
    for (uint32_t link : links) {
      uint32_t kept = guest_read32(link);
      guest_write32(link, bad);
      guest_write32(kTimer[1] + 8, 0);
      call(1);
      EXPECT_EQ(timer(1), 0u) << std::hex << "link 0x" << link << " = 0x" << bad;
      guest_write32(link, kept);
    }
  }
  // The card word would be at 0x00FFFFF0 + 0x1A0 = 0x01000190. There is no value to compare here:
  // the hook just has to return without touching memory that is not there.
  guest_state().ecx = 0x00FFFFF0;  // a logo object whose card word lies past the end of memory reads card 0
  hook_stack(kTop, kReturn, {});
  patch_skip_logos<0>();
}

// ---- the older game from the extras menu ----

TEST_F(Patches, TheLaunchChoiceStartsProgramOneWhenBuiltInAndGoesBackOtherwise) {
  constexpr uint32_t kMenu = 0x00310000;
  static const char digest[] = "0000000000000000000000000000000000000000000000000000000000000000";
  struct Case {
    const char *what;
    uint32_t menu;
    int32_t choice;
    bool built_in;
    int32_t want_choice;
    const char *want_line;
  } cases[] = {
      {"built in", kMenu, -2, true, -2, "launch: Velmora's Box starts TESSARIN (d:\\ts1.xbe)"},
      {"not built in", kMenu, -2, false, 9, "launch: TESSARIN (d:\\ts1.xbe) is not in this build; back to the main menu"},
      {"another choice", kMenu, 3, false, 3, nullptr},
      {"no menu", 0, -2, false, -2, nullptr},
      {"a menu past the end of memory", 0x00FFFF00, -2, false, -2, nullptr},
  };
  // A digest for program 1 is what marks it as built in. The choice goes into kMenu even when the
  // menu pointer leads elsewhere, so the check also shows that the hook wrote nothing there.
  // Without program 1, choice -2 becomes 9, which leads back to the main menu.
  for (const Case &c : cases) {
    LogCapture log;
    program_set_expected_digest(1, c.built_in ? digest : nullptr);
    guest_write32(0x474058, c.menu);
    guest_write32(kMenu + 2004, (uint32_t)c.choice);
    hook_stack(kTop, kReturn, {});
    patch_launch_ts1<0>();
    EXPECT_EQ((int32_t)guest_read32(kMenu + 2004), c.menu == kMenu ? c.want_choice : c.choice) << c.what;
    EXPECT_EQ(log.count_prefix("launch:"), c.want_line ? 1 : 0) << c.what;
    if (c.want_line) {
      EXPECT_TRUE(log.has(c.want_line)) << c.what;
    }
  }
}

TEST_F(Patches, EachLaunchChoiceInABuildWithoutProgramOneLogsOnce) {
  LogCapture log;
  guest_write32(0x474058, 0x00310000);
  for (int choice = 0; choice < 3; choice++) {
    guest_write32(0x00310000 + 2004, (uint32_t)-2);
    hook_stack(kTop, kReturn, {});
    patch_launch_ts1<0>();
    patch_launch_ts1<0>();  // the menu's answer is now 9: the second call finds nothing to do
  }
  EXPECT_EQ(log.count("is not in this build"), 3);
}

// ---- the difficulty log ----

TEST_F(Patches, TheDifficultyWordsAreLoggedWhenTheyChangeInProgramZeroOnly) {
  LogCapture log;
  // The logged table index is difficulty minus offset: 3 - 1 gives 2, and 1 - 1 gives 0.
  auto set = [](uint32_t d, uint32_t o, uint32_t r) {
    guest_write32(0x342778, d);
    guest_write32(0x342788, o);
    guest_write32(0x34278C, r);
  };
  set(3, 1, 2);
  patch_log_difficulty();
  patch_log_difficulty();
  EXPECT_TRUE(log.has("kavo: difficulty 3, offset 1 (game region 2): its tables are read at 2"));
  set(1, 1, 2);  // difficulty - offset below 1 reads 0
  patch_log_difficulty();
  EXPECT_TRUE(log.has("kavo: difficulty 1, offset 1 (game region 2): its tables are read at 0"));
  set(1, 1, 5);
  program_set_current(1);
  patch_log_difficulty();
  program_set_current(0);
  EXPECT_EQ(log.count_prefix("kavo: difficulty"), 2);
  // The region word changed to 5 before the call made under program 1. That call must neither log
  // the change nor remember it, so the first call back in program 0 still reports it.
  patch_log_difficulty();
  EXPECT_EQ(log.count_prefix("kavo: difficulty"), 3);
}

// ---- the render-callback pool ----

constexpr uint32_t kBase = 0x00400000, kCapacity = 16, kEnd = kBase + 80 * kCapacity;
constexpr uint32_t kList = 0x00410000;

struct PoolSeen {
  std::vector<uint32_t> calls;  // callback args in order
  std::vector<uint32_t> node_esi, node_ecx;
  int enter = 0, leave = 0, adds = 0;
  uint32_t alloc_answer = 0;
  int allocs = 0, frees = 0;
};
PoolSeen pool_seen;

void ret_only(void) { guest_state().esp += 4; }
// The word on top of the guest stack must be the return address that the routine itself would push
// at this call. stub_node and callback check theirs in the same way.
void stub_enter(void) {
  pool_seen.enter++;
  EXPECT_EQ(guest_read32(guest_state().esp), 0x44A2Cu);
  ret_only();
}
void stub_node(void) {
  EXPECT_EQ(guest_read32(guest_state().esp), 0x44A38u);
  pool_seen.node_esi.push_back(guest_state().esi);
  pool_seen.node_ecx.push_back(guest_state().ecx);
  ret_only();
}
void stub_leave(void) {
  pool_seen.leave++;
  ret_only();  // the routine's return to its caller
}
void callback(void) {
  EXPECT_EQ(guest_read32(guest_state().esp), 0x44A3Eu);
  pool_seen.calls.push_back(guest_read32(guest_state().esp + 4));
  ret_only();
}
void callback_stdcall(void) {  // removes its own argument
  pool_seen.calls.push_back(guest_read32(guest_state().esp + 4));
  guest_state().esp += 8;
}
void callback_esi(void) {  // clobbers ESI
  pool_seen.calls.push_back(guest_read32(guest_state().esp + 4));
  guest_state().esi = 0x1234;
  ret_only();
}
void stub_add(void) {
  pool_seen.adds++;
  guest_state().eax = kBase;
  ret_only();
}
// Removes 16 bytes, the return address and three arguments, as a stdcall routine does. The heap
// tests expect the same 16 from the hooks.
void stub_alloc(void) {
  pool_seen.allocs++;
  guest_state().eax = pool_seen.alloc_answer;
  guest_state().esp += 16;
}
void stub_free(void) {
  pool_seen.frees++;
  guest_state().eax = 1;
  guest_state().esp += 16;
}

// These lie in the range that the guard accepts as code; the cut test uses 0x10FFF and 0x00400000
// as addresses outside it. kFuncUnknown gets no dispatch row, so calling it fails to resolve.
constexpr uint32_t kFunc = 0x00020000, kFuncStdcall = 0x00020100, kFuncEsi = 0x00020200, kFuncUnknown = 0x00020300;

class Pool : public Patches {
 protected:
  void SetUp() override {
    Patches::SetUp();
    pool_seen = PoolSeen{};
    guest_write32(POOL_CAPACITY, kCapacity);
    guest_write32(POOL_USED, 4);
    guest_write32(POOL_BASE, kBase);
    static const DispatchRow rows[] = {{kFunc, callback},     {kFuncStdcall, callback_stdcall},
                                       {kFuncEsi, callback_esi}, {0x2AC080, stub_node},
                                       {0x2AC930, stub_enter}, {0x2AC9C0, stub_leave}};
    ASSERT_TRUE(dispatch_bind<0>(rows, 6));
    static const HookedRow hooked[] = {{0x044830, stub_add}, {0x230435, stub_alloc}, {0x230BEC, stub_free}};
    ASSERT_TRUE(hooked_bind<0>(hooked, 3));
  }
  // Writes node n of the pool (or any address) with its callback, argument and next node.
  static uint32_t node(uint32_t at, uint32_t func, uint32_t arg, uint32_t next) {
    guest_write32(at, func);
    guest_write32(at + 4, arg);
    guest_write32(at + 8, next);
    return at;
  }
  static uint32_t slot(uint32_t n) { return kBase + 80 * n; }
  // Runs the list as its caller does: the head word's address as the one argument, cdecl.
  std::string run(uint32_t head) {
    guest_write32(kList, head);
    StderrCapture err;
    // The 4 is how far ESP must rise: just the return address, since the caller removes the list
    // argument. Capturing starts after the head is written, so the text holds the output of this
    // one run.
    EXPECT_TRUE(call_hook(pool_hook_run_callbacks<0>, kTop, kReturn, {kList}, 4));
    return err.text();
  }
};

// A hook calls on to whatever hooked_translation gives for its address. If that were the hook, it
// would call itself without end.
TEST_F(Pool, EachHookReachesTheRoutineItReplacesAndNotItself) {
  struct {
    uint32_t va;
    GuestFn hook;
  } hooks[] = {{0x044830, pool_hook_add_callback<0>},
               {0x230435, pool_hook_RtlAllocateHeap<0>},
               {0x230BEC, pool_hook_RtlFreeHeap<0>}};
  for (auto &h : hooks) {
    EXPECT_NE(hooked_translation<0>(h.va), nullptr);
    EXPECT_NE(hooked_translation<0>(h.va), h.hook);
  }
}

TEST_F(Pool, ARunCallsEveryLiveNodeInOrderWithTheStackAndEsiAsTheRoutineLeavesThem) {
  node(slot(0), kFunc, 10, slot(5));
  // Slot 5 lies above POOL_USED, which is 4, and must still be called: the guard goes by the
  // pool's bounds, not by the number in use. The order follows the next links, not the addresses.
  node(slot(5), kFunc, 11, slot(2));
  node(slot(2), kFunc, 12, 0);
  std::string err = run(slot(0));
  EXPECT_EQ(pool_seen.calls, (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(pool_seen.node_esi, (std::vector<uint32_t>{slot(0), slot(5), slot(2)}));
  EXPECT_EQ(pool_seen.node_ecx, (std::vector<uint32_t>{slot(0) + 16, slot(5) + 16, slot(2) + 16}));
  EXPECT_EQ(pool_seen.enter, 1);
  EXPECT_EQ(pool_seen.leave, 1);
  EXPECT_EQ(count_of(err, "[POOL] render callback pool at 0x00400000-0x00400500\n"), 1);
  EXPECT_EQ(count_of(err, "[POOL] callback"), 0);
  EXPECT_EQ(run(0).find("pool at"), std::string::npos) << "the pool is reported once while its base stays";
}

// Every bad second node that can be written links on to slot 1, a good node with argument 12. If
// the walk went past the bad one, 12 would appear among the calls. An address without memory
// cannot be written, so its fields are logged as 0. The leave routine must run even after a cut,
// as the caller expects its stack and registers back.
TEST_F(Pool, AListIsCutAtTheFirstNodeThatIsNotALiveNodeOfThePool) {
  struct Case {
    const char *what;
    uint32_t second;       // the first node's next
    uint32_t second_func;  // written there when the address is backed
  } cases[] = {
      {"40 bytes into a node", slot(3) + 40, kFunc},
      {"below the pool", kBase - 80, kFunc},
      {"past the pool's end", kEnd, kFunc},
      {"a callback outside the code", slot(3), 0x00400000},
      {"a callback below the code", slot(3), 0x10FFF},
      {"into memory that is not there", kUnmapped, 0},
  };
  for (const Case &c : cases) {
    pool_reset();
    pool_seen = PoolSeen{};
    node(slot(0), kFunc, 10, c.second);
    if (c.second != kUnmapped) node(c.second, c.second_func, 11, slot(1));
    node(slot(1), kFunc, 12, 0);
    std::string err = run(slot(0));
    EXPECT_EQ(pool_seen.calls, (std::vector<uint32_t>{10})) << c.what;
    char line[400];
    snprintf(line, sizeof line,
             "[POOL] callback list 0x%08X: node 0x%08X (func 0x%08X arg 0x%08X next 0x%08X) is not a live node of the "
             "pool 0x00400000-0x00400500 (4 of 16 used); list cut there\n",
             kList, c.second, c.second == kUnmapped ? 0 : c.second_func, c.second == kUnmapped ? 0 : 11,
             c.second == kUnmapped ? 0 : slot(1));
    EXPECT_EQ(count_of(err, line), 1) << c.what << "\n" << err;
    EXPECT_EQ(pool_seen.leave, 1) << c.what;
  }
}

// callback_stdcall removes 8 bytes where 4 are expected, hence "esp +4". callback_esi leaves
// 0x1234 in ESI, where the walk keeps its node, here slot 1 at 0x00400000 + 80 = 0x00400050. The
// walk must restore both to find the next node. The callback without a translation gets its own
// message and no "came back" line.
TEST_F(Pool, ACallbackThatDisturbsTheStackOrEsiIsReportedAndTheWalkGoesOn) {
  node(slot(0), kFuncStdcall, 10, slot(1));
  node(slot(1), kFuncEsi, 11, slot(2));
  node(slot(2), kFuncUnknown, 12, slot(3));
  node(slot(3), kFunc, 13, 0);
  std::string err = run(slot(0));
  EXPECT_EQ(pool_seen.calls, (std::vector<uint32_t>{10, 11, 13}));
  EXPECT_EQ(count_of(err, "[POOL] callback 0x00020100 (arg 0x0000000A) came back with esi 0x00400000 (was 0x00400000) "
                          "and esp +4\n"),
            1)
      << err;
  EXPECT_EQ(count_of(err, "[POOL] callback 0x00020200 (arg 0x0000000B) came back with esi 0x00001234 (was 0x00400050) "
                          "and esp +0\n"),
            1)
      << err;
  EXPECT_EQ(count_of(err, "[ICALL] Failed to resolve VA 0x00020300"), 1) << "a callback without a translation";
  EXPECT_EQ(count_of(err, "came back"), 2);
}

// Two marks, 512 and 1024, are reported once each as the count passes them; 600 and 1025 stay
// silent. The add itself goes through all six times.
TEST_F(Pool, TheUseOfThePoolIsReportedAt512AndAgainAt1024) {
  guest_write32(POOL_CAPACITY, 4096);
  struct Step {
    uint32_t used;
    bool reported;
  } steps[] = {{511, false}, {512, true}, {600, false}, {1023, false}, {1024, true}, {1025, false}};
  for (const Step &s : steps) {
    guest_write32(POOL_USED, s.used);
    StderrCapture err;
    EXPECT_TRUE(call_hook(pool_hook_add_callback<0>, kTop, kReturn, {1, kFunc}, 4, kBase));
    std::string text = err.text();
    char line[96];
    snprintf(line, sizeof line, "[POOL] render callbacks: %u of 4096 nodes in a frame\n", s.used);
    EXPECT_EQ(count_of(text, line), s.reported ? 1 : 0) << s.used;
  }
  EXPECT_EQ(pool_seen.adds, 6);
}

// Nine adds give eight lines, so the message is capped. EAX starts as 0x77 to show that the hook
// itself sets the 0 for a dropped add. The return address 0x00044999 is what the log names as the
// caller.
TEST_F(Pool, AnAddToAFullPoolIsDroppedWithOnlyTheReturnAddressRemoved) {
  guest_write32(POOL_USED, kCapacity);
  node(slot(0), kFunc, 10, 0);
  StderrCapture err;
  for (int i = 0; i < 9; i++) {
    guest_state().eax = 0x77;
    EXPECT_TRUE(call_hook(pool_hook_add_callback<0>, kTop, 0x00044999, {kList, kFunc}, 4, 0u));
  }
  std::string text = err.text();
  EXPECT_EQ(pool_seen.adds, 0);
  EXPECT_EQ(guest_read32(slot(0) + 8), 0u) << "the lists are unchanged";
  EXPECT_EQ(count_of(text, "[POOL] render callback dropped: 16 of 16 nodes used, func 0x00020000 from 0x00044999\n"),
            8);
}

// The guard also counts the 32 header bytes before the pool. A block at kBase - 64 with 33 bytes
// ends at kBase - 31, one byte into them, while 16 bytes end at kBase - 48. The pool's end is
// exclusive, so a block at kEnd is clear of it.
TEST_F(Pool, HeapBlocksOverlappingThePoolAreReported) {
  struct Case {
    uint32_t block, size;
    bool reported;
  } cases[] = {
      {kBase - 16, 64, true},    // its header and the first node
      {kBase - 64, 16, false},   // ends 48 bytes before the pool
      {kBase - 64, 33, true},    // reaches into the 32 header bytes before it
      {kEnd, 64, false},         // just past the pool
      {kEnd - 4, 64, true},
      {0, 64, false},            // no block
      {0xFFFFFFF0, 0x100, false},  // a size that would wrap past 4 GiB ends there
  };
  for (const Case &c : cases) {
    pool_reset();
    pool_seen.alloc_answer = c.block;
    StderrCapture err;
    EXPECT_TRUE(call_hook(pool_hook_RtlAllocateHeap<0>, kTop, 0x00012345, {0x100, 0, c.size}, 16, c.block));
    std::string text = err.text();
    char line[160];
    snprintf(line, sizeof line,
             "[POOL] RtlAllocateHeap gave 0x%08X (%u bytes) inside the render callback pool 0x00400000; called from "
             "0x00012345\n",
             c.block, c.size);
    EXPECT_EQ(count_of(text, line), c.reported ? 1 : 0) << std::hex << c.block << " " << c.size;
  }
  StderrCapture err;
  // For a free, the third argument is the block's address, not a size. Slot 2 is 0x00400000 + 160
  // = 0x004000A0, and kEnd + 16 is outside, so one line is expected from two frees.
  EXPECT_TRUE(call_hook(pool_hook_RtlFreeHeap<0>, kTop, 0x00012345, {0x100, 0, slot(2)}, 16, 1u));
  EXPECT_TRUE(call_hook(pool_hook_RtlFreeHeap<0>, kTop, 0x00012345, {0x100, 0, kEnd + 16}, 16, 1u));
  std::string text = err.text();
  EXPECT_EQ(count_of(text, "[POOL] RtlFreeHeap of 0x004000A0 inside the render callback pool 0x00400000; called from "
                           "0x00012345\n"),
            1);
  EXPECT_EQ(count_of(text, "[POOL]"), 1);
  EXPECT_EQ(pool_seen.frees, 2);
  // A base of 0 means that no pool exists yet, so even a range over almost the whole address space
  // overlaps nothing.
  guest_write32(POOL_BASE, 0);
  EXPECT_FALSE(pool_overlaps(0, 0xFFFFFFFF)) << "no pool";
}

}  // namespace
