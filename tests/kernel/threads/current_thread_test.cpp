// KeGetCurrentThread as the title's start-up code uses it: the calling thread's thread record,
// whose +40 word is that thread's TLS data, on the boot thread, the main thread and workers.
#include "host/thread.h"
#include "host/waitable.h"
#include "routines_fixture.h"

namespace {

constexpr uint32_t ORD_CURRENT_THREAD = 104, ORD_CREATE_EX = 255;
constexpr uint32_t WORKER_TLS_ASKED = 0x44;  // rounded up to 0x50

struct Seen {
  std::atomic<uint32_t> record{0}, tls{0}, tls_was_zero{0}, id{0};
};
Seen main_seen, worker_seen[2];
std::atomic<int> workers_noted{0};
std::atomic<bool> workers_may_end{false};

// What guest start-up code does: `call [KeGetCurrentThread]`, then `mov eax, [eax+40]`, then it
// fills the TLS data.
void read_current_thread(Seen &s, uint32_t marker) {
  uint32_t record = call_slot(slot_for_ordinal(ORD_CURRENT_THREAD), {}).eax;
  s.record = record;
  s.id = record ? guest_read32(record + 300) : 0;
  uint32_t tls = record ? guest_read32(record + 40) : 0;
  s.tls = tls;
  bool zero = tls != 0;
  for (uint32_t i = 0; tls && i < WORKER_TLS_ASKED; i += 4) zero = zero && guest_read32(tls + i) == 0;
  s.tls_was_zero = zero;
  if (tls) guest_write32(tls, marker);
}

void main_routine(void) {
  read_current_thread(main_seen, 0x3A1A);
  routine_return(2, 0);
}

void worker_routine(void) {
  uint32_t which = routine_arg(0);
  read_current_thread(worker_seen[which], 0xB0 + which);
  workers_noted.fetch_add(1);
  while (!workers_may_end.load()) host_sleep(1, false);
  routine_return(2, 0);
}

class CurrentThread : public RoutinesFixture {
 protected:
  void SetUp() override {
    RoutinesFixture::SetUp();
    // The boot thread block and record as the address-space layout writes them.
    guest_write32(0x4000 + 40, 0x760000);
    guest_write32(0x760000 + 40, 0x700000);
    xbox_KernelSlotBind(slot_for_ordinal(ORD_CURRENT_THREAD), ORD_CURRENT_THREAD);
    xbox_KernelSlotBind(slot_for_ordinal(ORD_CREATE_EX), ORD_CREATE_EX);
    FakeProgram::routines()[0x30000] = main_routine;
    FakeProgram::routines()[0x31000] = worker_routine;
  }
  // PsCreateSystemThreadEx: handle out at 0x5000 + 8k, thread id out at 0x5004 + 8k.
  void create_ex(uint32_t routine, uint32_t context, uint32_t tls_bytes, uint32_t k) {
    call_slot(slot_for_ordinal(ORD_CREATE_EX),
              {0x5000 + 8 * k, 0, 0x10000, tls_bytes, 0x5004 + 8 * k, context, 0, 0, 0, routine});
  }
};

TEST_F(CurrentThread, TheBootThreadsRecordHoldsItsTlsData) {
  KernelCallResult r = call_slot(slot_for_ordinal(ORD_CURRENT_THREAD), {});
  EXPECT_EQ(r.eax, 0x760000u);
  EXPECT_EQ(r.esp_delta, 4) << "no arguments";
  EXPECT_EQ(guest_read32(r.eax + 40), 0x700000u);
  guest_state().fs_base = 0x20000000;  // a thread block outside guest memory answers no thread
  EXPECT_EQ(call_slot(slot_for_ordinal(ORD_CURRENT_THREAD), {}).eax, 0u);
  guest_state().fs_base = 0x4000;
}

TEST_F(CurrentThread, TheMainThreadAndEachWorkerSeeTheirOwnRecordAndTlsData) {
  create_ex(0x30000, 0, 0, 0);  // the title's main routine, inline on this thread
  EXPECT_EQ(main_seen.record.load(), guest_read32(0x4000 + 40));
  EXPECT_NE(main_seen.record.load(), 0x760000u) << "the main thread has a record of its own";
  EXPECT_EQ(main_seen.id.load(), guest_read32(0x5004));
  EXPECT_EQ(main_seen.tls.load(), 0x700000u);

  workers_noted = 0;
  workers_may_end = false;
  create_ex(0x31000, 0, WORKER_TLS_ASKED, 1);
  create_ex(0x31000, 1, WORKER_TLS_ASKED, 2);
  HostObject *t[2] = {xbox_HostObjectFromHandle(guest_read32(0x5008)), xbox_HostObjectFromHandle(guest_read32(0x5010))};
  ASSERT_NE(t[0], nullptr);
  ASSERT_NE(t[1], nullptr);
  while (workers_noted.load() < 2) host_sleep(1, false);
  uint32_t records[2], data[2];
  for (int w = 0; w < 2; w++) {
    SCOPED_TRACE(w);
    records[w] = worker_seen[w].record.load();
    data[w] = worker_seen[w].tls.load();
    EXPECT_NE(records[w], 0u);
    EXPECT_NE(records[w], main_seen.record.load());
    EXPECT_EQ(worker_seen[w].id.load(), guest_read32(0x5004 + 8 * (w + 1)));
    EXPECT_NE(data[w], 0u);
    EXPECT_EQ(data[w] % 16, 0u) << std::hex << data[w];
    EXPECT_GE(data[w], ROUTINE_HEAP_START) << "a guest heap block";
    EXPECT_TRUE(worker_seen[w].tls_was_zero.load()) << "zero-filled, as large as asked";
    EXPECT_EQ(guest_read32(data[w]), 0xB0u + w);
  }
  // Two live workers' TLS data do not overlap, and neither is the main thread's.
  EXPECT_TRUE(data[0] + 0x50 <= data[1] || data[1] + 0x50 <= data[0]) << std::hex << data[0] << " " << data[1];
  EXPECT_EQ(guest_read32(0x700000), 0x3A1Au);
  workers_may_end = true;
  for (HostObject *h : t) {
    EXPECT_EQ(host_wait(1, &h, false, 10000, false), 0u);
    host_object_close(h);
  }
  // The records stay; the TLS data went with their threads.
  EXPECT_EQ(guest_read32(records[0] + 40), 0u);
  EXPECT_EQ(guest_read32(records[1] + 40), 0u);
}

}  // namespace
