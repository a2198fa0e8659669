// The stand-in hooks and probes of the layers: their rows agree with the programs' hook and probe
// lists, and each hook runs its hooked translation or returns as the replaced function would.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/stand_ins.h"
#include "audio/stand_ins.h"
#include "d3d/stand_ins.h"
#include "guest/hooked.h"
#include "recomp_analysis.h"
#include "support/guest_memory_fixture.h"
#include "support/hook_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// ---- the layers' rows ----

struct Layer {
  const char *name;
  std::vector<std::string> prefixes;  // the names this layer owns
  const StandInHook *hooks;
  uint32_t hook_count;
  const StandInProbe *probes;
  uint32_t probe_count;
};

const Layer layers[] = {
    {"d3d", {"d3d_", "ts1_"}, d3d_stand_in_hooks, d3d_stand_in_hook_count, d3d_stand_in_probes,
     d3d_stand_in_probe_count},
    {"audio", {"dsound_", "cri_"}, audio_stand_in_hooks, audio_stand_in_hook_count, audio_stand_in_probes,
     audio_stand_in_probe_count},
    {"app", {"input_", "patch_", "pool_", "widescreen_"}, app_stand_in_hooks, app_stand_in_hook_count,
     app_stand_in_probes, app_stand_in_probe_count},
};

// Hooks and probes their layers have built: a name or a group prefix. Building one moves it from
// its layer's stand-in list to here.
const char *const built[] = {
    "waits_",  // the guest-waits watchdog (kernel layer)
    // device creation, the device shadow's hooks and the simple render-state mirror (Direct3D layer)
    "d3d_hook_CreateDevice", "d3d_hook_set_transform", "d3d_hook_set_material", "d3d_hook_set_viewport",
    "d3d_hook_set_texture", "d3d_hook_set_indices", "d3d_hook_set_stream_source", "d3d_hook_set_vertex_shader",
    "d3d_hook_set_pixel_shader_constant", "d3d_hook_set_pixel_shader", "d3d_hook_get_back_buffer",
    "d3d_hook_sub_2B2F10", "d3d_hook_sub_2B30B0", "d3d_probe_D3DDevice_SetRenderState_Simple",
    // the entry probes of the Direct3D functions and the light trace
    "d3d_probe_", "d3d_hook_LightEnable",
    // the draw path, immediate mode, the game's inline vertices, targets, clears, copies and gamma
    "d3d_hook_draw_user_vertices", "d3d_hook_draw_indexed_user_vertices", "d3d_hook_draw_vertices",
    "d3d_hook_draw_indexed_vertices", "d3d_hook_begin", "d3d_hook_set_vertex_data2f", "d3d_hook_set_vertex_data4f",
    "d3d_hook_end", "d3d_hook_game_inline_begin", "d3d_hook_game_inline_end", "d3d_hook_SetRenderTarget",
    "d3d_hook_Clear", "d3d_hook_CopyRects", "d3d_hook_set_gamma_ramp",
    // Swap, the vblank wait and program 1's frame limiter
    "d3d_hook_Swap", "d3d_hook_block_until_vblank", "ts1_frame_limiter",
    // vertex-shader creation and the vertex-program constants
    "d3d_hook_CreateVertexShader", "d3d_hook_SetVertexShaderConstant1", "d3d_hook_SetVertexShaderConstant4",
    "d3d_hook_SetVertexShaderConstantNotInline", "d3d_hook_SetShaderConstantMode",
    // the DirectSound objects, sound buffers and sound streams (audio layer)
    "dsound_hook_object_add_ref", "dsound_hook_object_release", "dsound_hook_unlock",
    "dsound_hook_buffer_add_ref", "dsound_hook_Release", "dsound_hook_noop", "dsound_hook_get_caps",
    "dsound_hook_GetSpeakerConfig", "dsound_hook_SetVolume", "dsound_hook_SetLFO", "dsound_hook_SetEG",
    "dsound_hook_SetFilter", "dsound_hook_SetHeadroom", "dsound_hook_set_mix_bins",
    "dsound_hook_set_mix_bins_2", "dsound_hook_Play", "dsound_hook_Stop", "dsound_hook_Pause",
    "dsound_hook_SetLoopRegion", "dsound_hook_GetStatus", "dsound_hook_GetCurrentPosition",
    "dsound_hook_set_current_position", "dsound_hook_Lock", "dsound_hook_stream_SetLFO",
    "dsound_hook_stream_SetEG", "dsound_hook_stream_SetFilter", "dsound_hook_noop_2", "dsound_hook_accept1",
    "dsound_hook_SetFrequency", "dsound_hook_3d_accept4", "dsound_hook_3d_accept5", "dsound_hook_3d_accept3",
    "dsound_hook_3d_accept5_b", "dsound_hook_3d_accept3_b", "dsound_hook_3d_accept3_c",
    "dsound_hook_3d_accept3_d", "dsound_hook_stream_3d_notice", "dsound_hook_stream_3d_accept4",
    "dsound_hook_stream_3d_accept5", "dsound_hook_stream_3d_accept3", "dsound_hook_stream_3d_accept3_b",
    "dsound_hook_stream_3d_accept3_c", "dsound_hook_stream_3d_accept3_d", "dsound_hook_stream_3d_accept5_b",
    "dsound_hook_stream_3d_accept5_c", "dsound_hook_stream_3d_accept3_e", "dsound_hook_stream_3d_accept3_f",
    "dsound_hook_stream_3d_accept3_g", "dsound_hook_listener_accept3", "dsound_hook_listener_accept3_b",
    "dsound_hook_listener_accept5", "dsound_hook_SetBufferData", "dsound_hook_CreateSoundBuffer",
    "dsound_hook_DirectSoundCreate",
    "dsound_hook_create_stream", "dsound_hook_stream_Process", "dsound_hook_stream_SetHeadroom",
    "dsound_hook_stream_SetVolume", "dsound_hook_stream_add_ref", "dsound_hook_stream_check",
    "dsound_hook_stream_flush", "dsound_hook_stream_get_info", "dsound_hook_stream_get_status",
    "dsound_hook_stream_pause", "dsound_hook_stream_release", "dsound_hook_stream_set_frequency",
    "dsound_hook_stream_set_mix_bins",
    // 3D sound, the effects image and I3DL2, the middleware hooks (audio layer)
    "dsound_hook_set_3d_parameters", "dsound_hook_SetPosition", "dsound_hook_set_min_distance",
    "dsound_hook_set_max_distance", "dsound_hook_set_3d_mode", "dsound_hook_listener_set_parameters",
    "dsound_hook_listener_set_orientation", "dsound_hook_listener_SetPosition", "dsound_hook_listener_set_rolloff",
    "dsound_hook_DownloadEffectsImage", "dsound_hook_get_effect_data", "dsound_hook_SetEffectData",
    "dsound_hook_SetI3DL2Listener", "dsound_hook_buffer_SetI3DL2Source", "dsound_hook_stream_SetI3DL2Source",
    "cri_hook_",
    "input_hook_get_devices", "input_hook_open", "input_hook_close", "input_hook_get_capabilities",
    "input_hook_get_state", "input_hook_XInputSetState", "input_hook_poll", "input_mark_start",  // XInput (app layer)
    "patch_aim_limits", "patch_dual_stick_camera", "patch_dual_stick_frame",  // aiming (app layer)
    // game patches, the render-callback pool guard and the widescreen hooks (app layer)
    "patch_extras_unlocked", "patch_skip_logos", "patch_launch_ts1", "pool_hook_add_callback",
    "pool_hook_run_callbacks", "pool_hook_RtlAllocateHeap", "pool_hook_RtlFreeHeap", "patch_widescreen_query",
    "patch_game_started", "widescreen_log_hud_poly",
};

bool is_built(const std::string &name) {
  for (const char *b : built)
    if (name.rfind(b, 0) == 0) return true;
  return false;
}

bool owns(const Layer &layer, const std::string &name) {
  for (const std::string &p : layer.prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

std::vector<RecompNamedAddress> load_list(const std::string &file) {
  std::string path = std::string(KVR_RECOMP_LISTS_DIR) + "/" + file, error;
  std::vector<RecompNamedAddress> out;
  EXPECT_TRUE(recomp_parse_list(read_text(path), file.c_str(), true, &out, &error)) << error;
  return out;
}

struct Row {
  std::string name;
  uint32_t va[2];
  const Layer *layer;
};

// Every stand-in row of one kind (hooks or probes) against both programs' lists of that kind.
void check_rows_against_lists(const std::vector<Row> &rows, const char *kind) {
  const char *programs[2] = {"kavo", "ts1"};
  std::map<std::string, int> times;
  for (const Row &r : rows) {
    times[r.name]++;
    EXPECT_TRUE(owns(*r.layer, r.name)) << r.name << " stands in the " << r.layer->name << " table";
    EXPECT_TRUE(r.va[0] || r.va[1]) << r.name << " has an address in neither program";
    EXPECT_FALSE(is_built(r.name)) << r.name << " is built and still has a stand-in row";
  }
  for (const auto &[name, n] : times) EXPECT_EQ(n, 1) << name << " has " << n << " rows";
  for (int p = 0; p < 2; p++) {
    std::vector<RecompNamedAddress> list = load_list(std::string(programs[p]) + "." + kind);
    ASSERT_FALSE(list.empty());
    std::map<std::string, uint32_t> listed;
    for (const RecompNamedAddress &e : list) listed[e.name] = e.address;
    for (const RecompNamedAddress &e : list) {
      if (is_built(e.name)) continue;
      const Row *found = nullptr;
      for (const Row &r : rows)
        if (r.name == e.name) found = &r;
      ASSERT_TRUE(found) << programs[p] << "." << kind << " lists " << e.name << ", which has no row";
      EXPECT_EQ(found->va[p], e.address) << e.name << " in " << programs[p];
    }
    for (const Row &r : rows) {
      auto it = listed.find(r.name);
      if (it == listed.end()) {
        EXPECT_EQ(r.va[p], 0u) << r.name << " is not in " << programs[p] << "." << kind;
      }
    }
  }
}

TEST(StandIns, EveryListedNameHasOneRowWithItsAddressInEachProgram) {
  std::vector<Row> hooks, probes;
  for (const Layer &layer : layers) {
    for (uint32_t i = 0; i < layer.hook_count; i++)
      hooks.push_back({layer.hooks[i].name, {layer.hooks[i].va[0], layer.hooks[i].va[1]}, &layer});
    for (uint32_t i = 0; i < layer.probe_count; i++)
      probes.push_back({layer.probes[i].name, {layer.probes[i].va[0], layer.probes[i].va[1]}, &layer});
    EXPECT_EQ(layer.hooks[layer.hook_count].name, nullptr) << layer.name << ": the table ends with an empty row";
    EXPECT_EQ(layer.probes[layer.probe_count].name, nullptr) << layer.name;
  }
  check_rows_against_lists(hooks, "hooks");
  check_rows_against_lists(probes, "probes");
}

// ---- behaviour on a guest stack ----

const uint32_t kStackTop = 0x100000;
const uint32_t kReturn = 0x00012345;

struct StandInRun : ::testing::Test {
  GuestMemoryFixture memory;
  void SetUp() override { ASSERT_TRUE(memory.ok()); }
  void TearDown() override {
    hooked_unbind<0>();
    hooked_unbind<1>();
  }
};

// Every stand-in hook with its two programs' functions, in table order.
struct HookCase {
  GuestFn fn[2];
  const StandInHook *row;
  uint32_t pop() const { return 4 + (uint32_t)(row->arg_bytes > 0 ? row->arg_bytes : 0); }
};

std::vector<HookCase> hook_cases(void) {
  std::vector<HookCase> cases;
#define CASE(name, va0, va1, bytes) cases.push_back({{name<0>, name<1>}, nullptr});
  D3D_STAND_IN_HOOKS(CASE)
  AUDIO_STAND_IN_HOOKS(CASE)
  APP_STAND_IN_HOOKS(CASE)
#undef CASE
  size_t k = 0;
  for (const Layer &layer : layers)
    for (uint32_t i = 0; i < layer.hook_count && k < cases.size(); i++) cases[k++].row = &layer.hooks[i];
  EXPECT_EQ(k, cases.size()) << "the lists and the tables hold the same rows";
  return cases;
}

// Hooked translations that pop as the hooked function does and say which program's ran.
uint32_t translation_pop;
int ran_kavo, ran_ts1;
void translation_kavo(void) {
  ran_kavo++;
  guest_state().eax = 0x1111;
  guest_state().esp += translation_pop;
}
void translation_ts1(void) {
  ran_ts1++;
  guest_state().eax = 0x2222;
  guest_state().esp += translation_pop;
}

TEST_F(StandInRun, AHookWithAHookedTranslationRunsItsOwnProgramsTranslation) {
  int tried = 0;
  for (const HookCase &c : hook_cases()) {
    if (!c.row->va[0] || !c.row->va[1]) continue;
    SCOPED_TRACE(c.row->name);
    const HookedRow kavo[] = {{c.row->va[0], translation_kavo}};
    const HookedRow ts1[] = {{c.row->va[1], translation_ts1}};
    ASSERT_TRUE(hooked_bind<0>(kavo, 1));
    ASSERT_TRUE(hooked_bind<1>(ts1, 1));
    translation_pop = c.pop();
    ran_kavo = ran_ts1 = 0;
    const std::vector<uint32_t> args = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    EXPECT_TRUE(call_hook(c.fn[0], kStackTop, kReturn, args, c.pop(), 0x1111u));
    EXPECT_EQ(ran_kavo, 1);
    EXPECT_EQ(ran_ts1, 0);
    EXPECT_TRUE(call_hook(c.fn[1], kStackTop, kReturn, args, c.pop(), 0x2222u));
    EXPECT_EQ(ran_kavo, 1);
    EXPECT_EQ(ran_ts1, 1);
    // The translation found the return address at [ESP] and the arguments above it, untouched.
    EXPECT_EQ(guest_read32(kStackTop - 36), kReturn);
    EXPECT_EQ(guest_read32(kStackTop - 32 + 12), 0x40u);
    tried++;
  }
  if (tried == 0) GTEST_SKIP() << "every hook of both programs is built";
}

// The only test that takes the path without a hooked translation, so the once-only reports are
// all its own (each test runs in a process of its own under ctest, but not when run together).
TEST_F(StandInRun, WithoutAHookedTranslationEveryHookReportsOnceAndReturnsWithItsPop) {
  LogCapture log;
  size_t rows = 0;
  for (const Layer &layer : layers) rows += layer.hook_count;
  // Each hook: twice per program; ESP rises by 4 plus its argument bytes, EAX is 0.
  std::vector<HookCase> cases = hook_cases();
  ASSERT_EQ(cases.size(), rows);
  for (const HookCase &c : cases) {
    const uint32_t pop = c.pop();
    std::vector<uint32_t> args(8, 0xA5A5A5A5);
    for (int p = 0; p < 2; p++)
      for (int call = 0; call < 2; call++) {
        guest_state().eax = 0xDEADBEEF;
        EXPECT_TRUE(call_hook(c.fn[p], kStackTop, kReturn, args, pop, 0u)) << c.row->name << " program " << p;
      }
    // Each layer's channel: the Direct3D layer's, the sound layer's two, input's and the game's.
    const std::string name = c.row->name;
    const char *channel = name.rfind("d3d_", 0) == 0 || name.rfind("ts1_", 0) == 0 ? "d3d"
                          : name.rfind("dsound_", 0) == 0                          ? "dsound"
                          : name.rfind("cri_", 0) == 0                             ? "cri"
                          : name.rfind("input_", 0) == 0                           ? "input"
                                                                                   : "kavo";
    std::string line = std::string(channel) + ": hook " + name + " is not built in yet";
    EXPECT_EQ(log.count(line), 2) << line << ": once for each program";
  }
  EXPECT_EQ(log.count(" is not built in yet"), (int)(2 * rows)) << log.joined();
}

TEST_F(StandInRun, PopsFollowTheArgumentBytesOfTheReplacedFunctions) {
  // A few rows read against the functions they stand for: stdcall pops, a caller that removes
  // the arguments, register arguments, and a function whose argument bytes are not known.
  struct Want {
    const char *name;
    int32_t bytes;
  } wants[] = {{"d3d_hook_Clear", 24},          {"d3d_hook_Swap", 4},          {"d3d_hook_sub_2B30B0", 8},
               {"d3d_hook_SetVertexShaderConstant1", 0}, {"d3d_hook_SetVertexShaderConstantNotInline", 4},
               {"d3d_hook_CreateDevice", STAND_IN_ARGS_UNKNOWN}, {"ts1_frame_limiter", 0}, {"dsound_hook_Lock", 32},
               {"dsound_hook_noop", 0},     {"cri_hook_locked_callbacks", 4}, {"input_hook_open", 16},
               {"pool_hook_add_callback", 0}, {"pool_hook_RtlFreeHeap", 12}, {"patch_game_started", STAND_IN_ARGS_UNKNOWN}};
  for (const Want &w : wants) {
    const StandInHook *found = nullptr;
    for (const Layer &layer : layers)
      for (uint32_t i = 0; i < layer.hook_count; i++)
        if (std::string(layer.hooks[i].name) == w.name) found = &layer.hooks[i];
    if (!found) continue;  // built since
    EXPECT_EQ(found->arg_bytes, w.bytes) << w.name;
  }
}

TEST_F(StandInRun, AProbeChangesNoGuestState) {
  std::vector<GuestFn> probes;
#define PROBE(name, va0, va1) probes.push_back(name<0>), probes.push_back(name<1>);
  D3D_STAND_IN_PROBES(PROBE)
  AUDIO_STAND_IN_PROBES(PROBE)
  APP_STAND_IN_PROBES(PROBE)
#undef PROBE
  EXPECT_EQ(probes.size(), 2u * (d3d_stand_in_probe_count + audio_stand_in_probe_count + app_stand_in_probe_count));
  hook_stack(kStackTop, kReturn, {1, 2, 3});
  GuestState &g = guest_state();
  g.eax = 1, g.ecx = 2, g.edx = 3, g.ebx = 4, g.esi = 5, g.edi = 6, g.ebp = 7;
  GuestState before = g;
  for (GuestFn probe : probes) probe();
  EXPECT_EQ(std::memcmp(&before, &guest_state(), sizeof before), 0);
  EXPECT_EQ(guest_read32(g.esp), kReturn);
}

}  // namespace
