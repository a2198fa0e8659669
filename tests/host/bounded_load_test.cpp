// Whole files of a known kind: only regular files within their limit, read once into one buffer,
// and the host's reasons for a full disk and for the streams the process was started with.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "host/console.h"
#include "host/fs.h"
#include "support/test_support.h"

namespace {

struct Loaded {
  bool ok;
  HostLoadResult result;
  std::string message, bytes;
};

Loaded load(const std::string &path, uint64_t limit) {
  Loaded r = {};
  size_t size = 0;
  SDL_ClearError();
  char *data = (char *)host_load_file_limited(path.c_str(), limit, "a test file", &size, nullptr, nullptr, &r.result);
  r.ok = data != nullptr;
  r.message = SDL_GetError();
  if (data) r.bytes.assign(data, size);
  SDL_free(data);
  return r;
}

TEST(BoundedLoad, RefusesWhatIsNotARegularFileOfItsSize) {
  TempDir dir;
  PipeWithLateWriter pipe(dir / "pipe");
  ASSERT_TRUE(pipe.ok());
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
  make_dirs(dir / "folder");
  write_text(dir / "big", std::string(4097, 'b'));
  struct Case {
    std::string name;
    HostLoadResult result;
    std::string message;  // "%s" stands for the path
  } cases[] = {
      {"pipe", HOST_LOAD_NOT_REGULAR, "%s is not a regular file"},
      {"zero", HOST_LOAD_NOT_REGULAR, "%s is not a regular file"},
      {"folder", HOST_LOAD_FOLDER, "%s is a folder, not a file"},
      {"big", HOST_LOAD_TOO_LARGE, "%s is too large to be a test file (4097 bytes, more than 4 KiB)"},
      {"missing", HOST_LOAD_MISSING, "No such file or directory"},
  };
  for (const Case &c : cases) {
    std::string path = dir / c.name;
    Loaded r = load(path, 4096);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.result, c.result) << c.name;
    std::string expected = c.message;
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(r.message, expected) << c.name;
  }
  EXPECT_EQ(read_text(dir / "big").size(), 4097u);  // a refused file is left alone
}

TEST(BoundedLoad, TakesAFileOfExactlyTheLimitAndEndsItWithANul) {
  TempDir dir;
  write_text(dir / "file", std::string(4096, 'a'));
  write_text(dir / "empty", "");
  Loaded r = load(dir / "file", 4096);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.result, HOST_LOAD_OK);
  EXPECT_EQ(r.bytes, std::string(4096, 'a'));
  Loaded empty = load(dir / "empty", 4096);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.bytes, "");
  size_t size = 0;
  char *text = (char *)host_load_file_limited((dir / "file").c_str(), 4096, "x", &size, nullptr, nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[size], 0);
  SDL_free(text);
}

// A system file that tells no size is still read whole, within the limit.
TEST(BoundedLoad, ReadsAFileThatTellsNoSize) {
  Loaded r = load("/proc/self/status", 1 << 20);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_NE(r.bytes.find("VmSize:"), std::string::npos);
  Loaded small = load("/proc/self/status", 16);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.result, HOST_LOAD_TOO_LARGE);
}

struct Pieces {
  std::string bytes;
  size_t largest = 0;
  int count = 0;
};

void take_piece(void *user, const void *bytes, size_t count) {
  Pieces *p = (Pieces *)user;
  p->bytes.append((const char *)bytes, count);
  p->largest = std::max(p->largest, count);
  p->count++;
}

TEST(BoundedLoad, HandsEveryPieceOverInOrderAsItIsRead) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < (3 << 20) + 123; i++) data += (char)(i * 7 + i / 4096);
  write_text(dir / "file", data);
  Pieces pieces;
  size_t size = 0;
  void *loaded = host_load_file_limited((dir / "file").c_str(), 8 << 20, "x", &size, take_piece, &pieces, nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(pieces.bytes, data);
  EXPECT_LE(pieces.largest, 1u << 20);
  EXPECT_GE(pieces.count, 4);
  EXPECT_EQ(std::string((const char *)loaded, size), data);
  SDL_free(loaded);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVR_UNDER_SANITIZER 1
#endif
#endif

#ifndef KVR_UNDER_SANITIZER
uint64_t address_space_in_use(void) {
  std::string status = read_text("/proc/self/status");
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 7, nullptr, 10) << 10;
}

// In a child: loads the file with room for it and half of it again, and exits 0 when it loaded.
[[noreturn]] void load_under_limit(const std::string &path, uint64_t size) {
  uint64_t in_use = address_space_in_use();
  rlim_t most = (rlim_t)(in_use + size + size / 2);
  struct rlimit limit = {most, most};
  if (!in_use || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
  size_t got = 0;
  void *data = nullptr;
  try {
    data = host_load_file_limited(path.c_str(), size, "x", &got, nullptr, nullptr, nullptr);
  } catch (...) {
    _exit(2);
  }
  _exit(data && got == size ? 0 : 1);
}
#endif

// The file is held once: with room for the file and half of it again, a 48 MiB file still loads.
TEST(BoundedLoad, HoldsTheFileOnceWhileReadingIt) {
#ifdef KVR_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#else
  TempDir dir;
  const uint64_t size = 48u << 20;
  std::string path = dir / "large";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t)size), 0);  // sparse: no disk space needed
  close(fd);
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  EXPECT_EXIT(load_under_limit(path, size), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(HostReasons, AFullDiskSaysSo) {
  HostStream *full = host_stream_create("/dev/full");
  ASSERT_NE(full, nullptr);
  std::string piece(1 << 16, 'x');
  EXPECT_FALSE(host_stream_write(full, piece.data(), piece.size()));
  EXPECT_STREQ(SDL_GetError(), "no space left on the device");
  host_stream_close(full);
}

// In a child: stdout and stderr on `terminal`, then redirected to `log`, then written to.
[[noreturn]] void write_around_a_redirection(const std::string &terminal, const std::string &log) {
  int fd = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  if (host_std_streams_redirected()) _exit(4);
  if (!host_redirect_std_streams(log.c_str(), false)) _exit(3);
  host_write_stderr("log line\n", 9);
  host_write_original_stderr("to the terminal\n", 16);
  host_write_original_stdout("out\n", 4);
  _exit(host_std_streams_redirected() ? 0 : 5);
}

// After the log takes stdout and stderr over, the streams the process was started with can still
// be written to.
TEST(HostReasons, TheStartingStreamsOutliveARedirection) {
  TempDir dir;
  std::string terminal = dir / "terminal", log = dir / "log";
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  EXPECT_EXIT(write_around_a_redirection(terminal, log), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_text(terminal), "to the terminal\nout\n");
  EXPECT_EQ(read_text(log), "log line\n");
}

}  // namespace
