// The kernel's formatted print (ordinals 361 to 364): a format parser of its own that reads its
// arguments from guest memory and renders each conversion with the host C formatter.
//
// Arguments advance 4 bytes for a 32-bit value; a 64-bit value (64-bit integer lengths "ll", "q",
// "I64", and every e, E, f, g, G double) is read at the next multiple of 8. %s reads a guest text
// no further than its mapped window; %n stores the count so far as an i32 at a guest address.
#pragma once
#include <cstdint>

enum : uint32_t { GUEST_FORMAT_SCRATCH = 512, GUEST_FORMAT_UNSIZED_CAPACITY = 65536 };

// ---- formatting ----
// Formats into output (capacity bytes, terminated) with the arguments at guest address args;
// the characters written before the terminator, 0 for a null output or capacity 0.
uint32_t xbox_GuestFormat(char *output, uint32_t capacity, const char *format, uint32_t args);
// The same for a format of format_length bytes that need not be terminated.
uint32_t xbox_GuestFormatN(char *output, uint32_t capacity, const char *format, uint32_t format_length, uint32_t args);

// ---- the exports (guest buffer and format; 0 when either is missing) ----
// The output buffer is cut to the part of its size that lies in mapped guest memory.
uint32_t xbox_RtlSnprintf(uint32_t buffer, uint32_t size, uint32_t format, uint32_t args);  // args = ESP + 12
uint32_t xbox_RtlSprintf(uint32_t buffer, uint32_t format, uint32_t args);                  // args = ESP + 8; 65,536
uint32_t xbox_RtlVsnprintf(uint32_t buffer, uint32_t size, uint32_t format, uint32_t arg_list);  // 0 for list 0
uint32_t xbox_RtlVsprintf(uint32_t buffer, uint32_t format, uint32_t arg_list);                  // 0 for list 0
