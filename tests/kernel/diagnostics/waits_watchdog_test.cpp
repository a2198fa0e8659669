// The guest-waits watchdog: hooks with stand-in translations, the create ring and the report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/program_table.h"
#include "host/clock.h"
#include "host/thread.h"
#include "kernel/diagnostics/waits_watchdog.h"
#include "layout_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"

namespace {

// ---- the clock and the log ----

std::atomic<uint64_t> fake_now{0};
uint64_t fake_clock(void) { return fake_now.load(); }

// The report's lines at the given time.
std::vector<std::string> report_at(uint64_t now) {
  fake_now.store(now);
  LogCapture log;
  program_waits_report();
  return log.lines();
}

// ---- stand-in translations: stdcall, waiting until released ----

std::atomic<bool> release{false};
std::atomic<int> translations_run{0};
uint32_t next_handle = 0x80000010;

void hold(void) {
  translations_run++;
  while (!release.load()) host_delay_ns(1000000);
}
void fake_wait_single(void) {
  hold();
  guest_state().eax = 0;
  guest_state().esp += 4 + 12;
}
void fake_wait_multiple(void) {
  hold();
  guest_state().eax = 0;
  guest_state().esp += 4 + 20;
}
void fake_create_thread(void) {
  translations_run++;
  guest_state().eax = next_handle;
  guest_state().esp += 4 + 24;
}
const WaitsTranslations fakes = {fake_wait_single, fake_wait_multiple, fake_create_thread};

// One guest thread: an optional thread-start probe, then one hooked call, on its own guest stack.
struct GuestThread {
  uint32_t stack_top;
  uint32_t routine, argument;  // thread-start probe arguments (routine 0: no probe)
  GuestFn hook;
  uint32_t return_address;
  std::vector<uint32_t> args;
  bool exit_after = false;
  HostThread *thread = nullptr;

  static int run(void *user) {
    GuestThread *t = (GuestThread *)user;
    if (t->routine) {
      hook_stack(t->stack_top, 0x22D5F0, {t->routine, t->argument});
      waits_note_thread_start<0>();
    }
    hook_stack(t->stack_top, t->return_address, t->args);
    t->hook();
    if (t->exit_after) waits_note_thread_exit<0>();
    return 0;
  }
  void start(void) { thread = host_thread_create("guest-waiter", run, this); }
  void join(void) {
    if (thread) host_thread_join(thread);
    thread = nullptr;
  }
};

void await_translations(int n) {
  uint64_t deadline = host_clock_ns() + 2000000000ull;
  while (translations_run.load() < n && host_clock_ns() < deadline) host_delay_ns(1000000);
  ASSERT_GE(translations_run.load(), n);
}

bool has_line(const std::vector<std::string> &lines, const std::string &line) {
  for (const std::string &l : lines)
    if (l == line) return true;
  return false;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

class WaitsWatchdog : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(space.ok());
    program_set_current(0);
    waits_reset<0>();
    waits_install<0>(&fakes);
    waits_set_clock(fake_clock);
    fake_now.store(100000000000ull);
    release.store(false);
    translations_run.store(0);
  }
  void TearDown() override {
    release.store(true);
    waits_set_clock(nullptr);
    waits_install<0>(nullptr);
  }
  std::vector<uint8_t> image = build_xbe(small_xbe());
  LaidOut space{image};
};

const uint64_t T0 = 100000000000ull;
const uint64_t MS = 1000000ull;

TEST_F(WaitsWatchdog, ReportsAWaitOnlyOnceItHasLastedTwoSeconds) {
  GuestThread waiter{0x200000, 0x11000, 0x42, waits_hook_wait_single<0>, 0x12345, {0x1234, 5000}};
  waiter.start();
  await_translations(1);
  EXPECT_EQ(report_at(T0 + 1900 * MS), std::vector<std::string>{"guest waits lasting over 2 s:"});
  std::vector<std::string> lines = report_at(T0 + 2000 * MS);
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  char want[256];
  snprintf(want, sizeof want,
           "  thread %llu (routine 0x00011000, argument 0x00000042): WaitForSingleObjectEx [0x00001234], timeout 5000 "
           "ms, from 0x00012345, 2.0 s",
           (unsigned long long)waits_tables<0>().records[0].thread_id);
  EXPECT_EQ(lines[1], want);
  release.store(true);
  waiter.join();
  EXPECT_EQ(report_at(T0 + 5000 * MS).size(), 1u) << "the wait ended";
}

TEST_F(WaitsWatchdog, AWaitOnTwelveHandlesShowsEightAndKeepsTheCount) {
  for (uint32_t i = 0; i < 12; i++) guest_write32(0x300000 + 4 * i, 0x100 + i);
  GuestThread waiter{0x200000, 0, 0, waits_hook_wait_multiple<0>, 0x22222, {12, 0x300000, 1, 0xFFFFFFFF}};
  waiter.start();
  await_translations(1);
  std::vector<std::string> lines = report_at(T0 + 3000 * MS);
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_NE(lines[1].find(": WaitForMultipleObjectsEx [0x00000100 0x00000101 0x00000102 0x00000103 0x00000104 "
                          "0x00000105 0x00000106 0x00000107] all, timeout -1 ms, from 0x00022222, 3.0 s"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(waits_tables<0>().records[0].handle_count, 12u);
  release.store(true);
  waiter.join();
  // A null or unreadable array keeps zeros; "any" for a wait on one of them.
  release.store(false);
  translations_run.store(0);
  GuestThread unreadable{0x210000, 0, 0, waits_hook_wait_multiple<0>, 0x22222, {2, 0xFFFFFFF0, 0, 10}};
  unreadable.start();
  await_translations(1);
  lines = report_at(T0 + 6000 * MS);
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_NE(lines[1].find("[0x00000000 0x00000000] any, timeout 10 ms"), std::string::npos) << lines[1];
  release.store(true);
  unreadable.join();
}

TEST_F(WaitsWatchdog, NamesTheCreatedThreadBehindAHandleUntilItIsClosed) {
  // The title creates a thread for routine 0x11000 with parameter 0x42 and gets its handle.
  next_handle = 0x80000010;
  EXPECT_TRUE(call_hook(waits_hook_create_thread<0>, 0x220000, 0x33333, {0, 0, 0x11000, 0x42, 0, 0}, 28, 0x80000010u));
  EXPECT_EQ(waits_find_created<0>(0x80000010), 0);
  EXPECT_EQ(waits_find_created<0>(0x80000011), -1);
  EXPECT_EQ(waits_find_created<0>(0), -1);
  // That thread runs and itself waits; another thread waits on its handle.
  GuestThread child{0x200000, 0x11000, 0x42, waits_hook_wait_single<0>, 0x44444, {0x99, 0xFFFFFFFF}};
  child.start();
  await_translations(2);
  GuestThread parent{0x210000, 0x12000, 0, waits_hook_wait_single<0>, 0x55555, {0x80000010, 0xFFFFFFFF}};
  parent.start();
  await_translations(3);
  std::vector<std::string> lines = report_at(T0 + 4000 * MS);
  std::string text = joined(lines);
  EXPECT_TRUE(has_line(lines, "    0x80000010 is the thread created for routine 0x00011000, argument 0x00000042")) << text;
  EXPECT_TRUE(has_line(lines, "    it is still running, waiting itself:")) << text;
  EXPECT_EQ(lines.size(), 1u + 1 + 1 + 2 + 1) << text;  // header, child, parent, its handle's two lines, child again
  // The child's wait ends and it exits: its handle was never signalled.
  release.store(true);
  child.join();
  parent.join();
  release.store(false);
  translations_run.store(0);
  GuestThread child_gone{0x200000, 0x11000, 0x42, waits_hook_wait_single<0>, 0x44444, {0x99, 0}};
  child_gone.exit_after = true;
  release.store(true);
  child_gone.start();
  child_gone.join();
  release.store(false);
  GuestThread waiting_again{0x210000, 0, 0, waits_hook_wait_single<0>, 0x55555, {0x80000010, 0xFFFFFFFF}};
  waiting_again.start();
  await_translations(2);
  lines = report_at(T0 + 8000 * MS);
  text = joined(lines);
  EXPECT_TRUE(has_line(lines, "    0x80000010 is the thread created for routine 0x00011000, argument 0x00000042")) << text;
  // The first child still has its record (never exited, not waiting) and the second has exited.
  EXPECT_TRUE(has_line(lines, "    it is still running, not in a wait")) << text;
  // Once the title closes the handle the value no longer names a created thread.
  hook_stack(0x220000, 0x66666, {0x80000010});
  waits_note_handle_close<0>();
  EXPECT_EQ(waits_find_created<0>(0x80000010), -1);
  lines = report_at(T0 + 9000 * MS);
  EXPECT_EQ(lines.size(), 2u) << joined(lines);
  release.store(true);
  waiting_again.join();
}

TEST_F(WaitsWatchdog, AThreadWhoseRoutineEndedIsReportedAsGone) {
  next_handle = 0x80000020;
  EXPECT_TRUE(call_hook(waits_hook_create_thread<0>, 0x220000, 0x33333, {0, 0, 0x13000, 7, 0, 0}, 28, 0x80000020u));
  GuestThread ended{0x200000, 0x13000, 7, waits_hook_wait_single<0>, 0x1, {0x5, 0}};
  ended.exit_after = true;
  release.store(true);
  ended.start();
  ended.join();
  release.store(false);
  translations_run.store(0);
  GuestThread waiter{0x210000, 0, 0, waits_hook_wait_single<0>, 0x2, {0x80000020, 0xFFFFFFFF}};
  waiter.start();
  await_translations(1);
  std::vector<std::string> lines = report_at(T0 + 3000 * MS);
  EXPECT_TRUE(has_line(lines, "    no thread with that routine and argument is running: it ended, and its handle was "
                              "not signalled"))
      << joined(lines);
  release.store(true);
  waiter.join();
}

TEST_F(WaitsWatchdog, TheCreateRingKeepsTheNewest512) {
  for (uint32_t i = 0; i < 600; i++) {
    next_handle = 0x1000 + i;
    hook_stack(0x220000, 0x33333, {0, 0, 0x14000 + i, i, 0, 0});
    waits_hook_create_thread<0>();
  }
  EXPECT_EQ(waits_find_created<0>(0x1000), -1) << "overwritten";
  EXPECT_EQ(waits_find_created<0>(0x1000 + 599), 599 % 512);
  EXPECT_EQ(waits_find_created<0>(0x1000 + 100), 100);
  next_handle = 0;  // a failed CreateThread is not remembered
  EXPECT_TRUE(call_hook(waits_hook_create_thread<0>, 0x220000, 0x33333, {0, 0, 0x15000, 0, 0, 0}, 28, 0u));
  EXPECT_EQ(waits_tables<0>().created.load(), 600u);
}

TEST_F(WaitsWatchdog, ThreadsBeyondTheLastRecordAreNotTrackedButStillWait) {
  waits_tables<0>().handed_out.store(WAITS_RECORDS);
  release.store(true);
  GuestThread late{0x200000, 0x11000, 1, waits_hook_wait_single<0>, 0x1, {0x5, 0}};
  late.start();
  late.join();
  EXPECT_EQ(translations_run.load(), 1) << "the hooked function still ran";
  EXPECT_EQ(waits_tables<0>().handed_out.load(), (uint32_t)WAITS_RECORDS);
  EXPECT_EQ(report_at(T0 + 9000 * MS).size(), 1u);
}

TEST_F(WaitsWatchdog, HooksWithoutATranslationFailAndKeepTheStackBalanced) {
  waits_install<0>(nullptr);
  struct Case {
    GuestFn hook;
    std::vector<uint32_t> args;
    uint32_t eax;
  } cases[] = {
      {waits_hook_wait_single<0>, {0x5, 0, 0}, 0xFFFFFFFF},
      {waits_hook_wait_multiple<0>, {1, 0, 0, 0, 0}, 0xFFFFFFFF},
      {waits_hook_create_thread<0>, {0, 0, 0x11000, 0, 0, 0}, 0},
  };
  for (const Case &c : cases) {
    guest_state().eax = 0x1234;
    EXPECT_TRUE(call_hook(c.hook, 0x220000, 0x1, c.args, 4 + 4 * (uint32_t)c.args.size(), c.eax));
  }
  EXPECT_EQ(waits_tables<0>().created.load(), 0u);
}

TEST_F(WaitsWatchdog, OnlyTheCurrentProgramsCopyReports) {
  waits_reset<1>();
  waits_install<1>(&fakes);
  GuestThread waiter{0x200000, 0, 0, waits_hook_wait_single<0>, 0x1, {0x5, 0xFFFFFFFF}};
  waiter.start();
  await_translations(1);
  EXPECT_EQ(report_at(T0 + 3000 * MS).size(), 2u);
  program_set_current(1);
  EXPECT_EQ(report_at(T0 + 3000 * MS).size(), 1u) << "program 1's tables hold no wait";
  program_set_current(0);
  waits_install<1>(nullptr);
  release.store(true);
  waiter.join();
}

}  // namespace
