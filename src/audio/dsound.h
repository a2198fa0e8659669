// The DirectSound emulation: hooks that replace the guest's DirectSound library functions, keep
// small tagged objects in guest memory and hand the guest's sample data to mixer voices.
//
// Every hook is a guest host function: its arguments are u32 words at guest ESP + 4 onward, its
// result goes to guest EAX, and it removes its arguments as the replaced stdcall function does
// (ESP += 4 + 4 * arguments). The emulation exists once per guest program (the template
// argument); each copy keeps its own state, and only the current program's copy is called.
#pragma once
#include <cstdint>

#include "guest/guest_state.h"

enum : uint32_t {
  DSOUND_OK = 0,
  DSOUND_INVALID_CALL = 0x88780032,
  DSOUND_OUT_OF_MEMORY = 0x8007000E,
};

// The built hooks: X(name, program-0 address, program-1 address, argument count); an address of 0
// where that program has no such hook.
#define DSOUND_HOOKS(X)                                       \
  X(dsound_hook_object_add_ref, 0x2C127D, 0x22C4AE, 1)        \
  X(dsound_hook_object_release, 0x2C1293, 0x22C4C4, 1)        \
  X(dsound_hook_unlock, 0x2C12A9, 0x22C4DA, 5)                \
  X(dsound_hook_buffer_add_ref, 0x2C12AE, 0x22C4DF, 1)        \
  X(dsound_hook_Release, 0x2C12C4, 0x22C4F5, 1)               \
  X(dsound_hook_noop, 0x2C12DA, 0x22C50B, 0)                  \
  X(dsound_hook_stream_add_ref, 0x2C1D21, 0x22CEAC, 1)        \
  X(dsound_hook_stream_release, 0x2C1D68, 0x22CEF3, 1)        \
  X(dsound_hook_stream_get_info, 0x2C1DB6, 0x22CF41, 2)       \
  X(dsound_hook_stream_check, 0x2C1E1D, 0x22CFA8, 1)          \
  X(dsound_hook_stream_flush, 0x2C1E6A, 0x22CFF5, 1)          \
  X(dsound_hook_stream_get_status, 0x2C1EB7, 0x22D042, 2)     \
  X(dsound_hook_stream_Process, 0x2C1F08, 0x22D093, 3)        \
  X(dsound_hook_get_caps, 0x2C240E, 0x22D52F, 2)              \
  X(dsound_hook_GetSpeakerConfig, 0x2C242A, 0x22D54B, 2)      \
  X(dsound_hook_DownloadEffectsImage, 0x2C2446, 0x000000, 5)  \
  X(dsound_hook_get_effect_data, 0x2C246D, 0x22D567, 5)       \
  X(dsound_hook_SetEffectData, 0x2C2494, 0x22D58E, 6)         \
  X(dsound_hook_SetVolume, 0x2C24BE, 0x22D5B8, 2)             \
  X(dsound_hook_SetLFO, 0x2C24DA, 0x22D5D4, 2)                \
  X(dsound_hook_SetEG, 0x2C24F6, 0x22D5F0, 2)                 \
  X(dsound_hook_SetFilter, 0x2C2512, 0x22D60C, 2)             \
  X(dsound_hook_SetHeadroom, 0x2C252E, 0x22D628, 2)           \
  X(dsound_hook_set_mix_bins, 0x2C254A, 0x22D644, 2)          \
  X(dsound_hook_set_mix_bins_2, 0x2C2566, 0x000000, 2)        \
  X(dsound_hook_Play, 0x2C2582, 0x22D660, 4)                  \
  X(dsound_hook_Stop, 0x2C25A6, 0x22D684, 1)                  \
  X(dsound_hook_Pause, 0x2C25BE, 0x22D69C, 2)                 \
  X(dsound_hook_SetLoopRegion, 0x2C25DA, 0x22D6B8, 3)         \
  X(dsound_hook_GetStatus, 0x2C25FA, 0x22D6D8, 2)             \
  X(dsound_hook_GetCurrentPosition, 0x2C2616, 0x22D6F4, 3)    \
  X(dsound_hook_set_current_position, 0x2C2636, 0x22D714, 2)  \
  X(dsound_hook_Lock, 0x2C2652, 0x22D730, 8)                  \
  X(dsound_hook_stream_SetVolume, 0x2C2682, 0x22D760, 2)      \
  X(dsound_hook_stream_SetLFO, 0x2C2687, 0x22D765, 2)         \
  X(dsound_hook_stream_SetEG, 0x2C268C, 0x22D76A, 2)          \
  X(dsound_hook_stream_SetFilter, 0x2C2691, 0x22D76F, 2)      \
  X(dsound_hook_stream_SetHeadroom, 0x2C2696, 0x22D774, 2)    \
  X(dsound_hook_stream_set_mix_bins, 0x2C269B, 0x22D779, 2)   \
  X(dsound_hook_stream_pause, 0x2C26A0, 0x22D77E, 2)          \
  X(dsound_hook_noop_2, 0x2C26A5, 0x22D783, 0)                \
  X(dsound_hook_accept1, 0x2C379E, 0x22E87C, 1)               \
  X(dsound_hook_SetFrequency, 0x2C37B6, 0x22E894, 2)          \
  X(dsound_hook_set_3d_parameters, 0x2C37D2, 0x22E8B0, 3)     \
  X(dsound_hook_3d_accept4, 0x2C37F2, 0x22E8D0, 4)            \
  X(dsound_hook_3d_accept5, 0x2C3816, 0x22E8F4, 5)            \
  X(dsound_hook_3d_accept3, 0x2C384B, 0x22E929, 3)            \
  X(dsound_hook_set_max_distance, 0x2C386B, 0x22E949, 3)      \
  X(dsound_hook_set_min_distance, 0x2C388F, 0x22E96D, 3)      \
  X(dsound_hook_set_3d_mode, 0x2C38B3, 0x22E991, 3)           \
  X(dsound_hook_SetPosition, 0x2C38D3, 0x22E9B1, 5)           \
  X(dsound_hook_3d_accept5_b, 0x2C3908, 0x22E9E6, 5)          \
  X(dsound_hook_3d_accept3_b, 0x2C393D, 0x22EA1B, 3)          \
  X(dsound_hook_3d_accept3_c, 0x2C3961, 0x22EA3F, 3)          \
  X(dsound_hook_3d_accept3_d, 0x2C3985, 0x22EA63, 3)          \
  X(dsound_hook_buffer_SetI3DL2Source, 0x2C39A9, 0x22EA87, 3) \
  X(dsound_hook_stream_set_frequency, 0x2C39C9, 0x22EAA7, 2)  \
  X(dsound_hook_stream_3d_notice, 0x2C39CE, 0x22EAAC, 3)      \
  X(dsound_hook_stream_3d_accept4, 0x2C39D3, 0x22EAB1, 4)     \
  X(dsound_hook_stream_3d_accept5, 0x2C39D8, 0x22EAB6, 5)     \
  X(dsound_hook_stream_3d_accept3, 0x2C3A01, 0x22EADF, 3)     \
  X(dsound_hook_stream_3d_accept3_b, 0x2C3A06, 0x22EAE4, 3)   \
  X(dsound_hook_stream_3d_accept3_c, 0x2C3A1E, 0x22EAFC, 3)   \
  X(dsound_hook_stream_3d_accept3_d, 0x2C3A36, 0x22EB14, 3)   \
  X(dsound_hook_stream_3d_accept5_b, 0x2C3A3B, 0x22EB19, 5)   \
  X(dsound_hook_stream_3d_accept5_c, 0x2C3A64, 0x22EB42, 5)   \
  X(dsound_hook_stream_3d_accept3_e, 0x2C3A8D, 0x22EB6B, 3)   \
  X(dsound_hook_stream_3d_accept3_f, 0x2C3AA5, 0x22EB83, 3)   \
  X(dsound_hook_stream_3d_accept3_g, 0x2C3ABD, 0x22EB9B, 3)   \
  X(dsound_hook_stream_SetI3DL2Source, 0x2C3AD5, 0x22EBB3, 3) \
  X(dsound_hook_listener_set_parameters, 0x2C43BD, 0x22F4B7, 3) \
  X(dsound_hook_listener_accept3, 0x2C43DD, 0x22F4D7, 3)      \
  X(dsound_hook_listener_accept3_b, 0x2C4401, 0x22F4FB, 3)    \
  X(dsound_hook_listener_set_orientation, 0x2C4425, 0x22F51F, 8) \
  X(dsound_hook_listener_SetPosition, 0x2C446F, 0x22F569, 5)  \
  X(dsound_hook_listener_set_rolloff, 0x2C44A4, 0x22F59E, 3)  \
  X(dsound_hook_listener_accept5, 0x2C44C8, 0x22F5C2, 5)      \
  X(dsound_hook_SetI3DL2Listener, 0x2C44FD, 0x22F5F7, 3)      \
  X(dsound_hook_SetBufferData, 0x2C451D, 0x22F617, 3)         \
  X(dsound_hook_CreateSoundBuffer, 0x2C4833, 0x22F92D, 4)     \
  X(dsound_hook_DirectSoundCreate, 0x2C49ED, 0x22FAE7, 3)     \
  X(dsound_hook_create_stream, 0x2C4A34, 0x22FB2E, 2)

#define DSOUND_DECLARE_HOOK(name, va0, va1, args) \
  template <int Program>                          \
  void name(void);
DSOUND_HOOKS(DSOUND_DECLARE_HOOK)
#undef DSOUND_DECLARE_HOOK

// One row of the layer's hook table.
struct DsoundHookRow {
  const char *name;
  uint32_t va[2];   // guest address in program 0 and 1; 0: not in that program
  int32_t args;     // stack argument words the hook removes
  GuestFn fn[2];    // the hook's copy for program 0 and 1
};
extern const DsoundHookRow dsound_hook_table[];  // ended by an empty row
extern const uint32_t dsound_hook_table_count;

// ---- shared helpers ----
bool dsound_trace_enabled(int program);         // KVR_DSOUND_TRACE, read once per program copy
void dsound_not_implemented(int program, const char *feature);  // logs a feature once (by identity)
uint32_t dsound_guest_alloc_zeroed(uint32_t size);  // 32-byte aligned, cleared; 0 when the heap is full
float dsound_bits_to_float(uint32_t bits);
float dsound_read_guest_float(uint32_t address);    // 0 for an unmapped address
int32_t dsound_round_to_step(float x, int32_t step);  // step * floor(x / step + 0.5)
bool dsound_movie51_enabled(void);                  // surround output and KVR_MOVIE51 not "0..."

// Puts a program copy's run-long state back to the start of a run (tests).
void dsound_test_reset(int program);
