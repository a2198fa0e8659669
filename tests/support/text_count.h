// Counting the occurrences of a piece of text in captured output.
#pragma once
#include <string>

inline int text_count(const std::string &text, const std::string &what) {  // the places where `what` begins
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
