// Translated guest code against the same guest bytes run natively (the 32-bit reference runner)
// and under qemu-i386, and the same routines in a title booted by the real program: per
// repetition of each routine. The process figures come from runs with many repetitions minus a
// run with one, so start-up cancels out. Before a translated routine is timed its result is
// checked against the native run's, so an untranslated instruction cannot pass for a fast one.
// At the end the figures are printed as one table with the ratios.
#include "bench_guest.h"
#include "guest/dispatch.h"
#include "guest/guest_state.h"
#include "support/guest_memory_fixture.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

extern char **environ;

namespace {

const std::string kDir = KVR_GUEST_CORPUS_DIR;
const uint32_t kOutput = 0x300000;      // the routines' destination buffer
const uint32_t kCheckedBytes = 4096;    // of it, compared between the translated and native runs

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::map<std::string, uint32_t> symbols(const std::string &program) {
  std::map<std::string, uint32_t> out;
  std::ifstream f(kDir + "/" + program + ".sym");
  std::string addr, kind, name;
  while (f >> addr >> kind >> name) out[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  return out;
}

std::string read_binary(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> section_args() {
  std::map<std::string, uint32_t> s = symbols("bench_guest");
  return {"--section", std::to_string(s["kvr_section_text"]), kDir + "/bench_guest.text.bin",
          "--section", std::to_string(s["kvr_section_rdata"]), kDir + "/bench_guest.rdata.bin",
          "--section", std::to_string(s["kvr_section_data"]), kDir + "/bench_guest.data.bin",
          "--map", "0x200000", "0x200000"};
}

void load(GuestMemoryFixture &m) {
  std::map<std::string, uint32_t> s = symbols("bench_guest");
  for (const char *part : {"text", "rdata", "data"}) {
    std::string bytes = read_binary(kDir + "/bench_guest." + part + ".bin");
    if (!bytes.empty()) std::memcpy(m.host(s[std::string("kvr_section_") + part]), bytes.data(), bytes.size());
  }
}

// ---- the figures, printed as one table at the end ----

enum Column { TRANSLATED, BOOT, NATIVE, QEMU, COLUMNS };
// A benchmark's figure from each call: seconds per repetition, with the iterations it ran.
struct Sample {
  uint64_t iterations;
  double seconds;
};
using Figures = std::array<std::vector<Sample>, COLUMNS>;
// Plain globals defined before the printer, so they outlive it.
std::map<std::string, Figures> figure_table;
std::vector<std::string> row_order;
std::vector<Sample> boot_start_samples;

void note(std::vector<Sample> &samples, uint64_t iterations, double seconds) { samples.push_back({iterations, seconds}); }

// The median over the calls that ran the most iterations (the measured ones, not the estimates
// Google Benchmark makes first; with --benchmark_repetitions, one per repetition). 0: none.
double median(const std::vector<Sample> &samples) {
  uint64_t most = 0;
  for (const Sample &s : samples) most = std::max(most, s.iterations);
  std::vector<double> v;
  for (const Sample &s : samples)
    if (s.iterations == most) v.push_back(s.seconds);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct TablePrinter {
  ~TablePrinter() {
    if (figure_table.empty()) return;
    auto cell = [](double s) { return s > 0 ? (std::ostringstream() << s * 1e6).str() : std::string("-"); };
    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? (std::ostringstream() << a / b).str() : std::string("-"); };
    std::printf("\nper repetition, microseconds (medians)\n%-16s %12s %12s %12s %12s %12s %12s %12s\n", "routine",
                "translated", "boot", "native", "qemu", "trans/native", "boot/native", "qemu/trans");
    for (const std::string &name : row_order) {
      std::array<double, COLUMNS> f;
      for (int c = 0; c < COLUMNS; c++) f[c] = median(figure_table[name][c]);
      if (f == std::array<double, COLUMNS>{}) continue;  // filtered out or failed everywhere
      std::printf("%-16s %12s %12s %12s %12s %12s %12s %12s\n", name.c_str(), cell(f[TRANSLATED]).c_str(),
                  cell(f[BOOT]).c_str(), cell(f[NATIVE]).c_str(), cell(f[QEMU]).c_str(),
                  ratio(f[TRANSLATED], f[NATIVE]).c_str(), ratio(f[BOOT], f[NATIVE]).c_str(),
                  ratio(f[QEMU], f[TRANSLATED]).c_str());
    }
    if (double boot = median(boot_start_samples); boot > 0)
      std::printf("boot: process start to the title's first line %.1f ms\n", boot * 1e3);
  }
} table_printer;

// ---- in process ----

// The registers and output window a routine leaves, in the native runner's lines.
std::string outcome_text(uint32_t eax, const uint8_t *output) {
  char word[32];
  std::snprintf(word, sizeof word, "eax %08X\nmem %08X", eax, kOutput);
  std::string s = word;
  for (uint32_t i = 0; i < kCheckedBytes; i++) {
    std::snprintf(word, sizeof word, " %02X", output[i]);
    s += word;
  }
  return s + "\n";
}

// One repetition run natively: the eax line and the output window's line of the runner.
const std::string &native_outcome(const std::string &routine) {
  static std::map<std::string, std::string> done;
  auto it = done.find(routine);
  if (it != done.end()) return it->second;
  std::vector<std::string> args = section_args();
  args.insert(args.end(), {"--call", std::to_string(symbols("bench_guest")[routine]), "--ebx", "1", "--dump",
                           std::to_string(kOutput), std::to_string(kCheckedBytes)});
  ProgramRun r = run_process(kDir + "/native_runner", args);
  std::istringstream lines(r.out);
  std::string line, text;
  while (std::getline(lines, line))
    if (line.rfind("eax ", 0) == 0 || line.rfind("mem ", 0) == 0) text += line + "\n";
  return done[routine] = text;
}

// Each call runs `batch` repetitions, so the call's own cost (the harness, the function's entry
// and exit) is spread over them as the process figures spread the start-up.
void translated(benchmark::State &state, const char *routine, uint32_t batch) {
  GuestMemoryFixture memory(16u << 20);
  if (!memory.ok()) {
    state.SkipWithError("no guest memory");
    return;
  }
  load(memory);
  dispatch_map_build<0>();  // as boot builds it
  GuestFn fn = dispatch_lookup<0>(symbols("bench_guest")[routine]);
  if (!fn) {
    state.SkipWithError("no translation");
    return;
  }
  GuestState &g = guest_state();
  auto run = [&](uint32_t reps) {  // the registers the native runner starts with
    g.eax = g.ecx = g.edx = g.esi = g.edi = g.ebp = 0;
    g.esp = 0x00F0F000;
    g.ebx = reps;
    g.esp -= 4;
    guest_write32(g.esp, 0x00F0FFF0);
    fn();
  };
  run(1);
  if (outcome_text(g.eax, memory.host(kOutput)) != native_outcome(routine)) {
    state.SkipWithError("the translated result differs from the native one");
    return;
  }
  auto t0 = Clock::now();
  for (auto _ : state) {
    run(batch);
    benchmark::DoNotOptimize(g.eax);
  }
  // The last call is the measured one: it runs the most iterations.
  if (state.iterations())
    note(figure_table[routine][TRANSLATED], state.iterations(),
         seconds(t0, Clock::now()) / (double)state.iterations() / batch);
}

// ---- in processes ----

struct TimedRun {
  bool ok;                   // ended by itself with exit code 0
  double first_line, whole;  // seconds from the start to the marker line (-1: none) and to the end
  std::string output;        // stdout and stderr
};

// Runs exe in cwd with this process's environment, stdout and stderr on one pipe, timing the
// arrival of the marker and the end. A blocking wait, so the end is seen the moment it comes.
TimedRun timed_run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
                   const std::string &marker = "") {
  TimedRun result = {false, -1, -1, ""};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> arg_text = {exe};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }
  char buffer[65536];
  for (;;) {
    pollfd p = {pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) {  // hung: ended, and reported as failed
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, (size_t)n);
    if (!marker.empty() && result.first_line < 0 && result.output.find(marker) != std::string::npos)
      result.first_line = seconds(start, Clock::now());
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.whole = seconds(start, Clock::now());
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

// One repetition's time in process runs: (time of `reps` repetitions - time of one) / (reps - 1).
template <class Timed>
void per_repetition(benchmark::State &state, uint32_t reps, Column column, const char *routine, Timed timed) {
  double total = 0;
  for (auto _ : state) {
    double many = timed(reps), one = many < 0 ? -1 : timed(1);
    if (one < 0) break;  // skipped with the reason
    double each = std::max(0.0, many - one) / (reps - 1);
    state.SetIterationTime(each);
    total += each;
  }
  if (!state.error_occurred() && state.iterations())
    note(figure_table[routine][column], state.iterations(), total / (double)state.iterations());
}

void process(benchmark::State &state, const char *routine, uint32_t reps, bool qemu) {
  std::vector<std::string> args = section_args();
  if (qemu) args.insert(args.begin(), kDir + "/native_runner");
  std::string exe = qemu ? "/usr/bin/qemu-i386" : kDir + "/native_runner";
  args.insert(args.end(), {"--call", std::to_string(symbols("bench_guest")[routine]), "--ebx", ""});
  per_repetition(state, reps, qemu ? QEMU : NATIVE, routine, [&](uint32_t n) {
    args.back() = std::to_string(n);
    TimedRun r = timed_run(exe, args, "");
    if (!r.ok) {
      state.SkipWithError(("runner failed: " + r.output).c_str());
      return -1.0;
    }
    return r.whole;
  });
}

// ---- through the real boot ----

// The benchmark title's program in a sandbox, with the environment a sandboxed run gets.
struct BootSandbox {
  ProgramSandbox box;
  std::string game;
  std::map<std::string, uint32_t> title = symbols("bench_title");
  std::string title_data = read_binary(kDir + "/bench_title.data.bin");

  BootSandbox() {
    game = box.game_folder(read_binary(kDir + "/bench_title.xbe"));
    setenv("XDG_DATA_HOME", box.user_home().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  // The routine's index in the title's routine table; -1 when it is not there.
  int routine_index(const std::string &routine) {
    uint32_t table = title["bench_routine_table"] - title["kvr_section_data"], va = title[routine];
    for (uint32_t i = 0; i < title["bench_routine_count"]; i++) {
      uint32_t entry;
      if (table + 4 * i + 4 > title_data.size()) break;
      std::memcpy(&entry, title_data.data() + table + 4 * i, 4);
      if (entry == va) return (int)i;
    }
    return -1;
  }
  // The request the title reads from its disc: routine index and repetitions.
  void request(uint32_t index, uint32_t reps) {
    uint32_t words[2] = {index, reps};
    write_text(game + "/bench.bin", std::string((const char *)words, sizeof words));
  }
};

std::string last_lines(const std::string &log) {
  size_t at = log.size();
  for (int n = 0; n < 12 && at != std::string::npos && at > 0; n++) at = log.rfind('\n', at - 1);
  return at == std::string::npos ? log : log.substr(at + 1);
}

// Boots the title with its log on the output pipe.
TimedRun boot(BootSandbox &s) {
  return timed_run(s.box.exe_folder() + "/KavoRecomp", {"--boot", "--game-dir", s.game, "--log", "/dev/stderr"},
                   s.box.exe_folder() + "/..", "[GUEST] bench title started\n");
}

void booted(benchmark::State &state, const char *routine, uint32_t reps) {
  BootSandbox s;
  int index = s.routine_index(routine);
  if (index < 0) {
    state.SkipWithError("the title has no such routine");
    return;
  }
  per_repetition(state, reps, BOOT, routine, [&](uint32_t n) {
    s.request((uint32_t)index, n);
    TimedRun r = boot(s);
    size_t unimpl = r.output.find("[UNIMPL]");
    if (unimpl != std::string::npos) {
      state.SkipWithError(r.output.substr(unimpl, r.output.find('\n', unimpl) - unimpl).c_str());
      return -1.0;
    }
    if (!r.ok || r.first_line < 0 || r.output.find("[GUEST] bench title ran the routine\n") == std::string::npos) {
      state.SkipWithError(("the title's run failed:\n" + last_lines(r.output)).c_str());
      return -1.0;
    }
    return r.whole;
  });
}

// Process start to the title's first line, and the whole run of a title that runs nothing.
void boot_start(benchmark::State &state) {
  BootSandbox s;
  s.request(0xFFFFFFFFu, 0);
  double total = 0, whole = 0;
  for (auto _ : state) {
    TimedRun r = boot(s);
    if (!r.ok || r.first_line < 0) {
      state.SkipWithError(("the title's run failed:\n" + last_lines(r.output)).c_str());
      break;
    }
    state.SetIterationTime(r.first_line);
    total += r.first_line;
    whole += r.whole;
  }
  if (state.error_occurred() || !state.iterations()) return;
  note(boot_start_samples, state.iterations(), total / (double)state.iterations());
  state.counters["whole_run_ms"] = whole / (double)state.iterations() * 1e3;
}

// Repetitions in one process run: about a fifth of a second of work natively and under qemu;
// the boot runs the native count.
struct Routine {
  const char *name;
  uint32_t native_reps, qemu_reps;
};
const Routine kRoutines[] = {
    {"hash_1k", 100000, 40000},    {"copy_1k", 4000000, 400000},   {"copy_1m", 4000, 500},
    {"fill_1k", 4000000, 100000},  {"fill_1m", 4000, 100},         {"fib_bench", 2000, 500},
    {"fptr_loop", 50000, 15000},   {"interp", 100000, 15000},      {"mat4_x87", 50000, 700},
    {"mulps_addps_sse", 500000, 6000},
};

int register_all() {
  for (const Routine &r : kRoutines) {
    row_order.push_back(r.name);
    benchmark::RegisterBenchmark((std::string("Translated/") + r.name).c_str(), translated, r.name,
                                 std::max<uint32_t>(1, r.native_reps / 1000));
    benchmark::RegisterBenchmark((std::string("Boot/") + r.name).c_str(), booted, r.name, r.native_reps)
        ->UseManualTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark((std::string("Native/") + r.name).c_str(), process, r.name, r.native_reps, false)
        ->UseManualTime()
        ->Iterations(3);
    benchmark::RegisterBenchmark((std::string("Qemu/") + r.name).c_str(), process, r.name, r.qemu_reps, true)
        ->UseManualTime()
        ->Iterations(2);
  }
  benchmark::RegisterBenchmark("Boot/start", boot_start)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
  return 0;
}
const int registered = register_all();

}  // namespace

