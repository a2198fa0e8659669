// The write watch: writers reported once each, at most 64 of them, writes outside the watched
// bytes carried out silently, and the page protected again after every write.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "app/crash.h"
#include "support/text_count.h"
#include "host/memory.h"

namespace {

// Each instantiation is one more distinct writing instruction.
template <int N>
__attribute__((noinline)) void write_word(volatile uint32_t *p) {
  *p = 0x1000 + N;
}

typedef void (*Writer)(volatile uint32_t *);

template <int... N>
constexpr std::array<Writer, sizeof...(N)> make_writers(std::integer_sequence<int, N...>) {
  return {&write_word<N>...};
}
constexpr auto writers = make_writers(std::make_integer_sequence<int, 70>());

TEST(WriteWatch, ReportsEachWriterOnceUpToSixtyFourAndKeepsEveryWrite) {
  // The watched page stays watched for the process's life, so it is never given back.
  uint8_t *page = (uint8_t *)host_memory_reserve(4096, nullptr);
  ASSERT_TRUE(page && host_memory_commit(page, 4096, HOST_PROTECT_READWRITE));
  volatile uint32_t *watched = (volatile uint32_t *)(page + 0x40);
  volatile uint32_t *beside = (volatile uint32_t *)(page + 0x80);

  testing::internal::CaptureStderr();
  watch_arm(page + 0x40, 8);
  watch_arm(page + 0x80, 8);  // one watch per process: ignored
  std::string armed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_count(armed, " (8 bytes) logged\n"), 1) << armed;
  EXPECT_EQ(host_memory_query_protect(page), HOST_PROTECT_READ);

  struct Step {
    int writer;
    volatile uint32_t *at;
    int reports;  // "written" lines expected
  } steps[] = {
      {0, watched, 1},      // a new writer
      {0, watched, 0},      // the same writer again
      {1, watched + 1, 1},  // another writer, the second word of the range
      {2, beside, 0},       // outside the watched bytes
  };
  for (const Step &s : steps) {
    testing::internal::CaptureStderr();
    writers[s.writer](s.at);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*s.at, 0x1000u + s.writer);
    EXPECT_EQ(text_count(text, " written\n"), s.reports) << text;
    EXPECT_EQ(host_memory_query_protect(page), HOST_PROTECT_READ);
  }
  // The nearest translated function before the writer is named however far it lies.
  const uint64_t writer3 = (uint64_t)(uintptr_t)writers[3];
  const CrashGuestFunction functions[] = {{writer3 - 0x20000, 0x00011000}, {~0ull, 0x0007F000}};
  crash_guest_functions_register(functions, 2);
  testing::internal::CaptureStderr();
  writers[3](watched + 1);
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("watch: +0x04 written\n  by 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("write_wordILi3E"), std::string::npos) << text;  // names stay mangled inside a trap
  EXPECT_NE(text.find("\n  in or after sub_00011000 (+0x200"), std::string::npos) << text;
  EXPECT_NE(text.find("  guest eax "), std::string::npos) << text;
  crash_guest_functions_reset();

  // Writers 0, 1 and 3 are listed; 4..64 fill the list, later ones are not reported and their
  // writes still land.
  testing::internal::CaptureStderr();
  for (int i = 4; i < 70; i++) writers[i](watched);
  text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_count(text, " written\n"), 64 - 3) << text;
  EXPECT_EQ(*watched, 0x1000u + 69);
  EXPECT_EQ(host_memory_query_protect(page), HOST_PROTECT_READ);
}

}  // namespace
