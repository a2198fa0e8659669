// The corpus executables round-trip through the shared reader, and the recompiler sees in them the
// same image as in the flat sections they were made from.
#include "corpus.h"
#include "recomp_analysis.h"
#include "support/test_support.h"

#include "guest/xbe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::string s = read_text(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(CorpusXbe, RoundTripsThroughTheReaderWithTheRecompilersImageDigest) {
  for (const char *name : {"idioms", "compiled_fp", "compiled_nofp", "alu_random"}) {
    CorpusProgram flat = corpus_load(name);
    ASSERT_TRUE(flat.loaded) << name;
    std::vector<uint8_t> file = file_bytes(std::string(KVR_GUEST_CORPUS_DIR) + "/" + name + ".xbe");
    static XbeInfo info;
    char message[160] = {};
    ASSERT_TRUE(parse_xbe(file.data(), file.size(), &info, message, sizeof message)) << name << ": " << message;
    EXPECT_EQ(info.entry, flat.input.entry);
    EXPECT_EQ(info.kernel_thunk, flat.input.kernel_thunk ? flat.input.kernel_thunk : info.kernel_thunk);

    RecompInput in{};
    std::string error;
    ASSERT_TRUE(recomp_load_xbe(file, &in, &info, &error)) << error;
    // A program without an import table gets the writer's own thunk section after its three.
    ASSERT_EQ(in.sections.size(), flat.input.sections.size() + (flat.input.kernel_thunk ? 0 : 1)) << name;
    for (size_t i = 0; i < flat.input.sections.size(); ++i) {
      EXPECT_EQ(in.sections[i].vaddr, flat.input.sections[i].vaddr) << name << " " << i;
      EXPECT_EQ(in.sections[i].executable, flat.input.sections[i].executable) << name << " " << i;
      EXPECT_EQ(in.sections[i].bytes, flat.input.sections[i].bytes) << name << " " << i;
    }
    uint8_t digest[32];
    recomp_image_sha256(in, digest);
    EXPECT_EQ(std::memcmp(digest, info.image_sha256, 32), 0) << name;

    // The same analysis, byte for byte, as from the flat sections (the import table the writer
    // puts back holds the same ordinals).
    flat.input.kernel_thunk = in.kernel_thunk;
    for (size_t i = flat.input.sections.size(); i < in.sections.size(); ++i) {
      EXPECT_FALSE(in.sections[i].executable);
      flat.input.sections.push_back(in.sections[i]);
    }
    RecompAnalysis from_xbe, from_flat;
    ASSERT_TRUE(recomp_analyze(in, &from_xbe, &error)) << error;
    ASSERT_TRUE(recomp_analyze(flat.input, &from_flat, &error)) << error;
    EXPECT_EQ(recomp_dump_analysis(in, from_xbe), recomp_dump_analysis(flat.input, from_flat)) << name;
  }
}

TEST(CorpusXbe, TheCommandLineReadsExecutablesAndRefusesOthers) {
  std::string xbe = std::string(KVR_GUEST_CORPUS_DIR) + "/idioms.xbe";
  ProgramRun ok = run_process(KVR_RECOMP_BINARY, {"--xbe", xbe, "--dump-analysis"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  XbeInfo info{};
  std::vector<uint8_t> file = file_bytes(xbe);
  char message[160];
  ASSERT_TRUE(parse_xbe(file.data(), file.size(), &info, message, sizeof message));
  char hex[65];
  sha256_hex(info.image_sha256, hex);
  EXPECT_NE(ok.out.find(std::string("\nexpected-image-sha256 ") + hex + "\n"), std::string::npos) << ok.out;

  TempDir dir;
  write_text(dir / "bad.xbe", "MZ not an executable of the Xbox");
  ProgramRun bad = run_process(KVR_RECOMP_BINARY, {"--xbe", dir / "bad.xbe", "--dump-analysis"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "recomp: " + (dir / "bad.xbe") + ": not a usable Xbox executable: not an Xbox executable (no XBEH header)\n");
  // A missing input and an output that cannot be written are reported with their reasons.
  ProgramRun missing = run_process(KVR_RECOMP_BINARY, {"--xbe", dir / "absent.xbe", "--dump-analysis"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "recomp: cannot read " + (dir / "absent.xbe") + ": No such file or directory\n");
  ProgramRun unwritable = run_process(KVR_RECOMP_BINARY, {"--xbe", xbe, "--dump-analysis", dir / "no/out.txt"});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_EQ(unwritable.err, "recomp: cannot write " + (dir / "no/out.txt") + ": No such file or directory\n");
}

}  // namespace
