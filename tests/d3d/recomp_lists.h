// The programs' hook and probe lists as the recompiler reads them (KVR_RECOMP_LISTS_DIR), by name.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recomp_analysis.h"
#include "support/test_support.h"

inline std::map<std::string, uint32_t> list_of(const std::string &file) {
  std::string path = std::string(KVR_RECOMP_LISTS_DIR) + "/" + file, error;
  std::vector<RecompNamedAddress> list;
  EXPECT_TRUE(recomp_parse_list(read_text(path), file.c_str(), true, &list, &error)) << error;
  std::map<std::string, uint32_t> out;
  for (const RecompNamedAddress &e : list) out[e.name] = e.address;
  return out;
}
