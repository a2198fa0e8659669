// Translated reference runner: the native runner's command line and output, but the routine runs
// as the recompiler's generated C++ (linked into this program) on the runtime in src/guest.
//
//   translated_runner --section VA FILE ... [--thunk VA] [--map VA SIZE] [--poke VA WORD]
//                     [--eax V] ... [--ebp V] [--arg V ...] --call VA [--dump VA LEN ...]
//
// Kernel imports: the thunk's slots get the synthetic addresses 0xFE000000 + 4 x slot and a
// stand-in gate serves them with the native runner's stand-ins.
#include "guest/dispatch.h"
#include "guest/guest_state.h"
#include "guest/icall.h"
#include "guest/kernel_link.h"
#include "support/guest_memory_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

enum : uint32_t { kStackTop = 0x00F0F000, kReturnVa = 0x00F0FFF0, kRam = 16u << 20 };

uint32_t returned_flags = 0x80000000u, returned_ebp;
uint32_t thunk_ordinals[378];
uint64_t perf_counter;

[[noreturn]] void fail(const char *what, const char *detail) {
  std::fprintf(stderr, "translated_runner: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  std::exit(2);
}

uint32_t number(const char *s) {
  char *end;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (!*s || *end || v > 0xFFFFFFFFull) fail("bad number", s);
  return static_cast<uint32_t>(v);
}

bool in_ram(uint32_t va, uint32_t size) { return va < kRam && size <= kRam - va; }
std::vector<std::pair<uint32_t, uint32_t>> mapped;  // ranges backed with --map beyond RAM
bool is_mapped(uint32_t va, uint32_t size) {
  if (in_ram(va, size)) return true;
  for (const auto &[start, len] : mapped)
    if (va >= start && size <= len && va - start <= len - size) return true;
  return false;
}

// The gate: pops the return address, runs the ordinal's stand-in (stdcall: pops its arguments).
void stand_in_gate(void) {
  GuestState &g = guest_state();
  uint32_t ordinal = thunk_ordinals[guest_kernel_words().import_slot % 378];
  g.esp += 4;
  switch (ordinal) {
  case 187: g.eax = 0; g.esp += 4; break;  // NtClose(handle)
  case 126: perf_counter += 1000; g.eax = static_cast<uint32_t>(perf_counter); break;  // KeQueryPerformanceCounter
  case 49: std::printf("return-to-firmware %u\n", guest_read32(g.esp)); std::exit(0);  // HalReturnToFirmware
  default: std::fprintf(stderr, "translated_runner: call of an import without a stand-in\n"); std::exit(3);
  }
}

GuestFn resolve(uint32_t va) {
  if (va < 0xFE000000u || (va - 0xFE000000u) / 4 >= 378 || (va & 3)) return nullptr;
  guest_kernel_words().import_slot = (va - 0xFE000000u) / 4;
  return stand_in_gate;
}

const GuestKernelLink kLink = {resolve, nullptr};

}  // namespace

#ifdef KVR_EMIT_CASES
#include "emit_cases.h"
#include "emit_cases_names.h"
#include "guest/hooked.h"

static int hook_calls, probe_calls;

// Stand-in hook: counts, then lets the hooked translation do the work and return (a host tail
// jump: the translation pops the return address and the arguments).
template <int Program> void hook_hooked_fn(void) {
  hook_calls += 1;
  GuestFn own = hooked_translation<Program>(HOOKED_VA);
  if (!own) fail("no hooked translation for the hook", nullptr);
  own();
}
// Stand-in probe: counts; it runs before the function's first instruction, which sees its EAX.
template <int Program> void probe_count(void) {
  probe_calls += 1;
  guest_state().eax = 0xBAD;
}
template void hook_hooked_fn<0>(void);
template void probe_count<0>(void);
#endif

void recomp_at_return(uint32_t flags, uint32_t ebp) {
  returned_flags = flags;
  returned_ebp = ebp;
}

int main(int argc, char **argv) {
  GuestMemoryFixture memory(kRam);
  if (!memory.ok()) fail("cannot reserve guest memory", nullptr);
  guest_kernel_link_register(&kLink);
  GuestState &g = guest_state();
  uint32_t regs[7] = {}, target = 0;
  std::vector<uint32_t> args;
  std::vector<std::pair<uint32_t, uint32_t>> dumps;
  bool have_call = false, want_st0 = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    const char *v2 = i + 2 < argc ? argv[i + 2] : nullptr;
    static const char *const names[] = {"--eax", "--ebx", "--ecx", "--edx", "--esi", "--edi", "--ebp"};
    int reg = -1;
    for (int r = 0; r < 7; ++r)
      if (!std::strcmp(a, names[r])) reg = r;
    if (reg >= 0 && v) {
      regs[reg] = number(v);
      ++i;
    } else if (!std::strcmp(a, "--section") && v2) {
      std::ifstream f(v2, std::ios::binary);
      if (!f) fail("cannot open", v2);
      std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      uint32_t va = number(v);
      if (!in_ram(va, static_cast<uint32_t>(bytes.size()))) fail("section outside guest memory", v);
      if (!bytes.empty()) std::memcpy(memory.host(va), bytes.data(), bytes.size());
      i += 2;
    } else if (!std::strcmp(a, "--map") && v2) {
      // Pages outside the RAM view are backed on demand (page-aligned ranges).
      if (!in_ram(number(v), number(v2))) {
        if (!memory.back(number(v), number(v2))) fail("cannot map", v);
        mapped.push_back({number(v), number(v2)});
      }
      i += 2;
    } else if (!std::strcmp(a, "--poke") && v2) {
      if (!in_ram(number(v), 4)) fail("poke outside guest memory", v);
      guest_write32(number(v), number(v2));
      i += 2;
    } else if (!std::strcmp(a, "--thunk") && v) {
      uint32_t va = number(v);
      for (uint32_t slot = 0; slot < 378 && in_ram(va + 4 * slot, 4) && guest_read32(va + 4 * slot); ++slot) {
        thunk_ordinals[slot] = guest_read32(va + 4 * slot) & 0x7FFFFFFFu;
        guest_write32(va + 4 * slot, 0xFE000000u + 4 * slot);
      }
      ++i;
    } else if (!std::strcmp(a, "--arg") && v) {
      args.push_back(number(v));
      ++i;
    } else if (!std::strcmp(a, "--call") && v) {
      target = number(v);
      have_call = true;
      ++i;
    } else if (!std::strcmp(a, "--dump") && v2) {
      if (!is_mapped(number(v), number(v2))) fail("dump outside guest memory", v);
      dumps.push_back({number(v), number(v2)});
      i += 2;
    } else if (!std::strcmp(a, "--fpu-cw") && v) {
      g.fpu_cw = static_cast<uint16_t>(number(v));
      ++i;
    } else if (!std::strcmp(a, "--st0")) {
      want_st0 = true;
    } else if (!std::strcmp(a, "--fs-block") && v) {
      g.fs_base = number(v);
      ++i;
    } else {
      fail("bad argument", a);
    }
  }
  if (!have_call) fail("--call is needed", nullptr);
  dispatch_map_build<0>();
  GuestFn fn = dispatch_lookup<0>(target);
  if (!fn) fail("--call names no translated entry", argv[argc - 1]);
  guest_write32(g.fs_base, 0xFFFFFFFFu);  // empty exception chain
  g.esp = kStackTop;
  for (size_t k = args.size(); k > 0; --k) {
    g.esp -= 4;
    guest_write32(g.esp, args[k - 1]);
  }
  g.esp -= 4;
  guest_write32(g.esp, kReturnVa);
  uint32_t esp0 = g.esp;
  g.eax = regs[0], g.ebx = regs[1], g.ecx = regs[2], g.edx = regs[3], g.esi = regs[4], g.edi = regs[5];
  g.ebp = g.ebp_shadow = regs[6];
  returned_ebp = regs[6];
  fn();
  const uint32_t out[7] = {g.eax, g.ebx, g.ecx, g.edx, g.esi, g.edi, returned_ebp};
  static const char *const names[] = {"eax", "ebx", "ecx", "edx", "esi", "edi", "ebp"};
  for (int r = 0; r < 7; ++r) std::printf("%s %08X\n", names[r], out[r]);
  std::printf("esp-delta %d\n", static_cast<int>(g.esp - esp0));
  uint32_t fl = returned_flags;
  // Flags do not survive calls and entries: with no producer on the returning path they are
  // unknown here and the line says so.
  if (fl & 0x80000000u)
    std::printf("flags unknown\n");
  else
    std::printf("cf %u pf %u zf %u sf %u of %u\n", fl & 1, (fl >> 2) & 1, (fl >> 6) & 1, (fl >> 7) & 1, (fl >> 11) & 1);
  for (const auto &[va, len] : dumps) {
    std::printf("mem %08X", va);
    for (uint32_t b = 0; b < len; ++b) std::printf(" %02X", guest_read8(va + b));
    std::printf("\n");
  }
  if (want_st0) {
    uint64_t bits;
    std::memcpy(&bits, &g.fpu_st[g.fpu_top & 7], 8);
    std::printf("fpu-top %u st0 %016llX\n", static_cast<unsigned>(g.fpu_top & 7), static_cast<unsigned long long>(bits));
  }
#ifdef KVR_EMIT_CASES
  std::printf("hooks %d probes %d\n", hook_calls, probe_calls);
  std::printf("icalls %llu newest %08X\n", static_cast<unsigned long long>(icall_count), icall_ring[(icall_ring_pos - 1) & 15]);
#endif
  return 0;
}
