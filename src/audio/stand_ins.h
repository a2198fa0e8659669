// Stand-ins for the `dsound_` and `cri_` hooks of the programs' lists that are not built yet.
//
// One row per name: X(name, program-0 address, program-1 address[, argument bytes]), an address of
// 0 where that program's list has no entry. A hook runs its hooked translation, or returns with
// EAX 0 and its argument bytes popped; a probe does nothing. Building the real one deletes its row
// here (and defines the template for programs 0 and 1 in its own file).
#pragma once
#include <cstdint>

#include "guest/stand_in.h"

#define AUDIO_STAND_IN_HOOKS(X) \
  X(cri_hook_lock, 0x233BD0, 0x200AC0, 0)                           \
  X(cri_hook_unlock, 0x233C10, 0x200B00, 0)                         \
  X(cri_hook_wait_ready, 0x233CB0, 0x200BA0, STAND_IN_ARGS_UNKNOWN) \
  X(cri_hook_locked_call, 0x236080, 0x202370, 0)                    \
  X(cri_hook_locked_callbacks, 0x236BC0, 0x203D40, 4)               \
  X(dsound_hook_object_add_ref, 0x2C127D, 0x22C4AE, 4)              \
  X(dsound_hook_object_release, 0x2C1293, 0x22C4C4, 4)              \
  X(dsound_hook_unlock, 0x2C12A9, 0x22C4DA, 20)                     \
  X(dsound_hook_buffer_add_ref, 0x2C12AE, 0x22C4DF, 4)              \
  X(dsound_hook_Release, 0x2C12C4, 0x22C4F5, 4)                     \
  X(dsound_hook_noop, 0x2C12DA, 0x22C50B, 0)                        \
  X(dsound_hook_stream_add_ref, 0x2C1D21, 0x22CEAC, 4)              \
  X(dsound_hook_stream_release, 0x2C1D68, 0x22CEF3, 4)              \
  X(dsound_hook_stream_get_info, 0x2C1DB6, 0x22CF41, 8)             \
  X(dsound_hook_stream_check, 0x2C1E1D, 0x22CFA8, 4)                \
  X(dsound_hook_stream_flush, 0x2C1E6A, 0x22CFF5, 4)                \
  X(dsound_hook_stream_get_status, 0x2C1EB7, 0x22D042, 8)           \
  X(dsound_hook_stream_Process, 0x2C1F08, 0x22D093, 12)             \
  X(dsound_hook_get_caps, 0x2C240E, 0x22D52F, 8)                    \
  X(dsound_hook_GetSpeakerConfig, 0x2C242A, 0x22D54B, 8)            \
  X(dsound_hook_DownloadEffectsImage, 0x2C2446, 0x000000, 20)       \
  X(dsound_hook_get_effect_data, 0x2C246D, 0x22D567, 20)            \
  X(dsound_hook_SetEffectData, 0x2C2494, 0x22D58E, 24)              \
  X(dsound_hook_SetVolume, 0x2C24BE, 0x22D5B8, 8)                   \
  X(dsound_hook_SetLFO, 0x2C24DA, 0x22D5D4, 8)                      \
  X(dsound_hook_SetEG, 0x2C24F6, 0x22D5F0, 8)                       \
  X(dsound_hook_SetFilter, 0x2C2512, 0x22D60C, 8)                   \
  X(dsound_hook_SetHeadroom, 0x2C252E, 0x22D628, 8)                 \
  X(dsound_hook_set_mix_bins, 0x2C254A, 0x22D644, 8)                \
  X(dsound_hook_set_mix_bins_2, 0x2C2566, 0x000000, 8)              \
  X(dsound_hook_Play, 0x2C2582, 0x22D660, 16)                       \
  X(dsound_hook_Stop, 0x2C25A6, 0x22D684, 4)                        \
  X(dsound_hook_Pause, 0x2C25BE, 0x22D69C, 8)                       \
  X(dsound_hook_SetLoopRegion, 0x2C25DA, 0x22D6B8, 12)              \
  X(dsound_hook_GetStatus, 0x2C25FA, 0x22D6D8, 8)                   \
  X(dsound_hook_GetCurrentPosition, 0x2C2616, 0x22D6F4, 12)         \
  X(dsound_hook_set_current_position, 0x2C2636, 0x22D714, 8)        \
  X(dsound_hook_Lock, 0x2C2652, 0x22D730, 32)                       \
  X(dsound_hook_stream_SetVolume, 0x2C2682, 0x22D760, 8)            \
  X(dsound_hook_stream_SetLFO, 0x2C2687, 0x22D765, 8)               \
  X(dsound_hook_stream_SetEG, 0x2C268C, 0x22D76A, 8)                \
  X(dsound_hook_stream_SetFilter, 0x2C2691, 0x22D76F, 8)            \
  X(dsound_hook_stream_SetHeadroom, 0x2C2696, 0x22D774, 8)          \
  X(dsound_hook_stream_set_mix_bins, 0x2C269B, 0x22D779, 8)         \
  X(dsound_hook_stream_pause, 0x2C26A0, 0x22D77E, 8)                \
  X(dsound_hook_noop_2, 0x2C26A5, 0x22D783, 0)                      \
  X(dsound_hook_accept1, 0x2C379E, 0x22E87C, 4)                     \
  X(dsound_hook_SetFrequency, 0x2C37B6, 0x22E894, 8)                \
  X(dsound_hook_set_3d_parameters, 0x2C37D2, 0x22E8B0, 12)          \
  X(dsound_hook_3d_accept4, 0x2C37F2, 0x22E8D0, 16)                 \
  X(dsound_hook_3d_accept5, 0x2C3816, 0x22E8F4, 20)                 \
  X(dsound_hook_3d_accept3, 0x2C384B, 0x22E929, 12)                 \
  X(dsound_hook_set_max_distance, 0x2C386B, 0x22E949, 12)           \
  X(dsound_hook_set_min_distance, 0x2C388F, 0x22E96D, 12)           \
  X(dsound_hook_set_3d_mode, 0x2C38B3, 0x22E991, 12)                \
  X(dsound_hook_SetPosition, 0x2C38D3, 0x22E9B1, 20)                \
  X(dsound_hook_3d_accept5_b, 0x2C3908, 0x22E9E6, 20)               \
  X(dsound_hook_3d_accept3_b, 0x2C393D, 0x22EA1B, 12)               \
  X(dsound_hook_3d_accept3_c, 0x2C3961, 0x22EA3F, 12)               \
  X(dsound_hook_3d_accept3_d, 0x2C3985, 0x22EA63, 12)               \
  X(dsound_hook_buffer_SetI3DL2Source, 0x2C39A9, 0x22EA87, 12)      \
  X(dsound_hook_stream_set_frequency, 0x2C39C9, 0x22EAA7, 8)        \
  X(dsound_hook_stream_3d_notice, 0x2C39CE, 0x22EAAC, 12)           \
  X(dsound_hook_stream_3d_accept4, 0x2C39D3, 0x22EAB1, 16)          \
  X(dsound_hook_stream_3d_accept5, 0x2C39D8, 0x22EAB6, 20)          \
  X(dsound_hook_stream_3d_accept3, 0x2C3A01, 0x22EADF, 12)          \
  X(dsound_hook_stream_3d_accept3_b, 0x2C3A06, 0x22EAE4, 12)        \
  X(dsound_hook_stream_3d_accept3_c, 0x2C3A1E, 0x22EAFC, 12)        \
  X(dsound_hook_stream_3d_accept3_d, 0x2C3A36, 0x22EB14, 12)        \
  X(dsound_hook_stream_3d_accept5_b, 0x2C3A3B, 0x22EB19, 20)        \
  X(dsound_hook_stream_3d_accept5_c, 0x2C3A64, 0x22EB42, 20)        \
  X(dsound_hook_stream_3d_accept3_e, 0x2C3A8D, 0x22EB6B, 12)        \
  X(dsound_hook_stream_3d_accept3_f, 0x2C3AA5, 0x22EB83, 12)        \
  X(dsound_hook_stream_3d_accept3_g, 0x2C3ABD, 0x22EB9B, 12)        \
  X(dsound_hook_stream_SetI3DL2Source, 0x2C3AD5, 0x22EBB3, 12)      \
  X(dsound_hook_listener_set_parameters, 0x2C43BD, 0x22F4B7, 12)    \
  X(dsound_hook_listener_accept3, 0x2C43DD, 0x22F4D7, 12)           \
  X(dsound_hook_listener_accept3_b, 0x2C4401, 0x22F4FB, 12)         \
  X(dsound_hook_listener_set_orientation, 0x2C4425, 0x22F51F, 32)   \
  X(dsound_hook_listener_SetPosition, 0x2C446F, 0x22F569, 20)       \
  X(dsound_hook_listener_set_rolloff, 0x2C44A4, 0x22F59E, 12)       \
  X(dsound_hook_listener_accept5, 0x2C44C8, 0x22F5C2, 20)           \
  X(dsound_hook_SetI3DL2Listener, 0x2C44FD, 0x22F5F7, 12)           \
  X(dsound_hook_SetBufferData, 0x2C451D, 0x22F617, 12)              \
  X(dsound_hook_CreateSoundBuffer, 0x2C4833, 0x22F92D, 16)          \
  X(dsound_hook_DirectSoundCreate, 0x2C49ED, 0x22FAE7, 12)          \
  X(dsound_hook_create_stream, 0x2C4A34, 0x22FB2E, 8)               \

#define AUDIO_STAND_IN_PROBES(X) \

STAND_IN_LAYER_DECLARE(AUDIO_STAND_IN_HOOKS, AUDIO_STAND_IN_PROBES, audio)
