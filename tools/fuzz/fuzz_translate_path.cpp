// Fuzz target: the Xbox path mapper. The input is lines: the first byte's low bit says whether
// a save slot is set; each line before the last of the form "X=target" makes the title's link
// for drive X; the last line is the guest path (up to a NUL). Every accepted path must lie inside
// the host folder it names, below a root; the same holds for the path taken as a name relative
// to an open directory, and an accepted search mask names no other folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "host/fs.h"
#include "kernel/kernel_paths.h"
#include "kernel/kernel_symlinks.h"

namespace {

std::string game, save, slot;

void check_inside(const XboxHostPath &out) {
  const std::string &root = out.root_kind == XBOX_ROOT_GAME       ? game
                            : out.root_kind == XBOX_ROOT_SAVE     ? save
                            : out.root_kind == XBOX_ROOT_PARTITION1 ? slot
                                                                  : std::string();
  if (root.empty() || out.root != root) __builtin_trap();
  if (out.host.compare(0, root.size(), root) != 0) __builtin_trap();
  if (out.host.size() > root.size() && out.host[root.size()] != '/') __builtin_trap();
  if (out.writable == (out.root_kind == XBOX_ROOT_GAME)) __builtin_trap();
  // Below the root: names only, never an empty, "." or ".." component.
  size_t at = root.size();
  while (at < out.host.size()) {
    size_t end = out.host.find('/', at + 1);
    if (end == std::string::npos) end = out.host.size();
    std::string part = out.host.substr(at + 1, end - at - 1);
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    at = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::random_device random;
  std::filesystem::path base = std::filesystem::temp_directory_path() / ("kvr-fuzz-paths-" + std::to_string(random()));
  static std::filesystem::path remove_at_exit = base;
  atexit([] { std::filesystem::remove_all(remove_at_exit); });
  game = (base / "game").string();
  save = (base / "saves").string();
  slot = save + "/E";
  for (const char *folder : {"Media/Movies", "media", "MEDIA/x"}) host_create_directory((game + "/" + folder).c_str());
  host_write_at((game + "/Media/Movies/Intro.XMV").c_str(), 0, "m", 1);
  xbox_SetPartition1Root(slot.c_str());
  xbox_PathInit(game.c_str(), save.c_str());
  // Each mapped path prints a line; the sanitizers and the fuzzer write to the descriptor directly.
  stderr = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string text((const char *)data + 1, size - 1);
  xbox_SetPartition1Root(data[0] & 1 ? slot.c_str() : nullptr);
  xbox_SymlinkTableReset();
  size_t line_end;
  while ((line_end = text.find('\n')) != std::string::npos) {
    std::string line = text.substr(0, line_end);
    text.erase(0, line_end + 1);
    if (line.size() >= 2 && line[1] == '=')
      xbox_IoCreateSymbolicLink(std::string("\\??\\") + line[0] + ":", line.substr(2));
  }
  const char *guest = text.c_str();

  XboxHostPath out;
  if (xbox_TranslatePath(guest, &out) == XBOX_STATUS_SUCCESS) {
    check_inside(out);
    static int handle;
    xbox_DirPathRemember(&handle, &out);
    XboxHostPath below;
    if (xbox_HostPathOfObject(&handle, guest, &below) == XBOX_STATUS_SUCCESS) check_inside(below);
    xbox_DirPathRemember(&handle, nullptr);
  }
  if (xbox_PathMaskStatus(guest) == XBOX_STATUS_SUCCESS && (strpbrk(guest, "\\/") || !strcmp(guest, ".."))) __builtin_trap();
  return 0;
}
