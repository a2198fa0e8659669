// Build-input lists: one address per line with an optional (or required) host name.
#include "recomp_analysis.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool recomp_parse_list(const std::string &text, const char *file, bool need_name,
                       std::vector<RecompNamedAddress> *out, std::string *error) {
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t a = 0;
    while (a < line.size() && std::isspace(static_cast<unsigned char>(line[a]))) ++a;
    if (a == line.size()) continue;
    auto fail = [&](const char *why) {
      *error = std::string(file) + ":" + std::to_string(line_no) + ": " + why;
      return false;
    };
    size_t b = a;
    while (b < line.size() && !std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    std::string word = line.substr(a, b - a);
    if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X'))
      return fail("expected a hexadecimal address such as 0x00011000");
    char *stop = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(word.c_str() + 2, &stop, 16);
    if (*stop || errno || v > 0xFFFFFFFFull) return fail("bad address");
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    size_t c = b;
    while (c < line.size() && !std::isspace(static_cast<unsigned char>(line[c]))) ++c;
    std::string name = line.substr(b, c - b);
    while (c < line.size() && std::isspace(static_cast<unsigned char>(line[c]))) ++c;
    if (c != line.size()) return fail("unexpected text after the name");
    if (need_name && name.empty()) return fail("missing host name");
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return fail("a host name is letters, digits and _");
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) return fail("a host name is letters, digits and _");
    for (const RecompNamedAddress &o : *out)
      if (o.address == v) return fail("address listed twice");
    out->push_back({static_cast<uint32_t>(v), name});
  }
  return true;
}

void recomp_leave_out_missing(RecompInput *in, std::vector<std::string> *notes, std::vector<std::string> *names) {
  for (const char *kind : {"hook", "probe"}) {
    std::vector<RecompNamedAddress> &list = kind[0] == 'h' ? in->hooks : in->probes;
    std::vector<RecompNamedAddress> kept;
    for (RecompNamedAddress &n : list) {
      if (recomp_is_code(*in, n.address)) {
        kept.push_back(std::move(n));
        continue;
      }
      char line[192];
      std::snprintf(line, sizeof line, "%s %s at 0x%08X is not code; left out", kind, n.name.c_str(), n.address);
      notes->push_back(line);
      names->push_back(n.name);
    }
    list = std::move(kept);
  }
}
