/* Native reference runner: maps a guest program's flat sections at their guest addresses in this
   32-bit process, binds the kernel import slots to stand-ins, runs one routine with chosen
   registers and stack arguments, and prints the registers, the ESP change, the flags (as setcc
   results), chosen memory windows and, with --st0, the x87 stack top and ST(0) the routine left. The translated run prints the same lines for comparison.

   native_runner --section VA FILE [--section VA FILE ...] [--thunk VA] [--map VA SIZE]
                 [--poke VA WORD] [--fs-block VA] [--fpu-cw CW] [--st0]
                 [--eax V] [--ebx V] [--ecx V] [--edx V] [--esi V] [--edi V] [--ebp V]
                 [--arg V ...] --call VA [--dump VA LEN ...]
*/
#define _GNU_SOURCE
#include <asm/ldt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

uint32_t guest_in[8];   /* eax ebx ecx edx esi edi ebp esp */
uint32_t guest_out[8];
uint8_t guest_flags[5]; /* cf pf zf sf of */
uint32_t guest_target;
uint32_t host_esp;
uint16_t guest_fs;
void run_guest(void);
void guest_return(void);

enum { STACK_BASE = 0x00F00000, STACK_SIZE = 0x10000, STACK_TOP = 0x00F0F000, FS_BLOCK = 0x4000 };

static void fail(const char *what, const char *detail) {
  fprintf(stderr, "native_runner: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(2);
}

static uint32_t number(const char *s) {
  char *end;
  unsigned long long v = strtoull(s, &end, 0);
  if (!*s || *end || v > 0xFFFFFFFFull) fail("bad number", s);
  return (uint32_t)v;
}

/* Guest memory lives below GUEST_LIMIT, clear of this program's own image; mapped pages are
   recorded so that pokes and dumps touch only guest memory. */
enum { GUEST_LIMIT = 0x08000000, PAGE = 0x1000 };
static uint8_t page_mapped[GUEST_LIMIT / PAGE];

static int guest_range_ok(uint32_t va, uint32_t size) {
  return va < GUEST_LIMIT && size <= GUEST_LIMIT - va;
}

static int is_mapped(uint32_t va, uint32_t size) {
  if (!guest_range_ok(va, size)) return 0;
  for (uint32_t p = va / PAGE; p < (va + size + PAGE - 1) / PAGE; ++p)
    if (!page_mapped[p]) return 0;
  return 1;
}

/* Maps [va, va + size) read-write-execute, page-rounded, every page backed; pages mapped by an
   earlier call are kept. */
static void map_range(uint32_t va, uint32_t size) {
  if (!guest_range_ok(va, size)) fail("guest range beyond 0x08000000", NULL);
  for (uint32_t p = va / PAGE; p < (va + size + PAGE - 1) / PAGE; ++p) {
    if (page_mapped[p]) continue;
    void *m = mmap((void *)(uintptr_t)(p * PAGE), PAGE, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED || (uintptr_t)m != p * PAGE) fail("cannot map guest page", NULL);
    /* Written once, so the page has memory of its own as guest RAM does: an anonymous page never
       written reads from the one shared zero page, always in cache, which would flatter every
       native run that reads a buffer it did not write. */
    memset(m, 0, PAGE);
    page_mapped[p] = 1;
  }
}

static void load_section(uint32_t va, const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) fail("cannot open", path);
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (n < 0) fail("cannot size", path);
  map_range(va, n ? (uint32_t)n : 1);
  if (n && fread((void *)(uintptr_t)va, 1, (size_t)n, f) != (size_t)n) fail("cannot read", path);
  fclose(f);
}

/* ---- kernel import stand-ins (stdcall, as the kernel's functions are) ---- */
static uint64_t perf_counter;
__attribute__((stdcall)) static uint32_t stand_in_NtClose(uint32_t handle) {
  (void)handle;
  return 0;
}
__attribute__((stdcall)) static uint32_t stand_in_KeQueryPerformanceCounter(void) {
  perf_counter += 1000;
  return (uint32_t)perf_counter;
}
__attribute__((stdcall)) static void stand_in_HalReturnToFirmware(uint32_t how) {
  printf("return-to-firmware %u\n", how);
  exit(0);
}
static void stand_in_unknown(void) {
  fprintf(stderr, "native_runner: call of an import without a stand-in\n");
  exit(3);
}

struct StandIn {
  uint32_t ordinal;
  void *fn;
};
static const struct StandIn kStandIns[] = {
    {49, (void *)stand_in_HalReturnToFirmware},
    {126, (void *)stand_in_KeQueryPerformanceCounter},
    {187, (void *)stand_in_NtClose},
};

static void bind_imports(uint32_t thunk) {
  for (uint32_t va = thunk; is_mapped(va, 4) && *(uint32_t *)(uintptr_t)va; va += 4) {
    uint32_t *slot = (uint32_t *)(uintptr_t)va;
    uint32_t ordinal = *slot & 0x7FFFFFFFu;
    void *fn = (void *)stand_in_unknown;
    for (size_t i = 0; i < sizeof kStandIns / sizeof kStandIns[0]; ++i)
      if (kStandIns[i].ordinal == ordinal) fn = kStandIns[i].fn;
    *slot = (uint32_t)(uintptr_t)fn;
  }
}

/* fs: names the thread block at `va` through an LDT segment, as the guest expects fs:[0]. */
static void set_fs_block(uint32_t va) {
  map_range(va, 0x1000);
  struct user_desc d;
  memset(&d, 0, sizeof d);
  d.entry_number = 0;
  d.base_addr = va;
  d.limit = 0xFFF;
  d.seg_32bit = 1;
  d.useable = 1;
  if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) fail("cannot set up the fs segment", NULL);
  guest_fs = (0 << 3) | 4 | 3; /* LDT entry 0, ring 3 */
  *(uint32_t *)(uintptr_t)va = 0xFFFFFFFFu;  /* empty exception chain */
}

int main(int argc, char **argv) {
  uint32_t args[32], nargs = 0, dumps[32][2], ndumps = 0, fs_block = FS_BLOCK;
  int have_call = 0, want_st0 = 0;
  map_range(STACK_BASE, STACK_SIZE);
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    const char *v2 = i + 2 < argc ? argv[i + 2] : NULL;
    static const char *const regs[] = {"--eax", "--ebx", "--ecx", "--edx", "--esi", "--edi", "--ebp"};
    int reg = -1;
    for (int r = 0; r < 7; ++r)
      if (!strcmp(a, regs[r])) reg = r;
    if (reg >= 0 && v) {
      guest_in[reg] = number(v);
      ++i;
    } else if (!strcmp(a, "--section") && v2) {
      load_section(number(v), v2);
      i += 2;
    } else if (!strcmp(a, "--map") && v2) {
      map_range(number(v), number(v2));
      i += 2;
    } else if (!strcmp(a, "--poke") && v2) {
      if (!is_mapped(number(v), 4)) fail("poke outside mapped guest memory", v);
      *(uint32_t *)(uintptr_t)number(v) = number(v2);
      i += 2;
    } else if (!strcmp(a, "--thunk") && v) {
      if (!is_mapped(number(v), 4)) fail("thunk table outside mapped guest memory", v);
      bind_imports(number(v));
      ++i;
    } else if (!strcmp(a, "--fs-block") && v) {
      fs_block = number(v);
      ++i;
    } else if (!strcmp(a, "--fpu-cw") && v) {
      uint16_t cw = (uint16_t)number(v);
      __asm__ volatile("fldcw %0" : : "m"(cw));
      ++i;
    } else if (!strcmp(a, "--st0")) {
      want_st0 = 1;
    } else if (!strcmp(a, "--arg") && v && nargs < 32) {
      args[nargs++] = number(v);
      ++i;
    } else if (!strcmp(a, "--call") && v) {
      guest_target = number(v);
      have_call = 1;
      ++i;
    } else if (!strcmp(a, "--dump") && v2 && ndumps < 32) {
      if (!is_mapped(number(v), number(v2))) fail("dump outside mapped guest memory", v);
      dumps[ndumps][0] = number(v);
      dumps[ndumps][1] = number(v2);
      ++ndumps;
      i += 2;
    } else {
      fail("bad argument", a);
    }
  }
  if (!have_call) fail("--call is needed", NULL);
  if (!is_mapped(guest_target, 1)) fail("--call outside mapped guest memory", NULL);
  set_fs_block(fs_block);
  /* Arguments above the return address, first argument at [esp + 4]. */
  uint32_t *sp = (uint32_t *)(uintptr_t)STACK_TOP;
  for (uint32_t k = nargs; k > 0; --k) *--sp = args[k - 1];
  *--sp = (uint32_t)(uintptr_t)guest_return;
  guest_in[7] = (uint32_t)(uintptr_t)sp;
  run_guest();
  uint16_t sw = 0;
  double st0 = 0;
  if (want_st0) __asm__ volatile("fnstsw %0\n\tfstl %1" : "=m"(sw), "=m"(st0));
  static const char *const names[] = {"eax", "ebx", "ecx", "edx", "esi", "edi", "ebp"};
  for (int r = 0; r < 7; ++r) printf("%s %08X\n", names[r], guest_out[r]);
  printf("esp-delta %d\n", (int)(guest_out[7] - guest_in[7]));
  printf("cf %u pf %u zf %u sf %u of %u\n", guest_flags[0], guest_flags[1], guest_flags[2], guest_flags[3],
         guest_flags[4]);
  for (uint32_t k = 0; k < ndumps; ++k) {
    printf("mem %08X", dumps[k][0]);
    for (uint32_t b = 0; b < dumps[k][1]; ++b) printf(" %02X", ((uint8_t *)(uintptr_t)dumps[k][0])[b]);
    printf("\n");
  }
  if (want_st0) {
    uint64_t bits;
    memcpy(&bits, &st0, 8);
    printf("fpu-top %u st0 %016llX\n", (sw >> 11) & 7u, (unsigned long long)bits);
  }
  return 0;
}
