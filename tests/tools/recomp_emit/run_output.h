// Runner output helpers shared by the emission tests.
#pragma once
#include <cstdint>
#include <cstdio>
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

// A number as the runners take it on their command line ("0x1F80").
inline std::string runner_hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The bytes of the memory window line at `at` ("mem ADDRESS XX XX ..."); empty for npos.
inline std::vector<uint8_t> runner_window_at(const std::string &out, size_t at) {
  std::vector<uint8_t> b;
  if (at == std::string::npos) return b;
  size_t end = out.find('\n', at);
  if (end == std::string::npos) end = out.size();
  for (size_t k = at + 13; k + 2 <= end; k += 3) b.push_back(static_cast<uint8_t>(std::stoul(out.substr(k, 2), nullptr, 16)));
  return b;
}

// The bytes of the output's first memory window; empty without one.
inline std::vector<uint8_t> runner_window(const std::string &out) { return runner_window_at(out, out.find("mem ")); }
