// Address-space reservations, committed pages and section views on Linux (mmap).
#include "host/memory.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

static int host_protect_flags(HostProtect protect) {
  switch (protect) {
    case HOST_PROTECT_READ: return PROT_READ;
    case HOST_PROTECT_READWRITE: return PROT_READ | PROT_WRITE;
    default: return PROT_NONE;
  }
}

size_t host_page_size(void) { return (size_t)sysconf(_SC_PAGESIZE); }

// The protection of every range the layer touched: start -> {end, protection}, ranges disjoint.
struct ProtectRange {
  uintptr_t end;
  HostProtect protect;
};
static std::map<uintptr_t, ProtectRange> protect_ranges;
static std::mutex protect_lock;

// Records that [addr, addr+size) now has `protect`, splitting the ranges it cuts.
static void note_protect(const void *addr, size_t size, HostProtect protect) {
  uintptr_t start = (uintptr_t)addr, end = start + size;
  std::lock_guard hold(protect_lock);
  auto it = protect_ranges.lower_bound(start);
  // A range changed again as a whole (the write traps' page toggles) is updated in place, so a
  // trap handler changing protection allocates nothing.
  if (it != protect_ranges.end() && it->first == start && it->second.end == end && protect != HOST_PROTECT_NONE) {
    it->second.protect = protect;
    return;
  }
  if (it != protect_ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second.end > start) {
      ProtectRange tail = prev->second;
      prev->second.end = start;
      if (tail.end > end) protect_ranges[end] = tail;
      it = protect_ranges.lower_bound(start);
    }
  }
  while (it != protect_ranges.end() && it->first < end) {
    if (it->second.end > end) {
      protect_ranges[end] = it->second;
    }
    it = protect_ranges.erase(it);
  }
  if (protect != HOST_PROTECT_NONE) protect_ranges[start] = {end, protect};
}

HostProtect host_memory_query_protect(const void *addr) {
  uintptr_t at = (uintptr_t)addr;
  std::lock_guard hold(protect_lock);
  auto it = protect_ranges.upper_bound(at);
  if (it == protect_ranges.begin()) return HOST_PROTECT_NONE;
  --it;
  return at < it->second.end ? it->second.protect : HOST_PROTECT_NONE;
}

void *host_memory_reserve(size_t size, void *at) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (at) flags |= MAP_FIXED_NOREPLACE;
  void *p = mmap(at, size, PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) {
    SDL_Log("host: reserving %zu bytes failed: %s", size, strerror(errno));
    return nullptr;
  }
  if (at && p != at) {  // kernels without MAP_FIXED_NOREPLACE treat it as a hint
    munmap(p, size);
    return nullptr;
  }
  return p;
}

bool host_memory_commit(void *addr, size_t size, HostProtect protect) {
  // A fresh anonymous mapping over the range gives zero-filled pages, also where a view was.
  void *p = mmap(addr, size, host_protect_flags(protect), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    SDL_Log("host: committing %zu bytes failed: %s", size, strerror(errno));
    return false;
  }
  note_protect(addr, size, protect);
  return true;
}

bool host_memory_decommit(void *addr, size_t size) {
  void *p = mmap(addr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) return false;
  note_protect(addr, size, HOST_PROTECT_NONE);
  return true;
}

bool host_memory_protect(void *addr, size_t size, HostProtect protect) {
  if (mprotect(addr, size, host_protect_flags(protect)) != 0) return false;
  note_protect(addr, size, protect);
  return true;
}

bool host_memory_release(void *addr, size_t size) {
  if (munmap(addr, size) != 0) return false;
  note_protect(addr, size, HOST_PROTECT_NONE);
  return true;
}

bool host_section_create(size_t size, HostSection *out) {
  out->handle = -1;
  out->size = 0;
  int fd = memfd_create("kvr-section", MFD_CLOEXEC);
  if (fd < 0) {
    SDL_Log("host: creating a memory section failed: %s", strerror(errno));
    return false;
  }
  if (ftruncate(fd, (off_t)size) != 0) {
    SDL_Log("host: sizing a memory section to %zu bytes failed: %s", size, strerror(errno));
    close(fd);
    return false;
  }
  out->handle = fd;
  out->size = size;
  return true;
}

void host_section_close(HostSection *section) {
  if (section->handle >= 0) close(section->handle);
  section->handle = -1;
  section->size = 0;
}

bool host_section_map(const HostSection *section, size_t offset, size_t size, void *at, HostProtect protect) {
  if (section->handle < 0 || offset > section->size || size > section->size - offset) return false;
  void *p = mmap(at, size, host_protect_flags(protect), MAP_SHARED | MAP_FIXED, section->handle, (off_t)offset);
  if (p == MAP_FAILED) {
    SDL_Log("host: mapping a section view of %zu bytes failed: %s", size, strerror(errno));
    return false;
  }
  note_protect(at, size, protect);
  return true;
}

bool host_section_unmap(void *at, size_t size) { return host_memory_decommit(at, size); }

bool host_memory_try_read(void *dst, const void *src, size_t size) {
  // The kernel copies for us and answers EFAULT instead of raising a fault in this thread.
  struct iovec local = {dst, size};
  struct iovec remote = {(void *)src, size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)size;
}

size_t host_memory_resident_bytes(void) {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long total = 0, resident = 0;
  int n = fscanf(f, "%lu %lu", &total, &resident);
  fclose(f);
  return n == 2 ? resident * host_page_size() : 0;
}

bool host_memory_available_bytes(uint64_t *out) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return false;
  *out = (uint64_t)info.freeram * info.mem_unit;
  return true;
}
