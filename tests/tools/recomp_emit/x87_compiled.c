/* Guest code as gcc writes it for a Pentium III with x87 math and the C library's math inlined
   (-march=pentium3 -mfpmath=387 -funsafe-math-optimizations -fno-math-errno): fcomi and fcmov,
   rounding through the control word, frndint, fprem and fprem1 loops, fscale, fxtract, fxam,
   extended reals in memory, and the transcendental instructions. Each routine takes two doubles
   and writes its results into `out`. */
typedef unsigned int u32;

double out[24];
long long out_int[8];

__attribute__((noinline)) void rounding(double x, double y) {
  out[0] = __builtin_floor(x);
  out[1] = __builtin_ceil(x);
  out[2] = __builtin_trunc(x);
  out[3] = __builtin_rint(x);
  out[4] = __builtin_nearbyint(y);
  out_int[0] = __builtin_llrint(x);
  out_int[1] = __builtin_lrint(y);
  out_int[2] = (long long)x;
  out_int[3] = (int)y;
  out_int[4] = (short)x;
  out_int[5] = (long long)__builtin_floor(y);
}

/* fmod, remainder, fmin and fmax inline only where NaNs and infinities may be assumed away. */
__attribute__((noinline, optimize("fast-math"))) void remainders(double x, double y) {
  out[0] = __builtin_fmod(x, y);
  out[1] = __builtin_remainder(x, y);
  out[2] = __builtin_ldexp(x, (int)y);
  out[3] = __builtin_logb(x);
  out_int[0] = __builtin_ilogb(x);
  out[4] = __builtin_scalbn(y, 7);
  out[5] = __builtin_fmin(x, y);
  out[6] = __builtin_fmax(x, y);
}

__attribute__((noinline)) void choices(double x, double y) {
  out[0] = x > y ? x : y;
  out[1] = x <= y ? y : x;
  out[2] = x < y ? x : y;
  out[3] = __builtin_copysign(x, y);
  out[4] = __builtin_fabs(y);
  out_int[0] = __builtin_isnan(x) | __builtin_isinf(y) << 1 | (__builtin_signbit(x) != 0) << 2 |
               __builtin_isgreater(x, y) << 3 | __builtin_islessgreater(x, y) << 4 | __builtin_isunordered(x, y) << 5 |
               (x == y) << 6 | __builtin_isfinite(y) << 7;
}

__attribute__((noinline)) void extended(double x, double y) {
  volatile long double a = x, b = y;
  long double c = a * b + a;
  out[0] = (double)c;
  out[1] = (double)(a / b);
  out_int[0] = (long long)a;
  out[2] = (double)__builtin_sqrtl(b < 0 ? -b : b);
}

__attribute__((noinline)) void transcendental(double x, double y) {
  out[0] = __builtin_sin(x);
  out[1] = __builtin_cos(x);
  out[2] = __builtin_tan(x);
  out[3] = __builtin_atan2(y, x);
  out[4] = __builtin_log(y);
  out[5] = __builtin_log2(y);
  out[6] = __builtin_log10(y);
  out[7] = __builtin_log1p(x);
  out[8] = __builtin_exp(x);
  out[9] = __builtin_exp2(x);
  out[10] = __builtin_exp(x) * __builtin_log(y);
  out[11] = __builtin_atan(x);
  out[12] = __builtin_sin(y) + __builtin_cos(y);
}

void _start(void) {
  rounding(2.5, -3.5);
  remainders(7.0, 2.0);
  choices(1.0, 2.0);
  extended(3.0, 4.0);
  transcendental(0.5, 2.0);
  for (;;) {
  }
}
