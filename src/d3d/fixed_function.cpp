// Fixed-function vertex processing: the layout of a flexible vertex format, the record a GPU
// fixed-function draw carries (its shader's uniform block), and the same transform, lighting, fog,
// point size and texture-coordinate work done on the CPU into CpuVertex records.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>

#include "d3d/d3d_internal.h"
#include "gfx/gfx.h"

enum : uint32_t {
  FVF_POSITION_MASK = 0xE,
  FVF_NORMAL = 0x10,
  FVF_POINT_SIZE = 0x20,
  FVF_DIFFUSE = 0x40,
  FVF_SPECULAR = 0x80,
  POSITION_XYZ = 2,
  POSITION_XYZRHW = 4,
  POSITION_INVALID = 14,
  LIGHT_POINT = 1,
  LIGHT_SPOT = 2,
  LIGHT_DIRECTIONAL = 3,
  FF_FLAG_DIFFUSE = 0x2,
  FF_FLAG_SPECULAR = 0x4,
  FF_FLAG_NORMAL = 0x8,
  FF_FLAG_FOG_TABLE = 0x20,
  TT_COUNT_MASK = 0xFF,
  TT_PROJECTED = 0x100,
  TEXGEN_LOGGED_MAX = 16,
};

// The guest light record, 26 u32.
struct GuestLight {
  uint32_t type;
  float diffuse[4], specular[4], ambient[4];
  float position[3], direction[3];
  float range, falloff, attenuation[3], theta, phi;
};
// read_lights copies guest words straight over this struct, so the field order and the size of 104
// bytes (26 words) must stay exactly as the guest lays them out.
static_assert(sizeof(GuestLight) == 4 * D3D_LIGHT_WORDS);

template <int Program>
static float rsf(uint32_t slot) {
  return d3d_bits_float(d3d_rs<Program>(slot));
}

// Walks the vertex with a running offset in the fixed order position, normal, point size, diffuse,
// specular, texture coordinates. Format 0x142 has a 12-byte position, diffuse at 12 and one
// two-float set at 16, giving a stride of 24. Returns false, with the layout zeroed, when the
// position type is 0 or 14.
bool d3d_fvf_layout(uint32_t fvf, FvfLayout *out) {
  memset(out, 0, sizeof *out);
  uint32_t type = fvf & FVF_POSITION_MASK;
  if (type == 0 || type == POSITION_INVALID) return false;
  out->position_type = type;
  out->pretransformed = type == POSITION_XYZRHW;
  // The remaining position types carry blend weights after x, y and z. Type 6 gives 4 * 3 + 4 = 16
  // bytes, which is three floats and one weight; each following type adds one more float.
  uint32_t at = type == POSITION_XYZ ? 12 : type == POSITION_XYZRHW ? 16 : 4 * ((fvf >> 1) & 7) + 4;
  if (fvf & FVF_NORMAL) out->has_normal = true, out->normal_offset = at, at += 12;
  if (fvf & FVF_POINT_SIZE) out->has_point_size = true, out->point_size_offset = at, at += 4;
  if (fvf & FVF_DIFFUSE) out->has_diffuse = true, out->diffuse_offset = at, at += 4;
  if (fvf & FVF_SPECULAR) out->has_specular = true, out->specular_offset = at, at += 4;
  uint32_t sets = (fvf >> 8) & 0xF;
  out->tc_count = sets < 4 ? sets : 4;
  // Two bits per set, starting at bit 16, index this table, and the code is not the component
  // count: 0 means two floats and 3 means one. The bit 0x40000 puts code 1 on set 1, so that set
  // has three floats.
  static const uint32_t components[4] = {2, 3, 4, 1};
  for (uint32_t i = 0; i < out->tc_count; i++) {
    out->tc_offset[i] = at;
    out->tc_components[i] = components[(fvf >> (16 + 2 * i)) & 3];
    at += 4 * out->tc_components[i];
  }
  out->stride = at;
  return true;
}

// The product is built in a local array, so out may be the same matrix as a or b. With the row
// vectors used here, a is the transform applied first.
void d3d_matrix_multiply(const float a[16], const float b[16], float out[16]) {
  float r[16];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++)
      r[4 * i + j] = a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j] + a[4 * i + 2] * b[8 + j] + a[4 * i + 3] * b[12 + j];
  memcpy(out, r, sizeof r);
}

// Row vector v (4) times the row-major matrix m.
static void transform4(const float v[4], const float m[16], float out[4]) {
  for (int c = 0; c < 4; c++) out[c] = v[0] * m[c] + v[1] * m[4 + c] + v[2] * m[8 + c] + v[3] * m[12 + c];
}

// The 3 x 3 part only.
static void transform3(const float v[3], const float m[16], float out[3]) {
  for (int c = 0; c < 3; c++) out[c] = v[0] * m[c] + v[1] * m[4 + c] + v[2] * m[8 + c];
}

static float length3(const float v[3]) { return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

static void normalise3(float v[3]) {
  float l = length3(v);
  // A zero vector is left as it is instead of being divided by zero, so a light or normal without
  // a direction adds no diffuse light.
  if (l > 0) v[0] /= l, v[1] /= l, v[2] /= l;
}

// ---- per-stage inputs ----

// Generation modes already logged, per program.
template <int Program>
static uint32_t texgen_logged[TEXGEN_LOGGED_MAX];
template <int Program>
static uint32_t texgen_logged_count;

template <int Program>
void d3d_ff_reset_for_test(void) {
  // Resetting the count is enough, since entries at or past it are never read.
  texgen_logged_count<Program> = 0;
}

// Splits each stage's index word into a coordinate set (low half) and a generation mode (high
// half): 0x20001 is set 1 with mode 2. The CPU transform and the GPU record both call this, so
// they agree on the inputs. Modes from 3 up fall back to 0 and are logged once each, for at most
// TEXGEN_LOGGED_MAX distinct modes. Pretransformed vertices always get mode 0.
template <int Program>
void d3d_stage_texgen(bool pretransformed, int32_t set[4], int32_t gen[4]) {
  uint32_t *logged = texgen_logged<Program>;
  uint32_t &logged_count = texgen_logged_count<Program>;
  for (uint32_t s = 0; s < D3D_STAGES; s++) {
    uint32_t index = d3d_tss<Program>(s, D3D_TSS_TEXCOORD_INDEX);
    set[s] = (int32_t)(index & 0xFFFF);
    uint32_t mode = pretransformed ? 0 : index >> 16;
    if (mode >= 3) {
      bool seen = false;
      for (uint32_t i = 0; i < logged_count; i++) seen |= logged[i] == mode;
      if (!seen && logged_count < TEXGEN_LOGGED_MAX) {
        logged[logged_count++] = mode;
        SDL_Log("d3d: texture coordinate generation 0x%x not handled", mode << 16);
      }
      mode = 0;
    }
    gen[s] = (int32_t)mode;
  }
}

// Follows the device's linked list of lights and returns their guest addresses in list order. The
// count limit protects the array and also ends a list that loops back on itself. A range check
// before each step covers the record up to and including its next pointer.
template <int Program>
uint32_t d3d_light_list(uint32_t lights[D3D_MAX_LIGHTS]) {
  uint32_t device = d3d_read32(d3d_layouts[Program].device_pointer);
  if (!device) return 0;
  uint32_t light = d3d_read32(device + D3D_DEVICE_FIRST_LIGHT), n = 0;
  while (light && n < D3D_MAX_LIGHTS && guest_range_ok(light, D3D_LIGHT_NEXT + 4)) {
    lights[n++] = light;
    light = guest_read32(light + D3D_LIGHT_NEXT);
  }
  return n;
}

template <int Program>
static uint32_t read_lights(GuestLight out[D3D_MAX_LIGHTS]) {
  uint32_t addresses[D3D_MAX_LIGHTS];
  uint32_t n = d3d_light_list<Program>(addresses);
  for (uint32_t i = 0; i < n; i++) d3d_read_words(addresses[i], &out[i], D3D_LIGHT_WORDS);
  return n;
}

// The point-size render states and the viewport height, read once per draw.
struct PointSetup {
  float a, b, c, height, lo, hi;
};

template <int Program>
static PointSetup point_setup(void) {
  PointSetup p = {rsf<Program>(RS_POINTSCALE_A), rsf<Program>(RS_POINTSCALE_B), rsf<Program>(RS_POINTSCALE_C), 0,
                  rsf<Program>(RS_POINTSIZE_MIN), rsf<Program>(RS_POINTSIZE_MAX)};
  // Without a kept viewport the render target's height stands for the viewport's.
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  if (s.viewport_set) {
    p.height = (float)s.viewport.height;
  } else {
    int32_t w, h;
    d3d_render_target_size<Program>(&w, &h);
    p.height = (float)h;
  }
  return p;
}

// With scaling on, size is a fraction of the viewport height that shrinks with distance. For
// height 480, size 0.1, a = b = 0 and c = 1, a distance of 4 gives q = 16 and 480 * 0.1 / 4 = 12
// pixels. A q of zero or less gives 0, which the minimum may then raise. A maximum of zero or less
// sets no upper limit.
static float point_size(const PointSetup &p, float size, float distance, bool scaling) {
  if (scaling) {
    float q = p.a + p.b * distance + p.c * distance * distance;
    size = q > 0 ? p.height * size * sqrtf(1.0f / q) : 0.0f;
  }
  if (size < p.lo) size = p.lo;
  if (p.hi > 0 && size > p.hi) size = p.hi;
  return size;
}

template <int Program>
float d3d_point_size(float size, float distance, bool scaling) {
  return point_size(point_setup<Program>(), size, distance, scaling);
}

template <int Program>
void d3d_texture_transform(uint32_t stage, uint32_t n, float c[4]) {
  uint32_t t = d3d_tss<Program>(stage, D3D_TSS_TRANSFORM_FLAGS);
  if (!(t & TT_COUNT_MASK) || stage >= D3D_STAGES) return;
  float v[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < n && i < 4; i++) v[i] = c[i];
  // The first missing component becomes 1, so a two-component coordinate enters as (u, v, 1, 0)
  // and takes its translation from the matrix's third row, not the fourth.
  if (n < 4) v[n] = 1.0f;
  float r[4];
  transform4(v, d3d_shadow<Program>().transform[D3D_TS_TEXTURE0 + stage], r);
  uint32_t k = t & TT_COUNT_MASK;
  // Projection divides the components before the last counted one by that last one: flags 0x103
  // divide r[0] and r[1] by r[2]. A zero divisor skips the division.
  bool projected = (t & TT_PROJECTED) && k >= 2 && k <= 4;
  if (projected && r[k - 1] != 0.0f)
    for (uint32_t i = 0; i + 1 < k; i++) r[i] /= r[k - 1];
  // The fourth component survives only for a count of 4 without projection. All four floats are
  // then written back, so c needs room for four even when n is smaller.
  if (!(k == 4 && !(t & TT_PROJECTED))) r[3] = 0.0f;
  memcpy(c, r, 16);
}

// ---- lighting ----

struct Colour {
  float r, g, b, a;
};

static Colour colour_of(const float rgba[4]) { return {rgba[0], rgba[1], rgba[2], rgba[3]}; }
static Colour colour_of_word(uint32_t argb) {
  float c[4];
  d3d_argb_to_rgba(argb, c);
  return colour_of(c);
}

// What lighting needs of the draw's state, read once per draw: the material, the colour-vertex
// sources, the ambient colour and the lights with their per-light constants.
struct LitLight {
  GuestLight l;
  float towards[3];          // directional: the normalised reverse direction
  float direction_length;
  float cos_inner, cos_outer;  // spot: cos(theta / 2), cos(phi / 2)
};

struct LightSetup {
  Colour diffuse, ambient, specular, emissive;
  bool colour_vertex;
  // A source of 1 takes the vertex diffuse colour and 2 the vertex specular colour. Any other
  // value, or a colour the vertex lacks, keeps the material's own.
  uint32_t source[4];  // diffuse, ambient, specular, emissive
  Colour scene_ambient;
  LitLight lights[D3D_MAX_LIGHTS];
  uint32_t count;
};

template <int Program>
static void light_setup(LightSetup *out) {
  auto rs = [](uint32_t slot) { return d3d_rs<Program>(slot); };
  const D3dMaterial &m = d3d_shadow<Program>().material;
  out->diffuse = colour_of(m.diffuse), out->ambient = colour_of(m.ambient);
  out->specular = colour_of(m.specular), out->emissive = colour_of(m.emissive);
  out->colour_vertex = rs(RS_COLORVERTEX) != 0;
  out->source[0] = rs(RS_DIFFUSEMATERIALSOURCE), out->source[1] = rs(RS_AMBIENTMATERIALSOURCE);
  out->source[2] = rs(RS_SPECULARMATERIALSOURCE), out->source[3] = rs(RS_EMISSIVEMATERIALSOURCE);
  out->scene_ambient = colour_of_word(rs(RS_AMBIENT));
  GuestLight lights[D3D_MAX_LIGHTS];
  out->count = read_lights<Program>(lights);
  for (uint32_t i = 0; i < out->count; i++) {
    LitLight &t = out->lights[i];
    t.l = lights[i];
    t.towards[0] = -t.l.direction[0], t.towards[1] = -t.l.direction[1], t.towards[2] = -t.l.direction[2];
    normalise3(t.towards);
    t.direction_length = length3(t.l.direction);
    t.cos_inner = cosf(t.l.theta / 2), t.cos_outer = cosf(t.l.phi / 2);
  }
}

// Works in world space and expects N already normalised. The sum starts from scene ambient times
// material ambient plus emissive, then each light adds its diffuse and ambient parts. Alpha comes
// from the diffuse material alone; no light changes it.
static uint32_t light_vertex(const LightSetup &setup, const float P[3], const float N[3], uint32_t diffuse_word,
                             uint32_t specular_word, bool has_diffuse, bool has_specular) {
  Colour md = setup.diffuse, ma = setup.ambient, ms = setup.specular, me = setup.emissive;
  if (setup.colour_vertex) {
    Colour *material[4] = {&md, &ma, &ms, &me};
    for (int k = 0; k < 4; k++) {
      if (setup.source[k] == 1 && has_diffuse) *material[k] = colour_of_word(diffuse_word);
      if (setup.source[k] == 2 && has_specular) *material[k] = colour_of_word(specular_word);
    }
  }
  const Colour &amb = setup.scene_ambient;
  float out[4] = {amb.r * ma.r + me.r, amb.g * ma.g + me.g, amb.b * ma.b + me.b, md.a};
  for (uint32_t i = 0; i < setup.count; i++) {
    const LitLight &t = setup.lights[i];
    const GuestLight &l = t.l;
    float L[3], a = 1.0f;
    if (l.type == LIGHT_DIRECTIONAL) {
      L[0] = t.towards[0], L[1] = t.towards[1], L[2] = t.towards[2];
    } else {
      L[0] = l.position[0] - P[0], L[1] = l.position[1] - P[1], L[2] = l.position[2] - P[2];
      float d = length3(L);
      // A vertex beyond the range loses the light's ambient part as well as its diffuse part. A
      // range of zero or less means no limit.
      if (l.range > 0 && d > l.range) continue;
      if (d > 0) L[0] /= d, L[1] /= d, L[2] /= d;
      // Attenuation {1, 0, 0.25} at distance 2 sums to 2 and halves the light. A sum of zero or
      // less leaves the factor at 1, which avoids dividing by zero.
      float sum = l.attenuation[0] + l.attenuation[1] * d + l.attenuation[2] * d * d;
      if (sum > 0) a = 1.0f / sum;
      if (l.type == LIGHT_SPOT) {
        float dl = t.direction_length;
        // This is the cosine between the spot's axis and the ray from the light to the vertex; the
        // sign flips because L points towards the light. Only L is normalised, hence the division
        // by the direction's length.
        float rho = dl > 0 ? -(L[0] * l.direction[0] + L[1] * l.direction[1] + L[2] * l.direction[2]) / dl : 0.0f;
        float ct = t.cos_inner, cp = t.cos_outer;
        // At or outside the outer cone the light is off, and inside the inner cone it is full.
        // Between them it ramps: with cosines 0.866 and 0.707, a rho of 0.787 lies about halfway,
        // so a falloff of 1 halves the light. Testing cp < ct keeps the divisor above zero.
        if (rho <= cp) a = 0.0f;
        else if (rho < ct && cp < ct) a *= powf((rho - cp) / (ct - cp), l.falloff);
      }
    }
    float ndotl = N[0] * L[0] + N[1] * L[1] + N[2] * L[2];
    // A surface facing away gets no diffuse light, rather than negative light that would darken
    // the other terms. The light's ambient part still counts.
    if (ndotl < 0) ndotl = 0;
    out[0] += (l.diffuse[0] * ndotl * md.r + l.ambient[0] * ma.r) * a;
    out[1] += (l.diffuse[1] * ndotl * md.g + l.ambient[1] * ma.g) * a;
    out[2] += (l.diffuse[2] * ndotl * md.b + l.ambient[2] * ma.b) * a;
  }
  return d3d_rgba_to_argb(out);
}

// ---- the CPU transform ----

template <int Program>
bool d3d_ff_transform_cpu(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                          CpuVertex *out, bool *pretransformed) {
  FvfLayout f;
  if (!d3d_fvf_layout(fvf, &f)) return false;
  if (!stride) stride = f.stride;
  // Vertex i is read at first + i x stride, f.stride bytes of it.
  uint64_t first = (uint64_t)address + (uint64_t)base * stride;
  // The last vertex needs only the bytes its format uses, not a whole stride: three 24-byte
  // vertices 32 apart span 88 bytes. The 64-bit sums let the next test catch a range running past
  // the 32-bit guest address space instead of wrapping.
  uint64_t extent = count ? (uint64_t)(count - 1) * stride + f.stride : 0;
  if (first > UINT32_MAX || first + extent > (1ull << 32)) return false;
  if (count && !guest_range_ok((uint32_t)first, extent)) return false;
  const uint8_t *src = guest_host_ptr((uint32_t)first);
  *pretransformed = f.pretransformed;

  const D3dDeviceShadow &s = d3d_shadow<Program>();
  auto rs = [](uint32_t slot) { return d3d_rs<Program>(slot); };
  float wv[16], wvp[16];
  d3d_matrix_multiply(s.transform[D3D_TS_WORLD], s.transform[D3D_TS_VIEW], wv);
  d3d_matrix_multiply(wv, s.transform[D3D_TS_PROJECTION], wvp);
  int32_t width, height;
  d3d_render_target_size<Program>(&width, &height);
  float W = (float)width, H = (float)height;
  bool lit = !f.pretransformed && rs(RS_LIGHTING);
  bool scaling = rs(RS_POINTSCALEENABLE) != 0, fog_table = rs(RS_FOGTABLEMODE) != 0;
  float default_size = d3d_bits_float(rs(RS_POINTSIZE));
  const PointSetup points = point_setup<Program>();
  static LightSetup lighting;  // the game thread's; too large for its stack at every draw
  // The static setup keeps the previous lit draw's contents when this draw is unlit, so it may
  // only be read where lit is true.
  if (lit) light_setup<Program>(&lighting);
  bool stage_transformed[D3D_STAGES];
  for (uint32_t j = 0; j < D3D_STAGES; j++)
    stage_transformed[j] = (d3d_tss<Program>(j, D3D_TSS_TRANSFORM_FLAGS) & TT_COUNT_MASK) != 0;
  int32_t set[4], gen[4];
  d3d_stage_texgen<Program>(f.pretransformed, set, gen);
  const float *latched = d3d_latched_normal<Program>();

  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *a = src + (size_t)i * stride;
    CpuVertex &v = out[i];
    memset(&v, 0, sizeof v);
    float p[4] = {0, 0, 0, 1};
    memcpy(p, a, 12);
    if (f.pretransformed) {
      float rhw;
      memcpy(&rhw, a + 12, 4);
      // The screen position is turned back into clip space, multiplied by w so that the later
      // perspective divide restores it. On a 640-wide target x = 480 maps to 0.5; with rhw = 0.5,
      // w is 2 and v.x is 1. The y axis flips, and an rhw of zero counts as w = 1.
      float w = rhw != 0.0f ? 1.0f / rhw : 1.0f;
      v.x = (p[0] / W * 2 - 1) * w;
      v.y = (1 - p[1] / H * 2) * w;
      v.z = p[2] * w;
      v.w = w;
    } else {
      float c[4];
      transform4(p, wvp, c);
      v.x = c[0], v.y = c[1], v.z = c[2], v.w = c[3];
    }
    uint32_t diffuse = 0xFFFFFFFF, specular = 0;
    if (f.has_diffuse) memcpy(&diffuse, a + f.diffuse_offset, 4);
    if (f.has_specular) memcpy(&specular, a + f.specular_offset, 4);
    v.diffuse = diffuse, v.specular = specular;
    // The eye position: for point scaling, camera-space texture generation and table fog.
    float e[4] = {0, 0, 0, 0};
    // For pretransformed vertices the eye position stays zero, so the point-size distance is 0.
    if (!f.pretransformed) transform4(p, wv, e);
    float size = default_size;
    if (f.has_point_size) memcpy(&size, a + f.point_size_offset, 4);
    v.point_size = point_size(points, size, length3(e), scaling);

    float normal[3] = {0, 0, 0};
    if (f.has_normal) memcpy(normal, a + f.normal_offset, 12);
    if (lit) {
      float P[4], N[3];
      transform4(p, s.transform[D3D_TS_WORLD], P);
      // A vertex without a normal uses the latched one. Normalising afterwards removes any scale
      // in the world matrix, which would otherwise change the brightness.
      transform3(f.has_normal ? normal : latched, s.transform[D3D_TS_WORLD], N);
      normalise3(N);
      v.diffuse = light_vertex(lighting, P, N, diffuse, specular, f.has_diffuse, f.has_specular);
      v.specular = 0;
    }
    // Table fog stores a distance here, w or eye-space z, not a finished factor. Otherwise the
    // factor comes from the top byte of the specular colour, or is 1 when the format has none.
    if (fog_table) v.fog = f.pretransformed ? v.w : e[2];
    else v.fog = f.has_specular ? (float)(v.specular >> 24) / 255.0f : 1.0f;

    for (uint32_t j = 0; j < D3D_STAGES; j++) {
      float *t = v.tc[j];
      if (gen[j] == 2) {
        t[0] = e[0], t[1] = e[1], t[2] = e[2];
        if (stage_transformed[j]) d3d_texture_transform<Program>(j, 3, t);
      } else if (gen[j] == 1) {
        if (f.has_normal) {
          transform3(normal, wv, t);
          normalise3(t);
        }
        if (stage_transformed[j]) d3d_texture_transform<Program>(j, 3, t);
      } else if ((uint32_t)set[j] < f.tc_count) {
        uint32_t n = f.tc_components[set[j]];
        for (uint32_t k = 0; k < n; k++) memcpy(t + k, a + f.tc_offset[set[j]] + 4 * k, 4);
        if (!f.pretransformed && stage_transformed[j]) d3d_texture_transform<Program>(j, n, t);
      }
    }
  }
  return true;
}

template <int Program>
bool d3d_ff_transform_timed(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                            CpuVertex *out, bool *pretransformed) {
  uint64_t start = d3d_clock_ns();
  bool ok = d3d_ff_transform_cpu<Program>(fvf, address, stride, base, count, out, pretransformed);
  // The time is added whether or not the transform succeeded.
  d3d_draw_counters<Program>().ff_ns += d3d_clock_ns() - start;
  return ok;
}

// ---- the GPU record ----

template <int Program>
bool d3d_build_ff_draw(uint32_t fvf, uint32_t address, uint32_t stride, uint32_t base, uint32_t count,
                       FixedFunctionDraw *out) {
  FvfLayout f;
  if (!d3d_fvf_layout(fvf, &f)) return false;
  if (!stride) stride = f.stride;
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  auto rs = [](uint32_t slot) { return d3d_rs<Program>(slot); };
  FfDrawBlock &d = out->draw;
  // Only the part an unlit draw uses is cleared here. The lighting part is cleared and filled
  // further down for lit draws alone, so its contents mean nothing unless FF_FLAG_LIGHTING is set
  // in the flags.
  memset(&d, 0, FF_DRAW_UNLIT_BYTES);
  out->vertices = guest_host_ptr(address + base * stride);
  out->vertex_bytes = count * stride + 64;
  out->reserved = 0;

  uint32_t flags = 0;
  if (f.pretransformed) flags |= FF_FLAG_PRETRANSFORMED;
  if (f.has_diffuse) flags |= FF_FLAG_DIFFUSE;
  if (f.has_specular) flags |= FF_FLAG_SPECULAR;
  if (f.has_normal) flags |= FF_FLAG_NORMAL;
  if (!f.pretransformed && rs(RS_LIGHTING)) flags |= FF_FLAG_LIGHTING;
  if (rs(RS_FOGTABLEMODE)) flags |= FF_FLAG_FOG_TABLE;
  d.layout0[1] = (int32_t)stride;
  d.layout0[2] = (int32_t)flags;
  d.layout0[3] = (int32_t)f.tc_count;
  d.offs[0] = (int32_t)f.normal_offset;
  d.offs[1] = (int32_t)f.diffuse_offset;
  d.offs[2] = (int32_t)f.specular_offset;
  for (uint32_t i = 0; i < 4; i++) {
    d.tc_off[i] = (int32_t)f.tc_offset[i];
    d.tc_n[i] = (int32_t)f.tc_components[i];
  }
  d3d_stage_texgen<Program>(f.pretransformed, d.stage_set, d.stage_gen);
  for (uint32_t j = 0; j < D3D_STAGES; j++) {
    d.stage_tt[j] = (int32_t)d3d_tss<Program>(j, D3D_TSS_TRANSFORM_FLAGS);
    memcpy(d.tex[4 * j], s.transform[D3D_TS_TEXTURE0 + j], 64);
  }
  int32_t width, height;
  d3d_render_target_size<Program>(&width, &height);
  d.rt[0] = (float)width, d.rt[1] = (float)height;
  float wv[16], wvp[16];
  d3d_matrix_multiply(s.transform[D3D_TS_WORLD], s.transform[D3D_TS_VIEW], wv);
  d3d_matrix_multiply(wv, s.transform[D3D_TS_PROJECTION], wvp);
  memcpy(d.wv, wv, 64);
  memcpy(d.wvp, wvp, 64);
  memcpy(d.world, s.transform[D3D_TS_WORLD], 64);
  const float *proj = s.transform[D3D_TS_PROJECTION];
  for (int i = 0; i < 4; i++) {
    double sum = 0;
    // The dot product of rz with a position is clip-space w minus z. Subtracting the projection
    // columns first, in double, loses less precision than subtracting two nearly equal rounded
    // results would.
    for (int k = 0; k < 4; k++) sum += ((double)proj[4 * k + 3] - (double)proj[4 * k + 2]) * (double)wv[4 * i + k];
    d.rz[i] = (float)sum;
  }
  if (!(flags & FF_FLAG_LIGHTING)) return true;

  memset((uint8_t *)&d + FF_DRAW_UNLIT_BYTES, 0, FF_DRAW_BLOCK_BYTES - FF_DRAW_UNLIT_BYTES);
  memcpy(d.material[0], s.material.diffuse, 16);
  memcpy(d.material[1], s.material.ambient, 16);
  memcpy(d.material[2], s.material.specular, 16);
  memcpy(d.material[3], s.material.emissive, 16);
  memcpy(d.latched, d3d_latched_normal<Program>(), 12);
  d.mat_src[0] = (int32_t)rs(RS_DIFFUSEMATERIALSOURCE);
  d.mat_src[1] = (int32_t)rs(RS_AMBIENTMATERIALSOURCE);
  d.mat_src[2] = (int32_t)rs(RS_SPECULARMATERIALSOURCE);
  d.mat_src[3] = (int32_t)rs(RS_EMISSIVEMATERIALSOURCE);
  d3d_argb_to_rgba(rs(RS_AMBIENT), d.ambient);
  GuestLight lights[D3D_MAX_LIGHTS];
  uint32_t n = read_lights<Program>(lights);
  d.light_info[0] = (int32_t)n;
  d.light_info[1] = rs(RS_COLORVERTEX) != 0;
  for (uint32_t i = 0; i < n; i++) {
    const GuestLight &l = lights[i];
    // Each light takes seven rows of four floats, in the order filled below, so light 2 starts at
    // row 14. The shader must read them with the same layout.
    float(*v)[4] = &d.light[7 * i];
    float dl = length3(l.direction);
    v[0][0] = (float)l.type, v[0][1] = l.range, v[0][2] = l.falloff;
    memcpy(v[1], l.diffuse, 12);
    memcpy(v[2], l.ambient, 12);
    memcpy(v[3], l.position, 12);
    memcpy(v[4], l.direction, 12);
    // Directional lights store the normalised direction towards the light, matching what
    // light_setup prepares for the CPU path. Other types keep the raw direction, with its length
    // in v[5][3] for normalising the spot angle.
    if (l.type == LIGHT_DIRECTIONAL)
      for (int c = 0; c < 3; c++) v[4][c] = dl > 0 ? -l.direction[c] / dl : -l.direction[c];
    memcpy(v[5], l.attenuation, 12);
    v[5][3] = dl;
    v[6][0] = cosf(l.theta / 2), v[6][1] = cosf(l.phi / 2);
  }
  return true;
}

template <int Program>
bool d3d_prepare_ff_draw(uint32_t address, uint32_t stride, uint32_t base, uint32_t count, FixedFunctionDraw *out) {
  uint64_t start = d3d_clock_ns();
  // The shadow's vertex_shader word is used here as the flexible vertex format, so this applies
  // only to draws whose handle is a format code; a word without a valid position type returns
  // false.
  bool ok = d3d_build_ff_draw<Program>(d3d_shadow<Program>().vertex_shader, address, stride, base, count, out);
  d3d_draw_counters<Program>().ff_ns += d3d_clock_ns() - start;
  return ok;
}

// The template bodies live in this source file, so callers elsewhere, such as d3d_light_list's in
// draw_state.cpp, link only against the instantiations listed here. A new template meant for use
// outside needs a line in this macro.
#define D3D_FF_INSTANTIATE(P)                                                                                    \
  template void d3d_ff_reset_for_test<P>(void);                                                                 \
  template void d3d_stage_texgen<P>(bool, int32_t *, int32_t *);                                                \
  template uint32_t d3d_light_list<P>(uint32_t *);                                                              \
  template float d3d_point_size<P>(float, float, bool);                                                         \
  template void d3d_texture_transform<P>(uint32_t, uint32_t, float *);                                          \
  template bool d3d_ff_transform_cpu<P>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, CpuVertex *, bool *); \
  template bool d3d_ff_transform_timed<P>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, CpuVertex *, bool *); \
  template bool d3d_build_ff_draw<P>(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, FixedFunctionDraw *);    \
  template bool d3d_prepare_ff_draw<P>(uint32_t, uint32_t, uint32_t, uint32_t, FixedFunctionDraw *);
D3D_FF_INSTANTIATE(0)
D3D_FF_INSTANTIATE(1)
