// The render-callback pool guard of program 0. The game keeps its per-frame render callbacks in a
// fixed pool of 80-byte nodes (+0 callback, +4 argument, +8 next node) linked into lists. Adding to
// a full pool is refused instead of writing past it; running a list checks each node before its
// words are used and cuts the list at the first node that is not a live pool node; a callback that
// disturbs ESI or ESP is reported and the stack is put back; heap blocks overlapping the pool are
// reported. Every report is a "[POOL] " line on stderr, each kind limited in number.
#include <cinttypes>
#include <cstdio>

#include "app/input_guest.h"
#include "app/patches.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "guest/program_table.h"
#include "guest/report.h"
#include "guest/stand_in.h"

namespace {

enum : uint32_t {
  NODE_FUNC = 0,
  NODE_ARG = 4,
  NODE_NEXT = 8,
  NODE_STATE = 16,  // ECX of the node's set-up routine
  CODE_START = 0x11000,  // the executable's code, where a callback must lie
  CODE_END = 0x30C89F,
  RUN_ENTER = 0x2AC930,  // the run routine's prologue, set-up of a node and epilogue
  RUN_NODE = 0x2AC080,
  RUN_LEAVE = 0x2AC9C0,
  RETURN_ENTER = 0x44A2C,  // the run routine's return addresses around those calls
  RETURN_NODE = 0x44A38,
  RETURN_CALLBACK = 0x44A3E,
  USE_REPORT_STEP = 512,
  HEAP_HEADER = 32,  // a heap block header before the pool counts as inside it
};

const StandInHook add_row = {"pool_hook_add_callback", {0x044830, 0}, 0};
const StandInHook alloc_row = {"pool_hook_RtlAllocateHeap", {0x230435, 0}, 12};
const StandInHook free_row = {"pool_hook_RtlFreeHeap", {0x230BEC, 0}, 12};

ReportCounter missing[3];
ReportCounter drops, bad_nodes, callback_states, allocations, frees;
uint32_t reported_use = 0, reported_base = 0;

void log_missing(const char *name) {
  fprintf(stderr, "[POOL] %s has no translation of the routine it wraps\n", name);
}

struct Pool {
  uint32_t base, capacity, used;
  uint64_t end;  // base + 80 x capacity, past 4 GiB when the capacity is wild
};

Pool pool_now(void) {
  Pool p = {input_guest_u32(POOL_BASE), input_guest_u32(POOL_CAPACITY), input_guest_u32(POOL_USED), 0};
  p.end = (uint64_t)p.base + (uint64_t)POOL_NODE_BYTES * p.capacity;
  return p;
}

uint32_t stack_word(uint32_t offset) { return input_guest_u32(guest_state().esp + offset); }

void push(uint32_t v) {
  GuestState &g = guest_state();
  g.esp -= 4;
  input_guest_put_u32(g.esp, v);
}

// Calls the current program's translation of the guest routine at va with the return address
// already pushed; a routine nobody knows is reported and its return address removed.
void call_guest(uint32_t va) {
  if (GuestFn fn = program_host_function(va)) return fn();
  icall_fail(va);
  guest_state().esp += 4;
}

}  // namespace

bool pool_overlaps(uint32_t start, uint32_t end) {
  Pool p = pool_now();
  return p.base != 0 && start < p.end && (uint64_t)end + HEAP_HEADER > p.base;
}

void pool_reset(void) {
  for (ReportCounter *r : {&drops, &bad_nodes, &callback_states, &allocations, &frees}) report_reset(r);
  for (ReportCounter &r : missing) report_reset(&r);
  reported_use = reported_base = 0;
}

template <int Program>
void pool_hook_add_callback(void) {
  Pool p = pool_now();
  if (p.used < p.capacity) {
    if (p.used >= reported_use + USE_REPORT_STEP) {
      fprintf(stderr, "[POOL] render callbacks: %u of %u nodes in a frame\n", p.used, p.capacity);
      reported_use = p.used;
    }
    return stand_in_hook<Program>(&add_row, &missing[0], log_missing);
  }
  // Dropped: the caller removes the arguments; EAX 0, so a caller that looks at the new node
  // finds none.
  if (report_first(&drops, 8))
    fprintf(stderr, "[POOL] render callback dropped: %u of %u nodes used, func 0x%08X from 0x%08X\n", p.used,
            p.capacity, stack_word(8), stack_word(0));
  GuestState &g = guest_state();
  g.esp += 4;
  g.eax = 0;
}

template <int Program>
void pool_hook_run_callbacks(void) {
  GuestState &g = guest_state();
  uint32_t list = stack_word(4);
  Pool p = pool_now();
  uint32_t node = input_guest_u32(list);
  if (p.base != reported_base) {
    fprintf(stderr, "[POOL] render callback pool at 0x%08X-0x%08X\n", p.base, (uint32_t)p.end);
    reported_base = p.base;
  }
  push(g.esi);
  push(RETURN_ENTER);
  call_guest(RUN_ENTER);

  while (node) {
    // The node's place is checked before any of its words is taken as a node's.
    bool in_pool = node >= p.base && node < p.end && (node - p.base) % POOL_NODE_BYTES == 0;
    uint32_t words[3];  // func, arg, next
    input_guest_read(node, words, sizeof words);
    uint32_t func = words[NODE_FUNC / 4];
    if (!in_pool || func < CODE_START || func > CODE_END) {
      if (report_first(&bad_nodes, 8))
        fprintf(stderr,
                "[POOL] callback list 0x%08X: node 0x%08X (func 0x%08X arg 0x%08X next 0x%08X) is not a live node of "
                "the pool 0x%08X-0x%08X (%u of %u used); list cut there\n",
                list, node, func, input_guest_u32(node + NODE_ARG), input_guest_u32(node + NODE_NEXT), p.base,
                (uint32_t)p.end, p.used, p.capacity);
      break;
    }
    uint32_t arg = words[NODE_ARG / 4];
    g.esi = node;
    g.ecx = node + NODE_STATE;
    push(RETURN_NODE);
    call_guest(RUN_NODE);
    push(arg);
    push(RETURN_CALLBACK);
    uint32_t s = g.esp;
    if (GuestFn fn = program_host_function(func)) {
      fn();
    } else {
      icall_fail(func);
      g.esp += 4;
    }
    if (g.esi != node || g.esp != s + 4) {
      if (report_first(&callback_states, 16))
        fprintf(stderr, "[POOL] callback 0x%08X (arg 0x%08X) came back with esi 0x%08X (was 0x%08X) and esp %+d\n",
                func, arg, g.esi, node, (int32_t)(g.esp - s - 4));
    }
    g.esp = s + 8;
    node = input_guest_u32(node + NODE_NEXT);
  }

  g.esi = input_guest_u32(g.esp);
  g.esp += 4;
  if (GuestFn fn = program_host_function(RUN_LEAVE)) return fn();
  icall_fail(RUN_LEAVE);
  g.esp += 8;  // the routine's return, which removes its one argument
}

template <int Program>
void pool_hook_RtlAllocateHeap(void) {
  uint32_t from = stack_word(0), size = stack_word(12);
  stand_in_hook<Program>(&alloc_row, &missing[1], log_missing);
  uint32_t block = guest_state().eax;
  uint64_t end = (uint64_t)block + size;  // a block that would run past 4 GiB ends there
  if (block && pool_overlaps(block, end > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)end) && report_first(&allocations, 8))
    fprintf(stderr, "[POOL] RtlAllocateHeap gave 0x%08X (%u bytes) inside the render callback pool 0x%08X; called from "
            "0x%08X\n",
            block, size, input_guest_u32(POOL_BASE), from);
}

template <int Program>
void pool_hook_RtlFreeHeap(void) {
  uint32_t from = stack_word(0), block = stack_word(12);
  if (block && pool_overlaps(block, block == 0xFFFFFFFFu ? block : block + 1) && report_first(&frees, 8))
    fprintf(stderr, "[POOL] RtlFreeHeap of 0x%08X inside the render callback pool 0x%08X; called from 0x%08X\n",
            block, input_guest_u32(POOL_BASE), from);
  stand_in_hook<Program>(&free_row, &missing[2], log_missing);
}

#define POOL_GUARD_PROGRAM(P)                       \
  template void pool_hook_add_callback<P>(void);    \
  template void pool_hook_run_callbacks<P>(void);   \
  template void pool_hook_RtlAllocateHeap<P>(void); \
  template void pool_hook_RtlFreeHeap<P>(void);
POOL_GUARD_PROGRAM(0)
POOL_GUARD_PROGRAM(1)
