// Writes starting inputs for the fuzz targets: fuzz_seeds XBE_FOLDER WALK_FOLDER
#include <cstdio>
#include <fstream>
#include <string>

#include "xbe_writer.h"
#include "xdvdfs_writer.h"

static void save(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fuzz_seeds XBE_FOLDER WALK_FOLDER\n");
    return 2;
  }
  std::string error;
  XbeWriterInput game = xbe_writer_sample_game();
  std::vector<uint8_t> xbe;
  if (!xbe_write(game, &xbe, &error)) return 1;
  save(std::string(argv[1]) + "/sample.xbe", xbe);
  game.debug_keys = true;
  game.sections.resize(2);
  game.kernel_thunk_address = 0;
  if (!xbe_write(game, &xbe, &error)) return 1;
  save(std::string(argv[1]) + "/debug.xbe", xbe);

  // A root table at sector 33 with a folder whose table follows at sector 34.
  std::vector<uint8_t> sub = xdvdfs_build_table({{"intro.bik", 0, 40, 100}, {"level1.dat", 0, 41, 5}});
  std::vector<uint8_t> root = xdvdfs_build_table(
      {{"default.xbe", 0, 36, 4096}, {"media", XDVDFS_WRITER_FOLDER, 34, (uint32_t)sub.size()}, {"empty.dat", 0, 0, 0}});
  std::vector<uint8_t> input = {(uint8_t)root.size(), (uint8_t)(root.size() >> 8)};
  input.insert(input.end(), root.begin(), root.end());
  input.insert(input.end(), sub.begin(), sub.end());
  save(std::string(argv[2]) + "/tree.bin", input);
  return 0;
}
