// The game-shaped titles through the real program: a routine at every hook and probe address of
// each program's lists, reached directly, through a pointer and through a tail jump, each call
// checked by the title against the return of the function the routine stands for.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "guest/xbe.h"
#include "support/test_support.h"

namespace {

const char *const kPass = ": every hook and probe routine ran once per call and returned as its function does (";

std::string boot_log(ProgramSandbox &box, const std::vector<std::string> &args, int *exit_code) {
  ProgramRun run = box.run(args);
  *exit_code = run.exit_code;
  return read_text(box.exe_folder() + "/kavorecomp.log");
}

// The verdict line the title prints, or an empty text.
std::string verdict_of(const std::string &log) {
  size_t at = log.find("[GUEST] game title ");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

TEST(GameTitle, ProgramZeroReachesEveryHookAndProbeRoutineAsItsFunctionReturns) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_GAME_KAVO_XBE), {{"ts1.xbe", read_text(KVR_GAME_TS1_XBE)}});
  int exit_code = -1;
  std::string log = boot_log(box, {"--boot", "--game-dir", game}, &exit_code);
  EXPECT_EQ(exit_code, 0) << log;
  std::string verdict = verdict_of(log);
  EXPECT_NE(verdict.find(std::string("game title kavo") + kPass), std::string::npos) << log;
  EXPECT_EQ(log.find("guest: title returned"), std::string::npos) << "the firmware ends the process";
  // Every hook found its hooked translation, and every pointer call its target.
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ICALL]"), std::string::npos) << log;
  // The CreateThread routine started its threads through the kernel, in the library's thread
  // start routine.
  EXPECT_NE(log.find("routine=0x0022D5E6 ctx1="), std::string::npos) << log;
}

TEST(GameTitle, ProgramOneReachesEveryHookAndProbeRoutineAsItsFunctionReturns) {
  ProgramSandbox box;
  std::string game = box.game_folder(read_text(KVR_GAME_KAVO_XBE), {{"ts1.xbe", read_text(KVR_GAME_TS1_XBE)}});
  int exit_code = -1;
  std::string log = boot_log(box, {"--boot", "--game-dir", game, "--ts1"}, &exit_code);
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_NE(log.find("program: ts1 (ts1.xbe)"), std::string::npos) << log;
  EXPECT_NE(verdict_of(log).find(std::string("game title ts1") + kPass), std::string::npos) << log;
  EXPECT_EQ(log.find("is not built in yet"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ICALL]"), std::string::npos) << log;
  EXPECT_NE(log.find("routine=0x001A742C ctx1="), std::string::npos) << log;
}

// The title's checks fail where the runtime does not do what the title expects: built to take a
// hook that wraps its hooked translation for one that replaces its function, it sees the routine
// run and says so in its verdict.
TEST(GameTitle, ARoutineThatRunsBehindAReplacingHookFailsTheVerdict) {
  ProgramSandbox box;
  write_text(box.exe_folder() + "/KavoRecomp", read_text(KVR_GAME_REPLACED_BINARY));  // keeps its mode
  std::string game = box.game_folder(read_text(KVR_GAME_REPLACED_XBE), {{"ts1.xbe", read_text(KVR_GAME_TS1_XBE)}});
  int exit_code = -1;
  std::string log = boot_log(box, {"--boot", "--game-dir", game}, &exit_code);
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_NE(verdict_of(log).find("game title kavo: FAILED at pool_hook_RtlAllocateHeap: the routine ran although "
                                 "its hook replaces the function ("),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[GUEST] failed: pool_hook_RtlAllocateHeap: the routine ran although its hook replaces"),
            std::string::npos)
      << log;
}

// Program 0's executable has the game's seven sections at the game's addresses, so the check
// takes it for the game's layout; only the code sections are executable.
TEST(GameTitle, ProgramZeroHasTheGamesSectionLayout) {
  std::string file = read_text(KVR_GAME_KAVO_XBE);
  XbeInfo info = {};
  char message[128];
  ASSERT_TRUE(parse_xbe((const uint8_t *)file.data(), file.size(), &info, message, sizeof message)) << message;
  EXPECT_EQ(xbe_verdict(&info), XBE_LAYOUT_MATCHES);
  const struct {
    const char *name;
    uint32_t address;
    bool code;
  } layout[] = {{".text", 0x11000, true},     {"D3D", 0x2AD9A0, true},     {"DSOUND", 0x2C1140, true},
                {"XGRPH", 0x2FD740, true},    {"XPP", 0x3067A0, true},     {".rdata", 0x30C8A0, false},
                {"APPDATA", 0x340900, false}};
  ASSERT_EQ(info.section_count, 7u);
  uint32_t table = read_u32_le((const uint8_t *)file.data() + 0x120) - 0x10000;
  for (uint32_t i = 0; i < 7; i++) {
    EXPECT_STREQ(info.sections[i].name, layout[i].name);
    EXPECT_EQ(info.sections[i].virtual_address, layout[i].address) << layout[i].name;
    uint32_t flags = read_u32_le((const uint8_t *)file.data() + table + 56 * i);
    EXPECT_EQ((flags & 4) != 0, layout[i].code) << layout[i].name;
  }
  // The import table the title wrote stayed where it put it, its ordinals unchanged.
  EXPECT_EQ(info.kernel_thunk, 0x30C8A0u);
  const uint8_t *thunks = (const uint8_t *)file.data() + info.sections[5].raw_offset;
  EXPECT_EQ(read_u32_le(thunks), 0x80000000u | 49);
  EXPECT_EQ(read_u32_le(thunks + 20), 0u);
}

// The generator refuses lists it cannot lay out, with the reason.
TEST(GameTitle, GeneratorRefusesAddressesItCannotPlace) {
  TempDir dir;
  write_text(dir / "returns", "a_hook 1\n");
  write_text(dir / "probes", "0x00011100 a_probe\n");
  const struct {
    const char *hooks, *replaced, *first;
    const char *why;
  } cases[] = {
      {"0x00011000 a_hook\n0x00011003 b_hook\n", nullptr, nullptr, "has 3 bytes before the next routine"},
      {"0x00020000 a_hook\n", nullptr, nullptr, "lies in no code section of the layout"},
      {"0x00011000\n", nullptr, nullptr, "missing host name"},
      {"0x00011000 a_hook\n", "a_probe", nullptr, "replaced routine a_probe is not a hook of the list"},
      {"0x00011000 a_hook\n", nullptr, "c_hook", "first routine c_hook is in neither list"},
  };
  for (const auto &c : cases) {
    write_text(dir / "hooks", c.hooks);
    std::vector<std::string> args = {"--key", "t", "--hooks", dir / "hooks", "--probes", dir / "probes",
                                     "--returns", dir / "returns", "--section", ".text:0x11000:x", "--section",
                                     ".rdata:0x20000:r", "--section", ".data:0x21000:w", "--layout", dir / "l.inc",
                                     "--routines", dir / "r.inc", "--ld", dir / "t.ld"};
    if (c.replaced) args.insert(args.end(), {"--replaced", c.replaced});
    if (c.first) args.insert(args.end(), {"--first", c.first});
    ProgramRun run = run_process(KVR_GAME_TITLE_GEN, args);
    EXPECT_NE(run.exit_code, 0) << c.hooks;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_FALSE(path_exists(dir / "r.inc"));
  }
}

// The hook addresses of a list file ("0xADDRESS name" lines).
std::vector<std::pair<std::string, std::string>> list_entries(const std::string &path) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(read_text(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, name;
    if (words >> address >> name && address.rfind("0x", 0) == 0) entries.push_back({address.substr(2), name});
  }
  return entries;
}

// How often each identifier that begins with sub_ occurs in the text.
std::map<std::string, int> sub_names(const std::string &text) {
  std::map<std::string, int> counts;
  for (size_t at = text.find("sub_"); at != std::string::npos; at = text.find("sub_", at + 4)) {
    if (at > 0 && (isalnum((unsigned char)text[at - 1]) || text[at - 1] == '_')) continue;
    size_t end = at + 4;
    while (end < text.size() && (isalnum((unsigned char)text[end]) || text[end] == '_')) end++;
    counts[text.substr(at, end - at)]++;
  }
  return counts;
}

// In each program's generated sources a hooked translation is named only by its prototype, its
// definition and its row in the table of hooked translations: no translated code calls or jumps to
// it, and no dispatch row names it. Each program's code names only its own copies of the hooks.
TEST(GameTitle, HookedTranslationsAreNamedOnlyInTheirTableRows) {
  const struct {
    const char *prefix, *key;
    int program;
  } programs[] = {{"game_kavo", "kavo", 0}, {"game_ts1", "ts1", 1}};
  for (const auto &p : programs) {
    std::string gen = std::string(KVR_GAME_TITLE_SOURCES) + "/" + p.prefix;
    std::string header = read_text(gen + ".h"), dispatch = read_text(gen + "_dispatch.cpp"), code;
    for (int i = 0; i < KVR_GAME_TITLE_FILES; i++) {
      char name[16];
      snprintf(name, sizeof name, "_%03d.cpp", i);
      code += read_text(gen + name);
    }
    ASSERT_FALSE(code.empty()) << gen;
    std::map<std::string, int> counts = sub_names(header + code + dispatch);
    std::string other = "<" + std::to_string(1 - p.program) + ">", own = "<" + std::to_string(p.program) + ">";
    auto hooks = list_entries(std::string(KVR_LISTS_DIR) + "/" + p.key + ".hooks");
    ASSERT_GT(hooks.size(), 100u);
    for (const auto &[address, name] : hooks) {
      std::string sub = "sub_" + address;
      EXPECT_EQ(counts[sub], 3) << p.prefix << " " << sub;
      EXPECT_NE(header.find("void " + sub + "(void);"), std::string::npos) << sub;
      EXPECT_NE(code.find("void " + sub + "(void) {"), std::string::npos) << sub;
      EXPECT_NE(dispatch.find("{0x" + address + "u, " + sub + "}"), std::string::npos) << sub;
      EXPECT_NE(dispatch.find("{0x" + address + "u, " + name + own + "}"), std::string::npos) << name;
    }
    // One row per listed hook: the title has code at every listed address.
    EXPECT_NE(dispatch.find("hooked_bind<" + std::to_string(p.program) + ">(hooked_rows, " +
                            std::to_string(hooks.size()) + "u)"),
              std::string::npos)
        << p.prefix;
    EXPECT_EQ(code.find(other), std::string::npos) << p.prefix << " names the other program's hooks";
    EXPECT_EQ(dispatch.find(other), std::string::npos) << p.prefix;
  }
}

// Every function named in the table of returns is in one of the programs' lists, so that a
// misspelt name cannot leave its routine with a plain ret unnoticed.
TEST(GameTitle, EveryNameOfTheReturnsTableIsListed) {
  std::set<std::string> listed;
  for (const char *file : {"kavo.hooks", "kavo.probes", "ts1.hooks", "ts1.probes"})
    for (const auto &entry : list_entries(std::string(KVR_LISTS_DIR) + "/" + file)) listed.insert(entry.second);
  std::istringstream lines(read_text(KVR_GAME_RETURNS));
  std::string line;
  int names = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string name;
    if (!(words >> name)) continue;
    names++;
    EXPECT_TRUE(listed.count(name)) << name;
  }
  EXPECT_GT(names, 200);
}

}  // namespace
