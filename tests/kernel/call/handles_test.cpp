// Guest handles: values, the same handle for the same object, duplicates, references, and close
// racing use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/call/handles.h"
#include "support/kernel_call.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct TestObject {
  KernelObject base;
  std::atomic<int> *destroyed;
  int payload;
};

static void destroy_test_object(KernelObject *o) {
  TestObject *t = (TestObject *)o;
  t->destroyed->fetch_add(1);
  t->payload = -1;
  delete t;
}

static TestObject *make_object(std::atomic<int> *destroyed, int payload = 7) {
  TestObject *t = new TestObject;
  xbox_ObjectInit(&t->base, 99, destroy_test_object);
  t->destroyed = destroyed;
  t->payload = payload;
  return t;
}

class Handles : public ::testing::Test {
 protected:
  void TearDown() override { xbox_HandleTableReset(); }
  std::atomic<int> destroyed{0};
};

TEST_F(Handles, SameObjectGetsTheSameHandleAndIndicesAreReused) {
  TestObject *a = make_object(&destroyed);
  uint32_t h = xbox_HandleFromHost(&a->base);
  EXPECT_EQ(h, 0x48000001u);
  EXPECT_EQ(xbox_HandleFromHost(&a->base), h);
  TestObject *b = make_object(&destroyed);
  EXPECT_EQ(xbox_HandleFromHost(&b->base), 0x48000002u);
  EXPECT_EQ(xbox_HandleRemove(h), 1);
  EXPECT_EQ(xbox_HandleRemove(h), 0);
  EXPECT_EQ(destroyed.load(), 0);  // the creator's reference is still held
  TestObject *c = make_object(&destroyed);
  EXPECT_EQ(xbox_HandleFromHost(&c->base), h);
  EXPECT_EQ(xbox_HandleFromHost(nullptr), 0u);
  EXPECT_EQ(xbox_HandleFromHost((KernelObject *)~(uintptr_t)0), 0u);
  xbox_ObjectRelease(&a->base);
  EXPECT_EQ(destroyed.load(), 1);
  xbox_ObjectRelease(&b->base);
  xbox_ObjectRelease(&c->base);
}

TEST_F(Handles, ValuesOutsideTheTableAreRefused) {
  TestObject *a = make_object(&destroyed);
  uint32_t h = xbox_HandleFromHost(&a->base);
  struct Case {
    uint32_t value;
    GuestHandleKind kind;
    int64_t pseudo;
  };
  const Case cases[] = {
      {h, GUEST_HANDLE_OBJECT, 0},           {0xFFFFFFFE, GUEST_HANDLE_PSEUDO, -2}, {0xFFFFFFFF, GUEST_HANDLE_PSEUDO, -1},
      {0xFFFFFFF0, GUEST_HANDLE_PSEUDO, -16}, {0xDECD0001, GUEST_HANDLE_DVD, 0},     {0x48000000, GUEST_HANDLE_INVALID, 0},
      {0x48004000, GUEST_HANDLE_INVALID, 0}, {0x48000002, GUEST_HANDLE_INVALID, 0}, {0x1234, GUEST_HANDLE_INVALID, 0},
      {0, GUEST_HANDLE_INVALID, 0},          {0x49000001, GUEST_HANDLE_INVALID, 0}, {0xFFFFFFEF, GUEST_HANDLE_INVALID, 0},
  };
  for (const Case &c : cases) {
    GuestHandleRef r = xbox_HandleToHost(c.value);
    EXPECT_EQ(r.kind, c.kind) << std::hex << c.value;
    if (c.kind == GUEST_HANDLE_OBJECT) {
      EXPECT_EQ(r.object, &a->base);
    }
    if (c.kind == GUEST_HANDLE_PSEUDO) {
      EXPECT_EQ(r.pseudo, c.pseudo);
    }
    xbox_HandleRefRelease(&r);
  }
  EXPECT_EQ(xbox_HandleRemove(0x1234), 0);
  EXPECT_EQ(xbox_HandleRemove(0xFFFFFFFE), 0);
  xbox_ObjectRelease(&a->base);
}

TEST_F(Handles, DuplicateIsADistinctRecordOnTheSameObject) {
  TestObject *a = make_object(&destroyed);
  uint32_t h = xbox_HandleFromHost(&a->base);
  xbox_ObjectRelease(&a->base);  // the table's references keep it
  uint32_t d = xbox_HandleDuplicate(h);
  EXPECT_NE(d, 0u);
  EXPECT_NE(d, h);
  EXPECT_EQ(xbox_HandleRemove(h), 1);
  EXPECT_EQ(destroyed.load(), 0);
  GuestHandleRef r = xbox_HandleToHost(d);
  ASSERT_EQ(r.kind, GUEST_HANDLE_OBJECT);
  EXPECT_EQ(((TestObject *)r.object)->payload, 7);
  xbox_HandleRefRelease(&r);
  EXPECT_EQ(xbox_HandleRemove(d), 1);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(xbox_HandleDuplicate(h), 0u);
}

TEST_F(Handles, LookupKeepsTheObjectAliveAcrossAClose) {
  TestObject *a = make_object(&destroyed);
  uint32_t h = xbox_HandleFromHost(&a->base);
  xbox_ObjectRelease(&a->base);
  GuestHandleRef r = xbox_HandleToHost(h);
  ASSERT_EQ(r.kind, GUEST_HANDLE_OBJECT);
  EXPECT_EQ(xbox_HandleRemove(h), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(((TestObject *)r.object)->payload, 7);
  xbox_HandleRefRelease(&r);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(Handles, FullTableAnswersZero) {
  std::vector<TestObject *> objects;
  for (uint32_t i = 0; i < GUEST_HANDLE_LIMIT; i++) {
    objects.push_back(make_object(&destroyed));
    ASSERT_EQ(xbox_HandleFromHost(&objects.back()->base), GUEST_HANDLE_BASE | (i + 1));
  }
  TestObject *extra = make_object(&destroyed);
  CaptureStderr();
  EXPECT_EQ(xbox_HandleFromHost(&extra->base), 0u);
  EXPECT_EQ(GetCapturedStderr(), "  [BRIDGE] handle table full\n");
  xbox_ObjectRelease(&extra->base);
  for (TestObject *o : objects) xbox_ObjectRelease(&o->base);
}

// Users look a handle up and read the object while another thread closes and re-creates it.
// Every object is destroyed exactly once and never while a user holds it (checked under
// ThreadSanitizer and by the payload).
TEST_F(Handles, CloseRacingUseIsClean) {
  const int rounds = 3000;
  std::atomic<uint32_t> current{0};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto user = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      GuestHandleRef r = xbox_HandleToHost(current.load(std::memory_order_relaxed));
      if (r.kind == GUEST_HANDLE_OBJECT && ((TestObject *)r.object)->payload != 7) bad++;
      xbox_HandleRefRelease(&r);
    }
  };
  std::thread u1(user), u2(user), u3(user);
  for (int i = 0; i < rounds; i++) {
    TestObject *o = make_object(&destroyed);
    uint32_t h = xbox_HandleFromHost(&o->base);
    xbox_ObjectRelease(&o->base);
    current.store(h);
    if (i % 3 == 0) {
      uint32_t d = xbox_HandleDuplicate(h);
      xbox_HandleRemove(d);
    }
    EXPECT_EQ(xbox_HandleRemove(h), 1);
  }
  stop.store(true);
  u1.join();
  u2.join();
  u3.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(destroyed.load(), rounds);
}

class HandleStore : public KernelCallFixture {};

TEST_F(HandleStore, NewHandleIsWrittenToGuestMemory) {
  std::atomic<int> destroyed{0};
  TestObject *a = make_object(&destroyed);
  guest_write32(0x2000, 0);
  xbox_HandleStoreNew(0x2000, &a->base);
  EXPECT_EQ(guest_read32(0x2000), 0x48000001u);
  xbox_HandleStoreNew(0, &a->base);  // no address: nothing
  xbox_HandleStoreNew(0xFFFFFFF0, &a->base);  // not guest memory: refused
  xbox_ObjectRelease(&a->base);
  xbox_HandleTableReset();
  EXPECT_EQ(destroyed.load(), 1);
}
