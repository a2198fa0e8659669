// Small sequential reads through the NtReadFile bridge, with and without the per-read "[READ]"
// line (stderr sent to a file, as when the output is captured), against plain pread of the same
// file in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "host/fs.h"
#include "kernel/kernel.h"
#include "kernel/kernel_files.h"
#include "kernel/kernel_paths.h"
#include "kernel/memory_layout.h"
#include "kernel_bench_layout.h"

namespace {

enum : uint32_t {
  STACK = 0x00C00000, BLOCK = 0x00B00000, BUFFER = 0x00B01000,
  READ_BYTES = 512, FILE_BYTES = 1 << 20,
};

std::string folder, file_path;
uint32_t handle;

bool lay_out(void) {
  static bool done = [] {
    if (!bench_lay_out_guest()) return false;
    char tmpl[] = "/tmp/kvr-bench-files-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    folder = tmpl;
    atexit([] { std::filesystem::remove_all(folder); });  // the captured lines run to tens of MB
    host_create_directory((folder + "/game").c_str());
    xbox_PathInit((folder + "/game").c_str(), (folder + "/saves").c_str());
    file_path = folder + "/game/data.bin";
    std::vector<uint8_t> bytes(FILE_BYTES, 0x5A);
    if (!host_save_file(file_path.c_str(), bytes.data(), bytes.size())) return false;
    FileObjectName name = {"D:\\data.bin", nullptr, true};
    FileCreateResult r;
    if (xbox_NtCreateFile(&name, 0x80000000, 0, 1, 0x20, &r)) return false;
    handle = xbox_HandleFromHost((KernelObject *)r.file);
    xbox_FileRelease(r.file);
    xbox_KernelSlotBind(218, 219);
    return handle != 0;
  }();
  return done;
}

// Reads at the file position, wrapping to the start at the end of the file.
void read_through_bridge(benchmark::State &state, bool lines) {
  if (!lay_out()) return state.SkipWithError("no layout");
  FILE *saved = nullptr;
  int saved_fd = dup(2);
  if (lines) {
    saved = freopen((folder + "/stderr.txt").c_str(), "w", stderr);
    if (!saved) return state.SkipWithError("no stderr file");
  }
  xbox_FileReadLines(lines);
  guest_state().esp = STACK;
  for (auto _ : state) {
    if (bench_kernel_call(219, {handle, 0, 0, 0, BLOCK, BUFFER, READ_BYTES, 0}) != 0) {
      guest_write64(BLOCK + 8, 0);
      bench_kernel_call(219, {handle, 0, 0, 0, BLOCK, BUFFER, READ_BYTES, BLOCK + 8});
    }
  }
  fflush(stderr);
  dup2(saved_fd, 2);
  close(saved_fd);
  xbox_FileReadLines(true);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadThroughBridgeWithLine(benchmark::State &state) { read_through_bridge(state, true); }
void BM_ReadThroughBridgeNoLine(benchmark::State &state) { read_through_bridge(state, false); }

void BM_PlainPread(benchmark::State &state) {
  if (!lay_out()) return state.SkipWithError("no layout");
  int fd = open(file_path.c_str(), O_RDONLY);
  uint8_t buffer[READ_BYTES];
  off_t at = 0;
  for (auto _ : state) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    at = n > 0 ? at + n : 0;
    benchmark::DoNotOptimize(buffer);
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PlainPread);
BENCHMARK(BM_ReadThroughBridgeNoLine);
BENCHMARK(BM_ReadThroughBridgeWithLine);
