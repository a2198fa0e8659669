// Game files: SHA-256 against a plain reference, the XBE reader, and the disc import against a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/game_files.h"
#include "guest/sha256.h"
#include "guest/xbe.h"
#include "xbe_writer.h"
#include "xdvdfs_writer.h"

// The textbook form: the message padded in a copy, every round shifting the working values.
static void reference_sha256(const uint8_t *data, size_t size, uint8_t out[32]) {
  // The constants from their definition: fractional parts of cube and square roots of the primes.
  uint32_t k[64], h[8];
  int primes[64], found = 0;
  for (int n = 2; found < 64; n++) {
    bool prime = true;
    for (int d = 2; d * d <= n; d++) prime = prime && n % d != 0;
    if (prime) primes[found++] = n;
  }
  for (int i = 0; i < 64; i++) k[i] = (uint32_t)(uint64_t)((std::cbrt((long double)primes[i]) - std::floor(std::cbrt((long double)primes[i]))) * 4294967296.0L);
  for (int i = 0; i < 8; i++) h[i] = (uint32_t)(uint64_t)((std::sqrt((long double)primes[i]) - std::floor(std::sqrt((long double)primes[i]))) * 4294967296.0L);
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  std::vector<uint8_t> msg(data, data + size);
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; i--) msg.push_back((uint8_t)(((uint64_t)size * 8) >> (8 * i)));
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 64; i++) {
      if (i < 16) {
        w[i] = 0;
        for (int j = 0; j < 4; j++) w[i] = w[i] << 8 | msg[block + 4 * i + j];
      } else {
        w[i] = w[i - 16] + (rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
               (rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
      }
    }
    uint32_t v[8];
    memcpy(v, h, sizeof v);
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
      uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
      memmove(v + 1, v, 7 * sizeof(uint32_t));
      v[4] += t1;
      v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++) h[i] += v[i];
  }
  for (int i = 0; i < 32; i++) out[i] = (uint8_t)(h[i / 4] >> (24 - 8 * (i % 4)));
}

static std::vector<uint8_t> data_of(size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; i++) d[i] = (uint8_t)(i * 131 + (i >> 9));
  return d;
}

static double reference_seconds_per_byte;

static void BM_Sha256Reference(benchmark::State &state) {
  std::vector<uint8_t> d = data_of(8 << 20);
  uint8_t out[32];
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    reference_sha256(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  reference_seconds_per_byte = seconds / ((double)state.iterations() * (double)d.size());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}
BENCHMARK(BM_Sha256Reference)->Unit(benchmark::kMillisecond);

static void BM_Sha256(benchmark::State &state) {
  std::vector<uint8_t> d = data_of(8 << 20);
  uint8_t out[32], expected[32];
  reference_sha256(d.data(), d.size(), expected);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sha256(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (memcmp(out, expected, 32)) state.SkipWithError("digest differs from the reference");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
  if (reference_seconds_per_byte > 0)
    state.counters["x_reference"] = reference_seconds_per_byte / (seconds / ((double)state.iterations() * (double)d.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

// The reader on an executable of the supported layout with 4 MiB of section data; against the
// floor of two digests over the file.
static void BM_ParseXbe(benchmark::State &state) {
  XbeWriterInput in = xbe_writer_sample_game();
  for (XbeWriterSection &s : in.sections) {
    s.bytes = data_of(600 * 1024);
    s.virtual_size = (uint32_t)s.bytes.size();
  }
  for (size_t i = 0; i < in.sections.size(); i++) in.sections[i].virtual_address = 0x11000 + (uint32_t)i * 0x100000;
  in.kernel_thunk_address = in.sections[5].virtual_address;
  std::vector<uint8_t> file;
  std::string error;
  if (!xbe_write(in, &file, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  XbeInfo info;
  char message[128];
  auto floor_start = std::chrono::steady_clock::now();
  uint8_t digest[32];
  for (int i = 0; i < 3; i++) {
    sha256(file.data(), file.size(), digest);
    sha256(file.data(), file.size(), digest);
  }
  double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - floor_start).count() / 3;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!parse_xbe(file.data(), file.size(), &info, message, sizeof message)) state.SkipWithError(message);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (double)state.iterations();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)file.size());
  state.counters["x_two_digests"] = floor / seconds;
}
BENCHMARK(BM_ParseXbe)->Unit(benchmark::kMillisecond);

// Importing a 64 MiB disc image, against copying the image file once.
static void BM_ImportDisc(benchmark::State &state) {
  char pattern[] = "/tmp/kvr-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  XdvdfsWriterInput in;
  XbeWriterInput game = xbe_writer_sample_game();
  std::vector<uint8_t> xbe;
  std::string error;
  xbe_write(game, &xbe, &error);
  in.files.push_back({"default.xbe", xbe});
  for (int i = 0; i < 16; i++) in.files.push_back({"media/file" + std::to_string(i), data_of(4 << 20)});
  std::string image = dir + "/disc.iso", target = dir + "/game";
  xdvdfs_write_image(in, image, &error);
  auto copy_start = std::chrono::steady_clock::now();
  std::filesystem::copy_file(image, dir + "/copy.iso");
  double copy = std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count();
  std::filesystem::remove(dir + "/copy.iso");
  XbeInfo info;
  char message[1024];
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!import_disc_image(image.c_str(), target.c_str(), nullptr, nullptr, &info, message, sizeof message))
      state.SkipWithError(message);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (double)state.iterations();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)std::filesystem::file_size(image));
  state.counters["x_file_copy"] = copy / seconds;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImportDisc)->Unit(benchmark::kMillisecond)->Iterations(5);
