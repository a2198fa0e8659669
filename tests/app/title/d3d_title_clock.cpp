// The Direct3D titles' injected clock, linked into the programs of the titles that use it: the
// layer runs on a clock that only its own sleeps move, so a sleep moves the clock by the time asked
// at once and pacing costs no real time.
#include <atomic>

#include "d3d/d3d.h"
#include "host/clock.h"

static std::atomic<uint64_t> title_clock;
static uint64_t title_clock_ns(void) { return title_clock.load(); }
static void title_sleep(uint64_t ns) { title_clock.fetch_add(ns); }

template <int Program>
void d3d_title_clock_probe(void) {
  title_clock.store(host_clock_ns());
  static const D3dClockSeam seam = {title_clock_ns, title_sleep, nullptr, nullptr};
  d3d_set_clock(&seam);
}

template void d3d_title_clock_probe<0>(void);
template void d3d_title_clock_probe<1>(void);
