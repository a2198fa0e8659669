// Stand-ins for the `dsound_` and `cri_` hooks of the programs' lists that are not built yet.
//
// One row per name: X(name, program-0 address, program-1 address[, argument bytes]), an address of
// 0 where that program's list has no entry. A hook runs its hooked translation, or returns with
// EAX 0 and its argument bytes popped; a probe does nothing. Building the real one deletes its row
// here, defines the template and instantiates it for programs 0 and 1 in its own file, and adds
// the name to the built names of the stand-ins test (tests/app/stand_ins_test.cpp).
#pragma once
#include <cstdint>

#include "guest/stand_in.h"

#define AUDIO_STAND_IN_HOOKS(X) \
  X(cri_hook_lock, 0x233BD0, 0x200AC0, 0)                           \
  X(cri_hook_unlock, 0x233C10, 0x200B00, 0)                         \
  X(cri_hook_wait_ready, 0x233CB0, 0x200BA0, STAND_IN_ARGS_UNKNOWN) \
  X(cri_hook_locked_call, 0x236080, 0x202370, 0)                    \
  X(cri_hook_locked_callbacks, 0x236BC0, 0x203D40, 4)               \
  X(dsound_hook_stream_add_ref, 0x2C1D21, 0x22CEAC, 4)              \
  X(dsound_hook_stream_release, 0x2C1D68, 0x22CEF3, 4)              \
  X(dsound_hook_stream_get_info, 0x2C1DB6, 0x22CF41, 8)             \
  X(dsound_hook_stream_check, 0x2C1E1D, 0x22CFA8, 4)                \
  X(dsound_hook_stream_flush, 0x2C1E6A, 0x22CFF5, 4)                \
  X(dsound_hook_stream_get_status, 0x2C1EB7, 0x22D042, 8)           \
  X(dsound_hook_stream_Process, 0x2C1F08, 0x22D093, 12)             \
  X(dsound_hook_DownloadEffectsImage, 0x2C2446, 0x000000, 20)       \
  X(dsound_hook_get_effect_data, 0x2C246D, 0x22D567, 20)            \
  X(dsound_hook_SetEffectData, 0x2C2494, 0x22D58E, 24)              \
  X(dsound_hook_stream_SetVolume, 0x2C2682, 0x22D760, 8)            \
  X(dsound_hook_stream_SetHeadroom, 0x2C2696, 0x22D774, 8)          \
  X(dsound_hook_stream_set_mix_bins, 0x2C269B, 0x22D779, 8)         \
  X(dsound_hook_stream_pause, 0x2C26A0, 0x22D77E, 8)                \
  X(dsound_hook_set_3d_parameters, 0x2C37D2, 0x22E8B0, 12)          \
  X(dsound_hook_set_max_distance, 0x2C386B, 0x22E949, 12)           \
  X(dsound_hook_set_min_distance, 0x2C388F, 0x22E96D, 12)           \
  X(dsound_hook_set_3d_mode, 0x2C38B3, 0x22E991, 12)                \
  X(dsound_hook_SetPosition, 0x2C38D3, 0x22E9B1, 20)                \
  X(dsound_hook_buffer_SetI3DL2Source, 0x2C39A9, 0x22EA87, 12)      \
  X(dsound_hook_stream_set_frequency, 0x2C39C9, 0x22EAA7, 8)        \
  X(dsound_hook_stream_SetI3DL2Source, 0x2C3AD5, 0x22EBB3, 12)      \
  X(dsound_hook_listener_set_parameters, 0x2C43BD, 0x22F4B7, 12)    \
  X(dsound_hook_listener_set_orientation, 0x2C4425, 0x22F51F, 32)   \
  X(dsound_hook_listener_SetPosition, 0x2C446F, 0x22F569, 20)       \
  X(dsound_hook_listener_set_rolloff, 0x2C44A4, 0x22F59E, 12)       \
  X(dsound_hook_SetI3DL2Listener, 0x2C44FD, 0x22F5F7, 12)           \
  X(dsound_hook_create_stream, 0x2C4A34, 0x22FB2E, 8)               \

#define AUDIO_STAND_IN_PROBES(X) \

STAND_IN_LAYER_DECLARE(AUDIO_STAND_IN_HOOKS, AUDIO_STAND_IN_PROBES, audio)
