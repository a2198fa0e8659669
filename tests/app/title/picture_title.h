// The Direct3D picture title (d3d_picture_title.asm) booted by the real program in a window on a
// private X server of the window's size, twice the title's 640 x 480 back buffer, while the test
// reads the screen, and the picture its frame loop shows, worked out on the CPU: points inside the
// uniform regions of the frame with their colours. The program runs on a thread of its own; the
// title's frame loop lasts about 10 s of real time. The including test defines KVR_PROGRAM_BINARY
// (kavo_d3d_picture_title).
#pragma once
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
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

struct PictureProbe {
  const char *what;
  int x, y;         // in the window
  uint32_t colour;  // 0xRRGGBB
};

// Texel (x, y) of the title's 4 x 4 texture, as the title fills it.
inline uint32_t picture_texel(int x, int y) {
  return (uint32_t)(0x30 + 0x40 * x) << 16 | (uint32_t)(0x30 + 0x40 * y) << 8 | (uint32_t)(0xC0 - 0x20 * (x + y));
}

// The centre of texel (x, y) of the quad over (64, 96) to (320, 352) of the back buffer, in the
// window of twice its size.
inline PictureProbe texel_probe(const char *what, int x, int y) {
  return {what, 2 * (64 + 64 * x + 32), 2 * (96 + 64 * y + 32), picture_texel(x, y)};
}

// The lit face: scene ambient x material ambient + light diffuse x material diffuse x N.L, with N
// the model normal (0, 0, -1) through the world's 3 x 3 part (a uniform scale) and L the reverse of
// the light's direction, both normalised.
inline uint32_t picture_lit_face(void) {
  const double scene_ambient = 0x20 / 255.0, material_ambient = 0.25;
  const double light[3] = {0.9, 0.7, 0.5}, material[3] = {0.5, 0.75, 1.0};
  const double direction[3] = {0.6, 0.0, 0.8}, normal[3] = {0.0, 0.0, -0.3};
  double nl = sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  double dl = sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
  double ndotl = 0;
  for (int i = 0; i < 3; i++) ndotl += normal[i] / nl * -direction[i] / dl;
  if (ndotl < 0) ndotl = 0;
  uint32_t out = 0;
  for (int i = 0; i < 3; i++) {
    double c = scene_ambient * material_ambient + light[i] * ndotl * material[i];
    out = out << 8 | (uint32_t)lround((c > 1 ? 1 : c) * 255);
  }
  return out;
}

// Within 2/255 in each channel.
inline bool picture_colour_near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
    if (d < -2 || d > 2) return false;
  }
  return true;
}

// Points inside the uniform regions of the frame loop's picture, in the window: the clear, four
// texels and the centroid of the lit triangle, which lands at (384, 336), (576, 336), (480, 192) of
// the back buffer.
inline std::vector<PictureProbe> picture_probes(void) {
  return {
      {"clear", 40, 900, kPictureClear},
      texel_probe("texel (0, 0)", 0, 0),
      texel_probe("texel (3, 0)", 3, 0),
      texel_probe("texel (1, 2)", 1, 2),
      texel_probe("texel (2, 3)", 2, 3),
      {"lit face", 2 * 480, 2 * 288, picture_lit_face()},
  };
}

// Whether every point of the window image shows its colour; what each showed goes to *seen.
inline bool picture_matches(const ScreenImage &image, std::string *seen) {
  bool all = true;
  seen->clear();
  for (const PictureProbe &p : picture_probes()) {
    uint32_t c = image.at(image.x + p.x, image.y + p.y);
    all &= picture_colour_near(c, p.colour);
    char line[96];
    snprintf(line, sizeof line, "%s at (%d, %d): %06x, want %06x\n", p.what, p.x, p.y, c, p.colour);
    *seen += line;
  }
  return all;
}

class PictureTitleRun {
 public:
  // Boots the title with the exact-picture overrides and then `args` (--gpu_vertex 0 and the like),
  // with the variables of `extra_env` added to its environment; a non-empty `ini` is the settings
  // file, kept beside the program.
  PictureTitleRun(const std::string &xbe_path, const std::vector<std::string> &args, int timeout_s = 120,
                  const std::map<std::string, std::string> &extra_env = {}, const std::string &ini = "")
      : own_box_(std::make_unique<ProgramSandbox>()), box_(*own_box_), server_(kPictureWindowWidth, kPictureWindowHeight) {
    start(xbe_path, args, timeout_s, extra_env, ini);
  }
  // The same in `box`, which outlives the run: its data folder (the program's, made portable)
  // carries what one run leaves to the next.
  PictureTitleRun(ProgramSandbox *box, const std::string &xbe_path, const std::vector<std::string> &args,
                  int timeout_s = 120, const std::map<std::string, std::string> &extra_env = {})
      : box_(*box), server_(kPictureWindowWidth, kPictureWindowHeight) {
    start(xbe_path, args, timeout_s, extra_env, "");
  }
  ~PictureTitleRun() { finish(); }
  PictureTitleRun(const PictureTitleRun &) = delete;
  PictureTitleRun &operator=(const PictureTitleRun &) = delete;

  bool started() const { return thread_.joinable() || ended_; }
  bool ended() const { return ended_; }
  const Xvfb &server() const { return server_; }
  std::string log() const { return read_text(box_.exe_folder() + "/kavorecomp.log"); }
  std::string current_folder() const { return box_.exe_folder() + "/.."; }  // the program's working folder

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
  void start(const std::string &xbe_path, const std::vector<std::string> &args, int timeout_s,
             const std::map<std::string, std::string> &extra_env, const std::string &ini) {
    if (!server_.ok()) return;
    std::string game = box_.game_folder(read_text(xbe_path), {{"media.bin", "x"}});
    if (!ini.empty()) {
      write_text(box_.exe_folder() + "/portable.txt", "");
      write_text(box_.exe_folder() + "/kavorecomp.ini", ini);
    }
    std::vector<std::string> all = {"--boot", "--game-dir", game};
    all.insert(all.end(), kExactPictureArgs.begin(), kExactPictureArgs.end());
    all.insert(all.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = extra_env;
    env["DISPLAY"] = server_.display();
    env["SDL_VIDEODRIVER"] = "x11";
    thread_ = std::thread([this, all, env, timeout_s] {
      run_ = box_.run(all, env, timeout_s);
      ended_ = true;
    });
  }

  std::unique_ptr<ProgramSandbox> own_box_;
  ProgramSandbox &box_;
  Xvfb server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  ProgramRun run_{-1, "", ""};
};
