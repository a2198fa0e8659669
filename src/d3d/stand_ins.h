// Stand-ins for the `d3d_` hooks and probes, and program 1's frame limiter, of the programs' lists
// that are not built yet.
//
// One row per name: X(name, program-0 address, program-1 address[, argument bytes]), an address of
// 0 where that program's list has no entry. A hook runs its hooked translation, or returns with
// EAX 0 and its argument bytes popped; a probe does nothing. Building the real one deletes its row
// here, defines the template and instantiates it for programs 0 and 1 in its own file, and adds
// the name to the built names of the stand-ins test (tests/app/stand_ins_test.cpp).
#pragma once
#include <cstdint>

#include "guest/stand_in.h"

#define D3D_STAND_IN_HOOKS(X) \

#define D3D_STAND_IN_PROBES(X)

STAND_IN_LAYER_DECLARE(D3D_STAND_IN_HOOKS, D3D_STAND_IN_PROBES, d3d)
