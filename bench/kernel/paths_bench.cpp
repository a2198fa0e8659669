// Guest path translation: typical disc paths ("d:\media\...") mapped to host paths with the
// case-insensitive lookup cached and uncached, against a plain stat() of the same host paths.
// Each translation prints its "[PATH]" line, into /dev/null here. The counter x_stat is the
// time per translation over the time per stat() of the resulting host path, measured in the run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/fs.h"
#include "host/path_resolve.h"
#include "kernel/kernel_paths.h"

namespace {

struct Disc {
  std::vector<std::string> guest, host;  // guest paths in the title's spelling, host paths found
};

// A game folder of 8 folders with 200 files each, named in upper and mixed case; the title asks
// for them in lower case.
const Disc &disc(void) {
  static Disc d = [] {
    Disc out;
    std::random_device random;
    std::string base = (std::filesystem::temp_directory_path() / ("kvr-bench-paths-" + std::to_string(random()))).string();
    std::string game = base + "/game";
    static std::string remove_at_exit = base;
    atexit([] { std::filesystem::remove_all(remove_at_exit); });
    const char *folders[] = {"Media/Movies", "Media/Sound", "Media/Textures", "Levels/World1",
                             "Levels/World2", "Models",     "Fonts",          "Scripts"};
    for (const char *folder : folders) {
      host_create_directory((game + "/" + folder).c_str());
      for (int i = 0; i < 200; i++) {
        std::string name = "File_" + std::to_string(i) + ".BIN";
        host_write_at((game + "/" + folder + "/" + name).c_str(), 0, "x", 1);
        std::string guest = std::string("d:\\") + folder + "\\" + name;
        for (char &c : guest) c = (char)tolower((unsigned char)c);
        for (char &c : guest)
          if (c == '/') c = '\\';
        out.guest.push_back(guest);
      }
    }
    xbox_SetPartition1Root((base + "/saves/E").c_str());
    xbox_PathInit(game.c_str(), (base + "/saves").c_str());
    FILE *quiet = fopen("/dev/null", "w");
    FILE *saved = stderr;
    stderr = quiet;
    for (const std::string &g : out.guest) {
      XboxHostPath p;
      xbox_TranslatePath(g.c_str(), &p);
      out.host.push_back(p.host);
    }
    stderr = saved;
    fclose(quiet);
    return out;
  }();
  return d;
}

// Nanoseconds per stat() of the disc's host paths, measured now.
double stat_ns(const Disc &d) {
  const int rounds = 20;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; r++)
    for (const std::string &h : d.host) benchmark::DoNotOptimize(host_path_exists(h.c_str()));
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / (rounds * (double)d.host.size());
}

void translate_loop(benchmark::State &state, bool cached) {
  const Disc &d = disc();
  double reference = stat_ns(d);
  FILE *quiet = fopen("/dev/null", "w");
  FILE *saved = stderr;
  stderr = quiet;
  size_t i = 0;
  XboxHostPath out;
  for (auto _ : state) {
    if (!cached) host_resolve_forget_all();
    xbox_TranslatePath(d.guest[i].c_str(), &out);
    benchmark::DoNotOptimize(out.host.data());
    i = (i + 1) % d.guest.size();
  }
  stderr = saved;
  fclose(quiet);
  if (out.missing) state.SkipWithError("a disc file was not found");
  state.counters["stat_ns"] = reference;
  state.counters["x_stat"] = benchmark::Counter(reference * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations());
}

void BM_TranslateCached(benchmark::State &state) { translate_loop(state, true); }
void BM_TranslateUncached(benchmark::State &state) { translate_loop(state, false); }

// The lookup alone, cached: no prefix table, no line.
void BM_ResolveCached(benchmark::State &state) {
  const Disc &d = disc();
  std::vector<std::string> relative;
  for (const std::string &g : d.guest) {
    std::string r = g.substr(3);
    for (char &c : r)
      if (c == '\\') c = '/';
    relative.push_back(r);
  }
  size_t i = 0;
  HostResolved out;
  for (auto _ : state) {
    host_resolve_case(xbox_GameRoot(), relative[i], &out);
    benchmark::DoNotOptimize(out.path.data());
    i = (i + 1) % relative.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StatHostPath(benchmark::State &state) {
  const Disc &d = disc();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host_path_exists(d.host[i].c_str()));
    i = (i + 1) % d.host.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("reference: stat() of the host path");
}

BENCHMARK(BM_TranslateCached);
BENCHMARK(BM_TranslateUncached);
BENCHMARK(BM_ResolveCached);
BENCHMARK(BM_StatHostPath);

}  // namespace
