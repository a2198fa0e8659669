// The NV2A reference executor: method dispatch, surfaces, flips, reports, clears and depth buffers.
#include "debug/nv2a.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "debug/nv2a_draw.h"
#include "debug/nv2a_raster.h"
#include "debug/nv2a_stats.h"
#include "debug/nv2a_texture.h"
#include "debug/nv2a_vsh.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "host/fs.h"
#include "guest/report.h"
#include "kernel/hardware/register_thread.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"

namespace {

// Applies push-buffer methods one at a time to a single static state block and acts on those that
// clear, flip or report. xbox_Nv2aExecute is the entry: it routes ranges of methods to the
// texture, vertex program and combiner handlers, then a switch stores register values in st or
// starts an action. Vertex and draw methods go on to the drawing code, which reads the same state.
// Surface addresses are translated from offsets and checked against the loaded image and guest
// memory before memory is written. Drawing notes which surface to present, and the flip stall
// hands that surface to the video callbacks.
Nv2aState st;
const Nv2aVideoCallbacks *video = nullptr;
uint32_t default_fb_address, default_fb_pitch;
bool image_range_set;
uint32_t image_start, image_end;
ReportCounter image_refusal, memory_refusal, window_logged;

// Switches read once (-1: not read yet) and the frame trace: 0 idle, 2 tracing, 3 waiting for
// the trigger file to go.
struct TraceSwitches {
  int verbose = -1, trace_methods = -1, frame_trace = -1;
  char frame_trace_file[512] = {};
  int fb_dump_flips = -1;
  int raster_test = -1;
  bool raster_test_logged = false;
  char fb_dump_flips_value[512] = {};
  int state = 0;
  // Runs parallel to kVerboseMethods: entry i counts calls of method i, so both arrays must keep
  // the same length and order.
  uint32_t verbose_calls[7] = {};
  uint32_t verbose_flips = 0;
};
TraceSwitches tr;

// Caches whether a variable exists, so a later change to the environment goes unnoticed until the
// switches are reset. Presence alone counts: a variable set to 0 still turns the switch on.
bool env_set(int *flag, const char *name) {
  if (*flag < 0) *flag = getenv(name) != nullptr;
  return *flag == 1;
}

bool tracing() { return tr.state == 2; }

// A directory of that name does not count as a trigger; the path must name a file.
bool trigger_present(const char *path) {
  HostPathInfo info;
  return host_get_path_info(path, &info) && info.type == HOST_PATH_FILE;
}

const uint32_t kVerboseMethods[7] = {0x0200, 0x0204, 0x0208, 0x020C, 0x0210, 0x1D90, 0x1D94};

void default_flip(uint32_t) {}
void default_set_framebuffer(uint32_t address, uint32_t pitch) {
  default_fb_address = address;
  default_fb_pitch = pitch;
}
void default_framebuffer_window(void) {
  if (report_once(&window_logged)) fprintf(stderr, "video: %s requested (not implemented yet)\n", "framebuffer window");
}
// Set and show share one default, so the stored address and pitch come from whichever was called
// last.
const Nv2aVideoCallbacks kDefaultVideo = {default_flip, default_set_framebuffer, default_set_framebuffer,
                                          default_framebuffer_window};
const Nv2aVideoCallbacks *video_entries() { return video ? video : &kDefaultVideo; }

// Runs on the first method after start or reset. Register writes rely on it for a non-zero start:
// the four colour mask bytes are 1, and each current vertex attribute has w = 1 until a method
// replaces it.
void initialise() {
  st.initialised = true;
  st.colour_mask = 0x01010101;
  for (float *v : st.current_vertex) v[3] = 1.0f;
  xbox_Nv2aStatsReset();
}

// Completes a flip: the read index catches up with the write index, the callbacks get the number
// of draws since the previous stall, and then the surface to present is set and shown.
void flip_stall() {
  if (tracing())
    fprintf(stderr, "[FTRACE] FLIP_STALL presenting %08X (color now %08X)%c", st.shown_offset, st.colour_offset, '\n');
  st.flip_read = st.flip_write;
  xbox_FrameCountersTick();
  video_entries()->flip(xbox_Nv2aStats()->draws - st.draws_at_flip);
  st.draws_at_flip = xbox_Nv2aStats()->draws;
  // A pitch of zero means no colour surface has been set up yet, so nothing is presented.
  // Otherwise the surface noted by xbox_Nv2aNoteDrawSurface wins, and the current colour surface
  // stands in when no draw has been noted.
  if (st.colour_pitch != 0) {
    bool shown = st.shown_offset != 0;
    uint32_t offset = shown ? st.shown_offset : st.colour_offset;
    uint32_t pitch = shown ? st.shown_pitch : st.colour_pitch;
    if (offset != 0) {
      uint32_t a = xbox_Nv2aTranslateOffset(offset);
      video_entries()->set_framebuffer(a, pitch);
      video_entries()->show_framebuffer(a, pitch);
    }
  }
  if (tr.fb_dump_flips < 0) {
    const char *dumps = getenv("RECOMP_FB_DUMP_FLIPS");
    tr.fb_dump_flips = dumps != nullptr;
    if (dumps) snprintf(tr.fb_dump_flips_value, sizeof tr.fb_dump_flips_value, "%s", dumps);
  }
  if (tr.fb_dump_flips == 1) {
    // The value 1 dumps at each flip stall. Other values are taken as the path of a trigger file,
    // checked again at each stall, so dumping can be switched while the program runs. flip_dumps
    // also stops xbox_Nv2aDrawBatch from making its own dumps.
    bool on = strcmp(tr.fb_dump_flips_value, "1") == 0 || trigger_present(tr.fb_dump_flips_value);
    xbox_Nv2aStats()->flip_dumps = on;
    if (on) xbox_Nv2aDumpFramebuffer();
  }
  // Lets the first surface drawn into after this stall replace the shown one, even if it is
  // smaller.
  st.new_frame = 1;
  if (getenv("RECOMP_PB_EXEC_VERBOSE") && tr.verbose_flips < 8) {
    tr.verbose_flips++;
    fprintf(stderr, "  [GPU] flip %u: read=%u write=%u\n", st.flip_count, st.flip_read, st.flip_write);
    fflush(stderr);
  }
}

// A 16-byte report record {u64 time stamp, u32 z-pass count, u32 0}, refused like a clear.
void write_report(uint32_t value) {
  // The low 24 bits of the value are the report's offset; the top byte is dropped.
  uint32_t a = xbox_Nv2aTranslateOffset(value & 0xFFFFFF);
  // The time stamp is synthetic: report 0 gets 0, report 1 gets 1000, report 2 gets 2000. The
  // count goes up even when the write is refused, so stamps keep rising.
  uint64_t stamp = 1000ull * st.report_count;
  uint32_t record[4] = {(uint32_t)stamp, (uint32_t)(stamp >> 32), st.zpass_count, 0};
  st.report_count++;
  if (xbox_Nv2aRefuseSurface(a, sizeof record, "write a report to")) return;
  if (void *p = guest_ptr(a, sizeof record)) memcpy(p, record, sizeof record);
}

// Fills a depth buffer: the first row value by value, the others copied from it.
void fill_depth(float *buffer, float value) {
  for (uint32_t i = 0; i < NV2A_DEPTH_SIDE; i++) buffer[i] = value;
  for (uint32_t row = 1; row < NV2A_DEPTH_SIDE; row++)
    memcpy(buffer + (size_t)row * NV2A_DEPTH_SIDE, buffer, NV2A_DEPTH_SIDE * sizeof(float));
}

// The combiner words lie in banks of eight: the callers pass bases 0, 8, 16, 24, 32 and 40, and
// single words fill 48 to 53. Method 0x0268, for example, lands in word 8 + (0x0268 - 0x0260) / 4
// = 10. trace_draw reads the words by the same layout.
void set_combiner(uint32_t word, uint32_t value) {
  if (word < NV2A_COMBINER_WORDS) st.combiner[word] = value;
}

}  // namespace

void xbox_Nv2aSetVideoCallbacks(const Nv2aVideoCallbacks *callbacks) { video = callbacks; }

void xbox_Nv2aDefaultFramebuffer(uint32_t *address, uint32_t *pitch) {
  *address = default_fb_address;
  *pitch = default_fb_pitch;
}

void xbox_Nv2aSetImageRange(uint32_t start, uint32_t end) {
  image_range_set = true;
  image_start = start;
  image_end = end;
}

void xbox_Nv2aImageRange(uint32_t *start, uint32_t *end) {
  if (!image_range_set) {
    // Without an explicit range the layout is asked on each call, so a layout that appears later
    // is picked up. No layout gives 0 and 0, which xbox_Nv2aOverlapsImage takes as no image.
    const MemoryLayoutInfo *info = xbox_MemoryLayout();
    *start = info ? info->image_start : 0;
    *end = info ? info->image_end : 0;
    return;
  }
  *start = image_start;
  *end = image_end;
}

uint8_t *xbox_Nv2aGuestBase(void) { return guest_host_ptr(0); }

// Offsets below the contiguous memory in use, and offsets inside the image range below 0x04000000,
// move up by 0x80000000. With 0x00200000 bytes in use, offset 0x00100000 becomes 0x80100000. Other
// values pass through unchanged as guest addresses.
uint32_t xbox_Nv2aTranslateOffset(uint32_t v) {
  if (v < xbox_ContiguousUsed()) return 0x80000000u + v;
  uint32_t start, end;
  xbox_Nv2aImageRange(&start, &end);
  if (v < 0x04000000 && v >= start && v < end) return 0x80000000u + v;
  return v;
}

bool xbox_Nv2aOverlapsImage(uint32_t address, uint32_t length) {
  uint32_t start, end;
  xbox_Nv2aImageRange(&start, &end);
  if (end == 0 || length == 0) return false;
  // The sum is taken in 64 bits so that a range reaching the top of the address space does not
  // wrap and miss the image. Both ranges are half open: one that ends exactly at the image start
  // does not overlap.
  return (uint64_t)address < end && (uint64_t)address + length > start;
}

bool xbox_Nv2aRefuseSurface(uint32_t a, uint64_t n, const char *verb) {
  uint32_t start, end;
  xbox_Nv2aImageRange(&start, &end);
  // Clamping instead of truncating keeps a huge span huge; a plain cast would turn 0x100000010
  // into 0x10 and could miss the image.
  uint32_t length = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)n;
  if (xbox_Nv2aOverlapsImage(a, length)) {
    if (report_once(&image_refusal)) {
      fprintf(stderr,
              "  [GPU] REFUSING to %s surface 0x%08X..0x%08X: that overlaps the loaded image (0x%08X..0x%08X).\n"
              "  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest VA, and this executor treats "
              "it as one. Writing here would destroy the title's own code and globals.\n",
              verb, a, (uint32_t)(a + n), start, end);
      fflush(stderr);
    }
    return true;
  }
  // An empty range is refused as well, so callers that continue past this check have at least one
  // byte to write.
  if (n == 0 || !guest_range_ok(a, n)) {
    if (report_once(&memory_refusal)) {
      fprintf(stderr, "  [GPU] REFUSING to %s surface 0x%08X..0x%08llX: that lies outside guest memory.\n", verb, a,
              (unsigned long long)a + n);
      fflush(stderr);
    }
    return true;
  }
  return false;
}

// The low four bits of the surface format select the pixel size. Unlisted formats fall back to
// pitch divided by clip width, so a pitch of 2560 and a width of 640 give 4. A zero width gives 0,
// which makes xbox_Nv2aClearColour return early.
uint32_t xbox_Nv2aSurfaceBytesPerPixel(void) {
  switch (st.surface_format & 0xF) {
    case 1: case 2: case 3: case 10: return 2;
    case 4: case 5: case 6: case 7: case 8: return 4;
    case 9: return 1;
    default: return st.clip_width ? st.colour_pitch / st.clip_width : 0;
  }
}

uint64_t xbox_Nv2aSurfaceSpan(uint32_t bpp) {
  if (st.clip_height == 0) return 0;
  // The clip fields are 16-bit values held in 32 bits, so their sums cannot overflow, but the
  // product with the pitch can pass 4 GB and needs 64 bits.
  uint64_t rows = (uint64_t)(st.clip_y + st.clip_height) * st.colour_pitch;
  // Covers a last row wider than the pitch. For a 640x480 clip at the origin with pitch 2048 and 4
  // bytes per pixel, the rows take 983040 bytes, but the last row ends at 479 * 2048 + 2560 =
  // 983552, and the larger number is returned.
  uint64_t last = (uint64_t)(st.clip_y + st.clip_height - 1) * st.colour_pitch + (uint64_t)(st.clip_x + st.clip_width) * bpp;
  return rows > last ? rows : last;
}

// Makes the same tests as xbox_Nv2aRefuseSurface but prints nothing. On failure surface_base keeps
// its earlier value, so callers must heed the result.
bool xbox_Nv2aBindColourSurface(uint8_t *base) {
  uint32_t a = xbox_Nv2aTranslateOffset(st.colour_offset);
  uint64_t span = xbox_Nv2aSurfaceSpan(xbox_Nv2aSurfaceBytesPerPixel());
  uint32_t length = span > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)span;
  if (xbox_Nv2aOverlapsImage(a, length) || span == 0 || !guest_range_ok(a, span)) return false;
  st.surface_base = base + a;
  return true;
}

void xbox_Nv2aNoteDrawSurface(void) {
  // Within a frame, a clip area smaller than the shown one leaves the choice alone, and an equal
  // or larger one replaces it. After a 640x480 draw, a 256x256 draw does not change what is
  // presented.
  if (st.new_frame == 0 && st.shown_offset != 0 &&
      (uint64_t)st.clip_width * st.clip_height < (uint64_t)st.shown_width * st.shown_height)
    return;
  st.shown_offset = st.colour_offset;
  st.shown_pitch = st.colour_pitch;
  st.new_frame = 0;
  st.shown_bytes_per_pixel = xbox_Nv2aSurfaceBytesPerPixel();
  st.shown_x = st.clip_x;
  st.shown_y = st.clip_y;
  st.shown_width = st.clip_width;
  st.shown_height = st.clip_height;
}

void xbox_Nv2aClearColour(uint32_t flags) {
  uint32_t bpp = xbox_Nv2aSurfaceBytesPerPixel();
  // Bits 4 to 7 of the flags select colour channels; with none of them set there is no colour to
  // clear.
  if ((flags & 0xF0) == 0 || !st.colour_offset || !st.colour_pitch || !st.clip_height || !bpp) return;
  uint32_t a = xbox_Nv2aTranslateOffset(st.colour_offset);
  uint64_t span = xbox_Nv2aSurfaceSpan(bpp);
  if (xbox_Nv2aRefuseSurface(a, span, "clear")) return;
  // The pointer covers the span from the surface start, not from the clip corner, because the
  // loops below use absolute x and y.
  uint8_t *base = (uint8_t *)guest_ptr(a, (uint32_t)span);
  if (!base) return;
  st.clear_surface = a;
  uint32_t c = st.clear_colour;
  // Packs 8-bit red, green and blue into 5, 6 and 5 bits by dropping the low bits: 0x00FF8040
  // gives 0xF800 | 0x0400 | 0x0008 = 0xFC08.
  uint16_t c16 = (uint16_t)(((c >> 8) & 0xF800) | ((c >> 5) & 0x07E0) | ((c >> 3) & 0x001F));
  if (bpp == 4 || bpp == 2)
    for (uint32_t y = st.clip_y; y < st.clip_y + st.clip_height; y++) {
      uint8_t *row = base + (uint64_t)y * st.colour_pitch;
      for (uint32_t x = st.clip_x; x < st.clip_x + st.clip_width; x++) {
        if (bpp == 4) memcpy(row + 4ull * x, &c, 4);
        else memcpy(row + 2ull * x, &c16, 2);
      }
    }
  st.clear_count++;
  if (st.clear_count % 100 == 0) fprintf(stderr, "  [GPU] clear #%u\n", st.clear_count);
  bool seen = false;
  for (int i = 0; i < st.clear_colours_seen; i++) seen |= st.clear_colours[i] == c;
  // Once the list is full, further new colours are neither stored nor printed, which bounds the
  // log.
  if (!seen && st.clear_colours_seen < (int)NV2A_CLEAR_COLOURS_LOGGED) {
    st.clear_colours[st.clear_colours_seen++] = c;
    fprintf(stderr, "  [GPU] clear colour 0x%08X -> surface 0x%08X (%ubpp)\n", c, st.colour_offset, bpp);
  }
  // The self-test triangle has to follow the fill, which would otherwise erase it. At 640x480 its
  // corners are (320,72), (544,408) and (96,408).
  if (env_set(&tr.raster_test, "RECOMP_RASTER_TEST") && st.clip_width && st.clip_height) {
    float w = (float)st.clip_width, h = (float)st.clip_height;
    Nv2aFloat2 p0 = {w * 0.5f, h * 0.15f}, p1 = {w * 0.85f, h * 0.85f}, p2 = {w * 0.15f, h * 0.85f};
    xbox_Nv2aRasterScreenTriangle(p0, p1, p2, 0xFFFF00FF, nullptr);
    if (!tr.raster_test_logged) {
      tr.raster_test_logged = true;
      fprintf(stderr, "  [GPU] raster self-test: triangle (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) into 0x%08X %ubpp\n", p0.x,
              p0.y, p1.x, p1.y, p2.x, p2.y, st.colour_offset, bpp);
    }
  }
  // Before the first flip increment, the cleared surface itself is given to the video layer, so
  // there is a framebuffer address before a flip stall supplies one.
  if (st.flip_count == 0) video_entries()->set_framebuffer(a, st.colour_pitch);
  video_entries()->framebuffer_window();
}

// A format whose second nibble is 1 takes the low 16 bits as depth. Other formats drop the low 8
// bits and keep 24: 0xFFFFFF00 becomes 16777215, which a float still holds exactly.
float xbox_Nv2aClearDepthValue(void) {
  if ((st.surface_format & 0xF0) == 0x10) return (float)(st.zstencil_clear & 0xFFFF);
  return (float)(st.zstencil_clear >> 8);
}

// Finds the slot by zeta offset, or takes the next one in turn when creation is allowed. A fifth
// distinct offset reuses the first slot and loses its depths, so a returned pointer must not be
// kept across a call that may create.
float *xbox_Nv2aDepthBuffer(bool create) {
  for (Nv2aDepthSlot &d : st.depth)
    if (d.buffer && d.key == st.zeta_offset) return d.buffer;
  if (!create) return nullptr;
  Nv2aDepthSlot &d = st.depth[st.depth_next & 3];
  st.depth_next++;
  if (!d.buffer) d.buffer = new (std::nothrow) float[NV2A_DEPTH_SIDE * NV2A_DEPTH_SIDE];
  // The key is assigned after this test, so a failed allocation returns null and leaves the slot
  // unused.
  if (!d.buffer) return nullptr;
  d.key = st.zeta_offset;
  // This start value exceeds any depth xbox_Nv2aClearDepthValue can return.
  fill_depth(d.buffer, 3.4e38f);
  return d.buffer;
}

void xbox_Nv2aClearDepth(void) {
  float *buffer = xbox_Nv2aDepthBuffer(true);
  if (!buffer) return;
  fill_depth(buffer, xbox_Nv2aClearDepthValue());
}

void xbox_Nv2aUnhandled(uint32_t method, uint32_t value) {
  st.unhandled_total++;
  for (int i = 0; i < st.unhandled_count; i++)
    if (st.unhandled[i].method == method) {
      st.unhandled[i].count++;
      st.unhandled[i].last_value = value;
      return;
    }
  // With the table full, a new method still counts in unhandled_total but gets no entry, so the
  // entries can add up to less than the total.
  if (st.unhandled_count < (int)NV2A_UNHANDLED_MAX) st.unhandled[st.unhandled_count++] = {method, 1, value};
}

// Steps the trace once per flip increment: 0 goes to 2 when the trigger file exists, 2 goes to 3
// at the next increment, and 3 waits for the file to vanish before returning to 0. A file left in
// place therefore yields one traced frame, not a stream of them.
void xbox_Nv2aFrameTraceStep(void) {
  if (tr.frame_trace < 0) {
    const char *file = getenv("RECOMP_FRAME_TRACE");
    tr.frame_trace = file && *file;
    if (tr.frame_trace) snprintf(tr.frame_trace_file, sizeof tr.frame_trace_file, "%s", file);
  }
  if (tr.frame_trace != 1) return;
  if (tr.state == 0) {
    if (trigger_present(tr.frame_trace_file)) {
      tr.state = 2;
      fprintf(stderr, "[FTRACE] frame begins (flip %u)\n", st.flip_count);
    }
  } else if (tr.state == 2) {
    tr.state = 3;
    fprintf(stderr, "[FTRACE] end of frame\n");
  } else if (!trigger_present(tr.frame_trace_file)) {
    tr.state = 0;
  }
}

void xbox_Nv2aExecute(uint32_t subchannel, uint32_t method, uint32_t value) {
  if (!st.initialised) initialise();
  if (env_set(&tr.verbose, "RECOMP_PB_EXEC_VERBOSE"))
    for (int i = 0; i < 7; i++)
      if (kVerboseMethods[i] == method && tr.verbose_calls[i]++ < 4)
        fprintf(stderr, "  [GPU] subch %u method 0x%04X param 0x%08X\n", subchannel, method, value);
  // The skipped ranges carry index and vertex data and program and constant uploads, which would
  // swamp the trace.
  if (tracing() && env_set(&tr.trace_methods, "RECOMP_FRAME_TRACE_METHODS") && !(method >= 0x1800 && method <= 0x19FF) &&
      !(method >= 0x0B00 && method <= 0x0BFF))
    fprintf(stderr, "[FTRACE]   m %u:%04X = %08X%c", subchannel, method, value, '\n');
  // State is modelled for subchannel 0 alone, so a method number on another subchannel must not
  // reach the registers below.
  if (subchannel != 0) {
    xbox_Nv2aUnhandled(method, value);
    return;
  }
  if (method >= 0x1B00 && method <= 0x1BFC) return xbox_Nv2aTextureMethod(method, value);
  if (method >= 0x0260 && method < 0x0280) return set_combiner(8 + (method - 0x0260) / 4, value);
  if (method >= 0x0A20 && method < 0x0A30) return xbox_VshSetConstantComponent(59, (method - 0x0A20) / 4, value);
  if (method >= 0x0A60 && method < 0x0A80) return set_combiner(32 + (method - 0x0A60) / 4, value);
  if (method >= 0x0A80 && method < 0x0AA0) return set_combiner(40 + (method - 0x0A80) / 4, value);
  if (method >= 0x0AA0 && method < 0x0AC0) return set_combiner(24 + (method - 0x0AA0) / 4, value);
  if (method >= 0x0AC0 && method < 0x0AE0) return set_combiner(0 + (method - 0x0AC0) / 4, value);
  if (method >= 0x0AF0 && method < 0x0B00) return xbox_VshSetConstantComponent(58, (method - 0x0AF0) / 4, value);
  if (method >= 0x0B00 && method < 0x0B80) return xbox_VshLoadProgramWord(value);
  if (method >= 0x0B80 && method < 0x0C00) return xbox_VshLoadConstantWord(value);
  if (method >= 0x1720 && method < 0x1760) {
    // The offset is translated when it is written, not when it is drawn from;
    // xbox_Nv2aFetchAttribute uses the stored address as it stands.
    st.arrays[(method - 0x1720) / 4].offset = xbox_Nv2aTranslateOffset(value);
    return;
  }
  if (method >= 0x1760 && method < 0x17A0) {
    Nv2aVertexArray &v = st.arrays[(method - 0x1760) / 4];
    // Type, size and stride are packed from the low bits up: 0x1032 means type 2, size 3 and a
    // stride of 16 bytes.
    v.type = value & 0xF;
    v.size = (value >> 4) & 0xF;
    v.stride = (value >> 8) & 0xFF;
    return;
  }
  if (method >= 0x1E40 && method < 0x1E60) return set_combiner(16 + (method - 0x1E40) / 4, value);
  switch (method) {
    case 0x0120:
      st.flip_read = value;
      if (tracing()) fprintf(stderr, "[FTRACE] P_READ %u%c", value, '\n');
      return;
    case 0x0124:
      st.flip_write = value;
      if (tracing()) fprintf(stderr, "[FTRACE] P_WRITE %u%c", value, '\n');
      return;
    case 0x0128: st.flip_modulo = value; return;
    case 0x012C:
      // The write index wraps at the modulo, so a modulo of 2 gives 0, 1, 0. A modulo of zero
      // counts on without wrapping and avoids a division by zero.
      st.flip_write = st.flip_modulo ? (st.flip_write + 1) % st.flip_modulo : st.flip_write + 1;
      st.flip_count++;
      xbox_Nv2aFrameTraceStep();
      return;
    case 0x0130: flip_stall(); return;
    // Origin sits in the low half and size in the high half: 0x02800000 means x 0 and width 640.
    // The vertical register works alike.
    case 0x0200: st.clip_x = value & 0xFFFF; st.clip_width = value >> 16; return;
    case 0x0204: st.clip_y = value & 0xFFFF; st.clip_height = value >> 16; return;
    case 0x0208: st.surface_format = value; return;
    case 0x020C: st.colour_pitch = value & 0xFFFF; return;
    case 0x0210:
      st.colour_offset = value;
      if (tracing()) fprintf(stderr, "[FTRACE] color offset -> %08X%c", value, '\n');
      return;
    case 0x0214: st.zeta_offset = value; return;
    case 0x0288: st.combiner[48] = value; return;
    case 0x028C: st.combiner[49] = value; return;
    case 0x029C: st.fog_mode = value; return;
    case 0x02A4: st.fog_enable = value; return;
    case 0x02A8: st.fog_colour = value; return;
    case 0x0300: st.alpha_test_enable = value; return;
    case 0x0304: st.blend_enable = value; return;
    case 0x030C: st.depth_test_enable = value; return;
    case 0x033C: st.alpha_func = value; return;
    case 0x0340: st.alpha_ref = value; return;
    case 0x0344: st.blend_src = value; return;
    case 0x0348: st.blend_dst = value; return;
    case 0x034C: st.blend_colour = value; return;
    case 0x0350: st.blend_equation = value; return;
    case 0x0354: st.depth_func = value; return;
    case 0x0358: st.colour_mask = value; return;
    case 0x035C: st.depth_write_enable = value; return;
    case 0x09C0: st.fog_bias = value; return;
    case 0x09C4: st.fog_scale = value; return;
    case 0x17C8: st.zpass_count = 0; return;
    case 0x17CC: st.zpass_enable = value; return;
    case 0x17D0: write_report(value); return;
    case 0x17F8: st.clip_plane_mode = value; return;
    case 0x17FC: xbox_Nv2aBeginEnd(value); return;
    case 0x1800: xbox_Nv2aIndexPair(value); return;
    case 0x1810: xbox_Nv2aIndexRun(value); return;
    case 0x1818: xbox_Nv2aInlineWord(value); return;
    case 0x1D8C: st.zstencil_clear = value; return;
    case 0x1D90: st.clear_colour = value; return;
    case 0x1D94:
      if (tracing())
        fprintf(stderr, "[FTRACE] clear %X surf %08X %ux%u colour %08X%c", value, st.colour_offset, st.clip_width,
                st.clip_height, st.clear_colour, '\n');
      // The colour clear tests its own flag bits, so it is called for depth-only clears too; bit 0
      // asks for the depth clear.
      xbox_Nv2aClearColour(value);
      if (value & 1) xbox_Nv2aClearDepth();
      return;
    case 0x1E20: st.combiner[50] = value; return;
    case 0x1E24: st.combiner[51] = value; return;
    case 0x1E60: st.combiner[52] = value; st.combiners_configured = 1; return;
    case 0x1E70: st.combiner[53] = value; return;
    case 0x1E94: st.transform_mode = value; return;
    case 0x1E98: xbox_VshSetWriteEnable(value); return;
    case 0x1E9C: xbox_VshSetProgramLoad(value); return;
    case 0x1EA0: xbox_VshSetProgramStart(value); return;
    case 0x1EA4: xbox_VshSetConstantLoad(value); return;
    default:
      // The vertex data handler reports whether the method was one of its own, so a method counts
      // as unhandled after both the switch and that handler have passed on it.
      if (!xbox_Nv2aImmediateVertexData(method, value)) xbox_Nv2aUnhandled(method, value);
      return;
  }
}

bool xbox_Nv2aFrameTracing(void) { return tracing(); }

const Nv2aState *xbox_Nv2aState(void) { return &st; }

const Nv2aUnhandledEntry *xbox_Nv2aUnhandledTable(int *count, uint32_t *total) {
  *count = st.unhandled_count;
  *total = st.unhandled_total;
  return st.unhandled;
}

void xbox_Nv2aResetForTest(void) {
  // The buffers have to be freed before the memset wipes their pointers. A registered video record
  // survives the reset. Clearing the initialised flag makes the next method run initialise again.
  for (Nv2aDepthSlot &d : st.depth) delete[] d.buffer;
  memset(&st, 0, sizeof st);
  report_reset(&image_refusal);
  report_reset(&memory_refusal);
  report_reset(&window_logged);
  image_range_set = false;
  tr = TraceSwitches();
  xbox_Nv2aStatsReset();
  xbox_VshResetForTest();
  xbox_Nv2aDrawResetForTest();
  xbox_Nv2aRasterResetForTest();
  default_fb_address = default_fb_pitch = 0;
}
