// The text of a specialised shader: the interpreter's source with a program written in as
// straight-line code (vertex and compute forms) or a fragment setup written in as constants.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gfx/draw_records.h"
#include "gfx/vsh_spec/vsh_spec.h"
#include "guest/vsh/vsh.h"

// ---- the text buffer ----
void vsh_spec_append(VshSpecText *t, const char *format, ...) {
  // Once a piece has failed, later appends do nothing, so the generators write the whole text
  // unchecked and test the flag once at the end.
  if (t->failed) return;
  // Formats into the room left and, when the piece and its NUL do not fit, grows the buffer and
  // formats again. The arguments are started afresh for each pass because vsnprintf uses them up.
  for (;;) {
    size_t room = t->capacity - t->length;
    va_list args;
    va_start(args, format);
    int n = t->text ? vsnprintf(t->text + t->length, room, format, args) : -1;
    va_end(args);
    if (n >= 0 && (size_t)n < room) {
      t->length += (size_t)n;
      return;
    }
    if (n < 0 && t->text) {
      t->failed = true;
      return;
    }
    if (n < 0) {  // no buffer yet: measure the piece
      va_start(args, format);
      n = vsnprintf(nullptr, 0, format, args);
      va_end(args);
      if (n < 0) {
        t->failed = true;
        return;
      }
    }
    // Adding the piece's length and 4096 makes the next pass fit: a first piece of 100 characters
    // gives 4196 bytes.
    size_t capacity = 2 * t->capacity + (size_t)n + 4096;
    char *grown = (char *)realloc(t->text, capacity);
    if (!grown) {
      t->failed = true;
      return;
    }
    t->text = grown;
    t->capacity = capacity;
  }
}

void vsh_spec_text_free(VshSpecText *t) {
  free(t->text);
  *t = VshSpecText{};
}

// ---- an instruction's fields ----
namespace {
// One instruction unpacked. Bit o of used says that operand o is read, row 255 in mac_row or
// ilu_row means that this unit writes no register, and out_kind selects the third write: 1 a
// register, 2 an output, anything else none.
struct Insn {
  uint32_t mac, ilu, used, ci, mac_row, ilu_row, out_kind, out_index, mac_mask, ilu_mask, out_mask;
  bool relative, out_from_ilu;
  uint32_t operand[3];  // A, B, C
};

// Splits bits and checks nothing, so rows and indexes are in range only after vsh_spec_validate. A
// first word of 0x51204 gives mac 4, ilu 0, used 2 (B alone), relative set and ci 5.
Insn decode(const VshGpuInstruction &g) {
  const uint32_t *w = g.word;
  Insn i;
  i.mac = w[0] & 15u;
  i.ilu = (w[0] >> 4) & 7u;
  i.used = (w[0] >> 8) & 7u;
  i.relative = (w[0] & 0x1000u) != 0;
  i.ci = (w[0] >> 16) & 255u;
  i.out_from_ilu = (w[0] & 0x1000000u) != 0;
  i.mac_row = w[1] & 255u;
  i.ilu_row = (w[1] >> 8) & 255u;
  i.out_kind = (w[1] >> 16) & 255u;
  i.out_index = w[1] >> 24;
  i.mac_mask = w[2] & 15u;
  i.ilu_mask = (w[2] >> 4) & 15u;
  i.out_mask = (w[2] >> 8) & 15u;
  i.operand[0] = w[3];
  i.operand[1] = w[4];
  i.operand[2] = w[5];
  return i;
}

bool is_constant(uint32_t operand) { return (operand & 0x100u) != 0; }

const char kComponents[] = "xyzw";
}  // namespace

// Refuses a register row or output index the generated text has no variable for; the generator's
// 30-entry read array depends on this too. Operands are checked even when the used bits leave them
// out, so a bad row in an unread field refuses the program.
bool vsh_spec_validate(const VshGpuInstruction *words, uint32_t count) {
  if (!words || count == 0) return false;
  for (uint32_t k = 0; k < count; k++) {
    Insn i = decode(words[k]);
    if ((i.mac_row > 29 && i.mac_row != 255) || (i.ilu_row > 29 && i.ilu_row != 255)) return false;
    if (i.out_kind == 1 && i.out_index > 29) return false;
    if (i.out_kind == 2 && i.out_index > 15) return false;
    for (uint32_t operand : i.operand)
      if (!is_constant(operand) && (operand & 255u) > 29) return false;
  }
  return true;
}

// "-K.yx..": the operand as an expression.
static void operand_text(VshSpecText *t, uint32_t w) {
  vsh_spec_append(t, "%s", (w & 0x200u) ? "-" : "");
  if (is_constant(w))
    vsh_spec_append(t, "K");
  else
    vsh_spec_append(t, "R%u", w & 255u);
  // Two bits a component from bit 12 up, x first; the plain order xyzw is left unwritten. 0x1B205
  // becomes -R5.wzyx: bit 0x200 negates, the low byte is 5 and the fields read 3, 2, 1, 0.
  uint32_t s[4] = {(w >> 12) & 3u, (w >> 14) & 3u, (w >> 16) & 3u, (w >> 18) & 3u};
  if (s[0] != 0 || s[1] != 1 || s[2] != 2 || s[3] != 3)
    vsh_spec_append(t, ".%c%c%c%c", kComponents[s[0]], kComponents[s[1]], kComponents[s[2]], kComponents[s[3]]);
}

// One masked write: nothing for mask 0, the whole register for 15, else the named components.
static void write_text(VshSpecText *t, char bank, uint32_t index, uint32_t mask, const char *value) {
  if (mask == 0) return;
  if (mask == 15) {
    vsh_spec_append(t, "        %c%u = %s;\n", bank, index, value);
    return;
  }
  char names[5];
  int n = 0;
  // Bit 8 is x and bit 1 is w, so mask 10 on R4 with value M writes R4.xz = M.xz.
  for (int c = 0; c < 4; c++)
    if (mask & (8u >> c)) names[n++] = kComponents[c];
  names[n] = 0;
  vsh_spec_append(t, "        %c%u.%s = %s.%s;\n", bank, index, names, value, names);
}

// Indexed by the 4-bit mac field; a null entry leaves M at zero, apart from 5 to 7. In entries 9
// and 10 mix takes A where the comparison holds, so a NaN on either side yields B.
static const char *const kMacLines[16] = {
    nullptr,
    "        M = A;\n",
    "        M = mulz(A, B);\n",
    "        M = A + C;\n",
    "        M = mulz(A, B) + C;\n",
    nullptr,  // the dot products below
    nullptr,
    nullptr,
    "        M = vec4(1.0, mulz1(A.y, B.y), A.z, B.w);\n",
    "        M = mix(B, A, lessThan(A, B));\n",
    "        M = mix(B, A, greaterThan(A, B));\n",
    "        M = vec4(lessThan(A, B));\n",
    "        M = vec4(greaterThanEqual(A, B));\n",
    // ARL: the interpreter's conversion, so that a NaN or a value beyond the int range gives the
    // same a0 on both.
    "        a0 = arl(A.x);\n",
    nullptr,
    nullptr,
};

// LOG and LIT call the interpreter's own code: its results for infinities, NaN, denormals and
// the powers that GLSL leaves undefined are the CPU's.
static const char *const kIluLines[8] = {
    nullptr,
    "        I = C;\n",
    "        I = vec4(C.x == 1.0 ? 1.0 : 1.0 / C.x);\n",
    "        I = vec4(rcc(C.x));\n",
    "        I = vec4(1.0 / sqrt(abs(C.x)));\n",
    "        float f = floor(C.x);\n        I = vec4(exp2(f), C.x - f, exp2(C.x), 1.0);\n",
    "        I = ilu_op(6u, C);\n",
    "        I = ilu_op(7u, C);\n",
};

bool vsh_spec_generate_glsl(const VshGpuInstruction *words, uint32_t count, bool compute, VshSpecText *out) {
  *out = VshSpecText{};
  if (!vsh_spec_validate(words, count)) return false;
  const char *source = vsh_spec_vertex_source;
  const char *line_end = strchr(source, '\n');
  // GLSL wants #version ahead of all other code, so the source is cut after its first line and the
  // defines go in between.
  if (strncmp(source, "#version", 8) || !line_end) return false;
  VshSpecText *t = out;
  vsh_spec_append(t, "%.*s", (int)(line_end + 1 - source), source);
  vsh_spec_append(t, "#define KVR_VSH_SPEC 1\n");
  if (compute) vsh_spec_append(t, "#define KVR_VSH_COMPUTE 1\n");
  vsh_spec_append(t, "%s", line_end + 1);

  bool uses_a0 = false;
  bool read[30] = {};
  for (uint32_t k = 0; k < count; k++) {
    Insn i = decode(words[k]);
    if (i.relative || i.mac == 13) uses_a0 = true;
    for (int o = 0; o < 3; o++)
      if ((i.used & (1u << o)) && !is_constant(i.operand[o])) read[i.operand[o] & 255u] = true;
  }
  vsh_spec_append(t, "\nvoid run_spec()\n{\n");
  vsh_spec_append(t, "    vec4 Z = vec4(opaque_zero());\n");
  if (uses_a0) vsh_spec_append(t, "    int a0 = 0;\n");
  // Rows 13 to 28 are filled by fetch(0) to fetch(15), but one that no operand reads starts as Z
  // and costs no fetch.
  for (int row = 0; row < 30; row++) {
    if (row >= 13 && row <= 28)
      vsh_spec_append(t, read[row] ? "    vec4 R%d = fetch(%d);\n" : "    vec4 R%d = Z;\n", row, row - 13);
    else
      vsh_spec_append(t, "    vec4 R%d = %s;\n", row, row == 12 ? "vec4(Z.xyz, 1.0)" : "Z");
  }
  for (int o = 0; o < 16; o++) {
    const char *value = (o == 3 || o == 5 || o == 7) ? "vec4(1.0)" : o == 6 ? "vec4(1.0, 0.0, 0.0, 0.0)" : "vec4(0.0)";
    vsh_spec_append(t, "    vec4 O%d = %s;\n", o, value);
  }
  for (uint32_t k = 0; k < count; k++) {
    Insn i = decode(words[k]);
    vsh_spec_append(t, "    {   // %u\n", k);
    bool reads_constant = false;
    for (int o = 0; o < 3; o++)
      if ((i.used & (1u << o)) && is_constant(i.operand[o])) reads_constant = true;
    if (reads_constant) {
      // With ci 190 and a0 5 the sum 195 becomes 191; with ci 10 and a0 -300, a0 counts as -256
      // and the index becomes 0. K is read before the instruction's own a0 write, so that write
      // affects later instructions only.
      if (i.relative)  // a0 limited as the interpreter limits it before the index is clamped
        vsh_spec_append(t, "        vec4 K = cread(clamp(%u + clamp(a0, -256, 256), 0, 191));\n", i.ci);
      else
        vsh_spec_append(t, "        vec4 K = cread(%u);\n", i.ci);
    }
    for (int o = 0; o < 3; o++) {
      vsh_spec_append(t, "        vec4 %c = ", 'A' + o);
      if (i.used & (1u << o))
        operand_text(t, i.operand[o]);
      else
        vsh_spec_append(t, "vec4(1.0)");
      vsh_spec_append(t, ";\n");
    }
    vsh_spec_append(t, "        vec4 M = vec4(0.0), I = vec4(0.0);\n");
    // 5 sums three products, 6 adds B.w to them and 7 a fourth product. For 6, A.xyz = (1, 2, 3)
    // and B = (4, 5, 6, 7) give 4 + 10 + 18 + 7 = 39 in all four components.
    if (i.mac >= 5 && i.mac <= 7) {
      vsh_spec_append(t, "        float d = mulz1(A.x, B.x) + mulz1(A.y, B.y);\n");
      vsh_spec_append(t, "        d = d + mulz1(A.z, B.z);\n");
      if (i.mac == 7) vsh_spec_append(t, "        d = d + mulz1(A.w, B.w);\n");
      if (i.mac == 6) vsh_spec_append(t, "        d = d + B.w;\n");
      vsh_spec_append(t, "        M = vec4(d);\n");
    } else if (kMacLines[i.mac]) {
      vsh_spec_append(t, "%s", kMacLines[i.mac]);
    }
    if (kIluLines[i.ilu]) vsh_spec_append(t, "%s", kIluLines[i.ilu]);
    if (i.mac_row != 255) write_text(t, 'R', i.mac_row, i.mac_mask, "M");
    if (i.ilu_row != 255) write_text(t, 'R', i.ilu_row, i.ilu_mask, "I");
    const char *value = i.out_from_ilu ? "I" : "M";
    if (i.out_kind == 1) write_text(t, 'R', i.out_index, i.out_mask, value);
    if (i.out_kind == 2) write_text(t, 'O', i.out_index, i.out_mask, value);
    vsh_spec_append(t, "    }\n");
  }
  // The locals end with the function, so R12 and the outputs are copied into the R and O arrays,
  // which outlive it.
  vsh_spec_append(t, "    R[12] = R12;\n");
  for (int o = 0; o < 16; o++) vsh_spec_append(t, "    O[%d] = O%d;\n", o, o);
  vsh_spec_append(t, "}\n");
  if (t->failed) vsh_spec_text_free(t);
  return t->text != nullptr;
}

// ---- fragment setups ----
void vsh_spec_fragment_setup(const FfFragmentBlock &block, bool pixel_shader, FragmentSetup *out) {
  // Setups are hashed byte for byte into their key, so whatever is not copied must be zero, or
  // setups that draw alike would get different keys.
  memset(out, 0, sizeof *out);
  out->pixel_shader = pixel_shader ? 1 : 0;
  if (!pixel_shader) {
    // Stops at the first stage whose color_op is 0 or 1: with 4, 1, 4 only stage 0 is kept, and
    // what the later stages hold does not change the key.
    for (int s = 0; s < 4 && block.color_op[s][0] > 1; s++) {
      memcpy(out->color_op[s], block.color_op[s], sizeof out->color_op[s]);
      memcpy(out->alpha_op[s], block.alpha_op[s], sizeof out->alpha_op[s]);
      memcpy(out->stage_misc[s], block.stage_misc[s], sizeof out->stage_misc[s]);
    }
    out->specular_enable = block.alpha_test[3];
  } else {
    for (int s = 0; s < 4; s++) {
      out->stage_misc[s][1] = block.stage_misc[s][1];
      out->stage_misc[s][3] = block.stage_misc[s][3];
    }
    uint32_t stages = (uint32_t)block.ps_final[2] & 0xFFu;
    if (stages > 8) stages = 8;
    for (uint32_t s = 0; s < stages; s++) {
      out->ps_rgb_in[s] = (int32_t)block.ps_rgb_in[s / 4][s % 4];
      out->ps_rgb_out[s] = (int32_t)block.ps_rgb_out[s / 4][s % 4];
      out->ps_a_in[s] = (int32_t)block.ps_a_in[s / 4][s % 4];
      out->ps_a_out[s] = (int32_t)block.ps_a_out[s / 4][s % 4];
    }
    memcpy(out->ps_final, block.ps_final, sizeof out->ps_final);
  }
  out->alpha_test_enable = block.alpha_test[0] != 0;
  // A function or fog mode behind a switched-off test is dropped, so that draws differing only
  // there share one shader.
  out->alpha_func = out->alpha_test_enable ? block.alpha_test[1] : 0;
  out->fog_enable = block.fog_mode[0] != 0;
  out->fog_mode = out->fog_enable ? block.fog_mode[1] : 0;
}

static void ivec4_array(VshSpecText *t, const char *name, const int32_t *values, int count) {
  vsh_spec_append(t, "const ivec4 %s[%d] = ivec4[%d](", name, count, count);
  for (int i = 0; i < count; i++) {
    const int32_t *v = values + 4 * i;
    vsh_spec_append(t, "%sivec4(%d, %d, %d, %d)", i ? ", " : "", v[0], v[1], v[2], v[3]);
  }
  vsh_spec_append(t, ");\n");
}

bool vsh_spec_fragment_glsl(const FragmentSetup &s, VshSpecText *out) {
  *out = VshSpecText{};
  const char *source = vsh_spec_fragment_source;
  const char *line_end = strchr(source, '\n');
  if (strncmp(source, "#version", 8) || !line_end) return false;
  VshSpecText *t = out;
  vsh_spec_append(t, "%.*s", (int)(line_end + 1 - source), source);
  vsh_spec_append(t, "#define KVR_FF_SPEC\n");
  if (s.pixel_shader) vsh_spec_append(t, "#define PIXEL_SHADER\n");
  ivec4_array(t, "color_op", &s.color_op[0][0], 4);
  ivec4_array(t, "alpha_op", &s.alpha_op[0][0], 4);
  ivec4_array(t, "stage_misc", &s.stage_misc[0][0], 4);
  ivec4_array(t, "ps_rgb_in", s.ps_rgb_in, 2);
  ivec4_array(t, "ps_rgb_out", s.ps_rgb_out, 2);
  ivec4_array(t, "ps_a_in", s.ps_a_in, 2);
  ivec4_array(t, "ps_a_out", s.ps_a_out, 2);
  vsh_spec_append(t, "const ivec4 ps_final = ivec4(%d, %d, %d, %d);\n", s.ps_final[0], s.ps_final[1], s.ps_final[2],
                  s.ps_final[3]);
  vsh_spec_append(t, "const ivec4 fog_mode = ivec4(%d, %d, 0, 0);\n", s.fog_enable, s.fog_mode);
  // A macro and not a constant, because the third component still comes from the uniform; the
  // other three are fixed in the text.
  vsh_spec_append(t, "#define alpha_test ivec4(%d, %d, u_alpha_test.z, %d)\n", s.alpha_test_enable, s.alpha_func,
                  s.specular_enable);
  // The inserted lines are left out of the numbering, so glslang's messages give the line in the
  // interpreter's own source.
  vsh_spec_append(t, "#line 2\n%s", line_end + 1);
  if (t->failed) vsh_spec_text_free(t);
  return t->text != nullptr;
}
