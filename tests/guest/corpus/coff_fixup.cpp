// coff_fixup: mends the PC-relative fields of a 32-bit Windows object converted to ELF by objcopy.
// A Windows object's REL32 field holds what is added to the target relative to the end of the
// field; ELF's R_386_PC32 addend is relative to its start, so each such field loses 4.
//
//   coff_fixup OBJECT.o      (rewritten in place)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

template <class T> bool read_at(const std::vector<uint8_t> &b, uint64_t at, T *v) {
  if (at > b.size() || sizeof(T) > b.size() - at) return false;
  std::memcpy(v, b.data() + at, sizeof(T));
  return true;
}

int fail(const char *path, const char *what) {
  std::fprintf(stderr, "coff_fixup: %s: %s\n", path, what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: coff_fixup OBJECT.o\n");
    return 2;
  }
  const char *path = argv[1];
  std::vector<uint8_t> b;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(path, "cannot open");
    b.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static const uint8_t kIdent[] = {0x7F, 'E', 'L', 'F', 1, 1};  // 32-bit, little-endian
  uint16_t type = 0, machine = 0, shentsize = 0, shnum = 0;
  uint32_t shoff = 0;
  if (b.size() < 52 || std::memcmp(b.data(), kIdent, sizeof kIdent) || !read_at(b, 16, &type) ||
      !read_at(b, 18, &machine) || !read_at(b, 32, &shoff) || !read_at(b, 46, &shentsize) || !read_at(b, 48, &shnum))
    return fail(path, "not a 32-bit ELF object");
  if (type != 1 || machine != 3 || shentsize != 40) return fail(path, "not an i386 relocatable object");
  struct Section {
    uint32_t type, offset, size, info, entsize;
  };
  std::vector<Section> sections(shnum);
  for (uint32_t i = 0; i < shnum; ++i) {
    uint64_t h = shoff + 40ull * i;
    Section &s = sections[i];
    if (!read_at(b, h + 4, &s.type) || !read_at(b, h + 16, &s.offset) || !read_at(b, h + 20, &s.size) ||
        !read_at(b, h + 28, &s.info) || !read_at(b, h + 36, &s.entsize))
      return fail(path, "section table outside the file");
  }
  for (const Section &rel : sections) {
    if (rel.type != 9) continue;  // SHT_REL
    if (rel.entsize != 8 || rel.info >= shnum) return fail(path, "malformed relocation section");
    const Section &target = sections[rel.info];
    for (uint32_t at = 0; at + 8 <= rel.size; at += 8) {
      uint32_t offset = 0, info = 0;
      if (!read_at(b, uint64_t{rel.offset} + at, &offset) || !read_at(b, uint64_t{rel.offset} + at + 4, &info))
        return fail(path, "relocations outside the file");
      if ((info & 0xFF) != 2) continue;  // R_386_PC32
      uint32_t word = 0;
      uint64_t field = uint64_t{target.offset} + offset;
      if (offset > target.size || target.size - offset < 4 || !read_at(b, field, &word))
        return fail(path, "relocated field outside its section");
      word -= 4;
      std::memcpy(b.data() + field, &word, 4);
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size())))
    return fail(path, "cannot write");
  return 0;
}
