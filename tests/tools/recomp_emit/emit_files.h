// The generated files of one program, emitted in the test's own process.
#pragma once
#include "recomp_emit.h"

#include <gtest/gtest.h>

// Analyses and emits `in`; a failure of either fails the current test.
inline std::vector<RecompEmitFile> emit(const RecompInput &in, const RecompEmitOptions &o) {
  RecompAnalysis a;
  std::string error;
  EXPECT_TRUE(recomp_analyze(in, &a, &error)) << error;
  std::vector<RecompEmitFile> files;
  EXPECT_TRUE(recomp_emit(in, a, o, &files, &error)) << error;
  return files;
}

// The file called `name`, or null.
inline const RecompEmitFile *file_named(const std::vector<RecompEmitFile> &files, const std::string &name) {
  for (const RecompEmitFile &f : files)
    if (f.name == name) return &f;
  return nullptr;
}
