// Game files made by the tests.
#include "fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_support.h"
#include "xbe_writer.h"

Bytes sample_xbe(uint32_t title_id) {
  XbeWriterInput in = xbe_writer_sample_game();
  in.title_id = title_id;
  Bytes out;
  std::string error;
  EXPECT_TRUE(xbe_write(in, &out, &error)) << error;
  return out;
}

Bytes pattern_bytes(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t &v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = (uint8_t)x;
  }
  return b;
}

void write_bytes(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_sparse(const std::string &path, uint64_t size, const std::string &start) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, start.data(), start.size()), (ssize_t)start.size());
  ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
  close(fd);
}

void make_game_folder(const std::string &folder, const std::string &xbe_name, bool only_xbe) {
  make_dirs(folder);
  write_bytes(folder + "/" + xbe_name, sample_xbe());
  if (!only_xbe) write_text(folder + "/data.bin", "game data");
}

XdvdfsWriterInput game_disc(uint32_t title_id) {
  XdvdfsWriterInput in;
  in.files.push_back({"default.xbe", sample_xbe(title_id)});
  in.files.push_back({"media/intro.bik", pattern_bytes(3 * 1024 * 1024 + 100, 1)});
  in.files.push_back({"media/sub/level1.dat", pattern_bytes(5000, 2)});
  in.files.push_back({"empty.dat", {}});
  in.folders.push_back("saves");
  return in;
}

void write_image(const XdvdfsWriterInput &input, const std::string &path) {
  std::string error;
  ASSERT_TRUE(xdvdfs_write_image(input, path, &error)) << error;
}

std::vector<std::string> list_tree(const std::string &root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    out.push_back(it->is_directory() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}
