// Debug service, peek and watch.
#include "kernel/diagnostics/debug_service.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "host/console.h"
#include "host/thread.h"
#include "host/watch.h"
#include "kernel/memory/layout.h"

enum {
  LINE_BYTES = 512,
  PEEK_TEXT_MAX = 255,
  CHAIN_POLL_MS = 20,
  CHAIN_TRIES = 15000,
  STACK_WORDS = 256,
  STACK_RETURNS_MAX = 12,
  STACK_RAW_WORDS = 24,
};

// ---- debug service ----

void xbox_DebugServiceCall(uint32_t service, uint32_t argument) {
  if (service != 1) {
    host_write_stderrf("[GUEST] DebugService %u (arg 0x%08X), ignored\n", service, argument);
    return;
  }
  if (!argument) return;
  // The counted string and its text are the guest's: both are checked before they are read.
  const uint8_t *counted = (const uint8_t *)guest_ptr(argument, 8);
  uint16_t length = 0;
  uint32_t text_va = 0;
  if (counted) {
    memcpy(&length, counted, 2);
    memcpy(&text_va, counted + 4, 4);
  }
  if (counted && (!length || !text_va)) return;
  const char *text = counted ? (const char *)guest_ptr(text_va, length) : nullptr;
  if (!text) {
    host_write_stderrf("[GUEST] DebugService 1 (arg 0x%08X): string outside guest memory, ignored\n", argument);
    return;
  }
  // Printed as text: it ends at a NUL inside the counted length.
  size_t shown = strnlen(text, length);
  bool ends_line = shown && text[shown - 1] == '\n';
  char line[LINE_BYTES];
  const char *prefix = "[GUEST] ";
  size_t n = strlen(prefix);
  memcpy(line, prefix, n);
  if (shown < sizeof line - n - 1) {  // one write for the whole line
    memcpy(line + n, text, shown);
    n += shown;
    if (!ends_line) line[n++] = '\n';
    host_write_stderr(line, n);
    return;
  }
  host_write_stderr(line, n);
  host_write_stderr(text, shown);
  if (!ends_line) host_write_stderr("\n", 1);
}

// ---- address expressions ----

struct DebugWindow {
  uint32_t start;
  uint32_t size;
  uint32_t aperture_bit;  // bit of MemoryLayoutInfo::apertures; 0: RAM or the contiguous window
};

static const DebugWindow debug_windows[] = {
    {0x10000, 0, 0},                                  // RAM: as long as the RAM size, from 0x10000
    {0x80000000, 64u << 20, 0},                       // contiguous window
    {GUEST_NV2A_APERTURE, 16u << 20, 1},              // graphics registers
    {GUEST_MCPX_APERTURE, 8u << 20, 2},               // media processor
    {GUEST_FLASH_APERTURE, 1u << 20, 4},              // flash
};

bool xbox_DebugMapped(uint32_t va) {
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  if (!guest_mem_base || !layout) return false;
  for (const DebugWindow &w : debug_windows) {
    uint64_t end = (uint64_t)w.start + (w.size ? w.size : layout->ram_size);
    if (w.start == 0x80000000 && !layout->contiguous_window) continue;
    if (w.aperture_bit && !(layout->apertures & w.aperture_bit)) continue;
    if (va >= w.start && (uint64_t)va + 4 <= end) return true;
  }
  return false;
}

// A mapped word, read without faulting (an aperture page may be kept inaccessible).
static bool read_mapped(uint32_t va, uint32_t *out) { return xbox_DebugMapped(va) && guest_try_read32(va, out); }

bool xbox_DebugExpressionParse(const char *text, DebugExpression *out, const char **end) {
  *out = {};
  const char *p = text;
  while (*p == ' ') p++;
  while (*p == '[') {
    out->depth++;
    p++;
  }
  char *after = nullptr;
  unsigned long long base = strtoull(p, &after, 0);
  if (after == p || *p == '-' || *p == '+') return false;
  out->base = (uint32_t)base;
  p = after;
  while (*p == ']') p++;
  if (*p == '+') {
    unsigned long long offset = strtoull(p + 1, &after, 0);
    if (after != p + 1) {
      out->offset = (uint32_t)offset;
      p = after;
    }
  }
  *end = p;
  return true;
}

bool xbox_DebugResolve(const DebugExpression *expression, uint32_t *va) {
  uint32_t value = expression->base;
  for (uint32_t i = 0; i < expression->depth; i++) {
    uint32_t next = 0;
    if (!read_mapped(value, &next) || !next) {
      *va = value;
      return false;
    }
    value = next;
  }
  *va = value + expression->offset;
  return true;
}

// ---- peek ----

void xbox_Peek(const char *label) {
  const char *variable = getenv("RECOMP_PEEK");
  if (!variable || !variable[0] || !guest_mem_base) return;
  char list[PEEK_TEXT_MAX + 1];
  snprintf(list, sizeof list, "%s", variable);
  char line[LINE_BYTES * 4];
  size_t n = (size_t)snprintf(line, sizeof line, "  %s:", label ? label : "peek");
  const char *p = list;
  while (*p && n < sizeof line - 32) {
    DebugExpression e;
    const char *end = nullptr;
    if (!xbox_DebugExpressionParse(p, &e, &end)) break;
    uint32_t va = 0, value = 0;
    if (xbox_DebugResolve(&e, &va) && read_mapped(va, &value))
      n += (size_t)snprintf(line + n, sizeof line - n, " [%08X]=%08X", va, value);
    else
      n += (size_t)snprintf(line + n, sizeof line - n, " [%08X]=??", va);
    p = strchr(end, ',');
    if (!p) break;
    p++;
  }
  line[n++] = '\n';
  host_write_stderr(line, n);
}

// ---- watch ----

static std::atomic<bool> watch_armed{false};
static int watch_id = -1;
static uint32_t watch_va;
static uint32_t watch_last;
static bool watch_raw;
static DebugExpression watch_chain;
static HostThread *chain_thread;
static std::atomic<bool> chain_stop{false};

static bool in_code(uint32_t w) { return w >= guest_code_start && w < guest_code_end; }

// After a write into the page, on the writing thread inside its single-step trap.
static void watch_report(void *) {
  uint32_t now = 0;
  if (!guest_try_read32(watch_va, &now) || now == watch_last) return;
  uint32_t esp = guest_state().esp;
  host_write_stderrf("[WATCH] [%08X] %08X -> %08X  (esp=%08X)\n", watch_va, watch_last, now, esp);
  watch_last = now;
  if (!esp) return;
  int returns = 0;
  for (uint32_t i = 0; i < STACK_WORDS && returns < STACK_RETURNS_MAX; i++) {
    uint32_t w = 0;
    if (!read_mapped(esp + 4 * i, &w)) break;
    if (!in_code(w)) continue;
    host_write_stderrf("         [esp+%-4u] %08X\n", 4 * i, w);
    returns++;
  }
  if (!watch_raw) return;
  for (uint32_t i = 0; i < STACK_RAW_WORDS; i++) {
    uint32_t w = 0;
    if (!read_mapped(esp + 4 * i, &w)) break;
    host_write_stderrf("         raw[esp+%-4u] %08X\n", 4 * i, w);
  }
}

bool xbox_WatchArm(uint32_t va) {
  watch_va = va;
  if (!xbox_DebugMapped(va)) {
    host_write_stderrf("  WATCH: 0x%08X is not in a mapped window; not armed\n", va);
    return false;
  }
  int error = 0;
  if (!guest_try_read32(va, &watch_last) ||
      (watch_id = host_watch_add(guest_host_ptr(va), nullptr, watch_report, nullptr, &error)) < 0) {
    host_write_stderrf("  WATCH: cannot trap 0x%08X; not armed\n", va);
    return false;
  }
  watch_raw = getenv("RECOMP_WATCH_RAW") != nullptr;
  watch_armed.store(true);
  host_write_stderrf("  WATCH: writes to the page of 0x%08X are trapped (current %08X)\n", va, watch_last);
  return true;
}

static int resolve_chain(void *) {
  for (int i = 0; i < CHAIN_TRIES && !chain_stop.load(); i++) {
    uint32_t va = 0;
    if (xbox_DebugResolve(&watch_chain, &va) && xbox_DebugMapped(va)) {
      xbox_WatchArm(va);
      return 0;
    }
    SDL_Delay(CHAIN_POLL_MS);
  }
  if (!chain_stop.load())
    host_write_stderrf("  WATCH: %u-deep chain from 0x%08X never resolved\n", watch_chain.depth, watch_chain.base);
  return 0;
}

void xbox_WatchStart(void) {
  const char *variable = getenv("RECOMP_WATCH");
  if (!variable || !variable[0] || watch_armed.load() || chain_thread) return;
  const char *end = nullptr;
  if (!xbox_DebugExpressionParse(variable, &watch_chain, &end)) {
    host_write_stderrf("  WATCH: cannot read the address \"%s\"; not armed\n", variable);
    return;
  }
  if (watch_chain.depth == 0) {
    xbox_WatchArm(watch_chain.base + watch_chain.offset);
    return;
  }
  host_write_stderrf("  WATCH: resolving %u-deep chain from 0x%08X +0x%X\n", watch_chain.depth, watch_chain.base, watch_chain.offset);
  chain_stop.store(false);
  chain_thread = host_thread_create("watch", resolve_chain, nullptr);
}

void xbox_WatchStop(void) {
  if (chain_thread) {
    chain_stop.store(true);
    host_thread_join(chain_thread);
    chain_thread = nullptr;
  }
  if (watch_id >= 0) host_watch_remove(watch_id);
  watch_id = -1;
  watch_armed.store(false);
}
