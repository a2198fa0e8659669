// dxbc_inventory DLL: prints, for each RT_RCDATA resource of a DLL that is a DXBC container, its
// declarations and its instruction histogram.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "dxbc_inventory.h"
#include "framegen/shader_pack.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dxbc_inventory Lossless.dll\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> dll((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    fprintf(stderr, "dxbc_inventory: %s couldn't be read\n", argv[1]);
    return 1;
  }
  std::unordered_map<uint32_t, ShaderBytes> resources;
  if (!shader_pack_parse_pe(dll.data(), dll.size(), resources)) {
    fprintf(stderr, "dxbc_inventory: %s isn't a Windows DLL with resources\n", argv[1]);
    return 1;
  }
  std::map<uint32_t, ShaderBytes> sorted(resources.begin(), resources.end());
  int shaders = 0;
  for (const auto &[number, bytes] : sorted) {
    if (bytes.size() < 4 || bytes[0] != 'D' || bytes[1] != 'X' || bytes[2] != 'B' || bytes[3] != 'C') continue;
    printf("resource %u (%zu bytes): %s", number, bytes.size(), dxbc_inventory(bytes.data(), bytes.size()).c_str());
    shaders++;
  }
  printf("%d DXBC resources\n", shaders);
  return 0;
}
