// corpus_xbe: wraps a corpus program (its section images and nm symbol list) into an Xbox
// executable with the test-executable writer: .text executable, .rdata read-only, .data writable,
// the entry point at _start and, when the program has a kernel_thunk symbol, its import table
// (the ordinals it already holds) at that address.
//
//   corpus_xbe PREFIX OUT.xbe      (reads PREFIX.sym, PREFIX.text.bin, PREFIX.rdata.bin, PREFIX.data.bin)
#include "xbe_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

static bool read_bytes(const std::string &path, std::vector<uint8_t> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corpus_xbe PREFIX OUT.xbe\n");
    return 2;
  }
  std::string prefix = argv[1];
  std::map<std::string, uint32_t> symbols;
  std::ifstream sym(prefix + ".sym");
  std::string line;
  while (std::getline(sym, line)) {
    std::istringstream ls(line);
    std::string addr, kind, name;
    if (ls >> addr >> kind >> name) symbols[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  struct Part {
    const char *name, *symbol, *suffix;
    uint32_t flags;
  };
  const Part parts[] = {
      {".text", "kvr_section_text", ".text.bin", XBE_SECTION_PRELOAD | XBE_SECTION_EXECUTABLE},
      {".rdata", "kvr_section_rdata", ".rdata.bin", XBE_SECTION_PRELOAD},
      {".data", "kvr_section_data", ".data.bin", XBE_SECTION_PRELOAD | XBE_SECTION_WRITABLE},
  };
  XbeWriterInput in;
  in.title_id = 0x4B560001;
  in.title = "guest corpus";
  if (!symbols.count("_start")) {
    std::fprintf(stderr, "corpus_xbe: %s.sym has no _start\n", prefix.c_str());
    return 1;
  }
  in.entry = symbols["_start"];
  for (const Part &p : parts) {
    XbeWriterSection s;
    s.name = p.name;
    s.flags = p.flags;
    if (!symbols.count(p.symbol) || !read_bytes(prefix + p.suffix, &s.bytes)) {
      std::fprintf(stderr, "corpus_xbe: no %s in %s\n", p.name, prefix.c_str());
      return 1;
    }
    s.virtual_address = symbols[p.symbol];
    in.sections.push_back(std::move(s));
  }
  if (symbols.count("kernel_thunk")) {
    const XbeWriterSection &data = in.sections[2];
    uint32_t at = symbols["kernel_thunk"] - data.virtual_address;
    for (; at + 4 <= data.bytes.size(); at += 4) {
      uint32_t word;
      std::memcpy(&word, data.bytes.data() + at, 4);
      if (!word) break;
      in.kernel_imports.push_back(word & 0x7FFFFFFF);
    }
    in.kernel_thunk_address = symbols["kernel_thunk"];
  }
  std::string error;
  if (!xbe_write_file(in, argv[2], &error)) {
    std::fprintf(stderr, "corpus_xbe: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
