// The Direct3D picture title (d3d_picture_title.asm) booted by the real program in a window on a
// private X server of the window's size, twice the title's 640 x 480 back buffer, while the test
// reads the screen. The program runs on a thread of its own; the title's frame loop lasts about
// 10 s of real time. The including test defines KVR_PROGRAM_BINARY (kavo_d3d_picture_title).
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/xvfb.h"

inline constexpr int kPictureWindowWidth = 1280, kPictureWindowHeight = 960;
inline constexpr uint32_t kPictureClear = 0x1E3C5A;  // the frame loop's clear colour

// The overrides that keep the picture exact: no multisampling, FXAA, soft filter or bloom, and
// picture controls that change nothing.
inline const std::vector<std::string> kExactPictureArgs = {
    "--msaa", "1", "--fxaa", "0", "--soft-filter", "0", "--bloom", "off", "--picture-crt", "0",
    "--picture-brightness", "0", "--picture-contrast", "100", "--picture-gamma", "100",
    "--picture-saturation", "100",
};

class PictureTitleRun {
 public:
  // Boots the title with the exact-picture overrides and then `args` (--gpu_vertex 0 and the like).
  PictureTitleRun(const std::string &xbe_path, const std::vector<std::string> &args, int timeout_s = 120)
      : server_(kPictureWindowWidth, kPictureWindowHeight) {
    if (!server_.ok()) return;
    std::string game = box_.game_folder(read_text(xbe_path), {{"media.bin", "x"}});
    std::vector<std::string> all = {"--boot", "--game-dir", game};
    all.insert(all.end(), kExactPictureArgs.begin(), kExactPictureArgs.end());
    all.insert(all.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {{"DISPLAY", server_.display()}, {"SDL_VIDEODRIVER", "x11"}};
    thread_ = std::thread([this, all, env, timeout_s] {
      run_ = box_.run(all, env, timeout_s);
      ended_ = true;
    });
  }
  ~PictureTitleRun() { finish(); }
  PictureTitleRun(const PictureTitleRun &) = delete;
  PictureTitleRun &operator=(const PictureTitleRun &) = delete;

  bool started() const { return thread_.joinable() || ended_; }
  bool ended() const { return ended_; }
  const Xvfb &server() const { return server_; }
  std::string log() const { return read_text(box_.exe_folder() + "/kavorecomp.log"); }

  // The game window's pixels, read at once; empty while there is no window.
  ScreenImage window() const {
    int x = 0, y = 0;
    if (!server_.window_position("Kavo Recomp", &x, &y)) return {};
    return server_.region(x, y, kPictureWindowWidth, kPictureWindowHeight);
  }

  // Waits for the program's end; its exit code and output.
  const ProgramRun &finish() {
    if (thread_.joinable()) thread_.join();
    return run_;
  }

 private:
  ProgramSandbox box_;
  Xvfb server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  ProgramRun run_{-1, "", ""};
};
