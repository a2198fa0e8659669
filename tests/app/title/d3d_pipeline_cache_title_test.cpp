// The pipelines' disk caches end to end: the Direct3D picture title booted in a window several
// times over one data folder, with the GPU vertex paths on and the GPU's checks clean each time.
// The first run makes its pipelines, lists their keys in pipelines.bin and saves the driver's
// pipeline cache once 3 s pass without a new pipeline; the next run makes every listed pipeline
// before the game draws, from a driver cache it loaded, and lists nothing new. A key file of
// another record size and a driver cache of random bytes are then put in the folder: both are
// refused, made again by that run, and the run after it again finds everything made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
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

// Keys that name no own shader (vertex path 1 with a program key, or a fragment key): the ones a
// start makes at once, before the game draws; own keys go to the background builders.
size_t interpreter_keys(const KeyFile &k) {
  size_t n = 0;
  for (const std::string &bytes : k.keys) {
    PipelineKey key;
    memcpy(&key, bytes.data(), sizeof key);
    n += !((key.vertex_path == 1 && key.program_key) || key.fragment_key);
  }
  return n;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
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

struct Boot {
  std::string log;
  int exit_code = -1;
};

// Boots the title in `box` with both GPU vertex paths on and waits for its end.
Boot boot(ProgramSandbox *box) {
  Boot b;
  PictureTitleRun title(box, KVR_D3D_PICTURE_TITLE_XBE, {"--gpu_vertex", "1", "--gpu_fixed", "1"});
  EXPECT_TRUE(title.started()) << "no X server";
  if (!title.started()) return b;
  b.exit_code = title.finish().exit_code;
  b.log = title.log();
  EXPECT_EQ(b.exit_code, 0) << b.log;
  EXPECT_EQ(b.log.find("gpu: validation"), std::string::npos) << b.log;
  EXPECT_EQ(text_count(b.log, "d3d title: GPU checks on\n"), 1) << b.log;
  EXPECT_NE(b.log.find("d3d title: draws per vertex path: "), std::string::npos) << b.log;
  return b;
}

bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

// A run that finds every pipeline of `want` in the disk caches: each made at start from a driver
// cache that was taken, none new.
void expect_all_from_disk(const Boot &b, const KeyFile &want, const std::string &bin_path) {
  std::string line;
  EXPECT_EQ(replayed(b.log, &line), (int)interpreter_keys(want)) << line << "\n" << b.log;
  EXPECT_FALSE(has(line, "in the background")) << line;
  EXPECT_TRUE(has(b.log, "gfx: driver pipeline cache: loaded (")) << b.log;
  EXPECT_FALSE(has(b.log, "is from another build; starting it again")) << b.log;
  KeyFile after = read_key_file(bin_path);
  EXPECT_TRUE(after.sound);
  EXPECT_LE(after.size, want.size) << "a key was new";
  EXPECT_EQ(after.keys, want.keys);
}

TEST(D3dPipelineCacheTitle, PipelinesComeFromTheDiskCachesAndDamagedCachesAreMadeAgain) {
  std::string line;
  ProgramSandbox box;  // portable: the data folder is the program's folder, the same for every run
  const std::string bin = box.exe_folder() + "/pipelines.bin", vkcache = box.exe_folder() + "/pipelines.vkcache";

  // Run 1, a fresh data folder: every pipeline is new.
  Boot first = boot(&box);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(replayed(first.log, &line), -1) << "no key file yet\n" << first.log;
  EXPECT_TRUE(has(first.log, "gfx: driver pipeline cache: new (0 KB)")) << first.log;
  EXPECT_TRUE(has(first.log, "gfx: driver pipeline cache saved (")) << first.log;
  KeyFile made = read_key_file(bin);
  ASSERT_TRUE(made.sound) << made.size << " bytes";
  ASSERT_GT(interpreter_keys(made), 0u);
  std::vector<std::string> unique = sorted(made.keys);
  EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << "a key listed twice";
  std::string driver_cache = read_text(vkcache);
  EXPECT_GT(driver_cache.size(), 0u);

  // Run 2: everything from the disk caches.
  Boot second = boot(&box);
  expect_all_from_disk(second, made, bin);

  // Run 3: a key file of another record size and a driver cache of random bytes. Both are refused
  // (the key file deleted and started again, the driver cache new) and made again by this run.
  std::string other = read_text(bin);
  uint32_t record = 48;
  memcpy(&other[4], &record, 4);
  write_text(bin, other);
  std::mt19937 random(35);
  std::string noise(driver_cache.size() > 64 ? driver_cache.size() : 4096, '\0');
  for (char &c : noise) c = (char)(random() & 0xFF);
  write_text(vkcache, noise);
  Boot third = boot(&box);
  EXPECT_TRUE(has(third.log, "gfx: " + bin + " is from another build; starting it again")) << third.log;
  EXPECT_EQ(replayed(third.log, &line), -1) << third.log;
  EXPECT_TRUE(has(third.log, "gfx: driver pipeline cache: new (0 KB)")) << third.log;
  EXPECT_FALSE(has(third.log, "gfx: driver pipeline cache: loaded")) << third.log;
  EXPECT_TRUE(has(third.log, "gfx: driver pipeline cache saved (")) << third.log;
  KeyFile remade = read_key_file(bin);
  ASSERT_TRUE(remade.sound) << remade.size << " bytes";
  EXPECT_EQ(sorted(remade.keys), sorted(made.keys));
  EXPECT_NE(read_text(vkcache), noise);

  // Run 4: everything from the rebuilt caches again.
  Boot fourth = boot(&box);
  expect_all_from_disk(fourth, remade, bin);
}

}  // namespace
