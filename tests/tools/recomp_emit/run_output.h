// Runner output helpers shared by the emission tests.
#pragma once
#include <string>
#include <vector>

// The output without the lines whose key (the text before the first space) is in `skip`.
inline std::string output_without(const std::string &out, const std::vector<std::string> &skip) {
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    bool drop = false;
    for (const std::string &k : skip) drop |= line.rfind(k + " ", 0) == 0;
    if (!drop) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}
