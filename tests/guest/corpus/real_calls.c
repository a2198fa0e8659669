/* Calls as compilers write them for real programs: recursion, tail calls, varargs, arguments and
   locals of every size (a frame beyond a page), structures by value, 64-bit arithmetic through the
   run-time's helpers, block copies, and a non-local exit through setjmp and longjmp. Each routine
   leaves what it computed in `calls_out` and returns a summary. */
#include "real_code.h"

u32 calls_out[32];

NOINLINE static void keep(int slot, u32 v) { calls_out[slot & 31] ^= v + (u32)slot; }

NOINLINE int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* Mutual recursion, left through tail calls where the compiler makes them. */
NOINLINE static int is_odd(unsigned n);
NOINLINE static int is_even(unsigned n) { return n == 0 ? 1 : is_odd(n - 1); }
NOINLINE static int is_odd(unsigned n) { return n == 0 ? 0 : is_even(n - 1); }
NOINLINE int parity(unsigned n) { return is_even(n) * 2 + is_odd(n + 1); }

/* A tail call with more arguments than the caller had, and one with fewer. */
NOINLINE static int wide(int a, int b, int c, int d, int e) {
  keep(1, (u32)(a + b + c + d + e));
  return a * b - c * d + e;
}
NOINLINE int tail_wide(int a, int b) { return wide(a, b, a + b, a - b, 77); }
NOINLINE static int narrow(int a) { keep(2, (u32)a); return a + 1; }
NOINLINE int tail_narrow(int a, int b, int c) { return narrow(a * b + c); }

/* An accumulating recursion a compiler turns into a loop at higher levels. */
NOINLINE int gcd(int a, int b) { return b == 0 ? a : gcd(b, a % b); }

/* Varargs: integers, 64-bit integers and doubles read from the caller's frame. */
NOINLINE int sum_ints(int n, ...) {
  va_list ap;
  va_start(ap, n);
  int s = 0;
  for (int i = 0; i < n; ++i) s = s * 7 + va_arg(ap, int);
  va_end(ap);
  return s;
}

/* A tiny formatter: a switch on the conversion character, varargs of several types. */
NOINLINE static char *put_unsigned(char *p, u32 v, u32 base) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char format_buffer[64];

NOINLINE int format(char *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = out;
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      *p++ = *fmt;
      continue;
    }
    switch (*++fmt) {
    case 'd': {
      int v = va_arg(ap, int);
      if (v < 0) *p++ = '-', v = -v;
      p = put_unsigned(p, (u32)v, 10);
      break;
    }
    case 'x': p = put_unsigned(p, va_arg(ap, u32), 16); break;
    case 'c': *p++ = (char)va_arg(ap, int); break;
    case 's':
      for (const char *s = va_arg(ap, const char *); *s; ++s) *p++ = *s;
      break;
    case 'L': {
      u64 v = va_arg(ap, u64);
      p = put_unsigned(p, (u32)(v >> 32), 16);
      p = put_unsigned(p, (u32)v, 16);
      break;
    }
    case 'f': {
      double v = va_arg(ap, double);
      p = put_unsigned(p, (u32)(int)(v * 100.0), 10);
      break;
    }
    case '%': *p++ = '%'; break;
    default: *p++ = '?'; break;
    }
  }
  *p = 0;
  va_end(ap);
  return (int)(p - out);
}

NOINLINE int format_all(int v) {
  int n = format(format_buffer, "a%d b%x %c%s %L %f%%", v, (u32)v * 3u, 'q', "str", (u64)v << 33 | 5u, v * 0.25);
  for (int i = 0; i < 8; ++i) keep(3 + i, (u32)format_buffer[i * 4] | (u32)format_buffer[i * 4 + 1] << 8 |
                                          (u32)format_buffer[i * 4 + 2] << 16 | (u32)format_buffer[i * 4 + 3] << 24);
  return n;
}

/* Structures by value: passed on the stack, returned through the caller's hidden pointer. */
struct vec3 {
  int x, y, z;
};
struct record {
  int id;
  struct vec3 pos;
  unsigned char tag[20];
};

NOINLINE static struct vec3 vec_add(struct vec3 a, struct vec3 b) {
  struct vec3 r = {a.x + b.x, a.y + b.y, a.z + b.z};
  return r;
}
NOINLINE static struct record make_record(int id, struct vec3 pos) {
  struct record r;
  r.id = id;
  r.pos = pos;
  for (int i = 0; i < 20; ++i) r.tag[i] = (unsigned char)(id + i * 3);
  return r;
}
NOINLINE int structs(int a, int b) {
  struct vec3 p = {a, b, a ^ b}, q = {3, -4, 5};
  struct record r = make_record(a, vec_add(p, q));
  struct record copy = r;
  copy.tag[5] ^= 0xFF;
  keep(11, (u32)copy.pos.x + (u32)copy.pos.y * 5u + (u32)copy.pos.z * 7u);
  u32 h = 0;
  for (int i = 0; i < 20; ++i) h = h * 31 + copy.tag[i];
  return (int)h + r.id;
}

/* A frame beyond one page (a stack probe on the Windows target), many locals, a block copy and
   a block fill of run-time lengths. */
NOINLINE int big_frame(int n, int seed) {
  unsigned char buffer[6000];
  u32 words[64];
  memset(buffer, seed & 0xFF, (unsigned long)(n % 6000));
  for (int i = 0; i < 64; ++i) words[i] = (u32)(i * seed) ^ 0x9E3779B9u;
  memcpy(buffer + 100, words, (unsigned long)(n % 256));
  u32 h = 2166136261u;
  for (int i = 0; i < 6000; i += 37) h = (h ^ buffer[i % (n % 6000 + 1)]) * 16777619u;
  keep(12, h);
  return (int)h;
}

/* 64-bit arithmetic: signed and unsigned division and remainder through the run-time's helpers,
   multiplication and shifts inline. */
NOINLINE int wide_math(int a, int b) {
  long long x = (long long)a * 1000003 - 77;
  long long y = (long long)b * 17 + 3;
  u64 ux = (u64)(u32)a << 29 | (u32)b;
  long long q = x / y, r = x % y;
  u64 uq = ux / ((u64)(u32)b + 9u);
  keep(13, (u32)q);
  keep(14, (u32)(q >> 32));
  keep(15, (u32)r);
  keep(16, (u32)uq);
  keep(17, (u32)(uq >> 32));
  return (int)(q + r + (long long)uq) ^ (int)(x >> 40);
}

/* setjmp and longjmp: an exit from a nested call back to the routine that set the buffer. */
static void *jump_buffer[5];
static volatile int unwind_depth;  /* changed between the setjmp and the longjmp */

NOINLINE static void dive(int depth, int limit) {
  unwind_depth = depth;
  keep(18, (u32)depth);
  if (depth == limit) __builtin_longjmp(jump_buffer, 1);
  dive(depth + 1, limit);
  keep(19, (u32)depth);
}

NOINLINE int jump_out(int limit) {
  unwind_depth = 0;
  if (__builtin_setjmp(jump_buffer)) return 1000 + unwind_depth;
  dive(0, limit);
  return -1;
}

NOINLINE u32 calls_all(int seed) {
  u32 r = (u32)fib(10) + parity((unsigned)seed) + tail_wide(seed, 3) + tail_narrow(seed, 4, 5) + gcd(1071, 462);
  r += (u32)(sum_ints(4, 1, 2, 3, seed) + format_all(seed) + structs(seed, 9)) + (u32)big_frame(5000, seed);
  r += (u32)wide_math(seed, 33);
  return r;
}

/* The routines a host calls by their address, listed as an executable's table of exports or
   commands lists them: each stays a function of its own however much the compiler inlined. */
typedef void (*any_fn)(void);
any_fn routine_table[] = {
    (any_fn)switch_small, (any_fn)switch_large, (any_fn)switch_sparse, (any_fn)switch_offset, (any_fn)char_class,
    (any_fn)run_interpreter, (any_fn)call_table, (any_fn)tail_call_table, (any_fn)fire_events, (any_fn)run_threads,
    (any_fn)number_mix,
    (any_fn)flow_all, (any_fn)fib, (any_fn)parity, (any_fn)tail_wide, (any_fn)tail_narrow, (any_fn)gcd,
    (any_fn)sum_ints, (any_fn)format_all, (any_fn)structs, (any_fn)big_frame, (any_fn)wide_math, (any_fn)jump_out,
    (any_fn)calls_all};

NOINLINE static u32 table_hash(any_fn const *table, int n) {
  u32 h = 0;
  for (int i = 0; i < n; ++i) h = h * 33 + (u32)(unsigned long)table[i];
  return h;
}

/* The program's entry: every routine once, then a halt loop. */
void entry(void) __asm__("_start");
void entry(void) {
  flow_out[30] = table_hash(routine_table, (int)(sizeof routine_table / sizeof routine_table[0]));
  flow_out[31] = flow_all(5);
  calls_out[31] = calls_all(5);
  calls_out[30] = (u32)jump_out(4);
  for (;;) {
  }
}
