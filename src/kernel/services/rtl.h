// The kernel's run-time library services: counted strings, character-set conversions, number
// text, memory operations, 64-bit arithmetic, calendar conversions, status translation,
// assertions, raising and unwinding. Each export's host form takes the guest addresses and values
// its bridge reads and returns the EAX value (EDX:EAX for 64-bit results). Every guest pointer and
// length is checked against mapped guest memory: a refused range is a missing argument
// (0xC000000D, or the export's neutral result), and texts are read no further than their window.
#pragma once
#include <cstdint>

#include "kernel/xbox_status.h"

enum : uint32_t {
  RTL_STRING_MAX_LENGTH = 0xFFFE,        // the longest zero-terminated text a counted string takes
  RTL_CONTEXT_BYTES = 716,
  RTL_UNWIND_RECORD_BYTES = 80,
  RTL_UNWIND_MAX_RECORDS = 64,
  RTL_STACK_REGION_BYTES = 0x7FFFF0,     // registration records lie from the stack region's start up to this
};

// ---- counted strings (8 bytes: u16 length, u16 maximum length, u32 buffer; lengths in bytes) ----
uint32_t xbox_RtlAnsiStringToUnicodeString(uint32_t destination, uint32_t source, uint32_t allocate);  // status
uint32_t xbox_RtlUnicodeStringToAnsiString(uint32_t destination, uint32_t source, uint32_t allocate);  // status
uint32_t xbox_RtlAppendStringToString(uint32_t destination, uint32_t source);         // status; no terminator
uint32_t xbox_RtlAppendUnicodeStringToString(uint32_t destination, uint32_t source);  // the same
uint32_t xbox_RtlAppendUnicodeToString(uint32_t destination, uint32_t text);          // status; no terminator
uint32_t xbox_RtlCopyString(uint32_t destination, uint32_t source);         // 0; copies min(length, maximum)
uint32_t xbox_RtlCopyUnicodeString(uint32_t destination, uint32_t source);  // the same
uint32_t xbox_RtlUpperString(uint32_t destination, uint32_t source);        // 0; the copy upper-cased
uint32_t xbox_RtlDowncaseUnicodeString(uint32_t destination, uint32_t source, uint32_t allocate);  // status
uint32_t xbox_RtlUpcaseUnicodeString(uint32_t destination, uint32_t source, uint32_t allocate);    // status
uint32_t xbox_RtlCompareString(uint32_t a, uint32_t b, uint32_t case_insensitive);  // signed difference; 0 when missing
uint32_t xbox_RtlCompareUnicodeString(uint32_t a, uint32_t b, uint32_t case_insensitive);
uint32_t xbox_RtlEqualString(uint32_t a, uint32_t b, uint32_t case_insensitive);         // 1 or 0
uint32_t xbox_RtlEqualUnicodeString(uint32_t a, uint32_t b, uint32_t case_insensitive);  // 1 or 0
uint32_t xbox_RtlInitAnsiString(uint32_t destination, uint32_t text);     // 0; points the string at the text
uint32_t xbox_RtlInitUnicodeString(uint32_t destination, uint32_t text);  // 0; the same for 16-bit text
uint32_t xbox_RtlCreateUnicodeString(uint32_t destination, uint32_t text);  // 1, or 0 when missing or no heap
uint32_t xbox_RtlFreeAnsiString(uint32_t string);     // 0; frees the buffer, zeroes the record
uint32_t xbox_RtlFreeUnicodeString(uint32_t string);  // the same
// Byte length of the zero-terminated 16-bit text at va: even, at most 0xFFFE, 0 for address 0.
uint32_t xbox_GuestWideLength(uint32_t va);

// ---- character sets (Windows-1252) and case ----
uint32_t xbox_RtlMultiByteToUnicodeN(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text, uint32_t text_size);
uint32_t xbox_RtlMultiByteToUnicodeSize(uint32_t bytes_out, uint32_t text, uint32_t text_size);
uint32_t xbox_RtlUnicodeToMultiByteN(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text, uint32_t text_size);
uint32_t xbox_RtlUnicodeToMultiByteSize(uint32_t bytes_out, uint32_t text, uint32_t text_size);
uint32_t xbox_RtlUpcaseUnicodeToMultiByteN(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text,
                                           uint32_t text_size);
uint32_t xbox_RtlDowncaseUnicodeChar(uint32_t c);  // ASCII case rules, 16-bit result
uint32_t xbox_RtlUpcaseUnicodeChar(uint32_t c);
uint32_t xbox_RtlLowerChar(uint32_t c);            // the low byte, ASCII case rules, 8-bit result
uint32_t xbox_RtlUpperChar(uint32_t c);

// ---- number text ----
uint32_t xbox_RtlCharToInteger(uint32_t text, uint32_t base, uint32_t value_out);  // status; 0xC0000095 stores -1
uint32_t xbox_RtlUnicodeStringToInteger(uint32_t string, uint32_t base, uint32_t value_out);  // status
uint32_t xbox_RtlIntegerToChar(uint32_t value, uint32_t base, uint32_t length, uint32_t text_out);  // status
uint32_t xbox_RtlIntegerToUnicodeString(uint32_t value, uint32_t base, uint32_t string);  // status

// ---- memory ----
uint32_t xbox_RtlCompareMemory(uint32_t a, uint32_t b, uint32_t length);  // equal leading bytes
uint32_t xbox_RtlCompareMemoryUlong(uint32_t address, uint32_t length, uint32_t pattern);  // bytes before a difference
uint32_t xbox_RtlFillMemory(uint32_t destination, uint32_t length, uint32_t byte);    // 0
void xbox_RtlFillMemoryUlong(uint32_t destination, uint32_t length, uint32_t pattern);  // length / 4 words
uint32_t xbox_RtlZeroMemory(uint32_t destination, uint32_t length);                   // 0
uint32_t xbox_RtlMoveMemory(uint32_t destination, uint32_t source, uint32_t length);  // 0; overlap copies right
// Copy count units of 1, 2 or 4 bytes from source to destination; 0.
uint32_t xbox_READ_PORT_BUFFER_UCHAR(uint32_t source, uint32_t destination, uint32_t count);
uint32_t xbox_READ_PORT_BUFFER_USHORT(uint32_t source, uint32_t destination, uint32_t count);
uint32_t xbox_READ_PORT_BUFFER_ULONG(uint32_t source, uint32_t destination, uint32_t count);

// ---- arithmetic (EDX:EAX results as u64) ----
uint64_t xbox_RtlExtendedIntegerMultiply(uint32_t low, uint32_t high, uint32_t factor);  // low 64 bits
// Unsigned 64/32 quotient; the remainder stored when remainder_out is given; divisor 0 gives 0 and 0.
uint64_t xbox_RtlExtendedLargeIntegerDivide(uint32_t low, uint32_t high, uint32_t divisor, uint32_t remainder_out);
uint64_t xbox_RtlExtendedMagicDivide(uint32_t low, uint32_t high, uint32_t divisor, uint32_t remainder_out);  // the same
uint32_t xbox_RtlUlongByteSwap(uint32_t value);
uint32_t xbox_RtlUshortByteSwap(uint32_t value);

// ---- calendar (time: u64 in 100-ns units since 1601-01-01; fields: 8 x u16, weekday 0 = Sunday) ----
struct RtlTimeFields {
  uint16_t year, month, day, hour, minute, second, milliseconds, weekday;
};
bool xbox_TimeFieldsToTime(const RtlTimeFields *fields, uint64_t *time);  // false for fields out of range
bool xbox_TimeToTimeFields(uint64_t time, RtlTimeFields *fields);         // false for times above 2^63 - 1
uint32_t xbox_RtlTimeFieldsToTime(uint32_t fields, uint32_t time_out);    // 1, or 0 (nothing stored)
uint32_t xbox_RtlTimeToTimeFields(uint32_t time, uint32_t fields_out);    // 0; 16 zero bytes for a refused time

// ---- status, diagnostics, exceptions ----
uint32_t xbox_RtlNtStatusToDosError(uint32_t status);  // the table's error, 317 for any other status
uint32_t xbox_RtlAssert(uint32_t message, uint32_t file_name, uint32_t line);  // logged at ERROR, "RTL"; 0
void xbox_RtlRip(const char *text1, const char *text2, const char *text3);     // logged at ERROR, "RTL"
uint32_t xbox_RtlRipGuest(uint32_t text1, uint32_t text2, uint32_t text3);     // guest texts to xbox_RtlRip; 0
uint32_t xbox_RtlRaiseException(uint32_t record);  // logged (first ten), never dispatched; 0
uint32_t xbox_RtlRaiseStatus(uint32_t status);     // logged and swallowed; 0
int xbox_RtlRaiseCount(void);                      // raises so far
uint32_t xbox_RtlCaptureContext(uint32_t context);  // zeroes the 716-byte record; 0
// Unlinks and calls the calling thread's exception handlers above target_frame (resolved by
// xbox_GuestRoutine, run under the guest CPU lock), then makes target_frame the list head.
// Works on the calling thread's guest ESP and the list head at fs_base; EAX is left alone.
void xbox_RtlUnwind(uint32_t target_frame, uint32_t target_ip, uint32_t exception_record, uint32_t return_value);
