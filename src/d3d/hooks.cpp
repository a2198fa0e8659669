// The state hooks of the Direct3D layer: device creation, the host copies of transforms, material,
// viewport, textures, streams, shaders and pixel-shader constants, the back-buffer notes, the two
// device routines the layer answers itself and the simple render-state mirror.
#include <SDL2/SDL.h>

#include <cstring>

#include "d3d/d3d_internal.h"
#include "d3d/diagnostics.h"
#include "gfx/gfx.h"
#include "host/process.h"

// Both macros expand the same D3D_HOOK_TABLE, so the two arrays stay in step: entry n of each
// belongs to the same D3dHook value. The two va columns are ignored here.
#define D3D_HOOK_NAME(name, va0, va1, args) "d3d_hook_" #name,
#define D3D_HOOK_ARGS(name, va0, va1, args) args,
const char *const d3d_hook_names[D3D_HOOK_COUNT] = {D3D_HOOK_TABLE(D3D_HOOK_NAME)};
const uint8_t d3d_hook_arguments[D3D_HOOK_COUNT] = {D3D_HOOK_TABLE(D3D_HOOK_ARGS)};
#undef D3D_HOOK_NAME
#undef D3D_HOOK_ARGS

// ---- one program's state ----

template <int Program>
constinit static D3dLayerState layer_state = {};

// Each Program value has its own layer_state, so one program's hooks never see the other's shadow.
// constinit makes the initial value a constant, so the state can be used before any dynamic
// initialiser has run.
template <int Program>
D3dLayerState &d3d_state(void) {
  return layer_state<Program>;
}

template <int Program>
D3dDeviceShadow &d3d_shadow(void) {
  return layer_state<Program>.shadow;
}

template <int Program>
void d3d_reset_for_test(void) {
  D3dLayerState &s = layer_state<Program>;
  d3d_vsh_reset_for_test<Program>();
  s.shadow = D3dDeviceShadow{};
  memset(s.simple_methods, 0, sizeof s.simple_methods);
  // With this cleared, the next simple render-state probe reads the method table from guest memory
  // again instead of matching against the zeroed copy.
  s.simple_methods_copied = false;
  s.shadow_func_logged = -1;
  for (ReportCounter &r : s.no_translation) report_reset(&r);
  d3d_draw_reset_for_test<Program>();
  d3d_ff_reset_for_test<Program>();
  d3d_targets_reset_for_test<Program>();
  d3d_swap_reset_for_test<Program>();
}

// Stands in for a guest function by doing only what its return would do: a zero result in eax and
// a popped stack. The log line depends on the caller's counter, while the register changes happen
// on every call.
void d3d_translation_missing(D3dHook hook, ReportCounter *reported) {
  if (report_once(reported))
    SDL_Log("d3d: %s has no hooked translation; its function returns at once", d3d_hook_names[hook]);
  GuestState &g = guest_state();
  g.eax = 0;
  // The guest callee removes its own arguments, so esp moves past the 4-byte return address and 4
  // bytes for each argument. Three arguments give 4 + 12 = 16.
  g.esp += 4 + 4 * d3d_hook_arguments[hook];
}

// ---- shared by both programs ----

uint32_t d3d_presentation_interval(uint32_t word) {
  if (word == 0x80000000u) return 0;
  // A zero word means one vblank, so it has to be caught before the mask below, which would turn
  // it into 0. Other words go by their low nibble: 2 gives 2, while 4 gives 3.
  if (word == 0) return 1;
  // The guest library's words for three and four vblanks are 4 and 8 in the low nibble.
  uint32_t nibble = word & 0xF;
  if (nibble == 4) return 3;
  if (nibble == 8) return 4;
  return nibble;
}

// Reorders as well as scales: 0x80FF0000 becomes red 1, green 0, blue 0 and alpha 128/255, about
// 0.502. Alpha needs no mask because the unsigned shift leaves just its eight bits.
void d3d_argb_to_rgba(uint32_t argb, float rgba[4]) {
  rgba[0] = (float)((argb >> 16) & 0xFF) / 255.0f;
  rgba[1] = (float)((argb >> 8) & 0xFF) / 255.0f;
  rgba[2] = (float)(argb & 0xFF) / 255.0f;
  rgba[3] = (float)(argb >> 24) / 255.0f;
}

static uint32_t channel_byte(float v) {
  if (!(v > 0.0f)) return 0;  // NaN too
  if (v >= 1.0f) return 255;
  // Adding 0.5 rounds to nearest instead of cutting down: 0.5 gives 127.5 + 0.5 = 128. The two
  // tests above keep the product within 0 to 255, so the cast is always defined.
  return (uint32_t)(v * 255.0f + 0.5f);
}

uint32_t d3d_rgba_to_argb(const float rgba[4]) {
  return channel_byte(rgba[3]) << 24 | channel_byte(rgba[0]) << 16 | channel_byte(rgba[1]) << 8 |
         channel_byte(rgba[2]);
}

// ---- graphics start ----

static void sdl_message_box(uint32_t flags, const char *title, const char *text) {
  if (host_can_show_message_box()) SDL_ShowSimpleMessageBox(flags, title, text, nullptr);
}

static const D3dStartSeams real_start = {gfx_request_start, sdl_message_box};
static const D3dStartSeams *start_seams = &real_start;

// Null puts the real functions back. The pointer itself is kept, not a copy, so the caller's seams
// object must live until it is replaced. Both programs share this one setting.
void d3d_set_start_seams_for_test(const D3dStartSeams *seams) { start_seams = seams ? seams : &real_start; }

static void start_graphics(uint32_t width, uint32_t height) {
  if (start_seams->request_start(width, height)) return;
  char text[512];
  // The text is built before the message box opens, because further SDL calls could replace the
  // error string. SDL_snprintf cuts an overlong error to fit the buffer and still terminates it.
  SDL_snprintf(text, sizeof text,
               "The graphics could not start on this device's GPU, so the game cannot show anything (%s).\n\n"
               "Kavo Recomp needs Vulkan 1.1. The log has the details.",
               SDL_GetError());
  SDL_Log("d3d: the graphics could not start (%s); the game ends", SDL_GetError());
  start_seams->message_box(SDL_MESSAGEBOX_ERROR, "Kavo Recomp", text);
  host_process_exit(1);
}

// Three steps in a fixed order: the host graphics start with the requested size, then the guest's
// own CreateDevice runs, and then the back buffers are looked up through the device pointer in
// guest memory.
template <int Program>
void d3d_hook_CreateDevice(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  // Arguments are fetched before the translation is called, here and in the other hooks, because a
  // guest function pops its arguments on return and esp would then no longer point at them.
  uint32_t pp = d3d_stack_arg(5);
  int32_t width = 640, height = 480;
  // Presentation parameters that are not guest memory are taken as none.
  if (pp && guest_range_ok(pp, 52)) {
    width = (int32_t)guest_read32(pp);
    height = (int32_t)guest_read32(pp + 4);
    // One bad dimension replaces both, so 0x600 becomes 640x480 and not 640x600. The signed cast
    // lets a word such as 0xFFFFFFFF count as negative and fall back too.
    if (width < 1 || height < 1) width = 640, height = 480;
    // This is the furthest word read: offset 48 plus its 4 bytes is the 52 checked above. Without
    // usable parameters the shadow keeps the interval it already had.
    s.presentation_interval = d3d_presentation_interval(guest_read32(pp + 48));
    SDL_Log("d3d: CreateDevice, back buffer %dx%d, presentation interval %d", width, height,
            (int)s.presentation_interval);
    SDL_Log("d3d: back buffer format 0x%x, multisample 0x%x, flags 0x%x", guest_read32(pp + 8),
            guest_read32(pp + 16), guest_read32(pp + 36));
  } else {
    SDL_Log("d3d: CreateDevice, back buffer %dx%d, presentation interval %d", width, height,
            (int)s.presentation_interval);
  }
  start_graphics((uint32_t)width, (uint32_t)height);
  d3d_call_translation<Program>(D3D_HOOK_CreateDevice);
  d3d_note_back_buffers<Program>();
}

// ---- back buffers and surfaces ----

template <int Program>
void d3d_log_back_buffer(uint32_t surface) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  if (!surface) return;
  for (uint32_t i = 0; i < s.back_buffer_count; i++)
    if (s.back_buffer[i] == surface) return;
  // A full list drops further surfaces without a message. The check also keeps the write below
  // inside the array.
  if (s.back_buffer_count >= D3D_MAX_BACK_BUFFERS) return;
  s.back_buffer[s.back_buffer_count] = surface;
  SDL_Log("d3d: back buffer %d: surface 0x%08x data 0x%08x", (int)s.back_buffer_count, surface,
          d3d_read32(surface + D3D_RESOURCE_DATA));
  s.back_buffer_count++;
}

// Compares against the data word each listed surface holds now, not the one logged when it was
// noted, so a changed data word in guest memory is followed.
template <int Program>
static bool is_back_buffer_data(uint32_t data) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  for (uint32_t i = 0; i < s.back_buffer_count; i++)
    if (d3d_read32(s.back_buffer[i] + D3D_RESOURCE_DATA) == data) return true;
  return false;
}

template <int Program>
void d3d_note_back_buffers(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t device = d3d_read32(d3d_layouts[Program].device_pointer);
  if (device)
    for (uint32_t i = 0; i < D3D_DEVICE_BACK_BUFFER_COUNT; i++)
      d3d_log_back_buffer<Program>(d3d_read32(device + D3D_DEVICE_BACK_BUFFERS + 4 * i));
  // A colour target may have been recorded before its memory was known to belong to a back buffer.
  // It is then changed to the empty reference, the form d3d_surface_ref gives for back buffers,
  // and gfx is told so that both sides agree. An address of 0 is skipped, as there is nothing to
  // convert.
  if (s.colour_target.address && is_back_buffer_data<Program>(s.colour_target.address)) {
    s.colour_target = {};
    gfx_set_render_target(&s.colour_target);
  }
}

// Turns a guest surface into a host reference. The empty result covers a null surface, a back
// buffer and a surface whose five words cannot be read, so a caller cannot tell these cases apart.
template <int Program>
SurfaceRef d3d_surface_ref(uint32_t surface) {
  const D3dDeviceShadow &s = d3d_shadow<Program>();
  if (!surface) return {};
  for (uint32_t i = 0; i < s.back_buffer_count; i++)
    if (s.back_buffer[i] == surface) return {};
  uint32_t words[5];
  if (!d3d_read_words(surface, words, 5)) return {};
  // Catches a surface object that is not in the list itself but shares its data word with a listed
  // back buffer.
  if (is_back_buffer_data<Program>(words[1])) return {};
  return {words[1], words[3], words[4]};
}

template <int Program>
void d3d_render_target_size(int32_t *width, int32_t *height) {
  gfx_surface_size(&d3d_shadow<Program>().colour_target, width, height);
}

template <int Program>
uint32_t d3d_stream0_address(void) {
  uint32_t buffer = d3d_shadow<Program>().stream0_buffer;
  if (!buffer || !guest_range_ok(buffer + D3D_RESOURCE_DATA, 4)) return 0;
  // The data word is read afresh on each call, so the result follows the buffer's current
  // contents. The return value 0 is kept for no buffer or an unreadable one.
  return guest_read32(buffer + D3D_RESOURCE_DATA) | D3D_DATA_TO_GUEST;
}

// ---- the state hooks ----

template <int Program>
void d3d_init_transforms(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  if (s.transforms_ready) return;
  memset(s.transform, 0, sizeof s.transform);
  // Elements 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so each transform starts as the
  // identity.
  for (auto &m : s.transform) m[0] = m[5] = m[10] = m[15] = 1.0f;
  s.transforms_ready = 1;
}

template <int Program>
void d3d_hook_set_transform(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t state = d3d_stack_arg(1), matrix = d3d_stack_arg(2);
  // Must come before the copy: a first initialisation later on would overwrite the stored matrix
  // with the identity. A state beyond D3D_TRANSFORMS is not recorded but still reaches the
  // translation.
  d3d_init_transforms<Program>();
  if (state < D3D_TRANSFORMS && matrix) d3d_read_words(matrix, s.transform[state], 16);
  d3d_call_translation<Program>(D3D_HOOK_set_transform);
}

template <int Program>
void d3d_hook_set_material(void) {
  uint32_t material = d3d_stack_arg(1);
  d3d_call_translation<Program>(D3D_HOOK_set_material);
  // The pointer was fetched before the call, but the material is copied after it. The 17 words are
  // Direct3D's four colours of four floats and the specular power.
  if (material) d3d_read_words(material, &d3d_shadow<Program>().material, 17);
}

template <int Program>
void d3d_hook_set_viewport(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t viewport = d3d_stack_arg(1);
  // The six words are Direct3D's x, y, width, height and depth range. viewport_set is raised only
  // when the read reports success, and this hook never lowers it.
  if (viewport && d3d_read_words(viewport, &s.viewport, 6)) s.viewport_set = 1;
  d3d_call_translation<Program>(D3D_HOOK_set_viewport);
}

template <int Program>
void d3d_hook_set_texture(void) {
  uint32_t stage = d3d_stack_arg(1), texture = d3d_stack_arg(2);
  d3d_call_translation<Program>(D3D_HOOK_set_texture);
  // A texture of 0 is stored like any other, which empties the stage. The range test guards the
  // array only; the translation has already seen the call.
  if (stage < D3D_STAGES) d3d_shadow<Program>().stage_texture[stage] = texture;
}

template <int Program>
void d3d_hook_set_indices(void) {
  // Only the second argument is mirrored; the first is left to the translation.
  uint32_t base = d3d_stack_arg(2);
  d3d_call_translation<Program>(D3D_HOOK_set_indices);
  d3d_shadow<Program>().base_vertex_index = base;
}

template <int Program>
void d3d_hook_set_stream_source(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t stream = d3d_stack_arg(1), buffer = d3d_stack_arg(2), stride = d3d_stack_arg(3);
  d3d_call_translation<Program>(D3D_HOOK_set_stream_source);
  if (stream >= D3D_STREAMS) return;
  s.stream_buffer[stream] = buffer;
  s.stream_stride[stream] = stride;
  // Stream 0 is held twice, in the arrays and in its own fields. d3d_stream0_address reads the
  // separate field, so the two copies must change together.
  if (stream == 0) s.stream0_buffer = buffer, s.stream0_stride = stride;
}

template <int Program>
void d3d_hook_set_vertex_shader(void) {
  uint32_t handle = d3d_stack_arg(1);
  d3d_call_translation<Program>(D3D_HOOK_set_vertex_shader);
  d3d_shadow<Program>().vertex_shader = handle;
}

template <int Program>
void d3d_hook_set_pixel_shader(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t handle = d3d_stack_arg(1);
  d3d_call_translation<Program>(D3D_HOOK_set_pixel_shader);
  // This block only logs each new shader once. Setting the current handle again skips the search,
  // and once the list is full new handles are no longer logged, though they are still recorded as
  // current below.
  if (handle && handle != s.pixel_shader && s.pixel_shader_count < D3D_MAX_PIXEL_SHADERS) {
    bool listed = false;
    for (uint32_t i = 0; i < s.pixel_shader_count; i++) listed |= s.pixel_shaders[i] == handle;
    if (!listed) {
      s.pixel_shaders[s.pixel_shader_count++] = handle;
      SDL_Log("d3d: pixel shader 0x%08x set (%d distinct so far), definition:", handle, (int)s.pixel_shader_count);
      uint32_t definition = d3d_read32(handle + D3D_PIXEL_SHADER_DEFINITION), w[D3D_PS_DEFINITION_WORDS];
      // w is uninitialised until this read succeeds. The loop prints ten words a row and indexes
      // up to i + 9, so D3D_PS_DEFINITION_WORDS has to be a multiple of ten.
      if (definition && d3d_read_words(definition, w, D3D_PS_DEFINITION_WORDS))
        for (int i = 0; i < (int)D3D_PS_DEFINITION_WORDS; i += 10)
          SDL_Log("  ps[%2d] %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x", i, w[i], w[i + 1], w[i + 2],
                  w[i + 3], w[i + 4], w[i + 5], w[i + 6], w[i + 7], w[i + 8], w[i + 9]);
    }
  }
  s.pixel_shader = handle;
  // Happens even when the same handle is set again, so a mark means the constant was written since
  // the last set_pixel_shader call. The constant values themselves stay.
  memset(s.ps_written, 0, sizeof s.ps_written);
}

template <int Program>
void d3d_hook_set_pixel_shader_constant(void) {
  D3dDeviceShadow &s = d3d_shadow<Program>();
  uint32_t first = d3d_stack_arg(1), data = d3d_stack_arg(2), count = d3d_stack_arg(3);
  // Registers first .. min(first + count, 16) - 1, the sum taken wide so a guest count cannot wrap.
  uint64_t end = (uint64_t)first + count;
  if (end > D3D_PS_CONSTANTS) end = D3D_PS_CONSTANTS;
  // With first 14 and count 4 the end is cut from 18 to 16, so n is 2 and eight words fill
  // registers 14 and 15. With first 20 the end is 16 and nothing is copied, which also keeps the
  // subtraction from going below zero.
  if (data && first < end) {
    uint32_t n = (uint32_t)end - first;
    if (d3d_read_words(data, s.ps_constant[first], 4 * n)) memset(s.ps_written + first, 1, n);
  }
  d3d_call_translation<Program>(D3D_HOOK_set_pixel_shader_constant);
}

template <int Program>
void d3d_hook_get_back_buffer(void) {
  d3d_call_translation<Program>(D3D_HOOK_get_back_buffer);
  // The translation leaves the surface it returns in eax, so this must follow the call directly.
  // Null and already listed surfaces are ignored there.
  d3d_log_back_buffer<Program>(guest_state().eax);
}

// ---- the device routines answered here ----

template <int Program>
void d3d_hook_sub_2B2F10(void) {
  // The device arrives in ecx, not on the stack. The guest's own code runs when the flag asks for
  // it or the program's switch word is non-zero; otherwise the steps below replace it.
  GuestState &g = guest_state();
  uint32_t device = g.ecx;
  uint32_t flags = d3d_read32(device + D3D_DEVICE_FLAGS);
  if ((flags & D3D_FLAG_RUN_TRANSLATION) || d3d_read32(d3d_layouts[Program].switch_word))
    return d3d_call_translation<Program>(D3D_HOOK_sub_2B2F10);
  uint32_t d = d3d_read32(device + ((flags & D3D_FLAG_ALT_ADDRESS) ? D3D_DEVICE_ADDRESS_ALT : D3D_DEVICE_ADDRESS));
  if (guest_range_ok(device + D3D_DEVICE_KEPT_ADDRESS, 4)) guest_write32(device + D3D_DEVICE_KEPT_ADDRESS, d);
  // A record address of 0 (or outside guest memory) takes nothing.
  uint32_t aux = d3d_read32(device + D3D_DEVICE_AUX);
  // The kept address above holds the full word, while the record and edx get its low 28 bits:
  // 0x83A91000 is kept whole and handed on as 0x03A91000.
  if (aux && guest_range_ok(aux + D3D_AUX_ADDRESS, 4)) guest_write32(aux + D3D_AUX_ADDRESS, d & 0x0FFFFFFF);
  g.eax = 0;
  g.edx = d & 0x0FFFFFFF;
  // Only the return address is popped, as there are no stack arguments.
  g.esp += 4;
}

template <int Program>
void d3d_hook_sub_2B30B0(void) {
  // Returns at once without touching eax: 4 bytes of return address and two 4-byte arguments make
  // 12.
  guest_state().esp += 12;
}

// ---- the simple render-state mirror ----

template <int Program>
void d3d_probe_D3DDevice_SetRenderState_Simple(void) {
  d3d_trace_call<Program>(D3D_SIMPLE_STATE_VA, "D3DDevice_SetRenderState_Simple", 0);
  D3dLayerState &st = layer_state<Program>;
  const D3dProgramLayout &l = d3d_layouts[Program];
  // The method table is copied from guest memory on the first call, and later calls search the
  // host copy.
  if (!st.simple_methods_copied) {
    d3d_read_words(l.simple_methods, st.simple_methods, D3D_SIMPLE_STATES);
    st.simple_methods_copied = true;
  }
  const GuestState &g = guest_state();
  // The method in ecx is looked up in the table, and its index gives the slot for the value in
  // edx: a match at i = 3 writes slot D3D_SIMPLE_FIRST_SLOT + 3. The first match ends the search,
  // and an unknown method writes nothing. The guest registers are only read.
  for (uint32_t i = 0; i < D3D_SIMPLE_STATES; i++)
    if (st.simple_methods[i] == g.ecx) {
      guest_write32(l.render_states + 4 * (D3D_SIMPLE_FIRST_SLOT + i), g.edx);
      return;
    }
}

// The template bodies live in this source file, so other files can link only to the versions
// instantiated here. A new hook template used elsewhere needs its own line in this list.
#define D3D_INSTANTIATE(P)                                                  \
  template D3dLayerState &d3d_state<P>(void);                               \
  template D3dDeviceShadow &d3d_shadow<P>(void);                            \
  template void d3d_reset_for_test<P>(void);                                \
  template void d3d_hook_CreateDevice<P>(void);                             \
  template void d3d_hook_set_transform<P>(void);                            \
  template void d3d_hook_set_material<P>(void);                             \
  template void d3d_hook_set_viewport<P>(void);                             \
  template void d3d_hook_set_texture<P>(void);                              \
  template void d3d_hook_set_indices<P>(void);                              \
  template void d3d_hook_set_stream_source<P>(void);                        \
  template void d3d_hook_set_vertex_shader<P>(void);                        \
  template void d3d_hook_set_pixel_shader<P>(void);                         \
  template void d3d_hook_set_pixel_shader_constant<P>(void);                \
  template void d3d_hook_get_back_buffer<P>(void);                          \
  template void d3d_hook_sub_2B2F10<P>(void);                               \
  template void d3d_hook_sub_2B30B0<P>(void);                               \
  template void d3d_probe_D3DDevice_SetRenderState_Simple<P>(void);         \
  template void d3d_log_back_buffer<P>(uint32_t);                           \
  template void d3d_note_back_buffers<P>(void);                             \
  template SurfaceRef d3d_surface_ref<P>(uint32_t);                         \
  template void d3d_render_target_size<P>(int32_t *, int32_t *);            \
  template uint32_t d3d_stream0_address<P>(void);                           \
  template void d3d_init_transforms<P>(void);
// The argument is also the index into d3d_layouts, so each program instantiated here needs an
// entry there.
D3D_INSTANTIATE(0)
D3D_INSTANTIATE(1)
