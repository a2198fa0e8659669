// Writes NV2A push-buffer words: method headers with their values, jumps, calls and returns. The
// words go into a vector, and into guest memory at a guest address (the contiguous window) with
// place(); range() is then the [start, end) a scan takes.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

class PushBufferBuilder {
 public:
  explicit PushBufferBuilder(uint32_t start = 0x80001000) : start_(start) {}

  // A header of n values for methods m, m + 4, ... of subchannel sub.
  PushBufferBuilder &method(uint32_t sub, uint32_t m, std::initializer_list<uint32_t> values) {
    words_.push_back((uint32_t)values.size() << 18 | sub << 13 | m);
    words_.insert(words_.end(), values);
    return *this;
  }
  // A non-increasing header: every value goes to m.
  PushBufferBuilder &same(uint32_t sub, uint32_t m, std::initializer_list<uint32_t> values) {
    words_.push_back(0x40000000 | (uint32_t)values.size() << 18 | sub << 13 | m);
    words_.insert(words_.end(), values);
    return *this;
  }
  PushBufferBuilder &jump(uint32_t target) { return word((target & 0x0FFFFFFC) | 0x20000000); }
  PushBufferBuilder &call(uint32_t target) { return word((target & 0x0FFFFFFC) | 2); }
  PushBufferBuilder &ret() { return word(0x00020000); }
  PushBufferBuilder &word(uint32_t w) {
    words_.push_back(w);
    return *this;
  }

  uint32_t start() const { return start_; }
  uint32_t end() const { return start_ + 4 * (uint32_t)words_.size(); }
  std::pair<uint32_t, uint32_t> range() const { return {start(), end()}; }
  const std::vector<uint32_t> &words() const { return words_; }
  // Copies the words to guest memory at start() (base: host address of guest 0); the range.
  std::pair<uint32_t, uint32_t> place(uint8_t *base) const {
    if (!words_.empty()) memcpy(base + start_, words_.data(), 4 * words_.size());
    return range();
  }

 private:
  uint32_t start_;
  std::vector<uint32_t> words_;
};
