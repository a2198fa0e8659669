// The specialised-shader disk cache: the framing of a shader file, the validation of its module,
// the stamp that sweeps the files of other shader sources, and the sources carried as text.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"
#include "host/hash.h"
#include "present_vert.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "test_settings.h"

namespace {

// The tests lay shader files, stamps and strangers in a temporary data folder, call the cache, and
// check what it returns, logs and leaves on disk. Reading checks the framing only; loading also
// validates the module, and a file refused by either is deleted. The fixture must set the data
// folder before it asks for a path, because the path is built from it. The last tests need no
// folder: they recompute the build id and the keys from the source texts.
const uint64_t kKey = 0x0123456789ABCDEFull;

// The length is passed along because these bytes contain zeros, at which a plain C string would
// end.
std::string bytes_of(const void *p, size_t n) { return std::string((const char *)p, n); }

// Builds a file as the cache expects it: a 16-byte header of magic, low key half, high key half
// and a zero word, then the module. For kKey the halves are 0x89ABCDEF and 0x01234567.
std::string shader_file(uint64_t key, const std::string &body) {
  ShaderCacheHeader h;
  memcpy(h.magic, "KVSP", 4);
  h.key_low = (uint32_t)key;
  h.key_high = (uint32_t)(key >> 32);
  h.zero = 0;
  return bytes_of(&h, sizeof h) + body;
}

// The SPIR-V magic number 0x07230203 in little-endian byte order.
const std::string kSpirvMagic("\x03\x02\x23\x07", 4);
// The presentation vertex shader built into the program serves as a module that really is valid.
const std::string kModule = bytes_of(spv_present_vert, sizeof spv_present_vert);

class ShaderCache : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() + "/";
    // The callback captures nothing, so the folder has to be a static member. The pointer it
    // returns stays good only while that string is not changed.
    settings.cb.data_folder = [] { return folder.c_str(); };
    shaders = dir / "shaders";
    vsh_spec_spv_path(path, sizeof path, kKey);
  }
  // Gives the file names in the shader folder, or none when the folder does not exist. They are
  // sorted because directory iteration has no fixed order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    if (!path_exists(shaders)) return out;
    for (const auto &e : std::filesystem::directory_iterator(shaders)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
  static inline std::string folder;
  std::string shaders;
  TestGfxSettings settings;
  char path[1024];
};

TEST_F(ShaderCache, ThePathNamesTheKeyInSixteenDigits) {
  // The key's leading zero is kept and its letters are lower case.
  EXPECT_EQ(std::string(path), shaders + "/vsh-0123456789abcdef.spv");
  settings.cb.data_folder = [] { return ""; };
  EXPECT_FALSE(vsh_spec_spv_path(path, sizeof path, kKey));
}

TEST_F(ShaderCache, TheFramingAcceptsOnlyAWholeFileOfItsKey) {
  // The smallest module is 20 bytes, the five words of a SPIR-V header, so 16 + 20 = 36 passes and
  // 35 does not. The third row has 22 bytes of module, long enough but not a multiple of 4.
  const struct {
    const char *what;
    std::string file;
    bool read;
  } rows[] = {
      {"36 bytes: a header and a module of 20", shader_file(kKey, kSpirvMagic + std::string(16, '\0')), true},
      {"35 bytes", shader_file(kKey, kSpirvMagic + std::string(15, '\0')), false},
      {"not whole words", shader_file(kKey, kSpirvMagic + std::string(18, '\0')), false},
      {"another key's header", shader_file(kKey ^ 1, kModule), false},
      {"the halves swapped", shader_file((kKey >> 32) | (kKey << 32), kModule), false},
      {"not SPIR-V", shader_file(kKey, std::string(32, '\x11')), false},
      {"another magic", "KVSX" + shader_file(kKey, kModule).substr(4), false},
      {"a real module", shader_file(kKey, kModule), true},
  };
  // The rows write their files directly, without the cache's own writer, so the folder must be
  // there first.
  make_dirs(shaders);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    write_text(path, r.file);
    // The caller owns the returned buffer and frees it with SDL_free. Starting from null keeps
    // that call harmless for the rows where nothing is read.
    void *spirv = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(vsh_spec_spv_read(kKey, &spirv, &size), r.read);
    EXPECT_EQ(path_exists(path), r.read) << "a rejected file is deleted, so that the key is built again";
    if (r.read) {
      // The module comes back without its 16-byte header.
      EXPECT_EQ(bytes_of(spirv, size), r.file.substr(16));
    }
    SDL_free(spirv);
  }
}

TEST_F(ShaderCache, AWellFramedModuleThatIsNotValidIsDeletedBeforeADriverSeesIt) {
  make_dirs(shaders);
  // The copy keeps its length and magic, so the framing still accepts it and only validation can
  // refuse it. A bound of 1 allows no id but 0.
  std::string corrupt = kModule;
  // The bound (word 3) below the ids the module uses.
  corrupt[12] = 1, corrupt[13] = corrupt[14] = corrupt[15] = 0;
  const struct {
    const char *what;
    std::string body;
    bool loaded;
  } rows[] = {
      {"the 36-byte file", kSpirvMagic + std::string(16, '\0'), false},
      {"a corrupt body", corrupt, false},
      {"a module cut short", kModule.substr(0, kModule.size() - 8), false},
      {"a real module", kModule, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    write_text(path, shader_file(kKey, r.body));
    // A new capture for each row, so the single line counted below belongs to this row's file.
    LogCapture log;
    void *spirv = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(vsh_spec_spv_load(kKey, &spirv, &size), r.loaded);
    EXPECT_EQ(path_exists(path), r.loaded);
    if (r.loaded) {
      EXPECT_EQ(bytes_of(spirv, size), kModule);
    } else {
      EXPECT_EQ(spirv, nullptr);
      EXPECT_EQ(log.count("gfx: " + std::string(path) + " is not a valid shader ("), 1) << log.joined();
    }
    SDL_free(spirv);
  }
}

TEST_F(ShaderCache, AWrittenShaderReadsBackAndLeavesNoTemporaryFile) {
  // The folder has not been made at this point, so the write has to create it.
  vsh_spec_spv_write(kKey, kModule.data(), kModule.size());
  EXPECT_EQ(read_text(path), shader_file(kKey, kModule));
  EXPECT_EQ(names(), (std::vector<std::string>{"vsh-0123456789abcdef.spv"}));
  void *spirv = nullptr;
  uint64_t size = 0;
  ASSERT_TRUE(vsh_spec_spv_load(kKey, &spirv, &size));
  EXPECT_EQ(bytes_of(spirv, size), kModule);
  SDL_free(spirv);
  // Nothing can be created under /proc, so this write must fail and simply return.
  settings.cb.data_folder = [] { return "/proc/no-such-folder/"; };
  vsh_spec_spv_write(kKey, kModule.data(), kModule.size());  // cannot be written: nothing happens
}

std::string build_id_text() {
  // Sixteen digits and the closing NUL.
  char id[17];
  SDL_snprintf(id, sizeof id, "%016llx", (unsigned long long)vsh_spec_build_id());
  return id;
}

TEST_F(ShaderCache, AFirstStartCreatesTheFolderAndTheStampAndLogsNothing) {
  LogCapture log;
  vsh_spec_check_build();
  EXPECT_EQ(names(), (std::vector<std::string>{"vsh-build"}));
  EXPECT_EQ(read_text(shaders + "/vsh-build"), build_id_text());
  EXPECT_EQ(log.count("shaders of another build removed"), 0);
}

// The stamp is compared byte for byte, so even a trailing line feed means other sources. A sweep
// removes the shader files, leaves the unrelated notes.txt and writes the current stamp.
TEST_F(ShaderCache, AStampOfOtherSourcesSweepsTheShaderFilesOnly) {
  const struct {
    const char *what;
    std::string stamp;
    bool swept;
  } rows[] = {
      {"the same build", build_id_text(), false},
      {"a trailing line feed", build_id_text() + "\n", true},
      {"upper-case digits", [] {
         std::string s = build_id_text();
         for (char &c : s) c = (char)toupper(c);
         // An id made of decimal digits alone has no letters to change; the added space keeps the
         // stamp different in that case.
         return s == build_id_text() ? s + " " : s;
       }(), true},
      {"another build", "0000000000000000", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // All rows use the same folder, so the stamp and the files are written again before each
    // check.
    make_dirs(shaders);
    write_text(shaders + "/vsh-build", r.stamp);
    write_text(shaders + "/vsh-0000000000000001.spv", "a");
    write_text(shaders + "/vsh-0000000000000002.spv", "b");
    write_text(shaders + "/notes.txt", "kept");
    LogCapture log;
    vsh_spec_check_build();
    if (r.swept) {
      EXPECT_EQ(names(), (std::vector<std::string>{"notes.txt", "vsh-build"}));
      EXPECT_TRUE(log.has("gfx: 2 shaders of another build removed")) << log.joined();
    } else {
      // The two shaders, notes.txt and the stamp.
      EXPECT_EQ(names().size(), 4u);
      EXPECT_EQ(log.count("removed"), 0);
    }
    EXPECT_EQ(read_text(shaders + "/vsh-build"), build_id_text());
  }
}

// ---- the sources and the keys ----
TEST(ShaderSources, BothAreWholeGlslTextsEndingInANul) {
  const struct {
    const char *what;
    const char *text;
    size_t length;
  } rows[] = {{"vertex program", vsh_spec_vertex_source, vsh_spec_vertex_source_length},
              {"fragment", vsh_spec_fragment_source, vsh_spec_fragment_source_length}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Equal lengths mean that the text has no NUL inside it and one directly after it.
    EXPECT_EQ(strlen(r.text), r.length);
    std::string s(r.text, r.length);
    EXPECT_EQ(s.rfind("#version 450\n", 0), 0u);
    EXPECT_EQ(s.find("#include"), std::string::npos) << "includes are replaced by their files";
    EXPECT_EQ(s.find("GL_GOOGLE_include_directive"), std::string::npos);
    EXPECT_GT(s.find("void main"), 0u);
  }
}

TEST(ShaderSources, TheBuildIdAndTheKeysHashTheSources) {
  // The + 1 takes the closing NUL into the hash. The fragment text is then hashed on from this
  // value, so the order of the two matters.
  uint64_t id = host_fnv1a64(vsh_spec_vertex_source, vsh_spec_vertex_source_length + 1);
  id = host_fnv1a64(vsh_spec_fragment_source, vsh_spec_fragment_source_length + 1, id);
  EXPECT_EQ(vsh_spec_build_id(), id);

  VshGpuInstruction program[2] = {};
  // The second instruction differs from the all-zero first one. The key covers 64 bytes, 32 for
  // each of the two, so asking for one instruction must give another key.
  program[1].word[3] = 7;
  uint64_t vertex = host_fnv1a64(vsh_spec_vertex_source, vsh_spec_vertex_source_length + 1);
  EXPECT_EQ(vsh_spec_program_key(program, 2), host_fnv1a64(program, 64, vertex));
  EXPECT_NE(vsh_spec_program_key(program, 2), vsh_spec_program_key(program, 1));
  uint64_t k = vsh_spec_program_key(program, 2);
  // The compute key is a hash of nine bytes, the program key's eight and a 'C', which keeps the
  // two kinds of shader apart for the same program.
  uint8_t compute[9];
  memcpy(compute, &k, 8);
  compute[8] = 'C';
  EXPECT_EQ(vsh_spec_compute_key(k), host_fnv1a64(compute, 9));
  EXPECT_NE(vsh_spec_compute_key(k), k);

  FragmentSetup setup{};
  setup.fog_mode = 3;
  // The hash starts with "ff", goes on through the fragment source and its NUL, and ends with the
  // setup. The setup goes in as raw bytes over its whole size, so a change to any field changes
  // what is hashed.
  uint64_t fragment = host_fnv1a64(vsh_spec_fragment_source, vsh_spec_fragment_source_length + 1,
                                   host_fnv1a64("ff", 2));
  EXPECT_EQ(vsh_spec_fragment_key(setup), host_fnv1a64(&setup, sizeof setup, fragment));
}

}  // namespace
