// Guest boot: the player's executable checked against the one the program was translated from,
// the guest set up around it and the title started.
#include "app/boot.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "app/crash.h"
#include "app/game_files.h"
#include "app/input.h"
#include "app/launch.h"
#include "app/overlay.h"
#include "app/patches.h"
#include "app/settings.h"
#include "app/startup.h"
#include "audio/audio_callbacks.h"
#include "audio/mixer.h"
#include "d3d/d3d.h"
#include "d3d/d3d_callbacks.h"
#include "d3d/video.h"
#include "debug/nv2a.h"
#include "debug/pushbuffer.h"
#include "gfx/gfx_callbacks.h"
#include "gfx/main_loop.h"
#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/hooked.h"
#include "guest/program_table.h"
#include "guest/xbe.h"
#include "host/fs.h"
#include "host/thread.h"
#include "kernel/diagnostics/waits_watchdog.h"
#include "kernel/files/paths.h"
#include "kernel/kernel.h"
#include "kernel/memory/layout.h"
#include "kernel/threads/cpu_lock.h"

// ---- setting the guest up ----

static bool guest_is_set_up;
static char game_folder_copy[SETTINGS_PATH_MAX];

static const KernelCallbacks kernel_callbacks = {program_host_function, program_icall_override,
                                                 program_waits_report, settings_data_folder};

const char *guest_game_folder(void) { return game_folder_copy; }

// The mixer reads sample data through the same guest windows as every checked guest pointer.
static bool mixer_guest_range_ok(uint32_t address, uint32_t length) { return guest_range_ok(address, length); }

// ---- the records through which the lower layers reach start-up ----

static void settings_set_window(int32_t x, int32_t y, int32_t width, int32_t height) {
  int32_t *w = settings_get()->window;
  w[0] = x, w[1] = y, w[2] = width, w[3] = height;
}
static void settings_set_window_maximized(bool maximized) { settings_get()->window_maximized = maximized; }
static void settings_set_fullscreen(bool fullscreen) { settings_get()->fullscreen = fullscreen; }
static void settings_save_quietly(void) { settings_save(); }  // it logs its own failure

static void nv2a_flip(uint32_t flips) { video_flip(flips); }
// The view aspect the renderer fits the picture to: 0 while the game renders 4:3.
static float widescreen_view_aspect(void) { return widescreen_enabled() ? patch_view_aspect() : 0.0f; }

void boot_register_callbacks(void) {
  Settings *s = settings_get();  // the record never moves: its fields are read in place
  static const D3dCallbacks d3d = {&s->depth_reversed,
                                   &s->gpu_vertex,
                                   &s->gpu_fixed,
                                   guest_game_folder,
                                   {widescreen_drop_cutscene_bars<0>, widescreen_drop_cutscene_bars<1>},
                                   {widescreen_drop_tiny_sprite<0>, widescreen_drop_tiny_sprite<1>},
                                   {widescreen_adjust_sprite<0>, widescreen_adjust_sprite<1>},
                                   {widescreen_swap<0>, widescreen_swap<1>}};
  static const GfxCallbacks gfx = {
      &s->render_scale, &s->msaa, &s->anisotropy, &s->bloom, &s->shadows, &s->fit, &s->movie_fit, &s->soft_filter,
      &s->frame_interp, &s->fxaa, &s->fullscreen, &s->window_maximized, &s->depth_reversed, &s->picture_crt,
      &s->lsfg_multiplier, &s->lsfg_performance, s->lsfg_dll, &s->vsync, &s->frame_rate, s->window, &s->mouse_aim,
      &s->picture_brightness, &s->picture_contrast, &s->picture_gamma, &s->picture_saturation, &s->gpu_vertex,
      &s->gpu_fixed, settings_data_folder, settings_set_window, settings_set_window_maximized,
      settings_set_fullscreen, settings_save_quietly, crash_dump_threads, mouse_add_motion, mouse_arm_buttons,
      mixer_set_paused, overlay_event, overlay_menu_open, overlay_gfx_draw, overlay_gfx_set_picture_rect, overlay_tick,
      widescreen_view_aspect,
  };
  static const AudioCallbacks audio = {&s->audio_3d, &s->audio_hrtf, &s->master_volume, guest_game_folder,
                                       d3d_movie_probe<0>};
  d3d_set_callbacks(&d3d);
  gfx_set_callbacks(&gfx);
  audio_set_callbacks(&audio);
  video_install_kernel_callouts();
  static const Nv2aVideoCallbacks video = {nv2a_flip, video_set_framebuffer, video_show_framebuffer,
                                           video_framebuffer_window};
  xbox_Nv2aSetVideoCallbacks(&video);
}

// ---- the guest-wait hooks ----

template <int Program>
static void install_waits(void) {
  const WaitsAddresses &a = waits_addresses[Program];
  const WaitsTranslations t = {hooked_translation<Program>(a.wait_single), hooked_translation<Program>(a.wait_multiple),
                               hooked_translation<Program>(a.create_thread)};
  const struct {
    const char *name;
    uint32_t va;
    GuestFn fn;
  } hooked[] = {{"WaitForSingleObjectEx", a.wait_single, t.wait_single},
                {"WaitForMultipleObjectsEx", a.wait_multiple, t.wait_multiple},
                {"CreateThread", a.create_thread, t.create_thread}};
  for (const auto &h : hooked)
    if (!h.fn) SDL_Log("guest: %s (0x%08x) has no hooked translation; its hook returns a failure", h.name, h.va);
  waits_install<Program>(&t);
}

void boot_install_waits(int program) {
  if (program == 1)
    install_waits<1>();
  else
    install_waits<0>();
}

bool guest_setup(const uint8_t *image, size_t size, const char *game_dir, const char *save_root) {
  boot_register_callbacks();
  boot_install_waits(program_current());
  SDL_setenv("RECOMP_HEAP_RECLAIM", "1", 0);  // only when not set
  SDL_setenv("RECOMP_GUEST_LOCK", "1", 0);
  xbox_GuestLockSwitchReload();
  if (!xbox_MemoryLayoutInit(image, size)) {
    startup_show_failure("guest: could not map the Xbox address space");
    return false;
  }
  guest_is_set_up = true;
  guest_mem_base = (uint64_t)(uintptr_t)xbox_GuestMemoryBase();
  SDL_Log("guest: address space mapped, host offset 0x%llx", (unsigned long long)guest_mem_base);
  const MixerGuestMemory mixer_memory = {(const uint8_t *)(uintptr_t)guest_mem_base, mixer_guest_range_ok};
  mixer_set_guest_memory(&mixer_memory);
  crash_install();
  xbox_KernelSetCallbacks(&kernel_callbacks);
  xbox_KernelInit();
  int slot = settings_get()->save_slot;
  char save_folder[SETTINGS_PATH_MAX];
  settings_save_folder(slot, save_folder, sizeof save_folder);
  SDL_Log("guest: save file %d (%s)", slot, save_folder);
  host_create_directory(save_folder);
  xbox_SetPartition1Root(save_folder);
  xbox_PathInit(game_dir, save_root);
  SDL_strlcpy(game_folder_copy, game_dir, sizeof game_folder_copy);
  xbox_BindKernelThunks();
  xbox_PushBufferRegister();  // before the register thread starts
  if (!program_dispatch_map_build()) SDL_Log("guest: dispatch table not built; falling back to binary search");
  xbox_MemoryLayoutStartRegisterThread();  // last: it reads and writes what the steps above wrote
  return true;
}

void guest_teardown(void) {
  if (!guest_is_set_up) return;
  mixer_shutdown();
  xbox_KernelShutdown();
  xbox_MemoryLayoutShutdown();
  guest_is_set_up = false;
  opened_files_close();
}

// ---- the game thread ----

// The registers the boot thread hands to the game thread, and where the title starts.
struct GuestContext {
  uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi, fs_base;
  uint32_t entry;
};

static void guest_context_save(GuestContext *c) {
  const GuestState &g = guest_state();
  *c = {g.eax, g.ecx, g.edx, g.ebx, g.esp, g.ebp, g.esi, g.edi, g.fs_base, c->entry};
  xbox_GuestLeave();
}

static void guest_context_restore(const GuestContext *c) {
  GuestState &g = guest_state();
  g.eax = c->eax, g.ecx = c->ecx, g.edx = c->edx, g.ebx = c->ebx, g.esp = c->esp;
  g.ebp = c->ebp, g.esi = c->esi, g.edi = c->edi, g.fs_base = c->fs_base;
  xbox_GuestEnter();
}

static void guest_run_title(uint32_t entry) {
  GuestFn fn = program_host_function(entry);
  if (!fn) {
    SDL_Log("guest: entry point 0x%08x has no recompiled function", entry);
    return;
  }
  SDL_Log("guest: entering title at 0x%08x", entry);
  fn();
  SDL_Log("guest: title returned");
}

static int game_thread_main(void *data) {
  const GuestContext *c = (const GuestContext *)data;
  guest_context_restore(c);
  guest_run_title(c->entry);
  gfx_request_stop();
  return 0;
}

// The executable's path in the game folder, whatever the case of its name.
static void find_executable(const char *game_dir, const char *exe, char *out, size_t size) {
  if (!host_find_entry(game_dir, exe, out, size)) snprintf(out, size, "%s/%s", game_dir, exe);
}

int boot_program(const char *game_dir, const XbeInfo *info, bool start, int program, const char *launch_data) {
  const char *key = program_key(program), *exe = program_executable(program);
  const char *expected = program_expected_digest(program);
  if (!expected) {
    startup_show_failure("this build has no recompiled %s (%s); run tools/recomp --program %s", key, exe, key);
    return 1;
  }
  char path[SETTINGS_PATH_MAX + 64], save_root[SETTINGS_PATH_MAX + 8];
  find_executable(game_dir, exe, path, sizeof path);
  snprintf(save_root, sizeof save_root, "%ssaves", settings_data_folder());
  host_create_directory(save_root);

  size_t size = 0;
  uint8_t file_digest[32];
  HostLoadResult loaded_as;
  uint8_t *image = xbe_load_file(path, &size, file_digest, &loaded_as);
  if (!image) {
    char reason[SETTINGS_PATH_MAX + 256];
    game_files_report_unreadable(path, loaded_as, reason, sizeof reason);
    startup_show_failure("%s", reason);
    return 1;
  }
  // The digest of the bytes that are loaded, not of an earlier read of the file.
  static XbeInfo loaded;
  char error[128];
  if (!parse_xbe_digested(image, size, file_digest, &loaded, error, sizeof error)) {
    startup_show_failure("%s: %s", path, error);
    SDL_free(image);
    return 1;
  }
  char digest[65];
  sha256_hex(loaded.image_sha256, digest);
  if (strcmp(digest, expected) != 0) {
    char text[256];
    snprintf(text, sizeof text,
             "This build was recompiled from a different %s than the one in your game files. Rebuild from your own "
             "copy.",
             exe);
    startup_show_failure("%s", text);
    startup_show_error_box(text);
    SDL_free(image);
    return 1;
  }

  SDL_Log("program: %s (%s)", key, exe);
  program_set_current(program);
  bool ok = guest_setup(image, size, game_dir, save_root);
  int result = ok ? 0 : 1;
  if (start && ok) {
    if (launch_data) launch_data_load(launch_data);
    char list[SETTINGS_PATH_MAX + 32];
    snprintf(list, sizeof list, "%sopened_files.txt", settings_data_folder());
    opened_files_open(list);
    SDL_Log("the game files the title opens are listed in %s", list);
    GuestContext context;
    context.entry = loaded.entry;
    guest_context_save(&context);
    gfx_init_frame_handoff();
    HostThread *game = host_thread_create_ex("game", game_thread_main, &context, 0x4000000, false);
    if (game) {
      gfx_main_loop();
      host_thread_join(game);
    } else {
      startup_show_failure("cannot start the game thread: %s", SDL_GetError());
      result = 1;
    }
  } else if (!start && ok) {
    SDL_Log("game code is linked and the Xbox address space is set up; run without --no-boot to start the title");
  }
  guest_teardown();
  SDL_free(image);
  return result;
}
