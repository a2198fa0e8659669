// The NV2A reference executor the push-buffer scanner feeds with RECOMP_PB_EXEC set: a software
// model of the 3D class's surface and clip registers, flips, reports, clears, depth buffers and
// render-state words. It draws only into guest memory, through checked ranges: a surface, report
// or clear that does not lie in mapped guest memory, or that meets the loaded executable image,
// is refused. Methods it does not model are counted in the unhandled table. Only the register
// thread calls it.
#pragma once
#include <cstdint>
#include <cstring>

enum : uint32_t {
  NV2A_UNHANDLED_MAX = 2048,         // distinct unhandled methods kept
  NV2A_COMBINER_WORDS = 54,
  NV2A_VERTEX_ARRAYS = 16,
  NV2A_DEPTH_SLOTS = 4,
  NV2A_DEPTH_SIDE = 1024,            // a depth slot holds 1024 x 1024 floats
  NV2A_TEXTURE_RAW = 64,
  NV2A_CLEAR_COLOURS_LOGGED = 8,
  NV2A_TEXTURE_STAGES = 4,
  NV2A_MAX_INDICES = 4096,
  NV2A_INLINE_WORDS = 65536,         // 256 KB of inline vertex words
  NV2A_PROGRAM_SLOTS = 136,
  NV2A_CONSTANTS = 192,
};

// Four floats: a colour is (r, g, b, a), a coordinate (s, t, r, q) or (x, y, z, w).
struct Nv2aVec4 {
  float c[4];
};

struct Nv2aTextureStage {
  uint32_t address;  // translated guest address
  uint32_t width, height, pitch, format, address_u, address_v;
  uint32_t palette;  // translated guest address of the palette, 0 for none
  uint32_t levels, filter, cube, valid;
};

// One vertex as the program path keeps it: position (screen x, y, z and the clip w), diffuse,
// specular, fog (x), and the texture coordinates of stages 0-3.
enum { NV2A_OUT_POSITION, NV2A_OUT_DIFFUSE, NV2A_OUT_SPECULAR, NV2A_OUT_FOG, NV2A_OUT_TEX0 };
struct Nv2aOutVertex {
  float v[8][4];
};
static_assert(sizeof(Nv2aOutVertex) == 128, "an output vertex is 128 bytes");

struct Nv2aUnhandledEntry {
  uint32_t method, count, last_value;
};

struct Nv2aVertexArray {
  uint32_t offset, type, size, stride;  // offset: a translated guest address
};

struct Nv2aDepthSlot {
  uint32_t key;    // the zeta offset the buffer belongs to
  float *buffer;   // NV2A_DEPTH_SIDE² raw integer depths, null until first used
};

struct Nv2aState {
  bool initialised;
  // surface and clip
  uint32_t colour_offset, zeta_offset, surface_format, colour_pitch;
  uint32_t clip_x, clip_width, clip_y, clip_height;
  uint32_t clear_colour, zstencil_clear, clear_surface, clear_count;
  uint32_t shown_offset, shown_pitch, shown_x, shown_y, shown_width, shown_height, shown_bytes_per_pixel;
  uint32_t new_frame;
  uint8_t *surface_base;  // host address of the bound colour surface
  // flip
  uint32_t flip_read, flip_write, flip_modulo, flip_count, draws_at_flip;
  // render state
  uint32_t alpha_test_enable, alpha_func, alpha_ref, blend_enable, blend_src, blend_dst, blend_colour,
      blend_equation, depth_test_enable, depth_func, depth_write_enable, colour_mask, fog_enable, fog_mode,
      fog_colour, fog_bias, fog_scale, transform_mode, clip_plane_mode, zpass_enable, zpass_count, report_count;
  uint32_t combiner[NV2A_COMBINER_WORDS];
  uint32_t combiners_configured;
  uint32_t texture_raw[NV2A_TEXTURE_RAW];
  bool texture_written[NV2A_TEXTURE_RAW];
  Nv2aTextureStage stages[NV2A_TEXTURE_STAGES];
  // vertex input
  Nv2aVertexArray arrays[NV2A_VERTEX_ARRAYS];
  uint32_t primitive;  // 0: none open
  uint32_t index_count;
  uint16_t indices[NV2A_MAX_INDICES];
  uint32_t inline_count;
  uint32_t inline_data[NV2A_INLINE_WORDS];
  uint32_t immediate_count;
  float current_vertex[NV2A_VERTEX_ARRAYS][4];
  uint32_t from_inline;
  // vertex program
  uint32_t program[NV2A_PROGRAM_SLOTS][4];
  float constants[NV2A_CONSTANTS][4];
  uint32_t program_load_slot, program_load_word, constant_load_slot, constant_load_word;
  uint32_t program_start, constant_write_enable;
  // depth buffers
  Nv2aDepthSlot depth[NV2A_DEPTH_SLOTS];
  uint32_t depth_next;
  // unhandled methods
  uint32_t unhandled_total;
  int unhandled_count;
  Nv2aUnhandledEntry unhandled[NV2A_UNHANDLED_MAX];
  // distinct clear colours logged
  uint32_t clear_colours[NV2A_CLEAR_COLOURS_LOGGED];
  int clear_colours_seen;
};

// The Direct3D layer's video entries, registered by the application; without a record the
// defaults below run.
struct Nv2aVideoCallbacks {
  void (*flip)(uint32_t draws);
  void (*set_framebuffer)(uint32_t address, uint32_t pitch);
  void (*show_framebuffer)(uint32_t address, uint32_t pitch);
  void (*framebuffer_window)(void);
};
void xbox_Nv2aSetVideoCallbacks(const Nv2aVideoCallbacks *callbacks);  // kept, not copied; null: the defaults
// What the defaults stored: the last address and pitch given to set_framebuffer or show_framebuffer.
void xbox_Nv2aDefaultFramebuffer(uint32_t *address, uint32_t *pitch);

// The loaded executable's range [start, end), end 0 for none. Read from the address-space layout
// until set here.
void xbox_Nv2aSetImageRange(uint32_t start, uint32_t end);
void xbox_Nv2aImageRange(uint32_t *start, uint32_t *end);

// A method value's bits read as a float.
inline float xbox_Nv2aFloat(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

uint8_t *xbox_Nv2aGuestBase(void);  // host address of guest 0, as the drawing code binds surfaces

void xbox_Nv2aExecute(uint32_t subchannel, uint32_t method, uint32_t value);  // applies one method
uint32_t xbox_Nv2aTranslateOffset(uint32_t offset);                           // a DMA offset to a guest address
bool xbox_Nv2aOverlapsImage(uint32_t address, uint32_t length);
// True (with a one-time message) when the range meets the image or leaves guest memory.
bool xbox_Nv2aRefuseSurface(uint32_t address, uint64_t length, const char *verb);
uint32_t xbox_Nv2aSurfaceBytesPerPixel(void);
// Bytes from the colour surface's start to the last byte of the clip rectangle: the rows down to
// the clip's bottom, or further when the last row's pixels run past the pitch. 0 without rows.
uint64_t xbox_Nv2aSurfaceSpan(uint32_t bytes_per_pixel);
// Binds the translated colour surface for drawing (base: host address of guest 0); false, nothing
// bound, when its span meets the image or leaves guest memory.
bool xbox_Nv2aBindColourSurface(uint8_t *base);
// After a drawn triangle: the current surface becomes the presented one unless a larger one was
// drawn into since the last flip.
void xbox_Nv2aNoteDrawSurface(void);
void xbox_Nv2aClearColour(uint32_t flags);
void xbox_Nv2aClearDepth(void);
float xbox_Nv2aClearDepthValue(void);
float *xbox_Nv2aDepthBuffer(bool create);  // the buffer of the current zeta offset, or null
void xbox_Nv2aUnhandled(uint32_t method, uint32_t value);
// At each flip increment: RECOMP_FRAME_TRACE names a trigger file; while it exists one frame is
// traced ("[FTRACE]" lines), and removing it re-arms the trace.
void xbox_Nv2aFrameTraceStep(void);
bool xbox_Nv2aFrameTracing(void);  // a frame is being traced now
void xbox_Nv2aStatsReport(void);  // the executor's statistics lines (debug/nv2a_stats.h)

// ---- inspection and tests ----
const Nv2aState *xbox_Nv2aState(void);
const Nv2aUnhandledEntry *xbox_Nv2aUnhandledTable(int *count, uint32_t *total);
void xbox_Nv2aResetForTest(void);  // a zero state (depth buffers freed), switches and one-time messages re-armed
