// The guest corpus as the recompiler's tests see it: a program's flat sections and its symbols.
#pragma once
#include "recomp_analysis.h"

#include <map>
#include <string>
#include <vector>

struct CorpusProgram {
  RecompInput input;
  std::map<std::string, uint32_t> symbols;  // from nm -n
  std::vector<std::string> section_args;    // "--section VA FILE" arguments for the tools
  bool loaded;
};

// Loads build/guest_corpus/<name>.*; `loaded` is false (and the test should fail) when missing.
CorpusProgram corpus_load(const std::string &name);
// The symbol's address; fails the current test when the symbol is unknown.
uint32_t corpus_symbol(const CorpusProgram &p, const std::string &name);
// A small synthetic image: code at 0x11000 (the entry point) and, when given, data at 0x20000.
RecompInput corpus_image(std::vector<uint8_t> code, std::vector<uint8_t> data = {});
