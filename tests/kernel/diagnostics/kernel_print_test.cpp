// xbox_Print: the kernel's stderr writer puts out the text exactly as formatted, whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel_log.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(KernelPrint, WritesTheTextAsFormattedWithNoPrefixOrNewline) {
  CaptureStderr();
  xbox_Print("  [KERNEL] ordinal %3d x%llu\n", 7, 12ull);
  xbox_Print("no newline %s", "here");
  xbox_Print("%s", "");
  EXPECT_EQ(GetCapturedStderr(), "  [KERNEL] ordinal   7 x12\nno newline here");
}

// Texts longer than the writer's line buffer still come out whole and uncut.
TEST(KernelPrint, LongTextsAreNotCut) {
  for (size_t size : {1023u, 1024u, 1025u, 5000u}) {
    std::string text(size, 'a');
    text.back() = 'z';
    CaptureStderr();
    xbox_Print("%s\n", text.c_str());
    EXPECT_EQ(GetCapturedStderr(), text + "\n") << size;
  }
}

// Each call is one write: lines of threads printing at once never mix.
TEST(KernelPrint, LinesOfSeveralThreadsStayWhole) {
  const int threads = 4, lines = 200;
  std::string long_part(1500, 'x');
  CaptureStderr();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines; i++) xbox_Print("<%d %s %d>\n", t, long_part.c_str(), i);
    });
  for (auto &w : workers) w.join();
  std::string out = GetCapturedStderr();
  size_t at = 0;
  int seen = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(at, end - at);
    ASSERT_EQ(line.front(), '<');
    ASSERT_EQ(line.back(), '>');
    ASSERT_NE(line.find(" " + long_part + " "), std::string::npos);
    at = end + 1;
    seen++;
  }
  EXPECT_EQ(seen, threads * lines);
}
