// SDL log lines captured while the object lives; the previous output function comes back after.
#pragma once
#include <SDL2/SDL.h>

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
 public:
  LogCapture() {
    SDL_LogGetOutputFunction(&old_fn_, &old_user_);
    SDL_LogSetOutputFunction(hook, this);
  }
  ~LogCapture() { SDL_LogSetOutputFunction(old_fn_, old_user_); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }
  bool has(const std::string &line) {  // a line that is exactly line
    std::lock_guard<std::mutex> g(m_);
    for (const std::string &l : lines_)
      if (l == line) return true;
    return false;
  }
  int count(const std::string &text) {  // lines that hold text
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const std::string &l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  int count_prefix(const std::string &prefix) {  // lines that begin with prefix
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const std::string &l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string find(const std::string &text) {  // the first line that holds text, or ""
    std::lock_guard<std::mutex> g(m_);
    for (const std::string &l : lines_)
      if (l.find(text) != std::string::npos) return l;
    return "";
  }
  std::string joined() {  // every line, each ended by a line feed
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (const std::string &l : lines_) s += l + "\n";
    return s;
  }

 private:
  static void hook(void *self, int, SDL_LogPriority, const char *message) {
    LogCapture *c = (LogCapture *)self;
    std::lock_guard<std::mutex> g(c->m_);
    c->lines_.push_back(message);
  }
  std::mutex m_;
  std::vector<std::string> lines_;
  SDL_LogOutputFunction old_fn_ = nullptr;
  void *old_user_ = nullptr;
};
