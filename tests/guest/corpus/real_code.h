/* Shared by the real-code corpus programs: built freestanding for the guest's processor by gcc and
   clang, for the ELF and the 32-bit Windows targets alike. */
#ifndef REAL_CODE_H
#define REAL_CODE_H
#include <stdarg.h>

typedef unsigned int u32;
typedef unsigned long long u64;
#define NOINLINE __attribute__((noinline))
#define STDCALL __attribute__((stdcall))

void *memcpy(void *dst, const void *src, unsigned long n);
void *memset(void *dst, int c, unsigned long n);

extern u32 flow_out[32];
extern u32 calls_out[32];
u32 flow_all(int seed);
u32 calls_all(int seed);
int switch_small(int v);
int switch_large(int v, int w);
int switch_sparse(int v);
int switch_offset(unsigned v);
int char_class(unsigned char c);
int run_interpreter(int limit);
int call_table(int which, int a, int b);
int tail_call_table(int which, int a, int b);
int fire_events(int first, int n);
u32 run_threads(int extra);
u32 number_mix(u32 v);
#endif
