// The file exports through their bridges against temporary game and save folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <sys/stat.h>

#include "host/waitable.h"
#include "kernel/call/handles.h"
#include "kernel/files/files.h"
#include "kernel/files/paths.h"
#include "kernel/files/symlinks.h"
#include "kernel/memory/heap.h"
#include "kernel/sync/shadows.h"
#include "kernel/threads/routines.h"
#include "support/kernel_call.h"
#include "support/test_support.h"

enum : uint32_t {
  NAME_TEXT = 0x20000, NAME_STRING = 0x21000, ATTRIBUTES = 0x21100, BLOCK = 0x21200, HANDLE_OUT = 0x21300,
  BUFFER = 0x30000, OFFSET = 0x21400, RECORD = 0x40000,
};

class Files : public KernelCallFixture {
 protected:
  void SetUp() override {
    KernelCallFixture::SetUp();
    game = dir / "game";
    save = dir / "saves";
    mkdir(game.c_str(), 0777);
    xbox_SymlinkTableReset();
    xbox_SetPartition1Root((save + "/E").c_str());
    xbox_PathInit(game.c_str(), save.c_str());
    xbox_FileTablesReset();
    xbox_FileReadLines(true);
  }
  void TearDown() override {
    xbox_HandleTableReset();
    KernelCallFixture::TearDown();
  }
  uint32_t attributes(const std::string &name, uint32_t root = 0) {
    memcpy(guest_host_ptr(NAME_TEXT), name.data(), name.size());
    guest_write16(NAME_STRING, (uint16_t)name.size());
    guest_write16(NAME_STRING + 2, (uint16_t)name.size());
    guest_write32(NAME_STRING + 4, NAME_TEXT);
    guest_write32(ATTRIBUTES, root);
    guest_write32(ATTRIBUTES + 4, NAME_STRING);
    guest_write32(ATTRIBUTES + 8, 0);
    return ATTRIBUTES;
  }
  // NtCreateFile; the handle, and the status block's words checked against EAX.
  uint32_t create(const std::string &name, uint32_t disposition, uint32_t access = 0x80000000, uint32_t options = 0x20,
                  uint32_t *handle = nullptr, uint32_t root = 0) {
    guest_write32(HANDLE_OUT, 0);
    guest_write32(BLOCK, 0x12345678);
    uint32_t eax = call_ordinal(190, {HANDLE_OUT, access, attributes(name, root), BLOCK, 0, 0, 7, disposition, options}).eax;
    EXPECT_EQ(guest_read32(BLOCK), eax) << name;
    if (handle) *handle = guest_read32(HANDLE_OUT);
    return eax;
  }
  uint32_t read(uint32_t handle, uint32_t length, int64_t offset, uint32_t event = 0) {
    guest_write64(OFFSET, (uint64_t)offset);
    return call_ordinal(219, {handle, event, 0, 0, BLOCK, BUFFER, length, offset == -2 ? 0u : (uint32_t)OFFSET}).eax;
  }
  uint32_t info() { return guest_read32(BLOCK + 4); }
  TempDir dir;
  std::string game, save;
};

TEST_F(Files, DvdDeviceIsASyntheticHandleInAnyCase) {
  for (const char *n : {"\\Device\\CdRom0", "\\??\\\\device\\CDROM0"}) {
    uint32_t h;
    EXPECT_EQ(create(n, 1, 0x80000000, 0x20, &h), 0u) << n;
    EXPECT_EQ(h, (uint32_t)GUEST_DVD_HANDLE);
    EXPECT_EQ(info(), 1u);
    EXPECT_EQ(call_ordinal(187, {h}).eax, 0u);
  }
}

TEST_F(Files, DispositionsAndTheirInformation) {
  uint32_t h;
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\new.sav", 1), 0xC0000034u);
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\new.sav", 3, 0xC0000000, 0x20, &h), 0u);
  EXPECT_EQ(info(), 1u);
  EXPECT_NE(h, 0u);
  call_ordinal(187, {h});
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\two.sav", 2, 0xC0000000, 0x20, &h), 0u);
  EXPECT_EQ(info(), 2u);
  call_ordinal(187, {h});
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\missing\\x", 1), 0xC000003Au);
  // The last create error belongs to the thread that made the create.
  std::thread other([] {
    FileObjectName name = {"\\Device\\Harddisk0\\Partition1\\none", nullptr, true};
    FileCreateResult r;
    EXPECT_EQ(xbox_NtCreateFile(&name, 0x80000000, 0, 1, 0, &r), 0xC0000034u);
    EXPECT_EQ(xbox_LastCreateError(), 2u);
  });
  other.join();
  EXPECT_EQ(xbox_LastCreateError(), 3u);
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\..\\..\\etc\\passwd", 1), 0xC000003Au);
  EXPECT_EQ(create("/etc/passwd", 1), 0xC000003Au);
  // An existing folder opened as a directory with create succeeds.
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\dir", 2, 0x80000000, 0x21, &h), 0u);
  call_ordinal(187, {h});
  EXPECT_EQ(create("\\Device\\Harddisk0\\Partition1\\dir", 2, 0x80000000, 0x21, &h), 0u);
  call_ordinal(187, {h});
}

TEST_F(Files, GameFolderIsReadOnlyAndMixedCaseNamesResolve) {
  write_text(game + "/Data.BIN", "abcdef");
  uint32_t h;
  EXPECT_EQ(create("D:\\data.bin", 1, 0x40000000), 0xC0000022u);
  EXPECT_EQ(create("D:\\new.bin", 2, 0x40000000), 0xC0000022u);
  ASSERT_EQ(create("D:\\DATA.bin", 1, 0x80000000, 0x20, &h), 0u);
  EXPECT_EQ(read(h, 4, 1), 0u);
  EXPECT_EQ(info(), 4u);
  EXPECT_EQ(memcmp(guest_host_ptr(BUFFER), "bcde", 4), 0);
  EXPECT_EQ(read(h, 4, -2), 0u);  // the current position follows the last read
  EXPECT_EQ(info(), 1u);
  EXPECT_EQ(read(h, 4, -2), 0xC0000011u);
  EXPECT_EQ(info(), 0u);
  EXPECT_EQ(call_ordinal(236, {h, 0, 0, 0, BLOCK, BUFFER, 4, 0}).eax, 0xC0000022u);
  EXPECT_EQ(call_ordinal(195, {attributes("D:\\data.bin")}).eax, 0xC0000022u);
  call_ordinal(187, {h});
}

TEST_F(Files, WritesReadsAndNonHandlesAreRefused) {
  uint32_t h;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\w.sav", 2, 0xC0000000, 0x20, &h), 0u);
  memcpy(guest_host_ptr(BUFFER), "hello", 5);
  EXPECT_EQ(call_ordinal(236, {h, 0, 0, 0, BLOCK, BUFFER, 5, 0}).eax, 0u);
  EXPECT_EQ(info(), 5u);
  EXPECT_EQ(read(h, 5, 0), 0u);
  EXPECT_EQ(memcmp(guest_host_ptr(BUFFER), "hello", 5), 0);
  EXPECT_EQ(read(0x12345678, 4, 0), (uint32_t)XBOX_STATUS_INVALID_HANDLE);
  EXPECT_EQ(guest_read32(BLOCK), (uint32_t)XBOX_STATUS_INVALID_HANDLE);
  EXPECT_EQ(call_ordinal(219, {h, 0, 0, 0, BLOCK, 0xFF000000, 16, 0}).eax, 0xC0000005u);
  EXPECT_EQ(call_ordinal(198, {h, BLOCK}).eax, 0u);
  call_ordinal(187, {h});
  EXPECT_EQ(read_text(save + "/E/w.sav"), "hello");
  EXPECT_EQ(call_ordinal(195, {attributes("\\Device\\Harddisk0\\Partition1\\w.sav")}).eax, 0u);
  EXPECT_EQ(call_ordinal(195, {attributes("\\Device\\Harddisk0\\Partition1\\w.sav")}).eax, 0xC0000034u);
}

TEST_F(Files, PartitionTailReadsAsZeros) {
  uint32_t h;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition3", 1, 0x80000000, 0x20, &h), 0u);
  memset(guest_host_ptr(BUFFER), 0xAA, 4096);
  EXPECT_EQ(read(h, 4096, 0x2EDFF800), 0u);
  EXPECT_EQ(info(), 2048u);
  EXPECT_EQ(guest_read32(BUFFER + 2044), 0u);
  EXPECT_EQ(guest_read8(BUFFER + 2048), 0xAAu);
  EXPECT_EQ(read(h, 4096, 0x2EE00000), 0xC0000011u);
  EXPECT_EQ(info(), 0u);
  // Size queries of a raw partition answer the partition's size, not the image file's.
  EXPECT_EQ(call_ordinal(211, {h, BLOCK, RECORD, 24, 5}).eax, 0u);
  EXPECT_EQ(guest_read64(RECORD + 8), 0x2EE00000u);
  EXPECT_EQ(call_ordinal(211, {h, BLOCK, RECORD, 56, 34}).eax, 0u);
  EXPECT_EQ(guest_read64(RECORD + 32), 0x2EE00000u);
  call_ordinal(187, {h});
  // A closed handle leaves the partition table: a new file with the same handle value has no tail.
  write_text(save + "/E/small", "s");
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\small", 1, 0x80000000, 0x20, &h), 0u);
  EXPECT_EQ(read(h, 4096, 0x1000), 0xC0000011u);
  call_ordinal(187, {h});
}

TEST_F(Files, ReadCompletesThroughAnEvent) {
  write_text(save + "/E/a.bin", "xyz");
  HostObject *event = host_event_create(true, false);
  uint32_t ev = xbox_HostObjectHandle(host_object_duplicate(event));
  uint32_t h;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\a.bin", 1, 0x80000000, 0, &h), 0u);
  EXPECT_EQ(read(h, 3, 0, ev), 0u);
  EXPECT_EQ(host_wait_one(event, 0, false), 0u);
  host_object_close(event);
  call_ordinal(187, {h});
  call_ordinal(187, {ev});
}

static int apc_runs;
static uint32_t apc_arguments[2];
static void completion_routine(void) {
  apc_runs++;
  apc_arguments[0] = guest_read32(guest_state().esp + 4);
  apc_arguments[1] = guest_read32(guest_state().esp + 8);
}

TEST_F(Files, ReadCompletesThroughAnApcAtTheNextDrain) {
  write_text(save + "/E/a.bin", "xyz");
  FakeProgram::routines()[0x50000] = completion_routine;
  apc_runs = 0;
  uint32_t h;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\a.bin", 1, 0x80000000, 0, &h), 0u);
  guest_write64(OFFSET, 0);
  EXPECT_EQ(call_ordinal(219, {h, 0, 0x50000, 0x777, BLOCK, BUFFER, 3, OFFSET}).eax, 0u);
  EXPECT_EQ(apc_runs, 0);  // queued, delivered at the thread's next alertable point
  EXPECT_EQ(xbox_ApcDrain(), 1u);
  EXPECT_EQ(apc_runs, 1);
  EXPECT_EQ(apc_arguments[0], 0x777u);
  EXPECT_EQ(apc_arguments[1], (uint32_t)BLOCK);
  // The library's runner calls the completion routine with status, information and block.
  EXPECT_EQ(call_ordinal(232, {0x50000, BLOCK, 0}).eax, 0u);
  EXPECT_EQ(apc_runs, 2);
  EXPECT_EQ(apc_arguments[0], 0u);
  EXPECT_EQ(apc_arguments[1], 3u);
  call_ordinal(187, {h});
}

TEST_F(Files, AsyncHandlesAnswerPendingWithEverythingComplete) {
  write_text(save + "/E/a.bin", "xyz");
  setenv("RECOMP_ASYNC_IO", "1", 1);
  xbox_FileTablesReset();
  uint32_t async_handle, sync_handle, opened;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\a.bin", 1, 0x80000000, 0, &async_handle), 0u);
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\a.bin", 1, 0x80000000, 0x20, &sync_handle), 0u);
  ASSERT_EQ(call_ordinal(202, {HANDLE_OUT, 0x80000000, attributes("\\Device\\Harddisk0\\Partition1\\a.bin"), BLOCK, 7, 0}).eax, 0u);
  opened = guest_read32(HANDLE_OUT);
  EXPECT_EQ(read(async_handle, 3, 0), 0x103u);
  EXPECT_EQ(guest_read32(BLOCK), 0u);
  EXPECT_EQ(info(), 3u);
  EXPECT_EQ(read(sync_handle, 3, 0), 0u);
  EXPECT_EQ(read(opened, 3, 0), 0u);
  unsetenv("RECOMP_ASYNC_IO");
  xbox_FileTablesReset();
  for (uint32_t h : {async_handle, sync_handle, opened}) call_ordinal(187, {h});
}

TEST_F(Files, DirectoryEnumerationIsSortedAndMasked) {
  mkdir((save + "/E/d").c_str(), 0777);
  for (const char *n : {"b.txt", "A.txt", "c.dat"}) write_text(save + "/E/d/" + n, "1");
  uint32_t h;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\D", 1, 0x80000000, 0x21, &h), 0u);
  auto next = [&](uint32_t mask, uint32_t restart, std::string *name) {
    uint32_t s = call_ordinal(207, {h, 0, 0, 0, BLOCK, RECORD, 320, 1, mask, restart}).eax;
    name->assign((const char *)guest_host_ptr(RECORD + 64), guest_read32(RECORD + 60));
    return s;
  };
  std::string n;
  std::vector<std::string> seen;
  while (next(0, 0, &n) == 0) seen.push_back(n);
  EXPECT_EQ(seen, (std::vector<std::string>{"A.txt", "b.txt", "c.dat"}));
  memcpy(guest_host_ptr(NAME_TEXT), "*.TXT", 5);
  guest_write16(NAME_STRING, 5);
  guest_write32(NAME_STRING + 4, NAME_TEXT);
  seen.clear();
  while (next(NAME_STRING, seen.empty(), &n) == 0) seen.push_back(n);
  EXPECT_EQ(seen, (std::vector<std::string>{"A.txt", "b.txt"}));
  memcpy(guest_host_ptr(NAME_TEXT), "..\\*", 4);
  guest_write16(NAME_STRING, 4);
  EXPECT_EQ(next(NAME_STRING, 1, &n), 0xC0000034u);
  // A record too small for the name answers buffer overflow and keeps the entry.
  EXPECT_EQ(call_ordinal(207, {h, 0, 0, 0, BLOCK, RECORD, 65, 1, 0, 1}).eax, 0x80000005u);
  EXPECT_EQ(info(), 69u);
  call_ordinal(187, {h});
  // A folder opened without the directory option lists too; a value that is no handle is refused.
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\d", 1, 0x80000000, 0x20, &h), 0u);
  EXPECT_EQ(next(0, 1, &n), 0u);
  EXPECT_EQ(n, "A.txt");
  call_ordinal(187, {h});
  EXPECT_EQ(call_ordinal(211, {0x48003FFF, BLOCK, RECORD, 24, 5}).eax, (uint32_t)XBOX_STATUS_INVALID_HANDLE);
}

TEST_F(Files, AMaskWithGuestCharactersFindsTheNamesTheTitleCreated) {
  uint32_t h;
  for (const char *n : {"caf\xE9_1.sav", "cafe_2.sav"}) {
    ASSERT_EQ(create(std::string("\\Device\\Harddisk0\\Partition1\\") + n, 2, 0xC0000000, 0x20, &h), 0u) << n;
    call_ordinal(187, {h});
  }
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\", 1, 0x80000000, 0x21, &h), 0u);
  memcpy(guest_host_ptr(NAME_TEXT), "CAF\xE9*", 5);
  guest_write16(NAME_STRING, 5);
  guest_write32(NAME_STRING + 4, NAME_TEXT);
  std::vector<std::string> seen;
  for (uint32_t restart = 1;; restart = 0) {
    if (call_ordinal(207, {h, 0, 0, 0, BLOCK, RECORD, 320, 1, NAME_STRING, restart}).eax != 0) break;
    seen.emplace_back((const char *)guest_host_ptr(RECORD + 64), guest_read32(RECORD + 60));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"caf\xE9_1.sav"}));
  call_ordinal(187, {h});
}

TEST_F(Files, InformationRenameAndVolume) {
  uint32_t h;
  write_text(save + "/E/taken", "t");
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition1\\f.sav", 2, 0xC0000000, 0x20, &h), 0u);
  memcpy(guest_host_ptr(BUFFER), "12345", 5);
  call_ordinal(236, {h, 0, 0, 0, BLOCK, BUFFER, 5, 0});
  EXPECT_EQ(call_ordinal(211, {h, BLOCK, RECORD, 24, 5}).eax, 0u);
  EXPECT_EQ(guest_read64(RECORD), 4096u);
  EXPECT_EQ(guest_read64(RECORD + 8), 5u);
  EXPECT_EQ(call_ordinal(211, {h, BLOCK, RECORD, 8, 14}).eax, 0u);
  EXPECT_EQ(guest_read64(RECORD), 5u);
  EXPECT_EQ(call_ordinal(211, {h, BLOCK, RECORD, 16, 5}).eax, 0xC0000004u);
  EXPECT_EQ(call_ordinal(211, {h, BLOCK, RECORD, 64, 9}).eax, 0xC0000002u);
  EXPECT_EQ(call_ordinal(218, {h, BLOCK, RECORD, 24, 3}).eax, 0u);
  EXPECT_EQ(guest_read32(RECORD + 16), 32u);
  guest_write64(RECORD, 2);
  EXPECT_EQ(call_ordinal(226, {h, BLOCK, RECORD, 8, 20}).eax, 0u);
  auto rename = [&](const std::string &to, uint8_t replace) {
    memcpy(guest_host_ptr(NAME_TEXT), to.data(), to.size());
    guest_write8(RECORD, replace);
    guest_write32(RECORD + 4, 0);
    guest_write16(RECORD + 8, (uint16_t)to.size());
    guest_write16(RECORD + 10, (uint16_t)to.size());
    guest_write32(RECORD + 12, NAME_TEXT);
    return call_ordinal(226, {h, BLOCK, RECORD, 16, 10}).eax;
  };
  EXPECT_EQ(rename("\\Device\\Harddisk0\\Partition1\\taken", 0), 0xC0000035u);
  EXPECT_EQ(rename("\\Device\\Harddisk0\\Partition1\\..\\..\\out", 0), 0xC000003Au);
  EXPECT_EQ(rename("D:\\stolen", 0), 0xC0000022u);
  EXPECT_EQ(rename("\\Device\\Harddisk0\\Partition1\\g.sav", 0), 0u);
  call_ordinal(187, {h});
  EXPECT_EQ(read_text(save + "/E/g.sav"), "12");
  EXPECT_EQ(call_ordinal(210, {attributes("\\Device\\Harddisk0\\Partition1\\G.SAV"), RECORD}).eax, 0u);
  EXPECT_EQ(guest_read64(RECORD + 40), 2u);
  EXPECT_EQ(call_ordinal(210, {attributes("\\Device\\Harddisk0\\Partition1\\none"), RECORD}).eax, 0xC0000034u);
}

TEST_F(Files, DeviceRequests) {
  // DVD MODE SENSE(10).
  const uint32_t in = RECORD, data = RECORD + 0x100;
  memset(guest_host_ptr(in), 0, 44);
  guest_write32(in + 12, 16);
  guest_write32(in + 20, data);
  guest_write8(in + 28, 0x5A);
  guest_write8(in + 30, 0x3E);
  EXPECT_EQ(call_ordinal(196, {GUEST_DVD_HANDLE, 0, 0, 0, BLOCK, 0x4D014, in, 44, 0, 0}).eax, 0u);
  const uint8_t *d = guest_host_ptr(data);
  EXPECT_EQ(d[1], 0x1A);
  EXPECT_EQ(d[8], 0x3E);
  EXPECT_EQ(d[9], 0x12);
  EXPECT_EQ(d[12], 1);
  EXPECT_EQ(info(), 44u);
  uint32_t h;
  ASSERT_EQ(create("\\Device\\Harddisk0\\Partition3", 1, 0x80000000, 0x20, &h), 0u);
  EXPECT_EQ(call_ordinal(196, {h, 0, 0, 0, BLOCK, 0x74004, 0, 0, RECORD, 32}).eax, 0u);
  EXPECT_EQ(guest_read64(RECORD + 8), xbox_PartitionSize(3));
  EXPECT_EQ(call_ordinal(196, {h, 0, 0, 0, BLOCK, 0x70000, 0, 0, RECORD, 23}).eax, 0xC0000023u);
  EXPECT_EQ(call_ordinal(196, {h, 0, 0, 0, BLOCK, 0x12345, 0, 0, RECORD, 32}).eax, 0xC00000BBu);
  EXPECT_EQ(call_ordinal(200, {h, 0, 0, 0, BLOCK, 1, 0, 0, 0, 0}).eax, 0xC00000BBu);
  guest_write16(NAME_STRING + 2, 14);
  guest_write32(NAME_STRING + 4, NAME_TEXT);
  EXPECT_EQ(call_ordinal(215, {0, NAME_STRING, 0}).eax, 0xC0000023u);
  guest_write16(NAME_STRING + 2, 15);
  EXPECT_EQ(call_ordinal(215, {0, NAME_STRING, 0}).eax, 0u);
  EXPECT_STREQ((const char *)guest_host_ptr(NAME_TEXT), "\\Device\\CdRom0");
  call_ordinal(187, {h});
}

// The I/O-manager exports: device records, request packets with sizes that would wrap, links.
TEST_F(Files, DeviceRecordsPacketsAndLinks) {
  xbox_HeapSetup(0x80000, 16u << 20, true);
  const uint32_t out = RECORD;
  EXPECT_EQ(call_ordinal(65, {0x1234, 0, 0, 7, 0, out}).eax, 0u);
  uint32_t device = guest_read32(out);
  EXPECT_EQ(guest_read16(device + 2), 56u);
  EXPECT_EQ(guest_read32(device + 8), 0x1234u);
  EXPECT_EQ(guest_read32(device + 24), 0u);
  EXPECT_EQ(guest_read8(device + 28), 7u);
  EXPECT_EQ(call_ordinal(65, {0x1234, 16, 0, 7, 0, out}).eax, 0u);
  device = guest_read32(out);
  EXPECT_EQ(guest_read32(device + 24), device + 56);
  EXPECT_EQ(guest_read64(device + 56) | guest_read64(device + 64), 0u);
  EXPECT_EQ(call_ordinal(65, {0x1234, 0xFFFFFFF0, 0, 7, 0, out}).eax, 0xC000009Au);  // 56 + size wraps
  EXPECT_EQ(call_ordinal(65, {0x1234, 0, 0, 7, 0, 0}).eax, 0xC000000Du);
  uint32_t irp = call_ordinal(59, {2, 0}).eax;
  EXPECT_NE(irp, 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(call_ordinal(59, {0x08000000, 0}).eax, 0u);  // 40 + 32n wraps in 32 bits
  EXPECT_NE(testing::internal::GetCapturedStderr().find("REFUSED"), std::string::npos);
  const std::string link = "\\??\\W:", target = "\\Device\\Harddisk0\\Partition1";
  const uint32_t strings = RECORD + 0x100, texts = RECORD + 0x200;
  memcpy(guest_host_ptr(texts), link.data(), link.size());
  memcpy(guest_host_ptr(texts + 0x100), target.data(), target.size());
  guest_write16(strings, (uint16_t)link.size());
  guest_write32(strings + 4, texts);
  guest_write16(strings + 8, (uint16_t)target.size());
  guest_write32(strings + 12, texts + 0x100);
  EXPECT_EQ(call_ordinal(67, {strings, strings + 8}).eax, 0u);
  EXPECT_EQ(call_ordinal(67, {strings, strings + 8}).eax, 0xC0000035u);
  write_text(save + "/E/linked.txt", "L");
  uint32_t h;
  EXPECT_EQ(create("W:\\LINKED.txt", 1, 0x80000000, 0x20, &h), 0u);
  call_ordinal(187, {h});
  EXPECT_EQ(call_ordinal(69, {strings}).eax, 0u);
  EXPECT_EQ(call_ordinal(69, {strings}).eax, 0xC0000034u);
  EXPECT_EQ(call_ordinal(247, {strings, 0, 0, 0, out}).eax, 0xC0000034u);
  EXPECT_EQ(guest_read32(out), 0u);
}
