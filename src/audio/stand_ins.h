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
  X(dsound_hook_DownloadEffectsImage, 0x2C2446, 0x000000, 20)       \
  X(dsound_hook_get_effect_data, 0x2C246D, 0x22D567, 20)            \
  X(dsound_hook_SetEffectData, 0x2C2494, 0x22D58E, 24)              \
  X(dsound_hook_set_3d_parameters, 0x2C37D2, 0x22E8B0, 12)          \
  X(dsound_hook_set_max_distance, 0x2C386B, 0x22E949, 12)           \
  X(dsound_hook_set_min_distance, 0x2C388F, 0x22E96D, 12)           \
  X(dsound_hook_set_3d_mode, 0x2C38B3, 0x22E991, 12)                \
  X(dsound_hook_SetPosition, 0x2C38D3, 0x22E9B1, 20)                \
  X(dsound_hook_buffer_SetI3DL2Source, 0x2C39A9, 0x22EA87, 12)      \
  X(dsound_hook_stream_SetI3DL2Source, 0x2C3AD5, 0x22EBB3, 12)      \
  X(dsound_hook_listener_set_parameters, 0x2C43BD, 0x22F4B7, 12)    \
  X(dsound_hook_listener_set_orientation, 0x2C4425, 0x22F51F, 32)   \
  X(dsound_hook_listener_SetPosition, 0x2C446F, 0x22F569, 20)       \
  X(dsound_hook_listener_set_rolloff, 0x2C44A4, 0x22F59E, 12)       \
  X(dsound_hook_SetI3DL2Listener, 0x2C44FD, 0x22F5F7, 12)           \

#define AUDIO_STAND_IN_PROBES(X) \

STAND_IN_LAYER_DECLARE(AUDIO_STAND_IN_HOOKS, AUDIO_STAND_IN_PROBES, audio)
