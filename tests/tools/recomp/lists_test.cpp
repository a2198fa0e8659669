// The hook and probe lists of the two guest programs: they parse, and hold every hook and probe of
// each group once.
#include "recomp_analysis.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::vector<RecompNamedAddress> load(const std::string &file) {
  std::string path = std::string(KVR_RECOMP_LISTS_DIR) + "/" + file, error;
  std::vector<RecompNamedAddress> out;
  EXPECT_TRUE(recomp_parse_list(read_text(path), file.c_str(), true, &out, &error)) << error;
  return out;
}

int count_prefix(const std::vector<RecompNamedAddress> &list, const std::string &prefix) {
  int n = 0;
  for (const RecompNamedAddress &a : list) n += a.name.rfind(prefix, 0) == 0;
  return n;
}

TEST(ProgramLists, HooksByGroup) {
  struct Group {
    const char *prefix;
    int kavo, ts1;
  };
  const Group groups[] = {{"d3d_hook_", 35, 35},  {"dsound_hook_", 82, 80}, {"input_hook_", 7, 7},
                          {"cri_hook_", 5, 5},    {"waits_hook_", 3, 3},    {"patch_", 6, 0},
                          {"pool_hook_", 4, 0},   {"ts1_frame_limiter", 0, 1}};
  std::vector<RecompNamedAddress> kavo = load("kavo.hooks"), ts1 = load("ts1.hooks");
  EXPECT_EQ(kavo.size(), 142u);
  EXPECT_EQ(ts1.size(), 131u);
  for (const Group &g : groups) {
    EXPECT_EQ(count_prefix(kavo, g.prefix), g.kavo) << g.prefix;
    EXPECT_EQ(count_prefix(ts1, g.prefix), g.ts1) << g.prefix;
  }
  for (const auto *list : {&kavo, &ts1}) {
    std::set<std::string> names;
    for (const RecompNamedAddress &a : *list) EXPECT_TRUE(names.insert(a.name).second) << a.name;
  }
}

TEST(ProgramLists, ProbesAndTheFourHookedProbedFunctions) {
  std::vector<RecompNamedAddress> kavo = load("kavo.probes"), ts1 = load("ts1.probes");
  EXPECT_EQ(count_prefix(kavo, "d3d_probe_"), 81);
  // Three probes are never called in program 1, and the simple render-state probe has no known
  // address there.
  EXPECT_EQ(count_prefix(ts1, "d3d_probe_"), 77);
  EXPECT_EQ(count_prefix(kavo, "d3d_probe_sub_"), 5);
  EXPECT_EQ(kavo.size(), 87u);
  EXPECT_EQ(ts1.size(), 82u);
  // The vertex-shader constant setters and the constant-mode setter are hooked and probed.
  for (const char *program : {"kavo", "ts1"}) {
    std::vector<RecompNamedAddress> hooks = load(std::string(program) + ".hooks");
    std::vector<RecompNamedAddress> probes = load(std::string(program) + ".probes");
    std::set<uint32_t> hooked;
    for (const RecompNamedAddress &h : hooks) hooked.insert(h.address);
    int both = 0;
    for (const RecompNamedAddress &p : probes) both += hooked.count(p.address) ? 1 : 0;
    EXPECT_EQ(both, 4) << program;
  }
}

}  // namespace
