// The formatted print on guest arguments.
#include "kernel/services/format.h"

#include <cstdio>
#include <cstring>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "kernel/services/common.h"

enum : uint32_t { FORMAT_FIELD_LIMIT = 65536 };  // widths and precisions beyond it print the same as it

// The guest argument list: unmapped arguments read as 0.
struct ArgCursor {
  uint32_t address;
  uint32_t next32() {
    uint32_t v = guest_ptr(address, 4) ? guest_read32(address) : 0;
    address += 4;
    return v;
  }
  uint64_t next64() {
    address = (address + 7) & ~7u;
    uint64_t v = guest_ptr(address, 8) ? guest_read64(address) : 0;
    address += 8;
    return v;
  }
};

struct FormatOut {
  char *text;
  uint32_t capacity, used;  // used < capacity always: the last byte is the terminator's
  void put(const char *bytes, uint32_t n) {
    uint32_t room = capacity - 1 - used;
    if (n > room) n = room;
    memcpy(text + used, bytes, n);
    used += n;
  }
  bool full() const { return used + 1 >= capacity; }
};

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at *f as a number, capped at FORMAT_FIELD_LIMIT.
static uint32_t read_number(const char *&f, const char *end) {
  uint32_t v = 0;
  for (; f < end && is_digit(*f); f++) {
    v = v * 10 + (uint32_t)(*f - '0');
    if (v > FORMAT_FIELD_LIMIT) v = FORMAT_FIELD_LIMIT;
  }
  return v;
}

// The rebuilt directive of one conversion: "%", flags, width, precision, length, conversion.
struct DirectiveText {
  char text[40];
  uint32_t used = 0;
  void add(char c) { text[used++] = c, text[used] = 0; }
  void add(const char *s) {
    while (*s) add(*s++);
  }
  void number(uint32_t v) {  // at most FORMAT_FIELD_LIMIT: six digits
    char digits[10];
    int n = 0;
    do digits[n++] = (char)('0' + v % 10), v /= 10;
    while (v);
    while (n) add(digits[--n]);
  }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// Renders the values with the rebuilt directive into the scratch buffer and on to the output.
template <typename... T>
static void render(FormatOut &out, const char *directive, T... values) {
  char scratch[GUEST_FORMAT_SCRATCH];
  int n = snprintf(scratch, sizeof scratch, directive, values...);
  if (n > 0) out.put(scratch, (uint32_t)n < sizeof scratch ? (uint32_t)n : (uint32_t)sizeof scratch - 1);
}

#pragma GCC diagnostic pop

uint32_t xbox_GuestFormatN(char *output, uint32_t capacity, const char *format, uint32_t format_length, uint32_t args) {
  if (!output || capacity == 0) return 0;
  FormatOut out = {output, capacity, 0};
  ArgCursor arg = {args};
  const char *f = format, *end = format + format_length;
  while (f < end && !out.full()) {
    if (*f != '%') {
      out.put(f++, 1);
      continue;
    }
    if (++f >= end) break;
    if (*f == '%') {
      out.put(f++, 1);
      continue;
    }
    char flags[9];
    uint32_t flag_count = 0;
    while (f < end && flag_count < 7 && *f && strchr("-+ 0#", *f)) flags[flag_count++] = *f++;
    bool has_width = false, has_precision = false;
    uint32_t width = 0, precision = 0;
    if (f < end && *f == '*') {
      f++;
      int32_t w = (int32_t)arg.next32();
      if (w < 0) flags[flag_count++] = '-';
      width = w < 0 ? 0u - (uint32_t)w : (uint32_t)w;
      if (width > FORMAT_FIELD_LIMIT) width = FORMAT_FIELD_LIMIT;
      has_width = true;
    } else if (f < end && is_digit(*f)) {
      width = read_number(f, end);
      has_width = true;
    }
    if (f < end && *f == '.') {
      f++;
      has_precision = true;
      if (f < end && *f == '*') {
        f++;
        int32_t p = (int32_t)arg.next32();
        precision = p < 0 ? 0 : (uint32_t)p > FORMAT_FIELD_LIMIT ? FORMAT_FIELD_LIMIT : (uint32_t)p;
      } else {
        precision = read_number(f, end);
      }
    }
    // Length: 0 none or "l", 1 "h", 2 "hh", 3 64-bit ("ll", "q", "I64").
    int length = 0;
    if (f < end && *f == 'h') {
      length = 1, f++;
      if (f < end && *f == 'h') length = 2, f++;
    } else if (f < end && *f == 'l') {
      f++;
      if (f < end && *f == 'l') length = 3, f++;
    } else if (f < end && *f == 'q') {
      length = 3, f++;
    } else if (end - f >= 3 && f[0] == 'I' && f[1] == '6' && f[2] == '4') {
      length = 3, f += 3;
    }
    if (f >= end) break;  // the format ends inside a directive
    char conversion = *f++;
    // The rebuilt directive; lengths are kept for integer conversions only.
    DirectiveText directive;
    directive.add('%');
    for (uint32_t i = 0; i < flag_count; i++) directive.add(flags[i]);
    if (has_width) directive.number(width);
    if (has_precision && conversion != 's') directive.add('.'), directive.number(precision);
    static const char *const length_text[] = {"", "h", "hh", "ll"};
    switch (conversion) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        directive.add(length_text[length]);
        directive.add(conversion);
        if (length == 3) render(out, directive.text, (long long)arg.next64());
        else render(out, directive.text, (int)arg.next32());
        break;
      }
      case 'c':
        directive.add('c');
        render(out, directive.text, (int)(uint8_t)arg.next32());
        break;
      case 's': {
        uint32_t va = arg.next32();
        directive.add(".*s");
        if (va == 0) {
          render(out, directive.text, has_precision ? (int)precision : 6, "(null)");
          break;
        }
        // The text ends at its zero, its precision or the end of its mapped window.
        uint32_t units = xbox_GuestTextUnits(va, 1, has_precision ? precision : 0xFFFFFFFFu);
        render(out, directive.text, (int)(units < FORMAT_FIELD_LIMIT ? units : FORMAT_FIELD_LIMIT),
                    (const char *)guest_host_ptr(va));
        break;
      }
      case 'p':
        render(out, memchr(flags, '#', flag_count) ? "%#08x" : "%08x", arg.next32());
        break;
      case 'e': case 'E': case 'f': case 'g': case 'G': {
        directive.add(conversion);
        uint64_t bits = arg.next64();
        double d;
        memcpy(&d, &bits, 8);
        render(out, directive.text, d);
        break;
      }
      case 'n': {
        uint32_t va = arg.next32();
        if (va && guest_ptr(va, 4)) guest_write32(va, out.used);
        break;
      }
      default: {
        const char unknown[2] = {'%', conversion};
        out.put(unknown, 2);
        break;
      }
    }
  }
  output[out.used] = 0;
  return out.used;
}

uint32_t xbox_GuestFormat(char *output, uint32_t capacity, const char *format, uint32_t args) {
  return format ? xbox_GuestFormatN(output, capacity, format, (uint32_t)strlen(format), args) : 0;
}

uint32_t xbox_RtlSnprintf(uint32_t buffer, uint32_t size, uint32_t format, uint32_t args) {
  if (buffer == 0 || format == 0) return 0;
  uint32_t capacity = xbox_GuestSpan(buffer, size);
  uint32_t format_length = xbox_GuestTextUnits(format, 1, 0xFFFFFFFFu);
  return xbox_GuestFormatN((char *)guest_host_ptr(buffer), capacity, (const char *)guest_host_ptr(format),
                           format_length, args);
}

uint32_t xbox_RtlSprintf(uint32_t buffer, uint32_t format, uint32_t args) {
  return xbox_RtlSnprintf(buffer, GUEST_FORMAT_UNSIZED_CAPACITY, format, args);
}

uint32_t xbox_RtlVsnprintf(uint32_t buffer, uint32_t size, uint32_t format, uint32_t arg_list) {
  return arg_list ? xbox_RtlSnprintf(buffer, size, format, arg_list) : 0;
}

uint32_t xbox_RtlVsprintf(uint32_t buffer, uint32_t format, uint32_t arg_list) {
  return arg_list ? xbox_RtlSnprintf(buffer, GUEST_FORMAT_UNSIZED_CAPACITY, format, arg_list) : 0;
}
