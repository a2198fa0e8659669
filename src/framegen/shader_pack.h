// The shader pack: the 52 named SPIR-V compute shaders of frame generation, made from the DXBC
// resources of the player's Lossless.dll (read as a file, never loaded as a library), translated by
// vkd3d-shader and kept in a cache file beside the other data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

typedef std::vector<uint8_t> ShaderBytes;
// Shader name -> SPIR-V code, ordered by byte-wise comparison of the names.
typedef std::map<std::string, ShaderBytes> ShaderMap;

struct ShaderPackRow {
  const char *name;
  uint32_t resource;
};
inline constexpr size_t SHADER_PACK_ROWS = 52;
// The fixed table, quality names first, then the "p_" names of performance mode.
extern const ShaderPackRow shader_pack_table[SHADER_PACK_ROWS];

// ---- loading ----
// Reads and hashes the DLL; takes the cache at cache_path (may be empty: no cache) when it was made
// from these bytes by this translator, else extracts and writes the cache. False with *error set.
bool shader_pack_load(const std::string &dll_path, const std::string &cache_path, ShaderMap &map,
                      std::string &error);
// FNV-1a 64 of the bytes.
uint64_t shader_pack_key(const void *bytes, size_t size);
// The key the cache is written and checked with: FNV-1a 64 of the DLL's bytes followed by the
// translator's version text, so a changed translator does not keep stale output.
uint64_t shader_pack_cache_key(const void *dll, size_t size, const std::string &translator_version);
std::string shader_pack_translator_version(void);  // vkd3d-shader's version text

// ---- the cache file ----
// True and the map replaced when the file is a complete cache for key whose names are exactly the
// table's and whose every module is valid SPIR-V; else false and the map untouched.
bool shader_pack_read_cache(const std::string &cache_path, uint64_t key, ShaderMap &map);
// Writes the map through a temporary file and a rename; a failure is logged (once) and returned.
bool shader_pack_write_cache(const std::string &cache_path, uint64_t key, const ShaderMap &map);

// ---- extraction ----
// Parses the DLL, translates each table resource once and replaces the map; false with *error and
// the map untouched.
bool shader_pack_extract(const void *dll, size_t size, ShaderMap &map, std::string &error);
// Fills resources with the RT_RCDATA resources found by number (first in-file language entry
// wins). True when the bytes are a PE file with a resource directory inside a section.
bool shader_pack_parse_pe(const void *dll, size_t size, std::unordered_map<uint32_t, ShaderBytes> &resources);

// ---- translation ----
// DXBC compute shader -> SPIR-V with its Binding decorations renumbered 0, 1, 2, ... in order of
// appearance; validated. Throws std::runtime_error when the translator fails or the result is invalid.
ShaderBytes shader_pack_translate(const void *dxbc, size_t size);
// Renumbers the Binding decorations before the first OpFunction, in order of appearance.
void shader_pack_renumber_bindings(std::vector<uint32_t> &words);
// True when code is a whole number of words starting with the SPIR-V magic and passes
// SPIRV-Tools' validator for Vulkan 1.2; *why (may be null) gets the validator's message.
bool shader_pack_valid_spirv(const void *code, size_t size, std::string *why = nullptr);
// Translations made by this process so far (a cache hit makes none).
uint64_t shader_pack_translation_count(void);
