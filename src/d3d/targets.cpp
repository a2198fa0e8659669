// Render-target switches, clears, rectangle copies and the gamma ramp, turned into the back end's
// recording operations; and the movie picture: its size from the MPEG file the guest's movie
// player opens, and the rectangle the player's quad covers.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "d3d/d3d_callbacks.h"
#include "d3d/d3d_internal.h"
#include "gfx/gfx.h"
#include "host/file.h"
#include "host/fs.h"

enum : uint32_t {
  MAX_COPY_RECTS = 64,
  GAMMA_RAMP_BYTES = 768,
  MOVIE_NAME_MAX = 127,
  MOVIE_HEAD_BYTES = 65536,
};

struct TargetState {
  int32_t movie_width, movie_height;
  ReportCounter clear_rects;
};

template <int Program>
static TargetState targets;

template <int Program>
void d3d_targets_reset_for_test(void) {
  TargetState &t = targets<Program>;
  t.movie_width = t.movie_height = 0;
  report_reset(&t.clear_rects);
}

static bool trace_on(void) { return SDL_getenv("KVR_D3D_TRACE") != nullptr; }

template <int Program>
void d3d_hook_SetRenderTarget(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t target = d3d_stack_arg(1), depth = d3d_stack_arg(2);
  SurfaceRef depth_ref = d3d_surface_ref<Program>(depth);
  gfx_set_depth_surface(&depth_ref);
  uint32_t depth_format = 0;
  if (depth) depth_format = d3d_read32(depth + D3D_RESOURCE_FORMAT);
  s.depth_format = depth ? (uint8_t)((depth_format >> 8) & 0xFF) : 0;
  if (target) s.colour_target = d3d_surface_ref<Program>(target);
  gfx_set_render_target(&s.colour_target);
  if (trace_on())
    SDL_Log("d3d: SetRenderTarget 0x%08x data 0x%08x format 0x%08x size 0x%08x, depth 0x%08x", target,
            s.colour_target.address, s.colour_target.format, s.colour_target.size,
            depth ? d3d_read32(depth + D3D_RESOURCE_DATA) : 0);
  d3d_call_translation<Program>(D3D_HOOK_SetRenderTarget);
}

template <int Program>
void d3d_hook_Clear(void) {
  uint32_t count = d3d_stack_arg(1), flags = d3d_stack_arg(3), colour = d3d_stack_arg(4), z_bits = d3d_stack_arg(5),
           stencil = d3d_stack_arg(6);
  float z;
  memcpy(&z, &z_bits, 4);
  // The clear command has no rectangle fields, so a clear of rectangles clears the whole target.
  if (count && report_once(&targets<Program>.clear_rects))
    SDL_Log("d3d: Clear with %u rectangles: clearing the whole target for now", count);
  gfx_record_clear(flags, colour, z, stencil);
  GuestState &g = guest_state();
  g.eax = 0;
  g.esp += 28;
}

template <int Program>
void d3d_hook_CopyRects(void) {
  uint32_t source = d3d_stack_arg(1), rects = d3d_stack_arg(2), count = d3d_stack_arg(3), dest = d3d_stack_arg(4),
           points = d3d_stack_arg(5);
  SurfaceRef src = d3d_surface_ref<Program>(source), dst = d3d_surface_ref<Program>(dest);
  uint32_t n = rects ? count : 1;
  if (n > MAX_COPY_RECTS) n = MAX_COPY_RECTS;
  for (uint32_t i = 0; i < n; i++) {
    int32_t x = 0, y = 0, w, h;
    if (rects) {
      int32_t r[4];
      if (!d3d_read_words(rects + 16 * i, r, 4)) break;
      x = r[0], y = r[1], w = r[2] - r[0], h = r[3] - r[1];
    } else {
      gfx_surface_size(&src, &w, &h);
    }
    int32_t px = x, py = y;
    if (points) {
      int32_t pt[2];
      if (!d3d_read_words(points + 8 * i, pt, 2)) break;
      px = pt[0], py = pt[1];
    }
    if (trace_on())
      SDL_Log("d3d: CopyRects 0x%08x -> 0x%08x (%d,%d %dx%d) at %d,%d", src.address, dst.address, x, y, w, h, px, py);
    gfx_record_copy_rects(&src, &dst, x, y, w, h, px, py);
  }
  d3d_call_translation<Program>(D3D_HOOK_CopyRects);
}

template <int Program>
void d3d_hook_set_gamma_ramp(void) {
  uint32_t ramp = d3d_stack_arg(2);
  if (ramp)
    if (const void *p = guest_ptr(ramp, GAMMA_RAMP_BYTES)) gfx_set_gamma_ramp((const uint8_t *)p);
  d3d_call_translation<Program>(D3D_HOOK_set_gamma_ramp);
}

// ---- the movie picture ----

static uint8_t movie_head[MOVIE_HEAD_BYTES];

bool d3d_movie_header(const char *path, int32_t *width, int32_t *height) {
  HostFileError error;
  bool created;
  HostFile *f = host_file_open(path, HOST_FILE_READ, HOST_OPEN_EXISTING, &created, &error);
  if (!f) return false;
  size_t got = 0;
  HostFileError r = host_file_read(f, movie_head, sizeof movie_head, 0, &got);
  host_file_close(f);
  if (r != HOST_FILE_OK && r != HOST_FILE_END) return false;
  for (size_t i = 0; i + 8 <= got; i++) {
    if (movie_head[i] || movie_head[i + 1] || movie_head[i + 2] != 1 || movie_head[i + 3] != 0xB3) continue;
    const uint8_t *b = movie_head + i + 4;
    int32_t w = b[0] << 4 | b[1] >> 4, h = (b[1] & 0xF) << 8 | b[2];
    int32_t wide = w * 9 / 16, standard = w * 3 / 4;
    if (h % 16 == 0 && h - wide >= 0 && h - wide < 16) h = wide;
    else if (h - standard >= 0 && h - standard < 16) h = standard;
    *width = w, *height = h;
    return w != 0 && h > 0;
  }
  return false;
}

static bool has_prefix_nocase(const char *s, const char *prefix) { return SDL_strncasecmp(s, prefix, strlen(prefix)) == 0; }

// A relative guest path may not leave the game folder.
static bool climbs_out(const std::string &relative) {
  size_t at = 0;
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(at, end - at, "..") == 0 && end - at == 2) return true;
    at = end + 1;
  }
  return false;
}

struct FolderList {
  const char *root;
  std::vector<std::string> folders;
};

static HostEnumResult add_folder(void *user, const char *folder, const char *name) {
  FolderList *list = (FolderList *)user;
  std::string path = std::string(folder) + "/" + name;
  if (host_is_directory(path.c_str())) list->folders.push_back(name);
  return HOST_ENUM_CONTINUE;
}

// The first file named base (without case) in a folder one level below root, folders in name order.
static bool find_in_subfolders(const char *root, const char *base, std::string *found) {
  FolderList list = {root, {}};
  if (!host_enumerate_directory(root, add_folder, &list)) return false;
  std::sort(list.folders.begin(), list.folders.end());
  for (const std::string &folder : list.folders) {
    std::string path = std::string(root) + "/" + folder;
    int count = 0;
    char **names = host_glob_directory(path.c_str(), base, true, &count);
    if (!names) continue;
    bool hit = count > 0;
    if (hit) *found = path + "/" + names[0];
    SDL_free(names);
    if (hit) return true;
  }
  return false;
}

template <int Program>
void d3d_movie_size(int32_t *width, int32_t *height) {
  *width = targets<Program>.movie_width;
  *height = targets<Program>.movie_height;
}

template <int Program>
void d3d_movie_probe(uint32_t name_address) {
  TargetState &t = targets<Program>;
  t.movie_width = t.movie_height = 0;
  char name[MOVIE_NAME_MAX + 1];
  uint32_t n = 0;
  while (n < MOVIE_NAME_MAX && guest_range_ok(name_address + n, 1) && guest_read8(name_address + n))
    name[n] = (char)guest_read8(name_address + n), n++;
  name[n] = 0;

  const char *base = name;
  for (const char *c = name; *c; c++)
    if (*c == '/' || *c == '\\' || *c == ':') base = c + 1;
  const char *relative = name;
  if (has_prefix_nocase(name, "\\Device\\CdRom0\\")) {
    relative = name + strlen("\\Device\\CdRom0\\");
  } else if (SDL_isalpha((unsigned char)name[0]) && name[1] == ':') {
    relative = name + 2;
    if (*relative == '\\' || *relative == '/') relative++;
  }
  std::string rel = relative;
  std::replace(rel.begin(), rel.end(), '\\', '/');

  const char *folder = d3d_callbacks()->game_folder();
  auto found_at = [&t](const std::string &path) {
    if (d3d_movie_header(path.c_str(), &t.movie_width, &t.movie_height)) return true;
    t.movie_width = t.movie_height = 0;
    return false;
  };
  bool plain_base = *base && strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
  bool found = false;
  if (*folder) {
    if (!rel.empty() && !climbs_out(rel)) found = found_at(std::string(folder) + "/" + rel);
    for (const char *movie : {"Movie", "movie", "MOVIE"})
      if (!found && plain_base) found = found_at(std::string(folder) + "/" + movie + "/" + base);
    std::string path;
    if (!found && plain_base && find_in_subfolders(folder, base, &path)) found = found_at(path);
  }
  SDL_Log("d3d: movie %s: picture %dx%d", name, t.movie_width, t.movie_height);
}

template <int Program>
void d3d_movie_rect(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count) {
  FvfLayout f;
  if (!count || !d3d_fvf_layout(fvf, &f)) return;
  if (!stride) stride = f.stride;
  uint64_t first = (uint64_t)address + (uint64_t)base * stride;
  uint64_t extent = (uint64_t)(count - 1) * stride + f.stride;
  if (first > UINT32_MAX || !guest_range_ok((uint32_t)first, extent)) return;
  const uint8_t *src = guest_host_ptr((uint32_t)first);
  float lo[4] = {3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f}, hi[4] = {-3.4e38f, -3.4e38f, -3.4e38f, -3.4e38f};
  bool has_tc = f.tc_count > 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *v = src + (size_t)i * stride;
    float q[4] = {0, 0, 0, 0};
    memcpy(q, v, 8);
    if (has_tc) memcpy(q + 2, v + f.tc_offset[0], 8);
    for (int k = 0; k < 4; k++) lo[k] = std::min(lo[k], q[k]), hi[k] = std::max(hi[k], q[k]);
  }
  float x0 = lo[0] + 0.5f, x1 = hi[0] + 0.5f, y0 = lo[1] + 0.5f, y1 = hi[1] + 0.5f;
  const TargetState &t = targets<Program>;
  float du = hi[2] - lo[2], dv = hi[3] - lo[3];
  if (t.movie_width && has_tc && du > 1 && dv > 1) {
    float sx = (x1 - x0) / du, sy = (y1 - y0) / dv;
    float left = x0 - lo[2] * sx, top = y0 - lo[3] * sy;
    gfx_set_movie_rect(left, top, left + (float)t.movie_width * sx, top + (float)t.movie_height * sy);
  } else {
    gfx_set_movie_rect(x0, y0, x1, y0 + (x1 - x0) * 9 / 16);
  }
}

#define D3D_TARGETS_INSTANTIATE(P)                                                          \
  template void d3d_targets_reset_for_test<P>(void);                                        \
  template void d3d_hook_SetRenderTarget<P>(void);                                          \
  template void d3d_hook_Clear<P>(void);                                                    \
  template void d3d_hook_CopyRects<P>(void);                                                \
  template void d3d_hook_set_gamma_ramp<P>(void);                                           \
  template void d3d_movie_probe<P>(uint32_t);                                               \
  template void d3d_movie_size<P>(int32_t *, int32_t *);                                    \
  template void d3d_movie_rect<P>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
D3D_TARGETS_INSTANTIATE(0)
D3D_TARGETS_INSTANTIATE(1)
