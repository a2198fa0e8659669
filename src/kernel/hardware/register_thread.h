// The register thread: a host thread that keeps the graphics and media-processor registers the
// title polls looking alive (interrupt status acknowledged, busy bits settled, the push-buffer
// read pointer following the write pointer), hands new push-buffer words to the push-buffer
// scanner, applies the RECOMP_DSP_ACK and RECOMP_POKE bring-up lists and refreshes the tick
// count of KernelDataBlock, once a millisecond. It never runs guest code and takes no lock; every
// write it makes is one aligned u32 store, as hardware would.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  REG_PB_PUT = 0xFD800040,        // push-buffer write pointer
  REG_PB_GET = 0xFD800044,        // push-buffer read pointer
  REG_PCRTC_START = 0xFD600800,   // display start address
  REG_APU_COUNTER = 0xFE820010,   // incremented every tick
  REG_FB_LINES = 480,
  REG_PB_IDLE_MS = 2000,          // the follower updates at least this often
  REG_FB_INTERVAL_MS = 1000,
};

enum { REG_BRINGUP_MAX = 8 };  // entries of each bring-up list

// ---- the push-buffer scanner (registered by the layer that has it; empty until then) ----
struct PushBufferHooks {
  void (*scan)(uint32_t start, uint32_t end);  // xbox_PushBufferScan: contiguous-window range of new words
  void (*report)(void);                        // xbox_PushBufferReport: the inventory
};
void xbox_PushBufferSetHooks(const PushBufferHooks *hooks);  // kept, not copied; null removes them

// ---- bring-up lists ----
struct RegisterPoke {
  uint32_t address, value;
};
// RECOMP_DSP_ACK text: up to 8 comma-separated numbers in C notation (127 characters read); the count.
int xbox_RegisterParseAckList(const char *text, uint32_t out[REG_BRINGUP_MAX]);
// RECOMP_POKE text: up to 8 comma-separated address[:value] entries (191 characters read); the count.
int xbox_RegisterParsePokeList(const char *text, RegisterPoke out[REG_BRINGUP_MAX]);
// RECOMP_PB_REPORT_MS text: decimal, raised to 100; 10,000 when null.
uint32_t xbox_PushBufferReportInterval(const char *text);
// The u32 at va may be written for a guest thread whose thread block is at fs_base: in RAM, or in
// the contiguous window when it exists, and not below fs_base.
bool xbox_GuestWriteOk(uint32_t va, uint32_t fs_base);

// ---- the push-buffer follower ----
struct PushBufferFollower {
  uint32_t last_put;         // 0 while no pointer was seen
  uint64_t last_update_ms;
  uint32_t lowest, highest;  // non-zero write pointers seen
  uint64_t last_report_ms;
  uint32_t report_interval_ms;
  bool trace, wrap_trace;
  int wraps_traced;
};
// A follower in its starting state (trace flag and RECOMP_PB_WRAP_TRACE given).
PushBufferFollower xbox_PushBufferFollowerNew(uint32_t report_interval_ms, bool trace, bool wrap_trace);
// One tick with the write pointer put and the read pointer get at now_ms: scans and reports as due
// through the hooks; the read pointer to store afterwards (get while there was no update).
uint32_t xbox_PushBufferFollow(PushBufferFollower *f, uint32_t put, uint32_t get, uint64_t now_ms);

// ---- the framebuffer checksum trace ----
struct FramebufferTrace {
  uint32_t address, pitch;  // 0 address: none set
  uint64_t last_ms;         // time of the last checksum (0 before)
  uint32_t last_sum;
  bool summed;              // a checksum was taken
};
// At most once a second: the checksum line for the framebuffer when its pitch x 480 bytes lie in
// one guest window (RAM, the contiguous window or its tiled alias); false when nothing was summed.
bool xbox_FramebufferChecksum(FramebufferTrace *t, uint64_t now_ms);

// ---- the thread ----
// Reads the bring-up lists, starts the thread and prints the acknowledgement line. False when the
// thread could not be started or runs already. Call once the graphics aperture exists.
bool xbox_RegisterThreadStart(bool trace);
void xbox_RegisterThreadStop(void);    // sets the stop flag and waits for the thread; nothing when none runs
bool xbox_RegisterThreadRunning(void);
uint64_t xbox_RegisterThreadTicks(void);  // ticks done since the start
size_t xbox_RegisterAckCount(void);    // registers the acknowledgement clears (6)
void xbox_SetFramebuffer(uint32_t va, uint32_t pitch);  // the display-mode bridge's framebuffer, for the trace
void xbox_FrameCountersTick(void);     // the reference renderer's flip; no frame counters exist, so nothing
