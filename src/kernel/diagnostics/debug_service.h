// Aids beside the kernel: the guest's debug service (int 2Dh), a peek at chosen guest words and
// a watch that reports every change of one guest u32 with the likely return addresses on the
// writer's guest stack. The peek and the watch are switched on by RECOMP_PEEK and RECOMP_WATCH.
#pragma once
#include <cstdint>

// An address expression: `depth` times "[", a number, "]"s, then optionally "+" offset. Its
// value is the number dereferenced depth times (as u32 words), plus the offset.
struct DebugExpression {
  uint32_t depth;
  uint32_t base;
  uint32_t offset;
};

// ---- debug service ----
// The kernel's answer to int 2Dh (guest EAX, ECX), the debug_service of its link record.
// Service 1 prints the counted string at argument as a "[GUEST] " line; others are reported as ignored.
void xbox_DebugServiceCall(uint32_t service, uint32_t argument);

// ---- address expressions ----
// Parses one expression at text; false when no number stands there. *end: the first character after it.
bool xbox_DebugExpressionParse(const char *text, DebugExpression *out, const char **end);
bool xbox_DebugMapped(uint32_t va);  // the 4 bytes at va lie in RAM (0x10000 on, RAM-size long), the contiguous window or an aperture that exists
// The expression's final address; false when a step leaves the mapped windows or reads 0.
bool xbox_DebugResolve(const DebugExpression *expression, uint32_t *va);

// ---- peek ----
void xbox_Peek(const char *label);  // with RECOMP_PEEK: one line of the listed guest words ("peek" when label is null)

// ---- watch ----
// The whole 4 KB page is trapped; a kernel read() or other system call that writes into it gets
// EFAULT instead of trapping, so file reads into the watched page fail while the watch is armed.
// With RECOMP_WATCH: arms the watch now, or starts a thread that resolves a pointer chain every
// 20 ms until it does (at most 15,000 tries). Call once the address space is laid out.
void xbox_WatchStart(void);
bool xbox_WatchArm(uint32_t va);  // traps writes to va's page; false (and reported) when it cannot
void xbox_WatchStop(void);        // disarms the watch and ends the resolving thread (tests)
