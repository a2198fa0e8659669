#include "corpus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

bool read_bytes(const std::string &path, std::vector<uint8_t> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  out->assign(s.begin(), s.end());
  return true;
}

}  // namespace

CorpusProgram corpus_load(const std::string &name) {
  CorpusProgram p{};
  std::string base = std::string(KVR_GUEST_CORPUS_DIR) + "/" + name;
  std::ifstream sym(base + ".sym");
  std::string line;
  while (std::getline(sym, line)) {
    std::istringstream ls(line);
    std::string addr, kind, id;
    if (ls >> addr >> kind >> id) p.symbols[id] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  struct Part {
    const char *suffix, *symbol;
    bool code;
    const char *option;
  };
  const Part parts[] = {{".text.bin", "kvr_section_text", true, "--code-section"},
                        {".rdata.bin", "kvr_section_rdata", false, "--section"},
                        {".data.bin", "kvr_section_data", false, "--section"}};
  p.loaded = !p.symbols.empty();
  for (const Part &part : parts) {
    RecompSection s{};
    auto it = p.symbols.find(part.symbol);
    if (it == p.symbols.end() || !read_bytes(base + part.suffix, &s.bytes)) {
      p.loaded = false;
      continue;
    }
    s.vaddr = it->second;
    s.vsize = static_cast<uint32_t>(s.bytes.size());
    s.executable = part.code;
    char va[16];
    std::snprintf(va, sizeof va, "0x%X", s.vaddr);
    p.section_args.insert(p.section_args.end(), {part.option, va, base + part.suffix});
    p.input.sections.push_back(std::move(s));
  }
  p.input.entry = p.symbols.count("_start") ? p.symbols["_start"] : 0;
  p.input.kernel_thunk = p.symbols.count("kernel_thunk") ? p.symbols["kernel_thunk"] : 0;
  return p;
}

uint32_t corpus_symbol(const CorpusProgram &p, const std::string &name) {
  auto it = p.symbols.find(name);
  EXPECT_NE(it, p.symbols.end()) << "no symbol " << name;
  return it == p.symbols.end() ? 0 : it->second;
}

RecompInput corpus_image(std::vector<uint8_t> code, std::vector<uint8_t> data) {
  RecompInput in{};
  RecompSection text{0x11000, std::move(code), 0, true};
  text.vsize = static_cast<uint32_t>(text.bytes.size());
  in.sections.push_back(std::move(text));
  if (!data.empty()) {
    RecompSection d{0x20000, std::move(data), 0, false};
    d.vsize = static_cast<uint32_t>(d.bytes.size());
    in.sections.push_back(std::move(d));
  }
  in.entry = 0x11000;
  return in;
}
