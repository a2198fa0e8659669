// Fuzz target: the XBE reader on arbitrary bytes.
#include <cstring>

#include "guest/xbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static XbeInfo info;
  char message[128];
  if (parse_xbe(data, size, &info, message, sizeof message)) {
    xbe_verdict(&info);
    // Every section the reader accepted lies in the input.
    for (uint32_t i = 0; i < info.section_count; i++)
      if ((uint64_t)info.sections[i].raw_offset + info.sections[i].raw_size > size) __builtin_trap();
  } else if (!memchr(message, 0, sizeof message) || !message[0]) {
    __builtin_trap();  // a failure always says why
  }
  return 0;
}
