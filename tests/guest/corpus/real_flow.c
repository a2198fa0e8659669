/* Control flow as compilers write it for real programs: switches dense and sparse, small and large,
   a byte-code interpreter's loop, function pointers in tables (called and tail-called), callbacks
   and thread start routines registered by their address. Each routine leaves what it computed in
   `flow_out` and returns a summary, so a run is compared through EAX and one memory window. Built
   by several compilers at several optimisation levels (the corpus's build matrix). */
#include "real_code.h"

u32 flow_out[32];

/* Bodies with their own side effects keep a switch a jump table (a compiler turns a switch of
   plain values into a table of values). */
NOINLINE static void note(int slot, u32 v) { flow_out[slot & 31] += v; }

NOINLINE int switch_small(int v) {
  switch (v) {
  case 0: note(0, 11); break;
  case 1: note(1, 12); return 4;
  case 2: note(2, 13); break;
  case 3: note(0, 14); note(3, 1); break;
  case 4: note(4, 15); return -9;
  default: note(5, 16); return 0;
  }
  return v * 3;
}

/* A large dense switch: 40 cases, some sharing a body, a gap or two. */
NOINLINE int switch_large(int v, int w) {
  int r = 0;
  switch (v) {
  case 0: r = w + 1; break;
  case 1: r = w * 2; break;
  case 2: r = w - 3; break;
  case 3: r = w ^ 0x5A; break;
  case 4: note(6, (u32)w); r = 7; break;
  case 5: r = w << 3; break;
  case 6: r = w >> 1; break;
  case 7: case 8: r = w * w; break;
  case 9: r = -w; break;
  case 10: r = w | 0x100; break;
  case 11: r = w & 0xF0; break;
  case 12: note(7, 3); r = w + 12; break;
  case 13: r = w % 7; break;
  case 14: r = w / 5; break;
  case 15: r = ~w; break;
  case 16: r = w + 16; break;
  case 17: note(8, (u32)w * 3); break;
  case 18: r = w * 18; break;
  case 19: r = w - 19; break;
  case 21: r = w + 21; note(9, 1); break;
  case 22: r = w * 22; break;
  case 23: r = w ^ 23; break;
  case 24: case 25: case 26: r = w + v; break;
  case 27: r = w * 27 + 1; break;
  case 28: r = (w << 2) - w; break;
  case 29: note(10, (u32)v); r = 29; break;
  case 30: r = w >> 3; break;
  case 31: r = w + 0x31; break;
  case 32: r = w * 3 - 32; break;
  case 33: r = w ^ 0x3333; break;
  case 34: r = w - 34 * w; break;
  case 35: note(11, (u32)w + 35); break;
  case 36: r = w * 36; break;
  case 37: r = (w & 7) + 37; break;
  case 38: r = w | 38; break;
  case 39: r = w + 39 * 2; break;
  default: r = -1; note(12, 1); break;
  }
  return r;
}

/* Sparse values: compares, possibly a tree of them. */
NOINLINE int switch_sparse(int v) {
  switch (v) {
  case -1000: note(13, 1); return 1;
  case -7: return 2;
  case 3: note(13, 4); return 3;
  case 100: return 4;
  case 1000: note(14, 2); return 5;
  case 4096: return 6;
  case 65536: note(14, 8); return 7;
  case 0x12345678: return 8;
  default: return 0;
  }
}

/* A dense cluster far from zero among sparse values: a table after the cluster's base is taken
   away, beside compares for the others. */
NOINLINE int switch_offset(unsigned v) {
  switch (v) {
  case 1000: note(15, 1); break;
  case 1001: note(15, 2); break;
  case 1002: note(16, 3); return 11;
  case 1003: note(16, 4); break;
  case 1004: note(17, 5); break;
  case 1005: note(17, 6); return 12;
  case 1006: note(18, 7); break;
  case 1007: note(18, 8); break;
  case 5: note(19, 9); break;
  case 70000: note(19, 10); break;
  default: return -1;
  }
  return (int)(v & 0xFF);
}

/* A switch on a character, as a parser has it. */
NOINLINE int char_class(unsigned char c) {
  switch (c) {
  case ' ': case '\t': case '\n': case '\r': return 1;
  case '0': case '1': case '2': case '3': case '4':
  case '5': case '6': case '7': case '8': case '9': return 2;
  case '+': case '-': note(20, 1); return 3;
  case '*': case '/': note(20, 2); return 4;
  case '(': note(21, 1); return 5;
  case ')': note(21, 2); return 6;
  case '=': return 7;
  default: return 0;
  }
}

/* A byte-code interpreter: a loop around a dense switch, a stack in a local array. */
enum { OP_END, OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_JNZ, OP_DEC, OP_OUT, OP_DROP };
static const unsigned char program_bytes[] = {
    OP_PUSH, 5, OP_PUSH, 1,                  /* 0: counter, accumulator */
    OP_PUSH, 3, OP_MUL, OP_PUSH, 1, OP_ADD,  /* 4: accumulator = accumulator * 3 + 1 */
    OP_SWAP, OP_DEC, OP_DUP, OP_OUT,         /* 10: counter -= 1, reported */
    OP_JNZ, 18, OP_DROP, OP_END,             /* 14: done at zero: the accumulator */
    OP_SWAP, OP_PUSH, 2, OP_PUSH, 1, OP_SUB, /* 18: 2 - 1, never zero */
    OP_JNZ, 4};

NOINLINE int interpret(const unsigned char *code, int limit) {
  int stack[16], sp = 0, pc = 0, steps = 0;
  for (;;) {
    if (++steps > limit) return -1;
    switch (code[pc++]) {
    case OP_END: return sp > 0 ? stack[sp - 1] : 0;
    case OP_PUSH: stack[sp++] = code[pc++]; break;
    case OP_ADD: --sp; stack[sp - 1] += stack[sp]; break;
    case OP_SUB: --sp; stack[sp - 1] -= stack[sp]; break;
    case OP_MUL: --sp; stack[sp - 1] *= stack[sp]; break;
    case OP_DUP: stack[sp] = stack[sp - 1]; ++sp; break;
    case OP_SWAP: { int t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
    case OP_JNZ: { int target = code[pc++]; if (stack[--sp]) pc = target; break; }
    case OP_DEC: stack[sp - 1] -= 1; break;
    case OP_OUT: note(22, (u32)stack[sp - 1]); break;
    case OP_DROP: --sp; break;
    default: return -2;
    }
  }
}

NOINLINE int run_interpreter(int limit) { return interpret(program_bytes, limit); }

/* Function pointers in a table: called, and left through a tail call. */
NOINLINE static int op_add(int a, int b) { return a + b; }
NOINLINE static int op_sub(int a, int b) { return a - b; }
NOINLINE static int op_mul(int a, int b) { note(23, 1); return a * b; }
NOINLINE static int op_mix(int a, int b) { return (a << 4) ^ b; }
typedef int (*binary_fn)(int, int);
static binary_fn const binary_ops[4] = {op_add, op_sub, op_mul, op_mix};
/* A writable table, as a method table is. */
binary_fn chosen_ops[4] = {op_mix, op_add, op_sub, op_mul};

NOINLINE int call_table(int which, int a, int b) {
  int r = binary_ops[which & 3](a, b);
  note(24, (u32)r);
  return r;
}

NOINLINE int tail_call_table(int which, int a, int b) { return chosen_ops[which & 3](a + 1, b); }

/* Callbacks registered by their address and run later in registration order. */
typedef void (*event_fn)(void *context, int event);
static struct {
  event_fn fn;
  void *context;
} listeners[8];
static int listener_count;

NOINLINE void add_listener(event_fn fn, void *context) {
  if (listener_count < 8) {
    listeners[listener_count].fn = fn;
    listeners[listener_count].context = context;
    ++listener_count;
  }
}

NOINLINE static void count_events(void *context, int event) { *(int *)context += event; }
NOINLINE static void log_events(void *context, int event) {
  note(25, (u32)event * 100 + (u32)(unsigned long)context);
}

static int event_total;

NOINLINE int fire_events(int first, int n) {
  listener_count = 0;
  event_total = 0;
  add_listener(count_events, &event_total);
  add_listener(log_events, (void *)7);
  add_listener(count_events, &event_total);
  for (int e = first; e < first + n; ++e)
    for (int i = 0; i < listener_count; ++i) listeners[i].fn(listeners[i].context, e);
  return event_total;
}

/* Thread start routines: stdcall routines taking one context, as a kernel's thread creation takes
   them. The corpus runs without a scheduler, so the start routines run one after another from the
   table they were registered in. */
typedef u32(STDCALL *start_routine)(void *context);
static struct {
  start_routine start;
  void *context;
} threads[4];
static int thread_count;

NOINLINE int create_thread(start_routine start, void *context) {
  if (thread_count >= 4) return -1;
  threads[thread_count].start = start;
  threads[thread_count].context = context;
  return thread_count++;
}

static u32 worker_data[5] = {3, 9, 27, 81, 243};
NOINLINE static u32 STDCALL worker_sum(void *context) {
  u32 *d = (u32 *)context, s = 0;
  for (int i = 0; i < 4; ++i) s += d[i] * (u32)(i + 1);
  note(26, s);
  return s;
}
NOINLINE static u32 STDCALL worker_flag(void *context) {
  note(27, (u32)(unsigned long)context);
  return 1;
}

NOINLINE u32 run_threads(int extra) {
  thread_count = 0;
  create_thread(worker_sum, worker_data);
  create_thread(worker_flag, (void *)(unsigned long)(0x40 + extra));
  if (extra & 1) create_thread(worker_sum, worker_data + 1);
  u32 total = 0;
  for (int i = 0; i < thread_count; ++i) total = total * 31 + threads[i].start(threads[i].context);
  return total;
}

/* Numbers that look like code addresses (the code lies from 0x11000): constants and a table of
   values such as sizes, hashes and flags are, which fall inside the code's instructions. */
static const u32 plain_numbers[8] = {0x11003, 0x11157, 0x112A9, 0x113FB, 0x1154D, 0x1169F, 0x117F1, 0x11943};

NOINLINE u32 number_mix(u32 v) {
  u32 h = 0x11A05u;
  for (u32 i = 0; i < 8; ++i) h = h * 31 + plain_numbers[(v + i) & 7] + v;
  note(28, h);
  return h ^ 0x11B07u;
}

NOINLINE u32 flow_all(int seed) {
  u32 r = 0;
  for (int i = -1; i < 7; ++i) r += switch_small(i);
  for (int i = -2; i < 42; ++i) r ^= (u32)switch_large(i, seed + i);
  r += switch_sparse(seed) + switch_sparse(1000) + switch_sparse(65536);
  r += switch_offset(1003) + switch_offset((unsigned)seed) + switch_offset(70000);
  for (const char *s = "(1 + 23)*4 = x\n"; *s; ++s) r = r * 3 + (u32)char_class((unsigned char)*s);
  r += run_interpreter(200);
  r += call_table(seed, 9, 4) + tail_call_table(seed + 1, 9, 4);
  r += fire_events(seed, 3);
  r += run_threads(seed);
  r += number_mix((u32)seed);
  return r;
}
