// The shader pack on the CPU: PE resource reader, extraction, cache file, binding renumbering, keys.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "framegen/shader_pack.h"
#include "support/log_capture.h"
#include "support/standin_pack.h"
#include "support/test_support.h"

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::unordered_map<uint32_t, ShaderBytes> Resources;

Bytes read_bytes(const std::string &path) {
  std::string s = read_text(path);
  return Bytes(s.begin(), s.end());
}
void write_bytes(const std::string &path, const Bytes &b) { write_text(path, std::string(b.begin(), b.end())); }
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

const std::string kNotShaders =
    "This DLL doesn't have Lossless Scaling's frame generation shaders. Choose Lossless.dll from Lossless "
    "Scaling's folder.";

// The stand-in pack extracted once for the whole executable.
const ShaderMap &standin_map() {
  static ShaderMap map = [] {
    Bytes dll = standin::dll();
    ShaderMap m;
    std::string error;
    EXPECT_TRUE(shader_pack_extract(dll.data(), dll.size(), m, error)) << error;
    return m;
  }();
  return map;
}

uint64_t standin_key() {
  static Bytes dll = standin::dll();
  return shader_pack_cache_key(dll.data(), dll.size(), shader_pack_translator_version());
}

// A cache file's bytes for entries (name, code), in the order given.
Bytes cache_bytes(uint64_t key, const std::vector<std::pair<std::string, Bytes>> &entries) {
  Bytes b(text("LSFGSPV1"));
  dxbc::put32(b, (uint32_t)key);
  dxbc::put32(b, (uint32_t)(key >> 32));
  dxbc::put32(b, (uint32_t)entries.size());
  for (const auto &[name, code] : entries) {
    dxbc::put32(b, (uint32_t)name.size());
    b.insert(b.end(), name.begin(), name.end());
    dxbc::put32(b, (uint32_t)code.size());
    b.insert(b.end(), code.begin(), code.end());
  }
  return b;
}
std::vector<std::pair<std::string, Bytes>> entries_of(const ShaderMap &m) {
  return std::vector<std::pair<std::string, Bytes>>(m.begin(), m.end());
}

}  // namespace

TEST(ShaderPackKey, FnvVectorsAndTranslatorVersion) {
  EXPECT_EQ(shader_pack_key("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(shader_pack_key("a", 1), 0xaf63dc4c8601ec8cull);
  // The cache key goes on hashing the translator's version after the DLL's bytes.
  EXPECT_EQ(shader_pack_cache_key("a", 1, ""), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(shader_pack_cache_key("", 0, "a"), 0xaf63dc4c8601ec8cull);
  EXPECT_NE(shader_pack_cache_key("a", 1, "vkd3d-shader 1.2"), shader_pack_cache_key("a", 1, "vkd3d-shader 1.3"));
  EXPECT_FALSE(shader_pack_translator_version().empty());
}

TEST(ShaderPackRenumber, BindingsNumberedInOrderOfAppearance) {
  auto decorate = [](uint32_t id, uint32_t decoration, uint32_t value) {
    return std::vector<uint32_t>{4u << 16 | 71, id, decoration, value};
  };
  std::vector<uint32_t> w{0x07230203, 0x10000, 0, 40, 0};
  for (auto part : {decorate(12, 33, 9), decorate(12, 34, 5) /* DescriptorSet */, decorate(7, 33, 3),
                    decorate(30, 33, 0), decorate(7, 33, 8) /* again: the later one is renumbered */})
    w.insert(w.end(), part.begin(), part.end());
  w.insert(w.end(), {5u << 16 | 54, 1, 2, 0, 3});  // OpFunction: nothing after it is touched
  auto after = decorate(40, 33, 77);
  w.insert(w.end(), after.begin(), after.end());
  shader_pack_renumber_bindings(w);
  EXPECT_EQ(w[5 + 3], 0u);         // id 12
  EXPECT_EQ(w[9 + 3], 5u);         // its DescriptorSet stays
  EXPECT_EQ(w[13 + 3], 3u);        // id 7's first decoration is replaced by its later one
  EXPECT_EQ(w[17 + 3], 2u);        // id 30
  EXPECT_EQ(w[21 + 3], 1u);        // id 7
  EXPECT_EQ(w.back(), 77u);        // after OpFunction
  std::vector<uint32_t> cut{0x07230203, 0x10000, 0, 40, 0, 4u << 16 | 71, 3, 33};  // ends inside
  shader_pack_renumber_bindings(cut);
  EXPECT_EQ(cut.size(), 8u);
  std::vector<uint32_t> zero{0x07230203, 0x10000, 0, 40, 0, 0, 4u << 16 | 71, 3, 33, 9};  // word count 0 stops
  shader_pack_renumber_bindings(zero);
  EXPECT_EQ(zero.back(), 9u);
}

TEST(ShaderPackParsePe, ResourceTreeShapes) {
  Bytes a = text("DXBC-a"), b = text("DXBC-b"), c = text("DXBC-c");
  auto entry = [](uint32_t number, std::vector<pe::Language> langs) {
    pe::Entry e;
    e.number = number;
    e.languages = langs;
    return e;
  };
  for (bool plus : {false, true}) {
    pe::Image image;
    image.pe32_plus = plus;
    pe::Type other;  // another resource type is never read
    other.number = 3;
    other.entries.push_back(entry(300, {{0x409, c}}));
    pe::Type rcdata;
    pe::Entry named = entry(0, {{0x409, c}});
    named.name = "SHADER";
    rcdata.entries.push_back(named);
    rcdata.entries.push_back(entry(255, {{0x409, a, true}, {0x407, b}, {0x40C, c}}));  // first in-file language
    rcdata.entries.push_back(entry(256, {{0x409, a}}));
    rcdata.entries.push_back(entry(256, {{0x409, c}}));  // a number is never replaced
    pe::Entry leaf = entry(257, {{0x409, a}});
    leaf.data_leaf = true;  // not a subdirectory: skipped
    rcdata.entries.push_back(leaf);
    rcdata.entries.push_back(entry(258, {{0x409, a, true}}));  // only outside the file
    pe::Type named_type = rcdata;
    named_type.name = "RCDATA";
    image.types = {other, named_type, rcdata};
    Bytes dll = pe::write(image);
    Resources r;
    ASSERT_TRUE(shader_pack_parse_pe(dll.data(), dll.size(), r)) << plus;
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(r[255], b);
    EXPECT_EQ(r[256], a);
    EXPECT_FALSE(r.count(257) || r.count(258) || r.count(300));
  }
  Bytes good = pe::rcdata_dll({{255, a}});
  Resources r;
  EXPECT_TRUE(shader_pack_parse_pe(good.data(), good.size(), r));
  EXPECT_EQ(r[255], a);

  pe::Image outside;
  outside.resource_rva_outside = true;
  Bytes past_rva = pe::write(outside);
  Bytes not_pe = good;
  not_pe[0x80] = 'X';
  Bytes far_header = good;
  dxbc::Bytes v(4);
  far_header[60] = 0xF0, far_header[61] = 0xFF, far_header[62] = 0xFF, far_header[63] = 0x7F;
  Bytes short_mz(good.begin(), good.begin() + 63);
  Bytes header_at_end = good;
  uint32_t at = (uint32_t)good.size() - 20;
  memcpy(&header_at_end[60], &at, 4);
  Bytes zip = good;
  zip[0] = 'P';
  struct {
    const char *what;
    const Bytes &bytes;
  } bad[] = {{"resource RVA in no section", past_rva}, {"no PE signature", not_pe}, {"header past the end", far_header},
             {"MZ shorter than 64 bytes", short_mz}, {"header cut at the end", header_at_end}, {"not MZ", zip}};
  for (const auto &c : bad) {
    Resources none;
    EXPECT_FALSE(shader_pack_parse_pe(c.bytes.data(), c.bytes.size(), none)) << c.what;
    std::string error;
    ShaderMap map;
    EXPECT_FALSE(shader_pack_extract(c.bytes.data(), c.bytes.size(), map, error)) << c.what;
    EXPECT_EQ(error, "This isn't a Windows DLL.") << c.what;
  }
}

TEST(ShaderPackExtract, MissingOrNonDxbcResources) {
  auto all = standin::resources();
  struct Case {
    const char *what;
    uint32_t resource;
    Bytes replacement;  // empty: removed
  } cases[] = {{"missing", 290, {}}, {"three bytes", 256, text("DXB")}, {"not DXBC", 267, text("DXBX....")}};
  for (const Case &c : cases) {
    auto res = all;
    if (c.replacement.empty()) res.erase(c.resource);
    else res[c.resource] = c.replacement;
    Bytes dll = pe::rcdata_dll(res);
    ShaderMap map{{"keep", {1}}};
    std::string error;
    EXPECT_FALSE(shader_pack_extract(dll.data(), dll.size(), map, error)) << c.what;
    EXPECT_EQ(error, kNotShaders) << c.what;
    EXPECT_EQ(map.size(), 1u) << c.what;
  }
}

TEST(ShaderPackLoad, Resource302MissingFailsAtRow36) {
  auto res = standin::resources();
  res.erase(302);
  TempDir dir;
  write_bytes(dir / "Lossless.dll", pe::rcdata_dll(res));
  ShaderMap map;
  std::string error;
  uint64_t before = shader_pack_translation_count();
  EXPECT_FALSE(shader_pack_load(dir / "Lossless.dll", dir / "lossless_scaling/shaders.bin", map, error));
  EXPECT_EQ(error, kNotShaders);
  // Rows 1 to 35 use 33 distinct resources, each translated once before row 36 fails.
  EXPECT_EQ(shader_pack_translation_count() - before, 33u);
  EXPECT_EQ(std::string(shader_pack_table[35].name), "p_beta[4]");
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(path_exists(dir / "lossless_scaling/shaders.bin"));
}

TEST(ShaderPackLoad, WholeStandInPackAndItsCache) {
  TempDir dir;
  Bytes dll = standin::dll();
  write_bytes(dir / "Lossless.dll", dll);
  std::string cache = dir / "lossless_scaling/shaders.bin";
  ShaderMap map;
  std::string error;
  uint64_t before = shader_pack_translation_count();
  ASSERT_TRUE(shader_pack_load(dir / "Lossless.dll", cache, map, error)) << error;
  EXPECT_EQ(shader_pack_translation_count() - before, 48u);  // one per resource
  ASSERT_EQ(map.size(), 52u);
  for (const ShaderPackRow &row : shader_pack_table) {
    ASSERT_TRUE(map.count(row.name)) << row.name;
    std::string why;
    EXPECT_TRUE(shader_pack_valid_spirv(map[row.name].data(), map[row.name].size(), &why)) << row.name << why;
  }
  EXPECT_EQ(map["gamma[0]"], map["delta[0]"]);
  EXPECT_EQ(map["p_gamma[0]"], map["p_delta[0]"]);
  EXPECT_EQ(map["mipmaps"], map["p_mipmaps"]);
  EXPECT_EQ(map["generate"], map["p_generate"]);
  EXPECT_NE(map["alpha[0]"], map["alpha[1]"]);

  Bytes file = read_bytes(cache);
  ASSERT_GE(file.size(), 20u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "LSFGSPV1");
  uint64_t key;
  memcpy(&key, &file[8], 8);
  EXPECT_EQ(key, shader_pack_cache_key(dll.data(), dll.size(), shader_pack_translator_version()));
  EXPECT_EQ(file, cache_bytes(key, entries_of(map)));  // ascending names, count = 52

  ShaderMap again;
  before = shader_pack_translation_count();
  ASSERT_TRUE(shader_pack_load(dir / "Lossless.dll", cache, again, error));
  EXPECT_EQ(shader_pack_translation_count(), before);  // from the cache: nothing translated
  EXPECT_EQ(again, map);

  // No cache path: extracted every time, nothing written.
  TempDir other;
  write_bytes(other / "Lossless.dll", dll);
  before = shader_pack_translation_count();
  ASSERT_TRUE(shader_pack_load(other / "Lossless.dll", "", again, error));
  EXPECT_EQ(shader_pack_translation_count() - before, 48u);
  EXPECT_EQ(std::filesystem::directory_entry(other.path()).exists(), true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1);

  EXPECT_FALSE(shader_pack_load(dir / "missing.dll", cache, again, error));
  EXPECT_EQ(error, "Lossless.dll couldn't be opened.");
  EXPECT_FALSE(shader_pack_load(dir.path(), cache, again, error));  // a folder
  EXPECT_EQ(error, "Lossless.dll couldn't be opened.");
}

TEST(ShaderPackCache, AcceptanceRules) {
  const ShaderMap &m = standin_map();
  ASSERT_EQ(m.size(), 52u);
  uint64_t key = standin_key();
  auto entries = entries_of(m);
  auto without_last = entries;
  without_last.pop_back();
  auto renamed = entries;
  renamed[0].first = "mipmaps2";
  auto twice = entries;  // a name read twice keeps the code read last
  twice.insert(twice.begin(), {entries[5].first, Bytes{1, 2, 3}});
  auto invalid = entries;
  invalid[3].second = dxbc::words_bytes({0x07230203, 0x10000, 0, 10, 0, 0xFFFF0001});
  auto unaligned = entries;
  unaligned[3].second.push_back(0);
  auto no_magic = entries;
  no_magic[3].second[0] ^= 0xFF;
  Bytes good = cache_bytes(key, entries);
  Bytes trailing = good;
  trailing.insert(trailing.end(), {9, 9, 9});
  Bytes cut_in_entry(good.begin(), good.end() - 10);
  Bytes count_zero = good;
  memset(&count_zero[16], 0, 4);
  Bytes short_header(good.begin(), good.begin() + 19);
  Bytes bad_magic = good;
  bad_magic[7] = '2';
  std::string other_version = shader_pack_translator_version() + "x";
  Bytes dll = standin::dll();
  uint64_t other_key = shader_pack_cache_key(dll.data(), dll.size(), other_version);
  struct Case {
    const char *what;
    Bytes file;
    bool accepted;
  } cases[] = {
      {"complete", good, true},
      {"trailing bytes", trailing, true},
      {"name twice", cache_bytes(key, twice), true},
      {"wrong key", cache_bytes(key ^ 1, entries), false},
      {"another translator version", cache_bytes(other_key, entries), false},
      {"51 names", cache_bytes(key, without_last), false},
      {"a name not in the table", cache_bytes(key, renamed), false},
      {"cut inside an entry", cut_in_entry, false},
      {"count 0", count_zero, false},
      {"header cut", short_header, false},
      {"magic", bad_magic, false},
      {"invalid module", cache_bytes(key, invalid), false},
      {"module not whole words", cache_bytes(key, unaligned), false},
      {"module without the SPIR-V magic", cache_bytes(key, no_magic), false},
  };
  TempDir dir;
  for (const Case &c : cases) {
    write_bytes(dir / "shaders.bin", c.file);
    ShaderMap read{{"keep", {1}}};
    EXPECT_EQ(shader_pack_read_cache(dir / "shaders.bin", key, read), c.accepted) << c.what;
    if (c.accepted) EXPECT_EQ(read, m) << c.what;
    else EXPECT_EQ(read.size(), 1u) << c.what;
  }
  ShaderMap read;
  EXPECT_FALSE(shader_pack_read_cache(dir / "absent.bin", key, read));
}

TEST(ShaderPackCache, StaleCacheIsReplacedByTheLoad) {
  TempDir dir;
  Bytes dll = standin::dll();
  write_bytes(dir / "Lossless.dll", dll);
  std::string cache = dir / "lossless_scaling/shaders.bin";
  std::string other_version = shader_pack_translator_version() + " (older)";
  ASSERT_TRUE(shader_pack_write_cache(cache, shader_pack_cache_key(dll.data(), dll.size(), other_version),
                                      standin_map()));
  ShaderMap map;
  std::string error;
  uint64_t before = shader_pack_translation_count();
  ASSERT_TRUE(shader_pack_load(dir / "Lossless.dll", cache, map, error));
  EXPECT_EQ(shader_pack_translation_count() - before, 48u);  // another translator's output is not used
  ShaderMap read;
  EXPECT_TRUE(shader_pack_read_cache(cache, standin_key(), read));  // rewritten for this one
}

TEST(ShaderPackCache, WriteFailureIsReturnedAndLoggedOnce) {
  TempDir dir;
  write_text(dir / "file", "x");
  LogCapture log;
  const ShaderMap &m = standin_map();
  EXPECT_FALSE(shader_pack_write_cache(dir / "file/sub/shaders.bin", 1, m));
  EXPECT_FALSE(shader_pack_write_cache(dir / "file/shaders.bin", 1, m));
  EXPECT_EQ(log.count("lsfg: the shader cache "), 1);
  EXPECT_EQ(read_text(dir / "file"), "x");
  // The write goes through a temporary file: a good write leaves only the cache.
  EXPECT_TRUE(shader_pack_write_cache(dir / "ok/shaders.bin", 1, m));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "ok"), {}), 1);
}
