/* Guest code as the guest's compiler writes it: a dense switch (a jump table), cdecl and stdcall
   calls, x87 compares through fnstsw, a loop over an array, a call through a function pointer.
   Built twice, with and without a frame pointer. */
typedef unsigned int u32;

u32 results[16];
static const float weights[4] = {0.5f, 1.5f, -2.0f, 4.0f};

__attribute__((noinline)) int classify(int v, int w) {
  switch (v) {
  case 0: return w + 17;
  case 1: return w * 3 + 1;
  case 2: return w - 5;
  case 3: return w << 4;
  case 4: return w / 7;
  case 5: return w ^ 0x55;
  case 6: return w * w;
  case 7: return w - 100;
  default: return 0;
  }
}

__attribute__((noinline, stdcall)) int add3(int a, int b, int c) { return a + b * 2 + c * 3; }

__attribute__((noinline)) int less_than(double a, double b) { return a < b; }

__attribute__((noinline)) float dot4(const float *v) {
  float s = 0;
  for (int i = 0; i < 4; ++i) s += v[i] * weights[i];
  return s;
}

__attribute__((noinline)) u32 checksum(const unsigned char *p, int n) {
  u32 h = 2166136261u;
  for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static int twice(int x) { return 2 * x; }
static int thrice(int x) { return 3 * x; }
typedef int (*op_fn)(int);
__attribute__((noinline)) int apply(int which, int x) {
  static op_fn const ops[2] = {twice, thrice};
  return ops[which & 1](x);
}

__attribute__((noinline)) long long mul64(long long a, long long b) { return a * b + (a >> 3); }

/* Float code: built with -msse -mfpmath=sse it stays in xmm registers (scalar arithmetic, comiss
   and ucomiss compares, conversions, packed arithmetic where the loop allows); otherwise x87. */
__attribute__((noinline)) int float_order(float a, float b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  return 2;
}

__attribute__((noinline)) int float_to_int(float a) { return (int)a; }

__attribute__((noinline)) float int_to_float(int v) { return (float)v * 0.5f - 3.0f; }

__attribute__((noinline)) float clamp_scale(float v, float lo, float hi) {
  v = v < lo ? lo : v;
  v = v > hi ? hi : v;
  return v * 2.0f / hi;
}

__attribute__((noinline)) void scale4(float *v, float s) {
  for (int i = 0; i < 4; ++i) v[i] = v[i] * s + weights[i];
}

void _start(void) {
  float v[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  for (int i = 0; i < 9; ++i) results[i] = (u32)classify(i, i + 40);
  results[9] = (u32)add3(1, 2, 3);
  results[10] = (u32)less_than(1.5, 2.5);
  results[11] = (u32)(int)dot4(v);
  results[12] = checksum((const unsigned char *)results, 48);
  results[13] = (u32)apply(1, 7);
  results[14] = (u32)mul64(123456789, 1000);
  results[15] = (u32)float_order(1.0f, 2.0f) + (u32)float_to_int(2.5f) + (u32)int_to_float(7) +
                (u32)clamp_scale(3.0f, 0.0f, 4.0f);
  scale4(v, 3.0f);
  results[0] += (u32)(int)v[1];
  for (;;) {
  }
}
