// Fuzz target: the recompiler's hook and probe lists. The first byte says whether host names are
// required; the rest is the list. An accepted list holds distinct addresses and valid names; a
// refused one names the file and line.
#include <cctype>
#include <string>
#include <vector>

#include "recomp_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool need_name = data[0] & 1;
  std::string text((const char *)data + 1, size - 1);
  std::vector<RecompNamedAddress> out;
  std::string error;
  if (!recomp_parse_list(text, "list", need_name, &out, &error)) {
    if (error.rfind("list:", 0) != 0) __builtin_trap();
    return 0;
  }
  for (size_t i = 0; i < out.size(); i++) {
    if (need_name && out[i].name.empty()) __builtin_trap();
    for (char c : out[i].name)
      if (!isalnum((unsigned char)c) && c != '_') __builtin_trap();
    for (size_t j = 0; j < i; j++)
      if (out[j].address == out[i].address) __builtin_trap();
  }
  return 0;
}
