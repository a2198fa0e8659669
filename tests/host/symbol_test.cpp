// Readable symbol names for the crash report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/stack.h"

namespace {

TEST(HostSymbol, MangledNamesBecomeReadableAndPlainOnesAreLeftAlone) {
  char *plain = host_symbol_demangle("_Z3addii");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::string(plain), "add(int, int)");
  free(plain);
  plain = host_symbol_demangle("_ZN5outer5inner4stepEv");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(std::string(plain), "outer::inner::step()");
  free(plain);
  EXPECT_EQ(host_symbol_demangle("main"), nullptr);  // a C name: the caller prints it as stored
  EXPECT_EQ(host_symbol_demangle(""), nullptr);
}

}  // namespace
