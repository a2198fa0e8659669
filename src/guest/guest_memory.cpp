// The process-wide guest memory base and the runtime's checked reads.
#include "guest/guest_memory.h"

#include "host/memory.h"

uint64_t guest_mem_base = 0;

bool guest_try_read32(uint32_t a, uint32_t *out) {
  if (!guest_mem_base) return false;
  return host_memory_try_read(out, guest_host_ptr(a), 4);
}
