// The Direct3D layer's record of start-up's settings and folders.
#include "d3d/d3d_callbacks.h"

#include <atomic>

// Holds one atomic pointer to the callback table in use: the built-in defaults from process start,
// a registered table afterwards, and the defaults again after a null registration, so a reader
// always gets a table.
static const uint8_t default_depth_reversed = 1, default_gpu_vertex = 1, default_gpu_fixed = 1;
static const char *no_folder(void) { return ""; }
static const D3dCallbacks defaults = {&default_depth_reversed, &default_gpu_vertex, &default_gpu_fixed, no_folder, {}, {}, {}, {}};

static std::atomic<const D3dCallbacks *> registered{&defaults};

void d3d_set_callbacks(const D3dCallbacks *callbacks) { registered.store(callbacks ? callbacks : &defaults); }

const D3dCallbacks *d3d_callbacks(void) { return registered.load(std::memory_order_acquire); }
