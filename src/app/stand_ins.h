// Stand-ins for the `patch_`, `pool_` and `widescreen_` hooks and probes of the
// programs' lists that are not built yet.
//
// One row per name: X(name, program-0 address, program-1 address[, argument bytes]), an address of
// 0 where that program's list has no entry. A hook runs its hooked translation, or returns with
// EAX 0 and its argument bytes popped; a probe does nothing. Building the real one deletes its row
// here, defines the template and instantiates it for programs 0 and 1 in its own file, and adds
// the name to the built names of the stand-ins test (tests/app/stand_ins_test.cpp).
#pragma once
#include <cstdint>

#include "guest/stand_in.h"

#define APP_STAND_IN_HOOKS(X) \
  X(patch_extras_unlocked, 0x0309B0, 0x000000, STAND_IN_ARGS_UNKNOWN)   \
  X(patch_game_started, 0x03D020, 0x000000, STAND_IN_ARGS_UNKNOWN)      \
  X(pool_hook_add_callback, 0x044830, 0x000000, 0)                      \
  X(pool_hook_run_callbacks, 0x044A20, 0x000000, STAND_IN_ARGS_UNKNOWN) \
  X(pool_hook_RtlAllocateHeap, 0x230435, 0x000000, 12)                  \
  X(pool_hook_RtlFreeHeap, 0x230BEC, 0x000000, 12)                      \
  X(patch_widescreen_query, 0x281330, 0x000000, STAND_IN_ARGS_UNKNOWN)  \

#define APP_STAND_IN_PROBES(X) \
  X(patch_launch_ts1, 0x0B8080, 0x000000)        \
  X(patch_skip_logos, 0x0C0940, 0x000000)        \
  X(widescreen_log_hud_poly, 0x000000, 0x1321D8) \

STAND_IN_LAYER_DECLARE(APP_STAND_IN_HOOKS, APP_STAND_IN_PROBES, app)
