// The shader pack: PE resource reader, DXBC translation through vkd3d-shader, binding renumbering,
// SPIR-V validation and the translated-shader cache.
#include "framegen/shader_pack.h"

#include <SDL2/SDL.h>
#include <spirv-tools/libspirv.h>
#include <vkd3d_shader.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "host/fs.h"
#include "host/hash.h"

const ShaderPackRow shader_pack_table[SHADER_PACK_ROWS] = {
    {"mipmaps", 255},     {"alpha[0]", 267},    {"alpha[1]", 268},    {"alpha[2]", 269},
    {"alpha[3]", 270},    {"beta[0]", 275},     {"beta[1]", 276},     {"beta[2]", 277},
    {"beta[3]", 278},     {"beta[4]", 279},     {"gamma[0]", 257},    {"gamma[1]", 259},
    {"gamma[2]", 260},    {"gamma[3]", 261},    {"gamma[4]", 262},    {"delta[0]", 257},
    {"delta[1]", 263},    {"delta[2]", 264},    {"delta[3]", 265},    {"delta[4]", 266},
    {"delta[5]", 258},    {"delta[6]", 271},    {"delta[7]", 272},    {"delta[8]", 273},
    {"delta[9]", 274},    {"generate", 256},    {"p_mipmaps", 255},   {"p_alpha[0]", 290},
    {"p_alpha[1]", 291},  {"p_alpha[2]", 292},  {"p_alpha[3]", 293},  {"p_beta[0]", 298},
    {"p_beta[1]", 299},   {"p_beta[2]", 300},   {"p_beta[3]", 301},   {"p_beta[4]", 302},
    {"p_gamma[0]", 280},  {"p_gamma[1]", 282},  {"p_gamma[2]", 283},  {"p_gamma[3]", 284},
    {"p_gamma[4]", 285},  {"p_delta[0]", 280},  {"p_delta[1]", 286},  {"p_delta[2]", 287},
    {"p_delta[3]", 288},  {"p_delta[4]", 289},  {"p_delta[5]", 281},  {"p_delta[6]", 294},
    {"p_delta[7]", 295},  {"p_delta[8]", 296},  {"p_delta[9]", 297},  {"p_generate", 256},
};

namespace {

const char kCacheMagic[8] = {'L', 'S', 'F', 'G', 'S', 'P', 'V', '1'};
const uint32_t kSpirvMagic = 0x07230203u;
const char kNotShaders[] =
    "This DLL doesn't have Lossless Scaling's frame generation shaders. Choose Lossless.dll from Lossless "
    "Scaling's folder.";

std::atomic<uint64_t> translations{0};

// Little-endian reads that give 0 when they would pass the end of the bytes.
struct Reader {
  const uint8_t *p;
  uint64_t size;
  uint32_t u16(uint64_t at) const { return at + 2 <= size ? (uint32_t)(p[at] | p[at + 1] << 8) : 0; }
  uint32_t u32(uint64_t at) const {
    if (at + 4 > size) return 0;
    return (uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 | (uint32_t)p[at + 3] << 24;
  }
};

struct Section {
  uint32_t address, extent, raw_offset;
};

uint64_t rva_to_offset(const std::vector<Section> &sections, uint32_t rva) {
  for (const Section &s : sections)
    if (s.address <= rva && (uint64_t)rva < (uint64_t)s.address + s.extent) return (uint64_t)(rva - s.address) + s.raw_offset;
  return 0;
}

// A crafted directory can point many entries at the same subdirectory; the walk stops after this
// many entries in all, far beyond any real resource tree, so its work stays bounded.
const uint64_t kWalkBudget = 1u << 20;

struct Walk {
  Reader r;
  const std::vector<Section> &sections;
  uint64_t root;
  uint64_t budget = kWalkBudget;
  std::unordered_map<uint32_t, ShaderBytes> &found;

  // Calls fn(name, offset) for each entry of the directory at d, in file order, until fn returns
  // false, the file ends or the budget runs out.
  template <typename Fn>
  void entries(uint64_t d, Fn fn) {
    uint64_t count = (uint64_t)r.u16(d + 12) + r.u16(d + 14);
    for (uint64_t i = 0; i < count; i++) {
      uint64_t e = d + 16 + 8 * i;
      if (e + 8 > r.size || budget == 0) return;
      budget--;
      if (!fn(r.u32(e), r.u32(e + 4))) return;
    }
  }

  void languages(uint32_t number, uint64_t d) {
    entries(d, [&](uint32_t, uint32_t offset) {
      if (found.count(number)) return false;
      if (offset & 0x80000000u) return true;
      uint64_t data = root + offset;
      uint32_t rva = r.u32(data), size = r.u32(data + 4);
      uint64_t at = rva_to_offset(sections, rva);
      if (at != 0 && at + size <= r.size) found[number] = ShaderBytes(r.p + at, r.p + at + size);
      return true;
    });
  }

  void numbers(uint64_t d) {
    entries(d, [&](uint32_t name, uint32_t offset) {
      if ((name & 0x80000000u) || !(offset & 0x80000000u) || found.count(name)) return true;
      languages(name, root + (offset & 0x7FFFFFFFu));
      return true;
    });
  }

  void types() {
    entries(root, [&](uint32_t name, uint32_t offset) {
      if (name == 10 && (offset & 0x80000000u)) numbers(root + (offset & 0x7FFFFFFFu));
      return true;
    });
  }
};

void put32(ShaderBytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

std::string folder_of(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

uint64_t shader_pack_key(const void *bytes, size_t size) { return host_fnv1a64(bytes, size); }

uint64_t shader_pack_cache_key(const void *dll, size_t size, const std::string &translator_version) {
  return host_fnv1a64(translator_version.data(), translator_version.size(), shader_pack_key(dll, size));
}

std::string shader_pack_translator_version(void) {
  const char *v = vkd3d_shader_get_version(nullptr, nullptr);
  return v ? v : "";
}

uint64_t shader_pack_translation_count(void) { return translations.load(); }

bool shader_pack_parse_pe(const void *dll, size_t size, std::unordered_map<uint32_t, ShaderBytes> &resources) {
  Reader r{(const uint8_t *)dll, size};
  if (size < 64 || r.p[0] != 'M' || r.p[1] != 'Z') return false;
  uint64_t h = r.u32(60);
  if (h + 24 > size || r.u32(h) != 0x00004550u) return false;
  uint32_t section_count = r.u16(h + 6);
  uint32_t optional_size = r.u16(h + 20);
  uint64_t o = h + 24;
  uint32_t resource_rva = r.u16(o) == 0x20B ? r.u32(o + 128) : r.u32(o + 112);
  std::vector<Section> sections;
  uint64_t table = o + optional_size;
  for (uint32_t i = 0; i < section_count; i++) {
    uint64_t s = table + 40ull * i;
    uint32_t virtual_size = r.u32(s + 8), address = r.u32(s + 12), raw_size = r.u32(s + 16), raw = r.u32(s + 20);
    sections.push_back({address, virtual_size > raw_size ? virtual_size : raw_size, raw});
  }
  uint64_t root = rva_to_offset(sections, resource_rva);
  if (root == 0) return false;
  Walk walk{r, sections, root, kWalkBudget, resources};
  walk.types();
  return true;
}

void shader_pack_renumber_bindings(std::vector<uint32_t> &words) {
  size_t n = words.size();
  std::vector<uint32_t> order;
  std::unordered_map<uint32_t, size_t> position;
  for (size_t c = 5; c < n;) {
    uint32_t opcode = words[c] & 0xFFFFu, count = words[c] >> 16;
    if (opcode == 54 || count == 0) break;  // OpFunction, or a broken stream
    if (opcode == 71 && c + 2 < n && words[c + 2] == 33) {  // OpDecorate id Binding
      uint32_t id = words[c + 1];
      if (!position.count(id)) order.push_back(id);
      position[id] = c + 3;
    }
    c += count;
  }
  uint32_t k = 0;
  for (uint32_t id : order) {
    if (position[id] < n) words[position[id]] = k;
    k++;
  }
}

bool shader_pack_valid_spirv(const void *code, size_t size, std::string *why) {
  if (size < 20 || size % 4 != 0) {
    if (why) *why = "not a whole number of SPIR-V words";
    return false;
  }
  uint32_t magic;
  memcpy(&magic, code, 4);
  if (magic != kSpirvMagic) {
    if (why) *why = "no SPIR-V magic";
    return false;
  }
  std::vector<uint32_t> words(size / 4);
  memcpy(words.data(), code, size);
  // One validator context for the process: making one costs more than validating a small module.
  static spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_2);
  spv_diagnostic diagnostic = nullptr;
  spv_const_binary_t binary{words.data(), words.size()};
  bool ok = spvValidate(context, &binary, &diagnostic) == SPV_SUCCESS;
  if (!ok && why) *why = diagnostic && diagnostic->error ? diagnostic->error : "invalid SPIR-V";
  spvDiagnosticDestroy(diagnostic);
  return ok;
}

ShaderBytes shader_pack_translate(const void *dxbc, size_t size) {
  translations++;
  vkd3d_shader_spirv_target_info spirv{};
  spirv.type = VKD3D_SHADER_STRUCTURE_TYPE_SPIRV_TARGET_INFO;
  spirv.entry_point = "main";
  spirv.environment = VKD3D_SHADER_SPIRV_ENVIRONMENT_VULKAN_1_0;
  vkd3d_shader_compile_info info{};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.next = &spirv;
  info.source = {dxbc, size};
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
  info.log_level = VKD3D_SHADER_LOG_ERROR;
  info.source_name = "CS";
  vkd3d_shader_code out{};
  char *messages = nullptr;
  int result = vkd3d_shader_compile(&info, &out, &messages);
  std::string text = messages ? messages : "";
  vkd3d_shader_free_messages(messages);
  if (result < 0) throw std::runtime_error("vkd3d-shader failed (" + std::to_string(result) + "): " + text);
  std::vector<uint32_t> words(out.size / 4);
  if (!words.empty()) memcpy(words.data(), out.code, words.size() * 4);
  vkd3d_shader_free_shader_code(&out);
  shader_pack_renumber_bindings(words);
  ShaderBytes bytes(words.size() * 4);
  if (!bytes.empty()) memcpy(bytes.data(), words.data(), bytes.size());
  std::string why;
  if (!shader_pack_valid_spirv(bytes.data(), bytes.size(), &why))
    throw std::runtime_error("the translated shader is not valid SPIR-V: " + why);
  return bytes;
}

bool shader_pack_extract(const void *dll, size_t size, ShaderMap &map, std::string &error) {
  std::unordered_map<uint32_t, ShaderBytes> resources;
  if (!shader_pack_parse_pe(dll, size, resources)) {
    error = "This isn't a Windows DLL.";
    return false;
  }
  std::unordered_map<uint32_t, ShaderBytes> translated;
  ShaderMap result;
  for (const ShaderPackRow &row : shader_pack_table) {
    auto done = translated.find(row.resource);
    if (done == translated.end()) {
      auto found = resources.find(row.resource);
      if (found == resources.end() || found->second.size() < 4 || memcmp(found->second.data(), "DXBC", 4) != 0) {
        error = kNotShaders;
        return false;
      }
      try {
        done = translated.emplace(row.resource, shader_pack_translate(found->second.data(), found->second.size())).first;
      } catch (const std::runtime_error &e) {
        SDL_Log("lsfg: shader %u: %s", row.resource, e.what());
        error = "One of the DLL's shaders couldn't be translated (shader " + std::to_string(row.resource) + ").";
        return false;
      }
    }
    result[row.name] = done->second;
  }
  map = std::move(result);
  return true;
}

bool shader_pack_read_cache(const std::string &cache_path, uint64_t key, ShaderMap &map) {
  size_t size = 0;
  uint8_t *file = (uint8_t *)host_load_file(cache_path.c_str(), &size);
  if (!file) return false;
  Reader r{file, size};
  ShaderMap read;
  bool ok = size >= 20 && memcmp(file, kCacheMagic, 8) == 0 &&
            ((uint64_t)r.u32(8) | (uint64_t)r.u32(12) << 32) == key;
  if (ok) {
    uint32_t count = r.u32(16);
    uint64_t at = 20;
    for (uint32_t i = 0; ok && i < count; i++) {
      uint64_t length = r.u32(at);
      if (at + 4 + length + 4 > size) {
        ok = false;
        break;
      }
      std::string name((const char *)file + at + 4, length);
      at += 4 + length;
      uint64_t code_size = r.u32(at);
      if (at + 4 + code_size > size) {
        ok = false;
        break;
      }
      read[name] = ShaderBytes(file + at + 4, file + at + 4 + code_size);
      at += 4 + code_size;
    }
  }
  SDL_free(file);
  // Only a cache of exactly the table's shaders, each one valid SPIR-V, may reach the driver.
  if (!ok || read.size() != SHADER_PACK_ROWS) return false;
  for (const ShaderPackRow &row : shader_pack_table) {
    auto it = read.find(row.name);
    if (it == read.end() || !shader_pack_valid_spirv(it->second.data(), it->second.size())) return false;
  }
  map = std::move(read);
  return true;
}

bool shader_pack_write_cache(const std::string &cache_path, uint64_t key, const ShaderMap &map) {
  ShaderBytes bytes(kCacheMagic, kCacheMagic + 8);
  put32(bytes, (uint32_t)key);
  put32(bytes, (uint32_t)(key >> 32));
  put32(bytes, (uint32_t)map.size());
  for (const auto &[name, code] : map) {
    put32(bytes, (uint32_t)name.size());
    bytes.insert(bytes.end(), name.begin(), name.end());
    put32(bytes, (uint32_t)code.size());
    bytes.insert(bytes.end(), code.begin(), code.end());
  }
  std::string folder = folder_of(cache_path);
  if (!folder.empty()) host_create_directory(folder.c_str());  // a failure shows in the save below
  if (host_save_file(cache_path.c_str(), bytes.data(), bytes.size())) return true;
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true))
    SDL_Log("lsfg: the shader cache %s couldn't be written: %s", cache_path.c_str(), SDL_GetError());
  return false;
}

bool shader_pack_load(const std::string &dll_path, const std::string &cache_path, ShaderMap &map,
                      std::string &error) {
  size_t size = 0;
  void *dll = host_load_file(dll_path.c_str(), &size);
  if (!dll) {
    error = "Lossless.dll couldn't be opened.";
    return false;
  }
  uint64_t key = shader_pack_cache_key(dll, size, shader_pack_translator_version());
  bool ok = true;
  if (cache_path.empty() || !shader_pack_read_cache(cache_path, key, map)) {
    ok = shader_pack_extract(dll, size, map, error);
    if (ok && !cache_path.empty()) shader_pack_write_cache(cache_path, key, map);
  }
  SDL_free(dll);
  return ok;
}
