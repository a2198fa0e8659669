// The register thread and its pieces: acknowledgements, the push-buffer follower, the bring-up
// lists and the framebuffer checksum trace.
#include "kernel/hardware/register_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "host/clock.h"
#include "host/thread.h"
#include "kernel/kernel.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/layout.h"
#include "kernel/services/time.h"

constexpr uint32_t WINDOW_BASE = 0x80000000;
constexpr uint32_t WINDOW_END = 0x84000000;

// ---- the push-buffer scanner ----

static const PushBufferHooks no_hooks = {nullptr, nullptr};
static std::atomic<const PushBufferHooks *> pb_hooks{&no_hooks};

void xbox_PushBufferSetHooks(const PushBufferHooks *hooks) { pb_hooks.store(hooks ? hooks : &no_hooks); }

static void pb_scan(uint32_t start, uint32_t end) {
  const PushBufferHooks *h = pb_hooks.load();
  if (h->scan) h->scan(start, end);
}

static void pb_report(void) {
  const PushBufferHooks *h = pb_hooks.load();
  if (h->report) h->report();
}

// ---- the acknowledgement table ----

enum RegisterAction { REG_CLEAR_BIT16, REG_CLEAR, REG_SET_BIT4 };
struct RegisterAck {
  uint32_t address;
  RegisterAction action;
};
static const RegisterAck acks[] = {
    {0xFD100410, REG_CLEAR_BIT16},
    {0xFD000100, REG_CLEAR},  // interrupt status registers, acknowledged by clearing
    {0xFD001100, REG_CLEAR},
    {0xFD002100, REG_CLEAR},
    {0xFD400100, REG_CLEAR},
    {0xFD600100, REG_CLEAR},
    {0xFD002400, REG_SET_BIT4},  // busy and empty flags settled
    {0xFD003214, REG_SET_BIT4},
};

size_t xbox_RegisterAckCount(void) {
  size_t n = 0;
  for (const RegisterAck &a : acks) n += a.action != REG_SET_BIT4;
  return n;
}

static void acknowledge(void) {
  for (const RegisterAck &a : acks) {
    uint32_t v = guest_read32(a.address);
    if (a.action == REG_CLEAR_BIT16 && (v & 0x10000)) guest_write32(a.address, v & ~0x10000u);
    if (a.action == REG_CLEAR && v) guest_write32(a.address, 0);
    if (a.action == REG_SET_BIT4 && !(v & 0x10)) guest_write32(a.address, v | 0x10);
  }
}

// ---- bring-up lists ----

// The number in C notation at *p; false (and *p unchanged) when none stands there.
static bool parse_number(const char **p, uint32_t *out) {
  char *end;
  unsigned long v = strtoul(*p, &end, 0);
  if (end == *p) return false;
  *out = (uint32_t)v;
  *p = end;
  return true;
}

// Comma-separated entries, each a number, with values an optional ":value" after it; at most
// `chars` characters of text read, parsing ends at the first text that is not a number.
static int parse_list(const char *text, size_t chars, bool with_values, RegisterPoke out[REG_BRINGUP_MAX]) {
  if (!text) return 0;
  char buffer[192];
  snprintf(buffer, chars + 1 < sizeof buffer ? chars + 1 : sizeof buffer, "%s", text);
  const char *p = buffer;
  int n = 0;
  while (n < REG_BRINGUP_MAX && parse_number(&p, &out[n].address)) {
    out[n].value = 0;
    if (with_values && *p == ':') {
      p++;
      if (!parse_number(&p, &out[n].value)) break;
    }
    n++;
    if (*p != ',') break;
    p++;
  }
  return n;
}

int xbox_RegisterParseAckList(const char *text, uint32_t out[REG_BRINGUP_MAX]) {
  RegisterPoke entries[REG_BRINGUP_MAX];
  int n = parse_list(text, 127, false, entries);
  for (int i = 0; i < n; i++) out[i] = entries[i].address;
  return n;
}

int xbox_RegisterParsePokeList(const char *text, RegisterPoke out[REG_BRINGUP_MAX]) {
  return parse_list(text, 191, true, out);
}

uint32_t xbox_PushBufferReportInterval(const char *text) {
  if (!text) return 10000;
  unsigned long v = strtoul(text, nullptr, 10);
  return v < 100 ? 100 : v > 0xFFFFFFFFul ? 0xFFFFFFFFu : (uint32_t)v;
}

bool xbox_GuestWriteOk(uint32_t va, uint32_t fs_base) {
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  if (!layout || !layout->host_base || va < fs_base) return false;
  if (va >= WINDOW_BASE && va < WINDOW_END) return layout->contiguous_window && va <= WINDOW_END - 4;
  return (uint64_t)va + 4 <= layout->ram_size && guest_ptr(va, 4);
}

// ---- the push-buffer follower ----

PushBufferFollower xbox_PushBufferFollowerNew(uint32_t report_interval_ms, bool trace, bool wrap_trace) {
  PushBufferFollower f = {};
  f.lowest = 0xFFFFFFFFu;
  f.report_interval_ms = report_interval_ms;
  f.trace = trace;
  f.wrap_trace = wrap_trace;
  return f;
}

static uint32_t window_address(uint32_t pointer) { return (pointer & 0x0FFFFFFF) | WINDOW_BASE; }

uint32_t xbox_PushBufferFollow(PushBufferFollower *f, uint32_t put, uint32_t get, uint64_t now_ms) {
  if (put == f->last_put && now_ms - f->last_update_ms <= REG_PB_IDLE_MS) return get;
  // A write pointer of 0 is a push buffer not set up yet: it starts no range and bounds none.
  if (put) {
    if (put < f->lowest) f->lowest = put;
    if (put > f->highest) f->highest = put;
  }
  uint32_t previous = f->last_put;
  if (previous && put > previous) {
    pb_scan(window_address(previous), window_address(put));
  } else if (previous && put < previous) {
    if (previous < f->highest) pb_scan(window_address(previous), window_address(f->highest));
    if (f->lowest < put) pb_scan(window_address(f->lowest), window_address(put));
    if (f->wrap_trace && f->wraps_traced < 8) {
      f->wraps_traced++;
      xbox_Print("  [NV2A] pushbuffer wrapped (0x%08X -> 0x%08X)\n", previous, put);
    }
  }
  if (f->trace && now_ms - f->last_report_ms > f->report_interval_ms) {
    pb_report();
    f->last_report_ms = now_ms;
  }
  f->last_put = put;
  f->last_update_ms = now_ms;
  if (f->trace) {
    xbox_Print("  [NV2A] DMA_PUT = 0x%08X  DMA_GET = 0x%08X%s\n", put, get, put == get ? "" : "  (GPU behind)");
  }
  return put;
}

// ---- the framebuffer checksum trace ----

bool xbox_FramebufferChecksum(FramebufferTrace *t, uint64_t now_ms) {
  if (!t->address || (t->summed && now_ms - t->last_ms < REG_FB_INTERVAL_MS)) return false;
  // The length in 64 bits and the range checked against every guest window: display framebuffers
  // live in the contiguous window, and pitch x 480 can pass 4 GiB.
  uint64_t bytes = (uint64_t)t->pitch * REG_FB_LINES;
  if (!bytes || !guest_range_ok(t->address, bytes)) return false;
  uint32_t words = (uint32_t)(bytes / 4), nonzero = 0, sum = 0;
  for (uint32_t i = 0; i < words; i++) {
    uint32_t w = guest_read32(t->address + 4 * i);
    sum = sum * 33 + w;
    nonzero += w != 0;
  }
  xbox_Print("  [FB] 0x%08X sum=%08X nonzero=%u/%u %s\n", t->address, sum, nonzero, words,
             t->summed && sum == t->last_sum ? "same" : "CHANGED");
  t->last_sum = sum;
  t->last_ms = now_ms;
  t->summed = true;
  return true;
}

// ---- the thread ----

struct RegisterThreadState {
  bool trace;
  int ack_count, poke_count;
  uint32_t dsp_acks[REG_BRINGUP_MAX];
  RegisterPoke pokes[REG_BRINGUP_MAX];
  PushBufferFollower follower;
  uint32_t display_start;
};

static HostThread *register_thread;
static std::atomic<bool> register_stop{false};
static std::atomic<uint64_t> register_ticks{0};
static RegisterThreadState state;
static std::atomic<uint32_t> fb_address{0}, fb_pitch{0};

void xbox_SetFramebuffer(uint32_t va, uint32_t pitch) {
  fb_pitch.store(pitch);
  fb_address.store(va);
}

void xbox_FrameCountersTick(void) {}

static void tick(RegisterThreadState *s, FramebufferTrace *fb, uint32_t fs_base) {
  uint64_t now = xbox_MsClock();
  acknowledge();
  for (int i = 0; i < s->ack_count; i++)
    if (xbox_GuestWriteOk(s->dsp_acks[i], fs_base) && guest_read32(s->dsp_acks[i])) guest_write32(s->dsp_acks[i], 0);
  for (int i = 0; i < s->poke_count; i++) {
    const RegisterPoke &p = s->pokes[i];
    if (xbox_GuestWriteOk(p.address, fs_base) && guest_read32(p.address) != p.value) guest_write32(p.address, p.value);
  }
  if (s->trace) {
    fb->address = fb_address.load();
    fb->pitch = fb_pitch.load();
    xbox_FramebufferChecksum(fb, now);
  }
  uint32_t get = guest_read32(REG_PB_GET);
  uint32_t next = xbox_PushBufferFollow(&s->follower, guest_read32(REG_PB_PUT), get, now);
  if (next != get) guest_write32(REG_PB_GET, next);
  uint32_t display = guest_read32(REG_PCRTC_START);
  if (s->trace && display != s->display_start) xbox_Print("  [NV2A] PCRTC_START = 0x%08X\n", display);
  s->display_start = display;
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  if (layout && (layout->apertures & 2) && !layout->apu_trapped)
    guest_write32(REG_APU_COUNTER, guest_read32(REG_APU_COUNTER) + 1);
  guest_write32(xbox_KernelDataBlock() + 32, (uint32_t)now);
}

static int register_thread_main(void *) {
  FramebufferTrace fb = {};
  uint32_t fs_base = guest_state().fs_base;
  while (!register_stop.load()) {
    tick(&state, &fb, fs_base);
    register_ticks.fetch_add(1);
    host_delay_ns(1000000);
  }
  return 0;
}

bool xbox_RegisterThreadStart(bool trace) {
  if (register_thread) return false;
  RegisterThreadState &s = state;
  s = RegisterThreadState{};
  s.trace = trace;
  s.ack_count = xbox_RegisterParseAckList(getenv("RECOMP_DSP_ACK"), s.dsp_acks);
  if (s.ack_count) xbox_Print("  DSP ack: %d command word(s) will be completed immediately\n", s.ack_count);
  s.poke_count = xbox_RegisterParsePokeList(getenv("RECOMP_POKE"), s.pokes);
  if (s.poke_count) xbox_Print("  POKE: holding %d guest global(s) -- bring-up probe, not a fix\n", s.poke_count);
  s.follower = xbox_PushBufferFollowerNew(xbox_PushBufferReportInterval(getenv("RECOMP_PB_REPORT_MS")), trace,
                                          getenv("RECOMP_PB_WRAP_TRACE") != nullptr);
  s.follower.last_report_ms = xbox_MsClock();
  register_stop.store(false);
  register_ticks.store(0);
  register_thread = host_thread_create("nv2a-regs", register_thread_main, nullptr);
  if (!register_thread) {
    xbox_Print("  WARNING: register thread not started; the title's register polls will not settle\n");
    return false;
  }
  xbox_Print("  NV2A busy-bit ack: %zu register(s) acknowledged\n", xbox_RegisterAckCount());
  return true;
}

void xbox_RegisterThreadStop(void) {
  if (!register_thread) return;
  register_stop.store(true);
  host_thread_join(register_thread);
  register_thread = nullptr;
}

bool xbox_RegisterThreadRunning(void) { return register_thread != nullptr; }

uint64_t xbox_RegisterThreadTicks(void) { return register_ticks.load(); }
