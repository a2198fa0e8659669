// Writes small Windows PE files (PE32 or PE32+) with a .rsrc section holding a resource tree, with
// switches for the awkward shapes a resource reader must survive: named entries, several
// languages, data entries outside the file, entries that are not subdirectories, other types.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace pe {

typedef std::vector<uint8_t> Bytes;

struct Language {
  uint32_t id = 0x409;
  Bytes data;
  bool past_end = false;  // the data entry points into the section's virtual tail, beyond the file
};
struct Entry {
  uint32_t number = 0;
  std::string name;       // not empty: a named entry (its name field has the high bit set)
  bool data_leaf = false;  // the entry points straight at a data entry instead of a subdirectory
  std::vector<Language> languages;
};
struct Type {
  uint32_t number = 10;  // RT_RCDATA
  std::string name;
  std::vector<Entry> entries;
};
struct Image {
  bool pe32_plus = true;
  std::vector<Type> types;
  bool resource_rva_outside = false;  // the resource directory's RVA lies in no section
  uint32_t virtual_tail = 0x1000;      // virtual size of .rsrc beyond its raw data
};

inline void put16(Bytes &b, size_t at, uint32_t v) {
  b[at] = (uint8_t)v;
  b[at + 1] = (uint8_t)(v >> 8);
}
inline void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

inline constexpr uint32_t kTextRva = 0x1000, kRsrcRva = 0x2000, kTextRaw = 0x400, kTextSize = 0x200;

// The .rsrc section's bytes for the tree, its directories first, then data entries, names and data.
inline Bytes resource_section(const Image &image) {
  Bytes s;
  auto grow = [&](size_t n) {
    size_t at = s.size();
    s.resize(at + n, 0);
    return at;
  };
  auto directory = [&](uint32_t named, uint32_t numbered) {
    size_t at = grow(16 + 8 * (size_t)(named + numbered));
    put16(s, at + 12, named);
    put16(s, at + 14, numbered);
    return at;
  };
  struct Pending {
    size_t field;  // where the offset or RVA is written
    const Entry *entry;
    const Language *language;
    std::string name;
  };
  std::vector<Pending> names, leaves;
  auto count_named = [](const auto &list) {
    uint32_t n = 0;
    for (const auto &x : list) n += !x.name.empty();
    return n;
  };
  size_t root = directory(count_named(image.types), (uint32_t)image.types.size() - count_named(image.types));
  size_t slot = root + 16;
  for (const Type &type : image.types) {
    size_t entry = slot;
    slot += 8;
    if (!type.name.empty()) names.push_back({entry, nullptr, nullptr, type.name});
    else put32(s, entry, type.number);
    size_t numbers = directory(count_named(type.entries), (uint32_t)type.entries.size() - count_named(type.entries));
    put32(s, entry + 4, 0x80000000u | (uint32_t)numbers);
    size_t nslot = numbers + 16;
    for (const Entry &e : type.entries) {
      size_t field = nslot;
      nslot += 8;
      if (!e.name.empty()) names.push_back({field, nullptr, nullptr, e.name});
      else put32(s, field, e.number);
      if (e.data_leaf) {
        leaves.push_back({field + 4, &e, e.languages.empty() ? nullptr : &e.languages[0], ""});
        continue;
      }
      size_t langs = directory(0, (uint32_t)e.languages.size());
      put32(s, field + 4, 0x80000000u | (uint32_t)langs);
      for (size_t i = 0; i < e.languages.size(); i++) {
        put32(s, langs + 16 + 8 * i, e.languages[i].id);
        leaves.push_back({langs + 16 + 8 * i + 4, &e, &e.languages[i], ""});
      }
    }
  }
  std::vector<std::pair<size_t, const Language *>> data_entries;
  for (const Pending &p : leaves) {
    size_t at = grow(16);
    put32(s, p.field, (uint32_t)at);
    data_entries.push_back({at, p.language});
  }
  for (const Pending &p : names) {
    size_t at = grow(2 + 2 * p.name.size());
    put16(s, at, (uint32_t)p.name.size());
    for (size_t i = 0; i < p.name.size(); i++) put16(s, at + 2 + 2 * i, (uint8_t)p.name[i]);
    put32(s, p.field, 0x80000000u | (uint32_t)at);
  }
  std::vector<std::pair<size_t, const Language *>> outside;
  for (auto &[at, language] : data_entries) {
    if (!language) continue;
    if (language->past_end) {
      outside.push_back({at, language});
      continue;
    }
    grow((8 - s.size() % 8) % 8);
    size_t data = grow(language->data.size());
    if (!language->data.empty()) memcpy(&s[data], language->data.data(), language->data.size());
    put32(s, at, kRsrcRva + (uint32_t)data);
    put32(s, at + 4, (uint32_t)language->data.size());
  }
  grow((16 - s.size() % 16) % 16);
  for (auto &[at, language] : outside) {  // inside the section's extent, past its raw bytes
    put32(s, at, kRsrcRva + (uint32_t)s.size() + 0x100);
    put32(s, at + 4, (uint32_t)language->data.size() + 1);
  }
  return s;
}

inline Bytes write(const Image &image) {
  Bytes rsrc = resource_section(image);
  const uint32_t h = 0x80, optional_size = image.pe32_plus ? 240 : 224, sections = 2;
  const uint32_t table = h + 24 + optional_size;
  const uint32_t rsrc_raw = kTextRaw + kTextSize;
  Bytes b(rsrc_raw + rsrc.size(), 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 60, h);
  put32(b, h, 0x00004550u);
  put16(b, h + 4, image.pe32_plus ? 0x8664 : 0x14C);
  put16(b, h + 6, sections);
  put16(b, h + 20, optional_size);
  put16(b, h + 22, 0x2102);  // executable, DLL
  uint32_t o = h + 24;
  put16(b, o, image.pe32_plus ? 0x20B : 0x10B);
  uint32_t dirs = o + (image.pe32_plus ? 112 : 96);
  put32(b, dirs - 4, 16);  // number of data directories
  put32(b, dirs + 16, image.resource_rva_outside ? 0x9000 : kRsrcRva);
  put32(b, dirs + 20, (uint32_t)rsrc.size());
  auto section = [&](uint32_t i, const char *name, uint32_t vsize, uint32_t rva, uint32_t rsize, uint32_t raw) {
    uint32_t at = table + 40 * i;
    memcpy(&b[at], name, strlen(name));
    put32(b, at + 8, vsize);
    put32(b, at + 12, rva);
    put32(b, at + 16, rsize);
    put32(b, at + 20, raw);
  };
  section(0, ".text", kTextSize, kTextRva, kTextSize, kTextRaw);
  section(1, ".rsrc", (uint32_t)rsrc.size() + image.virtual_tail, kRsrcRva, (uint32_t)rsrc.size(), rsrc_raw);
  memcpy(&b[rsrc_raw], rsrc.data(), rsrc.size());
  return b;
}

// A DLL whose RT_RCDATA resources are the given numbers and bytes, one language each.
inline Bytes rcdata_dll(const std::map<uint32_t, Bytes> &resources, bool pe32_plus = true) {
  Image image;
  image.pe32_plus = pe32_plus;
  Type type;
  for (const auto &[number, bytes] : resources) {
    Entry e;
    e.number = number;
    e.languages.push_back({0x409, bytes, false});
    type.entries.push_back(e);
  }
  image.types.push_back(type);
  return write(image);
}

}  // namespace pe
