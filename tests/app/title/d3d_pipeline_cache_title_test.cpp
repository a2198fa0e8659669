// The disk caches end to end: the Direct3D picture title, drawing its vertex program in every frame,
// booted in a window several times over one data folder, with the GPU vertex paths and the shader
// specialiser on and the GPU's checks clean each time. The first run compiles the program's own
// shader, its compute form and the fragment setups' shaders into shaders/, lists its pipelines'
// keys in pipelines.bin and saves the driver's pipeline cache once 3 s pass without a new pipeline;
// the next run makes every listed pipeline before the game draws, from a driver cache it loaded,
// takes every shader from shaders/, compiles nothing and lists no new key (but for the one stage
// of the program's draws that a race between its draws and the pre-pass decides: expect_keys_kept).
// Then the caches are damaged in turn: a shader file with a sound header and a corrupt body is
// refused and compiled again; a key file of another record size and a driver cache of random bytes
// are refused and made again; and each run after a damaged one again compiles nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gfx/pipelines.h"
#include "picture_title.h"
#include "support/text_count.h"

namespace {

const size_t kKeyFileHeader = 8, kKeyRecord = sizeof(PipelineKey);  // "KVPL", the record size, then the keys

struct KeyFile {
  bool present = false, sound = false;  // sound: "KVPL", record size 56, whole records
  size_t size = 0;
  std::vector<std::string> keys;  // oldest first
};

KeyFile read_key_file(const std::string &path) {
  KeyFile k;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return k;
  k.present = true;
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  fclose(f);
  k.size = bytes.size();
  uint32_t record = 0;
  if (bytes.size() >= kKeyFileHeader) memcpy(&record, bytes.data() + 4, 4);
  k.sound = bytes.size() >= kKeyFileHeader && !bytes.compare(0, 4, "KVPL") && record == kKeyRecord &&
            (bytes.size() - kKeyFileHeader) % kKeyRecord == 0;
  for (size_t at = kKeyFileHeader; at + kKeyRecord <= bytes.size(); at += kKeyRecord)
    k.keys.push_back(bytes.substr(at, kKeyRecord));
  return k;
}

PipelineKey key_of(const std::string &bytes) {
  PipelineKey key;
  memcpy(&key, bytes.data(), sizeof key);
  return key;
}

bool own_program_key(const std::string &bytes) {
  PipelineKey key = key_of(bytes);
  return key.vertex_path == 1 && key.program_key;
}

// One line per key: its vertex path, program key and fragment key, for failure messages.
std::string describe(const KeyFile &k) {
  std::string s;
  for (const std::string &bytes : k.keys) {
    PipelineKey key = key_of(bytes);
    char line[96];
    snprintf(line, sizeof line, "path %u program %016llx fragment %016llx blend %u\n", key.vertex_path,
             (unsigned long long)key.program_key, (unsigned long long)key.fragment_key, key.blend_enable);
    s += line;
  }
  return s;
}

// Keys that name no own shader (vertex path 1 with a program key, or a fragment key): the ones a
// start makes at once, before the game draws; own keys go to the background builders.
size_t interpreter_keys(const KeyFile &k) {
  size_t n = 0;
  for (const std::string &bytes : k.keys) n += !(own_program_key(bytes) || key_of(bytes).fragment_key);
  return n;
}

// The keys of `k` of fixed-function draws with their fragment setup's own shader, as a set.
std::set<std::string> fixed_function_own_keys(const KeyFile &k) {
  std::set<std::string> s;
  for (const std::string &bytes : k.keys)
    if (key_of(bytes).vertex_path == 2 && key_of(bytes).fragment_key) s.insert(bytes);
  return s;
}

bool listed_once(const KeyFile &k) {
  return std::set<std::string>(k.keys.begin(), k.keys.end()).size() == k.keys.size();
}

// The number in "gfx: made %d saved pipelines in %.0f ms%s", with the rest of its line; -1 without one.
int replayed(const std::string &log, std::string *line) {
  const std::string key = "gfx: made ";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    int n = -1;
    char ms[16];
    if (sscanf(log.c_str() + at + key.size(), "%d saved pipelines in %15[0-9] ms", &n, ms) != 2) continue;
    *line = log.substr(at, log.find('\n', at) - at);
    return n;
  }
  line->clear();
  return -1;
}

// The specialiser's builds that the log names: compiles that made a shader or failed (a shader
// taken from shaders/ is not logged).
struct Compile {
  std::string line;
  uint64_t key;
  bool vertex, compute, made;
};

std::vector<Compile> compiles(const std::string &log) {
  static const std::regex line(
      "gfx: (vertex program|fragment setup) ([0-9a-f]{16}) \\([^)]*\\) (made into its own shader|made into its "
      "compute shader|left to the interpreter|left without one) in [0-9]+ ms");
  std::vector<Compile> out;
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) {
    std::string how = (*m)[3];
    out.push_back({m->str(), std::stoull((*m)[2], nullptr, 16), (*m)[1] == "vertex program",
                   how.find("compute") != std::string::npos || how == "left without one",
                   how.rfind("made", 0) == 0});
  }
  return out;
}

std::string compile_lines(const std::vector<Compile> &c) {
  std::string s;
  for (const Compile &one : c) s += one.line + "\n";
  return s;
}

std::string shader_path(const ProgramSandbox &box, uint64_t key) {
  char name[40];
  snprintf(name, sizeof name, "/shaders/vsh-%016llx.spv", (unsigned long long)key);
  return box.exe_folder() + name;
}

// A shader file as the specialiser writes it: "KVSP", the key's two halves, 0, then SPIR-V.
bool sound_shader_file(const std::string &bytes, uint64_t key) {
  uint32_t words[5] = {};
  if (bytes.size() < 36 || bytes.size() % 4) return false;
  memcpy(words, bytes.data(), sizeof words);
  return !bytes.compare(0, 4, "KVSP") && words[1] == (uint32_t)key && words[2] == (uint32_t)(key >> 32) &&
         words[4] == 0x07230203u;
}

struct Boot {
  std::string log;
  int exit_code = -1;
  std::vector<Compile> compiled;
};

// Boots the title in `box` with both GPU vertex paths on and waits for its end. Pipelines are made
// where draws need them and draws never wait for their own fragment shaders' pipelines: the switch
// to background and wait modes after the first pipeline that takes over 50 ms would make which
// interpreter pipelines a run makes depend on how long the driver took (about that on lavapipe).
// Each run ends with its program draws on the pre-pass, whatever its shaders were made from.
Boot boot(ProgramSandbox *box, const char *run) {
  SCOPED_TRACE(run);
  Boot b;
  PictureTitleRun title(box, KVR_D3D_PICTURE_TITLE_XBE, {"--gpu_vertex", "1", "--gpu_fixed", "1"}, 120,
                        {{"KVR_SYNC_PIPELINES", "1"}, {"KVR_FS_WAIT", "0"}});
  EXPECT_TRUE(title.started()) << "no X server";
  if (!title.started()) return b;
  b.exit_code = title.finish().exit_code;
  b.log = title.log();
  b.compiled = compiles(b.log);
  EXPECT_EQ(b.exit_code, 0) << b.log;
  EXPECT_EQ(b.log.find("gpu: validation"), std::string::npos) << b.log;
  EXPECT_EQ(text_count(b.log, "d3d title: GPU checks on\n"), 1) << b.log;
  for (const Compile &c : b.compiled) EXPECT_TRUE(c.made) << c.line;
  unsigned long long paths[4] = {};
  size_t at = b.log.find("d3d title: draws per vertex path: ");
  EXPECT_NE(at, std::string::npos) << b.log;
  if (at != std::string::npos)
    sscanf(b.log.c_str() + at, "d3d title: draws per vertex path: %llu CPU vertices, %llu vertex program, %llu "
           "fixed function, %llu pre-pass", &paths[0], &paths[1], &paths[2], &paths[3]);
  EXPECT_GT(paths[3], 0u) << "no program draw reached the pre-pass\n" << b.log;
  return b;
}

bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

// The keys a run with a key file leaves in it: the file's keys, in order, but those of own pipelines
// of `dropped_program` (whose shader the run refused), and no key that no earlier run listed (in
// `known`), except by the one way a warmer start can draw the program otherwise than the first run
// did: when a draw finds the program's own shader ready before the pre-pass asked for its compute
// form, it takes its own pipeline meanwhile (vertex path 1 with the program key, and the
// interpreter's until it is made). That needs the file to hold no such own key: with one, the start
// reads the shader before the first frame and the pre-pass asks first. A key an earlier run listed
// may come back: a run that started its file again may have skipped a stage, such as the program's
// draws on CPU vertices while its shaders are read.
void expect_keys_kept(const char *run, const KeyFile &before, const KeyFile &after, const std::set<std::string> &known,
                      uint64_t dropped_program = 0) {
  SCOPED_TRACE(std::string(run) + ", keys before:\n" + describe(before) + "keys after:\n" + describe(after));
  ASSERT_TRUE(after.sound) << after.size << " bytes";
  std::vector<std::string> kept;
  for (const std::string &k : before.keys)
    if (!(dropped_program && own_program_key(k) && key_of(k).program_key == dropped_program)) kept.push_back(k);
  ASSERT_GE(after.keys.size(), kept.size()) << "keys lost";
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), after.keys.begin())) << "the file's keys changed";
  bool own_before = std::any_of(kept.begin(), kept.end(), own_program_key);
  std::set<std::string> seen(kept.begin(), kept.end());
  for (size_t i = kept.size(); i < after.keys.size(); i++) {
    const std::string &k = after.keys[i];
    EXPECT_TRUE(seen.insert(k).second) << "a key listed twice";
    if (known.count(k)) continue;
    EXPECT_FALSE(own_before) << "a key was new though the file held the program's own pipeline";
    EXPECT_EQ(key_of(k).vertex_path, 1) << "a key was new off the program's own-pipeline stage";
  }
}

// A run that finds every pipeline of `want` in the disk caches: each made at start from a driver
// cache that was taken.
void expect_all_from_disk(const Boot &b, const KeyFile &want) {
  std::string line;
  EXPECT_EQ(replayed(b.log, &line), (int)interpreter_keys(want)) << line << "\n" << b.log;
  EXPECT_FALSE(has(line, "in the background")) << line;
  EXPECT_TRUE(has(b.log, "gfx: driver pipeline cache: loaded (")) << b.log;
  EXPECT_FALSE(has(b.log, "is from another build; starting it again")) << b.log;
}

TEST(D3dPipelineCacheTitle, PipelinesAndShadersComeFromTheDiskCachesAndDamagedCachesAreMadeAgain) {
  ProgramSandbox box;  // portable: the data folder is the program's folder, the same for every run
  const std::string bin = box.exe_folder() + "/pipelines.bin", vkcache = box.exe_folder() + "/pipelines.vkcache";

  // Run 1, a fresh data folder: every pipeline and every shader is new, the program's own shader
  // and its compute form among them, each written to shaders/.
  Boot first = boot(&box, "run 1");
  ASSERT_FALSE(HasFailure());
  std::string line;
  EXPECT_EQ(replayed(first.log, &line), -1) << "no key file yet\n" << first.log;
  EXPECT_TRUE(has(first.log, "gfx: driver pipeline cache: new (0 KB)")) << first.log;
  EXPECT_TRUE(has(first.log, "gfx: driver pipeline cache saved (")) << first.log;
  const Compile *own = nullptr, *compute = nullptr;
  for (const Compile &c : first.compiled) {
    if (c.vertex && !c.compute && !own) own = &c;
    if (c.compute && !compute) compute = &c;
    EXPECT_TRUE(sound_shader_file(read_text(shader_path(box, c.key)), c.key)) << c.line;
  }
  ASSERT_TRUE(own && compute) << compile_lines(first.compiled);
  const uint64_t program = own->key;
  const std::string own_shader = read_text(shader_path(box, program));
  KeyFile made = read_key_file(bin);
  ASSERT_TRUE(made.sound) << made.size << " bytes";
  ASSERT_GT(interpreter_keys(made), 0u);
  EXPECT_TRUE(listed_once(made)) << "a key listed twice";
  std::string driver_cache = read_text(vkcache);
  EXPECT_GT(driver_cache.size(), 0u);

  // Run 2: everything from the disk caches.
  Boot second = boot(&box, "run 2");
  expect_all_from_disk(second, made);
  EXPECT_EQ(compile_lines(second.compiled), "");
  KeyFile warm = read_key_file(bin);
  std::set<std::string> known(made.keys.begin(), made.keys.end());
  expect_keys_kept("run 2", made, warm, known);
  known.insert(warm.keys.begin(), warm.keys.end());

  // Run 3: the program's own shader with its header and SPIR-V's magic word kept and its body
  // garbage. It is refused and deleted, compiled again (the only compile) and written as before.
  std::string damaged = own_shader;
  for (size_t at = 36; at + 4 <= damaged.size(); at += 4) memcpy(&damaged[at], "\xFF\xFF\x00\x7F", 4);
  write_text(shader_path(box, program), damaged);
  Boot third = boot(&box, "run 3");
  expect_all_from_disk(third, warm);
  EXPECT_TRUE(has(third.log, "gfx: " + shader_path(box, program) + " is not a valid shader (")) << third.log;
  ASSERT_EQ(third.compiled.size(), 1u) << compile_lines(third.compiled);
  EXPECT_EQ(third.compiled[0].key, program);
  EXPECT_TRUE(third.compiled[0].vertex && !third.compiled[0].compute) << third.compiled[0].line;
  EXPECT_EQ(read_text(shader_path(box, program)), own_shader);
  KeyFile rebuilt = read_key_file(bin);
  expect_keys_kept("run 3", warm, rebuilt, known, program);
  known.insert(rebuilt.keys.begin(), rebuilt.keys.end());

  // Run 4: a key file of another record size and a driver cache of random bytes. Both are refused
  // (the key file deleted and started again, the driver cache new) and made again by this run;
  // the shaders still come from shaders/.
  std::string other = read_text(bin);
  uint32_t record = 48;
  memcpy(&other[4], &record, 4);
  write_text(bin, other);
  std::mt19937 random(35);
  std::string noise(driver_cache.size() > 64 ? driver_cache.size() : 4096, '\0');
  for (char &c : noise) c = (char)(random() & 0xFF);
  write_text(vkcache, noise);
  Boot fourth = boot(&box, "run 4");
  EXPECT_TRUE(has(fourth.log, "gfx: " + bin + " is from another build; starting it again")) << fourth.log;
  EXPECT_EQ(replayed(fourth.log, &line), -1) << fourth.log;
  EXPECT_TRUE(has(fourth.log, "gfx: driver pipeline cache: new (0 KB)")) << fourth.log;
  EXPECT_FALSE(has(fourth.log, "gfx: driver pipeline cache: loaded")) << fourth.log;
  EXPECT_TRUE(has(fourth.log, "gfx: driver pipeline cache saved (")) << fourth.log;
  EXPECT_EQ(compile_lines(fourth.compiled), "");
  EXPECT_NE(read_text(vkcache), noise);
  // Made again from nothing: the fixed-function draws' own pipelines as before, every key among
  // those listed before but for the program's own-pipeline stage.
  KeyFile remade = read_key_file(bin);
  ASSERT_TRUE(remade.sound) << remade.size << " bytes";
  {
    SCOPED_TRACE("run 4, keys before:\n" + describe(rebuilt) + "keys after:\n" + describe(remade));
    EXPECT_FALSE(fixed_function_own_keys(rebuilt).empty());
    EXPECT_EQ(fixed_function_own_keys(remade), fixed_function_own_keys(rebuilt));
    for (const std::string &k : remade.keys)
      EXPECT_TRUE(known.count(k) || key_of(k).vertex_path == 1) << "a key was new";
    EXPECT_TRUE(listed_once(remade)) << "a key listed twice";
  }

  // Run 5: everything from the rebuilt caches again.
  Boot fifth = boot(&box, "run 5");
  expect_all_from_disk(fifth, remade);
  EXPECT_EQ(compile_lines(fifth.compiled), "");
  known.insert(remade.keys.begin(), remade.keys.end());
  expect_keys_kept("run 5", remade, read_key_file(bin), known);
}

}  // namespace
