// Fuzz target: the bindings reader. The input is key=value lines; every line goes to
// bindings_parse, and the lines bindings_write makes of the result must read back to the same table.
#include <cstring>
#include <string>

#include "app/bindings.h"

static void parse_lines(const std::string &text) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    bindings_parse(line.substr(0, eq).c_str(), line.c_str() + eq + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bindings_reset();
  parse_lines(std::string((const char *)data, size));
  InputBinding first[BINDING_ACTION_COUNT];
  memcpy(first, bindings_get(), sizeof first);
  static char text[8192];
  size_t n = bindings_write(text, sizeof text);
  if (n >= sizeof text || text[n] != 0) __builtin_trap();
  bindings_reset();
  parse_lines(std::string(text, n));
  if (memcmp(first, bindings_get(), sizeof first) != 0) __builtin_trap();
  return 0;
}
