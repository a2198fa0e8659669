// make_xbe: wraps raw section files into an Xbox executable.
//
//   make_xbe -o OUT.xbe [--base ADDR] --entry ADDR [--title-id ID] [--title NAME] [--debug]
//            --section NAME:ADDR:FILE[:VSIZE[:FLAGS]] ... [--library NAME:BUILD] ...
//            [--kernel-import ORDINAL] ... [--thunk-address ADDR]
//
// Numbers are decimal or 0x-prefixed hexadecimal. FLAGS are the section flags of the format (1
// writable, 2 preload, 4 executable; all three when not given). --thunk-address without
// --kernel-import takes the imports from the table already at that address (ordinals with the top
// bit set, ended by 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "xbe_writer.h"

static bool parse_number(const std::string &text, uint32_t *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (*end || v > 0xFFFFFFFFull) return false;
  *out = (uint32_t)v;
  return true;
}

static std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, sep)) parts.push_back(part);
  return parts;
}

static int usage(const char *why) {
  fprintf(stderr, "make_xbe: %s\n", why);
  fprintf(stderr,
          "usage: make_xbe -o OUT.xbe [--base ADDR] --entry ADDR [--title-id ID] [--title NAME] [--debug]\n"
          "                --section NAME:ADDR:FILE[:VSIZE[:FLAGS]] ... [--library NAME:BUILD] ...\n"
          "                [--kernel-import ORDINAL] ... [--thunk-address ADDR]\n");
  return 2;
}

// The ordinals of an import table already in a section: words with the top bit set up to a 0.
static bool imports_in_place(XbeWriterInput *in) {
  for (const XbeWriterSection &s : in->sections) {
    if (in->kernel_thunk_address < s.virtual_address || in->kernel_thunk_address - s.virtual_address >= s.bytes.size())
      continue;
    for (size_t at = in->kernel_thunk_address - s.virtual_address; at + 4 <= s.bytes.size(); at += 4) {
      uint32_t word = (uint32_t)s.bytes[at] | (uint32_t)s.bytes[at + 1] << 8 | (uint32_t)s.bytes[at + 2] << 16 |
                      (uint32_t)s.bytes[at + 3] << 24;
      if (word == 0) return !in->kernel_imports.empty();
      if (!(word & 0x80000000u)) return false;
      in->kernel_imports.push_back(word & 0x7FFFFFFFu);
    }
    return false;
  }
  return false;
}

int main(int argc, char **argv) {
  XbeWriterInput in;
  std::string output;
  bool have_entry = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--debug") {
      in.debug_keys = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    uint32_t number = 0;
    if (arg == "-o") {
      output = value;
    } else if (arg == "--title") {
      in.title = value;
    } else if (arg == "--base" || arg == "--entry" || arg == "--title-id" || arg == "--kernel-import" ||
               arg == "--thunk-address") {
      if (!parse_number(value, &number)) return usage(("bad number: " + value).c_str());
      if (arg == "--base") in.base = number;
      if (arg == "--entry") in.entry = number, have_entry = true;
      if (arg == "--title-id") in.title_id = number;
      if (arg == "--kernel-import") in.kernel_imports.push_back(number);
      if (arg == "--thunk-address") in.kernel_thunk_address = number;
    } else if (arg == "--section") {
      std::vector<std::string> parts = split(value, ':');
      XbeWriterSection s;
      if (parts.size() < 3 || parts.size() > 5 || !parse_number(parts[1], &s.virtual_address) ||
          (parts.size() >= 4 && !parse_number(parts[3], &s.virtual_size)) ||
          (parts.size() == 5 && (!parse_number(parts[4], &s.flags) || s.flags > 7)))
        return usage(("bad section: " + value).c_str());
      s.name = parts[0];
      std::ifstream file(parts[2], std::ios::binary);
      if (!file) return usage(("cannot read " + parts[2]).c_str());
      s.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      in.sections.push_back(s);
    } else if (arg == "--library") {
      std::vector<std::string> parts = split(value, ':');
      uint32_t build = 0;
      if (parts.size() != 2 || !parse_number(parts[1], &build) || build > 0xFFFF)
        return usage(("bad library: " + value).c_str());
      XbeWriterLibrary l;
      l.name = parts[0];
      l.build = (uint16_t)build;
      in.libraries.push_back(l);
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }
  if (output.empty()) return usage("no output file (-o)");
  if (in.sections.empty()) return usage("no sections");
  if (!have_entry) return usage("no entry point (--entry)");
  if (in.kernel_thunk_address && in.kernel_imports.empty() && !imports_in_place(&in))
    return usage("--thunk-address without --kernel-import needs an import table at that address");
  std::string error;
  if (!xbe_write_file(in, output, &error)) {
    fprintf(stderr, "make_xbe: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
