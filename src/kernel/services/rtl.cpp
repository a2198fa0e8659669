// Run-time library services on guest memory.
#include "kernel/services/rtl.h"

#include <atomic>
#include <cfenv>
#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "guest/guest_state.h"
#include "guest/report.h"
#include "kernel/kernel_log.h"
#include "kernel/memory/heap.h"
#include "kernel/memory/layout.h"
#include "kernel/services/codepage_1252.h"
#include "kernel/services/common.h"
#include "kernel/xbox_status.h"

// ---- guest records and ranges ----

// Host bytes of a guest range; null for address 0 or a range outside mapped memory.
static uint8_t *range(uint32_t va, uint64_t length) { return xbox_ServiceBytes("RTL", va, length); }

// A counted string as the guest holds it; ok is false for address 0 or an unmapped record.
struct GuestString {
  uint32_t va;
  uint16_t length, maximum;
  uint32_t buffer;
  bool ok;
};

static GuestString string_read(uint32_t va) {
  GuestString s = {va, 0, 0, 0, false};
  if (!range(va, 8)) return s;
  s.length = guest_read16(va);
  s.maximum = guest_read16(va + 2);
  s.buffer = guest_read32(va + 4);
  s.ok = true;
  return s;
}

static void string_write(uint32_t va, uint32_t length, uint32_t maximum, uint32_t buffer) {
  guest_write16(va, (uint16_t)length);
  guest_write16(va + 2, (uint16_t)maximum);
  guest_write32(va + 4, buffer);
}

static void store32_checked(uint32_t va, uint32_t value) {
  if (range(va, 4)) guest_write32(va, value);
}

static inline uint16_t wide_at(const uint8_t *p, uint32_t i) {
  uint16_t c;
  memcpy(&c, p + 2 * i, 2);
  return c;
}

static inline void wide_put(uint8_t *p, uint32_t i, uint16_t c) { memcpy(p + 2 * i, &c, 2); }

static inline uint16_t ascii_upper(uint16_t c) { return c >= 'a' && c <= 'z' ? (uint16_t)(c - 32) : c; }
static inline uint16_t ascii_lower(uint16_t c) { return c >= 'A' && c <= 'Z' ? (uint16_t)(c + 32) : c; }

uint32_t xbox_GuestWideLength(uint32_t va) {
  return 2 * xbox_GuestTextUnits(va, 2, RTL_STRING_MAX_LENGTH / 2);
}

// ---- conversions between counted strings ----

// The destination's buffer for a conversion of needed bytes: allocated (and recorded) on request,
// else the caller's when its maximum length is enough; a status other than 0 on failure.
static uint32_t conversion_buffer(GuestString *d, uint32_t needed, uint32_t allocate, uint8_t **out) {
  if (allocate & 0xFF) {
    uint32_t block = xbox_GuestAlloc(needed, 16);
    if (!block) return XBOX_STATUS_NO_MEMORY;
    d->maximum = (uint16_t)needed, d->buffer = block;
    string_write(d->va, d->length, d->maximum, d->buffer);
  } else {
    if (d->maximum < needed) return XBOX_STATUS_BUFFER_OVERFLOW_SIZE;
    if (d->buffer == 0) return XBOX_STATUS_INVALID_PARAMETER;
  }
  *out = range(d->buffer, needed);
  return *out ? XBOX_STATUS_SUCCESS : XBOX_STATUS_INVALID_PARAMETER;
}

uint32_t xbox_RtlAnsiStringToUnicodeString(uint32_t destination, uint32_t source, uint32_t allocate) {
  GuestString d = string_read(destination), s = string_read(source);
  if (!d.ok || !s.ok || s.buffer == 0) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t needed = s.length * 2u + 2;
  // A needed size above 0xFFFF does not fit the u16 maximum length.
  if (needed > 0xFFFF) return XBOX_STATUS_INVALID_PARAMETER;
  const uint8_t *in = range(s.buffer, s.length);
  if (!in && s.length) return XBOX_STATUS_INVALID_PARAMETER;
  uint8_t *out;
  if (uint32_t status = conversion_buffer(&d, needed, allocate, &out)) return status;
  uint32_t chars = s.length;
  if (chars == 0) return XBOX_STATUS_UNSUCCESSFUL;
  for (uint32_t i = 0; i < chars; i++) wide_put(out, i, xbox_Cp1252ToWide(in[i]));
  wide_put(out, chars, 0);
  string_write(destination, 2 * chars, d.maximum, d.buffer);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_RtlUnicodeStringToAnsiString(uint32_t destination, uint32_t source, uint32_t allocate) {
  GuestString d = string_read(destination), s = string_read(source);
  if (!d.ok || !s.ok || s.buffer == 0) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t needed = s.length / 2u + 1;
  const uint8_t *in = range(s.buffer, s.length);
  if (!in && s.length) return XBOX_STATUS_INVALID_PARAMETER;
  uint8_t *out;
  if (uint32_t status = conversion_buffer(&d, needed, allocate, &out)) return status;
  uint32_t produced = s.length / 2u;
  if (produced == 0) return XBOX_STATUS_UNSUCCESSFUL;
  for (uint32_t i = 0; i < produced; i++) out[i] = xbox_Cp1252FromWide(wide_at(in, i));
  if (produced < d.maximum) out[produced] = 0;
  string_write(destination, produced, d.maximum, d.buffer);
  return XBOX_STATUS_SUCCESS;
}

// Appends length bytes at the host address bytes after the destination's text.
static uint32_t append_bytes(const GuestString &d, const uint8_t *bytes, uint32_t length) {
  if ((uint32_t)d.maximum < (uint32_t)d.length + length) return XBOX_STATUS_BUFFER_TOO_SMALL;
  uint8_t *out = range(d.buffer, (uint32_t)d.length + length);
  if (!out && d.length + length) return XBOX_STATUS_INVALID_PARAMETER;
  if (length) memmove(out + d.length, bytes, length);
  guest_write16(d.va, (uint16_t)(d.length + length));
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_RtlAppendStringToString(uint32_t destination, uint32_t source) {
  GuestString d = string_read(destination), s = string_read(source);
  if (!d.ok || !s.ok || d.buffer == 0 || s.buffer == 0) return XBOX_STATUS_INVALID_PARAMETER;
  const uint8_t *in = range(s.buffer, s.length);
  if (!in && s.length) return XBOX_STATUS_INVALID_PARAMETER;
  return append_bytes(d, in, s.length);
}

uint32_t xbox_RtlAppendUnicodeStringToString(uint32_t destination, uint32_t source) {
  return xbox_RtlAppendStringToString(destination, source);
}

uint32_t xbox_RtlAppendUnicodeToString(uint32_t destination, uint32_t text) {
  GuestString d = string_read(destination);
  if (!d.ok || d.buffer == 0 || text == 0) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t size = xbox_GuestWideLength(text);
  return append_bytes(d, guest_host_ptr(text), size);
}

// Copy of min(source length, destination maximum) bytes, mapped through fold.
static void copy_string(uint32_t destination, uint32_t source, bool upper) {
  GuestString d = string_read(destination), s = string_read(source);
  if (!d.ok || !s.ok) return;
  uint32_t n = s.length < d.maximum ? s.length : d.maximum;
  if (n && d.buffer && s.buffer) {
    const uint8_t *in = range(s.buffer, n);
    uint8_t *out = range(d.buffer, n);
    if (!in || !out) return;  // refused ranges leave the destination as it was
    memmove(out, in, n);
    if (upper)
      for (uint32_t i = 0; i < n; i++) out[i] = (uint8_t)ascii_upper(out[i]);
  }
  guest_write16(destination, (uint16_t)n);
}

uint32_t xbox_RtlCopyString(uint32_t destination, uint32_t source) {
  copy_string(destination, source, false);
  return 0;
}

uint32_t xbox_RtlCopyUnicodeString(uint32_t destination, uint32_t source) {
  copy_string(destination, source, false);
  return 0;
}

uint32_t xbox_RtlUpperString(uint32_t destination, uint32_t source) {
  copy_string(destination, source, true);
  return 0;
}

static uint32_t change_case(uint32_t destination, uint32_t source, uint32_t allocate, bool upper) {
  GuestString d = string_read(destination), s = string_read(source);
  if (!d.ok || !s.ok || (s.buffer == 0 && s.length != 0)) return XBOX_STATUS_INVALID_PARAMETER;
  const uint8_t *in = range(s.buffer, s.length);
  if (!in && s.length) return XBOX_STATUS_INVALID_PARAMETER;
  if (allocate & 0xFF) {
    uint32_t size = s.length + 2u;
    if (size > 0xFFFF) return XBOX_STATUS_INVALID_PARAMETER;  // would wrap the u16 maximum length
    uint32_t block = xbox_GuestAlloc(size, 16);
    if (!block) return XBOX_STATUS_NO_MEMORY;
    d.maximum = (uint16_t)size, d.buffer = block;
  } else {
    if (d.maximum < s.length) return XBOX_STATUS_BUFFER_TOO_SMALL;
    if (s.length && d.buffer == 0) return XBOX_STATUS_INVALID_PARAMETER;
  }
  bool terminate = d.buffer && (uint32_t)d.maximum >= s.length + 2u;
  uint8_t *out = range(d.buffer, s.length + (terminate ? 2u : 0u));
  if (!out && d.buffer) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t chars = s.length / 2u;
  for (uint32_t i = 0; i < chars; i++) {
    uint16_t c = wide_at(in, i);
    wide_put(out, i, upper ? ascii_upper(c) : ascii_lower(c));
  }
  if (terminate) wide_put(out, chars, 0);
  string_write(destination, s.length, d.maximum, d.buffer);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_RtlDowncaseUnicodeString(uint32_t destination, uint32_t source, uint32_t allocate) {
  return change_case(destination, source, allocate, false);
}

uint32_t xbox_RtlUpcaseUnicodeString(uint32_t destination, uint32_t source, uint32_t allocate) {
  return change_case(destination, source, allocate, true);
}

// ---- comparisons ----

// Host views of two strings' texts; false when a string, a buffer or a range is missing.
static bool both_texts(const GuestString &a, const GuestString &b, const uint8_t **pa, const uint8_t **pb) {
  if (!a.ok || !b.ok || a.buffer == 0 || b.buffer == 0) return false;
  *pa = range(a.buffer, a.length);
  *pb = range(b.buffer, b.length);
  return (*pa || !a.length) && (*pb || !b.length);
}

// a's character - b's at the first difference over the shorter text (unit 1 or 2 bytes), else the
// difference of the byte lengths; 0 when a string or buffer is missing.
static uint32_t compare_strings(uint32_t a, uint32_t b, uint32_t case_insensitive, uint32_t unit) {
  GuestString sa = string_read(a), sb = string_read(b);
  const uint8_t *pa, *pb;
  if (!both_texts(sa, sb, &pa, &pb)) return 0;
  uint32_t na = sa.length / unit, nb = sb.length / unit, n = na < nb ? na : nb;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t ca = unit == 1 ? pa[i] : wide_at(pa, i), cb = unit == 1 ? pb[i] : wide_at(pb, i);
    if (case_insensitive & 0xFF) ca = ascii_upper(ca), cb = ascii_upper(cb);
    if (ca != cb) return (uint32_t)((int32_t)ca - (int32_t)cb);
  }
  return (uint32_t)((int32_t)sa.length - (int32_t)sb.length);
}

uint32_t xbox_RtlCompareString(uint32_t a, uint32_t b, uint32_t case_insensitive) {
  return compare_strings(a, b, case_insensitive, 1);
}

uint32_t xbox_RtlCompareUnicodeString(uint32_t a, uint32_t b, uint32_t case_insensitive) {
  return compare_strings(a, b, case_insensitive, 2);
}

uint32_t xbox_RtlEqualString(uint32_t a, uint32_t b, uint32_t case_insensitive) {
  GuestString sa = string_read(a), sb = string_read(b);
  const uint8_t *pa, *pb;
  if (!both_texts(sa, sb, &pa, &pb) || sa.length != sb.length) return 0;
  for (uint32_t i = 0; i < sa.length; i++) {
    uint16_t ca = pa[i], cb = pb[i];
    if (case_insensitive & 0xFF) ca = ascii_upper(ca), cb = ascii_upper(cb);
    if (ca != cb) return 0;
    if (ca == 0) break;  // compared as zero-terminated text
  }
  return 1;
}

uint32_t xbox_RtlEqualUnicodeString(uint32_t a, uint32_t b, uint32_t case_insensitive) {
  GuestString sa = string_read(a), sb = string_read(b);
  if (!sa.ok || !sb.ok || sa.length != sb.length) return 0;
  if (sa.buffer == 0 || sb.buffer == 0) return sa.length == 0;
  const uint8_t *pa, *pb;
  if (!both_texts(sa, sb, &pa, &pb)) return 0;
  for (uint32_t i = 0; i < sa.length / 2u; i++) {
    uint16_t ca = wide_at(pa, i), cb = wide_at(pb, i);
    if (case_insensitive & 0xFF) ca = ascii_upper(ca), cb = ascii_upper(cb);
    if (ca != cb) return 0;
  }
  return 1;
}

// ---- initialising and freeing ----

// Points the string at the text (length from measure, maximum = length + extra), or zeroes it.
static uint32_t init_string(uint32_t destination, uint32_t text, uint32_t length, uint32_t extra) {
  if (!range(destination, 8)) return 0;
  if (text) string_write(destination, length, length + extra, text);
  else string_write(destination, 0, 0, 0);
  return 0;
}

uint32_t xbox_RtlInitAnsiString(uint32_t destination, uint32_t text) {
  return init_string(destination, text, xbox_GuestTextUnits(text, 1, RTL_STRING_MAX_LENGTH), 1);
}

uint32_t xbox_RtlInitUnicodeString(uint32_t destination, uint32_t text) {
  // Capped so that the maximum length (length + 2) still fits in 16 bits.
  uint32_t length = xbox_GuestWideLength(text);
  return init_string(destination, text, length > 0xFFFC ? 0xFFFC : length, 2);
}

uint32_t xbox_RtlCreateUnicodeString(uint32_t destination, uint32_t text) {
  if (!range(destination, 8) || text == 0) return 0;
  uint32_t n = xbox_GuestWideLength(text);
  if (n + 2 > 0xFFFF) return 0;  // the maximum length would wrap
  uint32_t block = xbox_GuestAlloc(n + 2, 16);
  if (!block) return 0;
  memcpy(guest_host_ptr(block), guest_host_ptr(text), n);
  guest_write16(block + (n & ~1u), 0);
  string_write(destination, n, n + 2, block);
  return 1;
}

uint32_t xbox_RtlFreeAnsiString(uint32_t string) {
  GuestString s = string_read(string);
  if (!s.ok) return 0;
  if (s.buffer) xbox_GuestFree(s.buffer);
  string_write(string, 0, 0, 0);
  return 0;
}

uint32_t xbox_RtlFreeUnicodeString(uint32_t string) { return xbox_RtlFreeAnsiString(string); }

// ---- character sets ----

uint32_t xbox_RtlMultiByteToUnicodeN(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text, uint32_t text_size) {
  if (out == 0 && out_size > 0) return XBOX_STATUS_INVALID_PARAMETER;
  const uint8_t *in = range(text, text_size);
  if (!in && text_size) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t chars = text_size;  // one character per byte; size 0 only measures
  if (out_size) {
    if (chars > out_size / 2) chars = out_size / 2;
    uint8_t *o = range(out, 2ull * chars);
    if (!o && chars) return XBOX_STATUS_INVALID_PARAMETER;
    for (uint32_t i = 0; i < chars; i++) wide_put(o, i, xbox_Cp1252ToWide(in[i]));
  }
  store32_checked(written, 2 * chars);
  return chars ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
}

uint32_t xbox_RtlMultiByteToUnicodeSize(uint32_t bytes_out, uint32_t text, uint32_t text_size) {
  return xbox_RtlMultiByteToUnicodeN(0, 0, bytes_out, text, text_size);
}

static uint32_t wide_to_bytes(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text, uint32_t text_size,
                              bool upper) {
  if (out == 0 && out_size > 0) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t chars = text_size / 2u;
  const uint8_t *in = range(text, 2ull * chars);
  if (!in && chars) return XBOX_STATUS_INVALID_PARAMETER;
  uint32_t produced = chars;
  if (out_size) {
    if (produced > out_size) produced = out_size;
    uint8_t *o = range(out, produced);
    if (!o && produced) return XBOX_STATUS_INVALID_PARAMETER;
    for (uint32_t i = 0; i < produced; i++) {
      uint16_t c = wide_at(in, i);
      o[i] = xbox_Cp1252FromWide(upper ? ascii_upper(c) : c);
    }
  }
  store32_checked(written, produced);
  return produced ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
}

uint32_t xbox_RtlUnicodeToMultiByteN(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text, uint32_t text_size) {
  return wide_to_bytes(out, out_size, written, text, text_size, false);
}

uint32_t xbox_RtlUnicodeToMultiByteSize(uint32_t bytes_out, uint32_t text, uint32_t text_size) {
  return wide_to_bytes(0, 0, bytes_out, text, text_size, false);
}

uint32_t xbox_RtlUpcaseUnicodeToMultiByteN(uint32_t out, uint32_t out_size, uint32_t written, uint32_t text,
                                           uint32_t text_size) {
  return wide_to_bytes(out, out_size, written, text, text_size, true);
}

uint32_t xbox_RtlDowncaseUnicodeChar(uint32_t c) { return ascii_lower((uint16_t)c); }
uint32_t xbox_RtlUpcaseUnicodeChar(uint32_t c) { return ascii_upper((uint16_t)c); }
uint32_t xbox_RtlLowerChar(uint32_t c) { return (uint8_t)ascii_lower((uint8_t)c); }
uint32_t xbox_RtlUpperChar(uint32_t c) { return (uint8_t)ascii_upper((uint8_t)c); }

// ---- number text ----

static const char digit_alphabet[] = "0123456789ABCDEF";

static int digit_value(uint32_t c) {
  if (c >= '0' && c <= '9') return (int)(c - '0');
  if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
  return 99;
}

// Parses count characters read by at(i); every_space skips 9..13, else only 9, 10 and 13, with space.
template <typename At>
static uint32_t parse_integer(At at, uint32_t count, uint32_t base, bool every_space, uint32_t *value_out) {
  uint32_t i = 0;
  while (i < count) {
    uint32_t c = at(i);
    bool space = c == ' ' || (every_space ? (c >= 9 && c <= 13) : (c == 9 || c == 10 || c == 13));
    if (!space) break;
    i++;
  }
  bool negative = false;
  if (i < count && (at(i) == '+' || at(i) == '-')) negative = at(i++) == '-';
  if (base == 0) {
    if (count - i >= 2 && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) base = 16, i += 2;
    else if (i < count && at(i) == '0') base = 8;
    else base = 10;
  }
  uint64_t value = 0;
  uint32_t status = XBOX_STATUS_SUCCESS;
  for (; i < count; i++) {
    int d = digit_value(at(i));
    if ((uint32_t)d >= base) break;
    uint64_t next = value * base + (uint32_t)d;
    if (next > 0xFFFFFFFFu) {
      value = 0xFFFFFFFFu;
      status = XBOX_STATUS_INTEGER_OVERFLOW;
      break;
    }
    value = next;
  }
  *value_out = negative ? (uint32_t)(0u - (uint32_t)value) : (uint32_t)value;
  return status;
}

uint32_t xbox_RtlCharToInteger(uint32_t text, uint32_t base, uint32_t value_out) {
  if (!range(value_out, 4) || base == 1 || base > 16) return XBOX_STATUS_INVALID_PARAMETER;
  if (text == 0) {
    guest_write32(value_out, 0);
    return XBOX_STATUS_SUCCESS;
  }
  uint32_t count = xbox_GuestTextUnits(text, 1, 0xFFFFFFFFu);
  const uint8_t *p = guest_host_ptr(text);
  uint32_t value;
  uint32_t status = parse_integer([p](uint32_t i) { return (uint32_t)p[i]; }, count, base, true, &value);
  guest_write32(value_out, value);
  return status;
}

uint32_t xbox_RtlUnicodeStringToInteger(uint32_t string, uint32_t base, uint32_t value_out) {
  if (!range(value_out, 4) || base == 1 || base > 16) return XBOX_STATUS_INVALID_PARAMETER;
  GuestString s = string_read(string);
  const uint8_t *p = s.ok && s.buffer ? range(s.buffer, s.length) : nullptr;
  if (!p) {
    if (s.ok && s.buffer && s.length) return XBOX_STATUS_INVALID_PARAMETER;  // a text outside guest memory
    guest_write32(value_out, 0);
    return XBOX_STATUS_SUCCESS;
  }
  uint32_t value;
  uint32_t status = parse_integer([p](uint32_t i) { return (uint32_t)wide_at(p, i); }, s.length / 2u, base, false, &value);
  guest_write32(value_out, value);
  return status;
}

// Digits of value in base, most significant first; gives their count (at most 32).
static uint32_t render_digits(uint32_t value, uint32_t base, char digits[33]) {
  char reversed[33];
  uint32_t n = 0;
  do {
    reversed[n++] = digit_alphabet[value % base];
    value /= base;
  } while (value);
  for (uint32_t i = 0; i < n; i++) digits[i] = reversed[n - 1 - i];
  return n;
}

uint32_t xbox_RtlIntegerToChar(uint32_t value, uint32_t base, uint32_t length, uint32_t text_out) {
  if (text_out == 0 || base < 2 || base > 16) return XBOX_STATUS_INVALID_PARAMETER;
  char digits[33];
  uint32_t n = render_digits(value, base, digits);
  if (n > length) return XBOX_STATUS_BUFFER_TOO_SMALL;
  uint8_t *out = range(text_out, (uint64_t)length + 1);
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  memset(out, '0', length - n);
  memcpy(out + length - n, digits, n);
  out[length] = 0;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_RtlIntegerToUnicodeString(uint32_t value, uint32_t base, uint32_t string) {
  GuestString s = string_read(string);
  if (!s.ok || s.buffer == 0 || base < 2 || base > 16) return XBOX_STATUS_INVALID_PARAMETER;
  char text[34];
  uint32_t n = 0;
  if (base == 10 && (int32_t)value < 0) {
    text[n++] = '-';
    n += render_digits(0u - value, base, text + 1);
  } else {
    n = render_digits(value, base, text);
  }
  if (s.maximum < 2 * n) return XBOX_STATUS_BUFFER_TOO_SMALL;
  bool terminate = s.maximum >= 2 * n + 2;
  uint8_t *out = range(s.buffer, 2 * n + (terminate ? 2 : 0));
  if (!out) return XBOX_STATUS_INVALID_PARAMETER;
  for (uint32_t i = 0; i < n; i++) wide_put(out, i, (uint8_t)text[i]);
  if (terminate) wide_put(out, n, 0);
  guest_write16(string, (uint16_t)(2 * n));
  return XBOX_STATUS_SUCCESS;
}

// ---- memory ----

uint32_t xbox_RtlCompareMemory(uint32_t a, uint32_t b, uint32_t length) {
  const uint8_t *pa = range(a, length), *pb = range(b, length);
  if (!pa || !pb || length == 0) return 0;
  uint32_t i = 0;
  while (i < length && pa[i] == pb[i]) i++;
  return i;
}

uint32_t xbox_RtlCompareMemoryUlong(uint32_t address, uint32_t length, uint32_t pattern) {
  length &= ~3u;
  const uint8_t *p = range(address, length);
  if (!p) return 0;
  for (uint32_t i = 0; i < length; i += 4) {
    uint32_t w;
    memcpy(&w, p + i, 4);
    if (w != pattern) return i;
  }
  return length;
}

uint32_t xbox_RtlFillMemory(uint32_t destination, uint32_t length, uint32_t byte) {
  uint8_t *p = length ? range(destination, length) : nullptr;
  if (p) memset(p, (uint8_t)byte, length);
  return 0;
}

void xbox_RtlFillMemoryUlong(uint32_t destination, uint32_t length, uint32_t pattern) {
  uint32_t words = length / 4;
  uint8_t *p = range(destination, 4ull * words);
  if (!p) return;
  for (uint32_t i = 0; i < words; i++) memcpy(p + 4 * i, &pattern, 4);
}

uint32_t xbox_RtlZeroMemory(uint32_t destination, uint32_t length) { return xbox_RtlFillMemory(destination, length, 0); }

uint32_t xbox_RtlMoveMemory(uint32_t destination, uint32_t source, uint32_t length) {
  uint8_t *d = range(destination, length);
  const uint8_t *s = range(source, length);
  if (d && s && length) memmove(d, s, length);
  return 0;
}

static uint32_t copy_units(uint32_t source, uint32_t destination, uint32_t count, uint32_t unit) {
  uint64_t bytes = (uint64_t)count * unit;
  uint8_t *d = range(destination, bytes);
  const uint8_t *s = range(source, bytes);
  if (d && s && bytes) memmove(d, s, (size_t)bytes);
  return 0;
}

uint32_t xbox_READ_PORT_BUFFER_UCHAR(uint32_t source, uint32_t destination, uint32_t count) {
  return copy_units(source, destination, count, 1);
}
uint32_t xbox_READ_PORT_BUFFER_USHORT(uint32_t source, uint32_t destination, uint32_t count) {
  return copy_units(source, destination, count, 2);
}
uint32_t xbox_READ_PORT_BUFFER_ULONG(uint32_t source, uint32_t destination, uint32_t count) {
  return copy_units(source, destination, count, 4);
}

// ---- arithmetic ----

uint64_t xbox_RtlExtendedIntegerMultiply(uint32_t low, uint32_t high, uint32_t factor) {
  return ((uint64_t)high << 32 | low) * factor;
}

uint64_t xbox_RtlExtendedLargeIntegerDivide(uint32_t low, uint32_t high, uint32_t divisor, uint32_t remainder_out) {
  uint64_t dividend = (uint64_t)high << 32 | low;
  uint64_t quotient = divisor ? dividend / divisor : 0;
  uint32_t remainder = divisor ? (uint32_t)(dividend % divisor) : 0;
  if (remainder_out) store32_checked(remainder_out, remainder);
  return quotient;
}

uint64_t xbox_RtlExtendedMagicDivide(uint32_t low, uint32_t high, uint32_t divisor, uint32_t remainder_out) {
  return xbox_RtlExtendedLargeIntegerDivide(low, high, divisor, remainder_out);
}

uint32_t xbox_RtlUlongByteSwap(uint32_t value) { return __builtin_bswap32(value); }
uint32_t xbox_RtlUshortByteSwap(uint32_t value) { return __builtin_bswap16((uint16_t)value); }

// ---- calendar (proleptic Gregorian, no time zone) ----

enum : uint64_t { TICKS_PER_SECOND = 10000000, TICKS_PER_DAY = TICKS_PER_SECOND * 86400 };
enum : int64_t { DAYS_1601_TO_1970 = 134774 };

static bool leap_year(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

static uint32_t month_days(uint32_t y, uint32_t m) {
  static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date (negative before it).
static int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static void civil_from_days(int64_t z, int64_t *y, uint32_t *m, uint32_t *d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = (uint32_t)(doy - (153 * mp + 2) / 5 + 1);
  *m = (uint32_t)(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool xbox_TimeFieldsToTime(const RtlTimeFields *f, uint64_t *time) {
  if (f->year < 1601 || f->year > 30827 || f->month < 1 || f->month > 12 || f->day < 1 ||
      f->day > month_days(f->year, f->month) || f->hour > 23 || f->minute > 59 || f->second > 59 ||
      f->milliseconds > 999)
    return false;
  uint64_t days = (uint64_t)(days_from_civil(f->year, f->month, f->day) + DAYS_1601_TO_1970);
  *time = days * TICKS_PER_DAY + ((uint64_t)f->hour * 3600 + f->minute * 60u + f->second) * TICKS_PER_SECOND +
          (uint64_t)f->milliseconds * 10000;
  return true;
}

bool xbox_TimeToTimeFields(uint64_t time, RtlTimeFields *f) {
  if (time > 0x7FFFFFFFFFFFFFFFull) return false;
  uint64_t days = time / TICKS_PER_DAY, rest = time % TICKS_PER_DAY;
  int64_t y;
  uint32_t m, d;
  civil_from_days((int64_t)days - DAYS_1601_TO_1970, &y, &m, &d);
  f->year = (uint16_t)y, f->month = (uint16_t)m, f->day = (uint16_t)d;
  uint64_t seconds = rest / TICKS_PER_SECOND;
  f->hour = (uint16_t)(seconds / 3600);
  f->minute = (uint16_t)(seconds / 60 % 60);
  f->second = (uint16_t)(seconds % 60);
  f->milliseconds = (uint16_t)(rest % TICKS_PER_SECOND / 10000);
  f->weekday = (uint16_t)((days + 1) % 7);  // 1601-01-01 was a Monday
  return true;
}

uint32_t xbox_RtlTimeFieldsToTime(uint32_t fields, uint32_t time_out) {
  const uint8_t *in = range(fields, sizeof(RtlTimeFields));
  if (!in || !range(time_out, 8)) return 0;
  RtlTimeFields f;
  memcpy(&f, in, sizeof f);
  uint64_t time;
  if (!xbox_TimeFieldsToTime(&f, &time)) return 0;
  guest_write64(time_out, time);
  return 1;
}

uint32_t xbox_RtlTimeToTimeFields(uint32_t time, uint32_t fields_out) {
  uint8_t *out = range(fields_out, sizeof(RtlTimeFields));
  if (!range(time, 8) || !out) return 0;
  RtlTimeFields f = {};
  if (!xbox_TimeToTimeFields(guest_read64(time), &f)) f = {};
  memcpy(out, &f, sizeof f);
  return 0;
}

// ---- status translation ----

struct StatusError {
  uint32_t status, error;
};

static const StatusError status_errors[] = {
    {XBOX_STATUS_SUCCESS, 0},
    {XBOX_STATUS_TIMEOUT, 1460},
    {XBOX_STATUS_PENDING, 997},
    {XBOX_STATUS_REPARSE, 0},
    {XBOX_STATUS_BUFFER_OVERFLOW, 234},
    {XBOX_STATUS_NO_MORE_FILES, 18},
    {XBOX_STATUS_INVALID_HANDLE, 6},
    {XBOX_STATUS_INVALID_PARAMETER, 87},
    {XBOX_STATUS_END_OF_FILE, 38},
    {XBOX_STATUS_NO_MEMORY, 8},
    {XBOX_STATUS_CONFLICTING_ADDRESSES, 487},
    {XBOX_STATUS_ACCESS_DENIED, 5},
    {XBOX_STATUS_BUFFER_TOO_SMALL, 122},
    {XBOX_STATUS_OBJECT_NAME_NOT_FOUND, 2},
    {XBOX_STATUS_OBJECT_NAME_COLLISION, 183},
    {XBOX_STATUS_OBJECT_PATH_NOT_FOUND, 3},
    {XBOX_STATUS_NOT_SUPPORTED, 50},
};

uint32_t xbox_RtlNtStatusToDosError(uint32_t status) {
  for (const StatusError &row : status_errors)
    if (row.status == status) return row.error;
  return 317;
}

// ---- diagnostics and exceptions ----

// The guest's zero-terminated text at va copied into out (cut to fit), or "?" for address 0.
static const char *guest_text(uint32_t va, char *out, uint32_t size) {
  if (va == 0) return "?";
  uint32_t n = xbox_GuestTextUnits(va, 1, size - 1);
  if (n == 0 && !guest_ptr(va, 1)) return "?";
  memcpy(out, guest_host_ptr(va), n);
  out[n] = 0;
  return out;
}

uint32_t xbox_RtlAssert(uint32_t message, uint32_t file_name, uint32_t line) {
  char m[512], f[512];
  xbox_ServiceLog(0, "RTL", "RtlAssert: %s:%u %s", guest_text(file_name, f, sizeof f), line,
                  guest_text(message, m, sizeof m));
  return 0;
}

void xbox_RtlRip(const char *text1, const char *text2, const char *text3) {
  xbox_ServiceLog(0, "RTL", "RtlRip: %s - %s: %s", text1 ? text1 : "?", text2 ? text2 : "?", text3 ? text3 : "?");
}

uint32_t xbox_RtlRipGuest(uint32_t text1, uint32_t text2, uint32_t text3) {
  char a[512], b[512], c[512];
  xbox_RtlRip(guest_text(text1, a, sizeof a), guest_text(text2, b, sizeof b), guest_text(text3, c, sizeof c));
  return 0;
}

static ReportCounter raise_count;

uint32_t xbox_RtlRaiseException(uint32_t record) {
  uint32_t code = range(record, 4) ? guest_read32(record) : 0;
  uint64_t n;
  if (report_first(&raise_count, 10, &n)) {
    xbox_Print("  [KERNEL] RtlRaiseException: record=0x%08X code=0x%08X (#%d)\n", record, code, (int)n);
  }
  // Floating-point and integer arithmetic exceptions: the title goes on with clean host flags.
  if (code >= 0xC0000090 && code <= 0xC0000096) feclearexcept(FE_ALL_EXCEPT);
  return 0;
}

uint32_t xbox_RtlRaiseStatus(uint32_t status) {
  xbox_Print("  [KERNEL] RtlRaiseStatus: 0x%08X (swallowed)\n", status);
  return 0;
}

int xbox_RtlRaiseCount(void) { return (int)raise_count.count.load(); }

uint32_t xbox_RtlCaptureContext(uint32_t context) {
  uint8_t *p = range(context, RTL_CONTEXT_BYTES);
  if (p) memset(p, 0, RTL_CONTEXT_BYTES);
  return 0;
}

// ---- unwind ----


static void push32(GuestState &g, uint32_t value) {
  g.esp -= 4;
  store32_checked(g.esp, value);
}

void xbox_RtlUnwind(uint32_t target_frame, uint32_t, uint32_t exception_record, uint32_t) {
  GuestState &g = guest_state();
  const KernelServiceHooks *hooks = xbox_ServiceHooks();
  bool built = false;
  if (exception_record == 0) {
    g.esp -= RTL_UNWIND_RECORD_BYTES;
    exception_record = g.esp;
    built = true;
    if (uint8_t *p = range(exception_record, RTL_UNWIND_RECORD_BYTES)) {
      memset(p, 0, RTL_UNWIND_RECORD_BYTES);
      guest_write32(exception_record, XBOX_STATUS_UNWIND);
    }
  }
  if (range(exception_record, 8))
    guest_write32(exception_record + 4, guest_read32(exception_record + 4) | 0x2 | (target_frame == 0 ? 0x4 : 0));
  const MemoryLayoutInfo *layout = xbox_MemoryLayout();
  uint32_t stack_start = layout ? layout->stack_region : 0;
  uint32_t head = g.fs_base;
  bool head_ok = range(head, 4) != nullptr;
  uint32_t r = head_ok ? guest_read32(head) : 0;
  uint32_t previous = 0;
  for (int walked = 0; head_ok && walked < (int)RTL_UNWIND_MAX_RECORDS; walked++) {
    if (r == 0 || r == 0xFFFFFFFFu || r == target_frame || (r & 3) || !layout || r < stack_start ||
        r >= stack_start + RTL_STACK_REGION_BYTES || r <= previous || !range(r, 8))
      break;
    uint32_t next = guest_read32(r), handler = guest_read32(r + 4);
    guest_write32(head, next);  // unlinked before its handler runs
    GuestFn fn = handler && hooks->guest_routine ? hooks->guest_routine(handler) : nullptr;
    if (fn) {
      push32(g, 0);
      push32(g, 0);
      push32(g, r);
      push32(g, exception_record);
      push32(g, 0);
      g.ebp_shadow = g.esp;
      int took = hooks->lock_take ? hooks->lock_take() : 0;
      fn();
      if (hooks->lock_give) hooks->lock_give(took);
      g.esp += 16;  // the handler's return took the return address; its arguments are ours
    }
    previous = r;
    r = next;
  }
  if (head_ok && target_frame != 0 && target_frame != 0xFFFFFFFFu) guest_write32(head, target_frame);
  if (built) g.esp += RTL_UNWIND_RECORD_BYTES;
}
