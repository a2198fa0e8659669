// Address-space reservations, committed pages and views of shared memory sections.
//
// The model is the Windows one: a reservation claims a range of addresses without backing it;
// pages inside it are then committed (private, zero-filled) or covered by views of a section
// (shared memory that can appear at several addresses at once). Access to a reserved page that
// is neither committed nor viewed faults.
#pragma once
#include <cstddef>
#include <cstdint>

enum HostProtect {
  HOST_PROTECT_NONE,       // any access faults
  HOST_PROTECT_READ,       // reads allowed, writes fault
  HOST_PROTECT_READWRITE,  // reads and writes allowed
};

struct HostSection {
  int handle;   // -1 when there is no section
  size_t size;  // bytes
};

// ---- reservations and pages ----
size_t host_page_size(void);                                  // the host's page size in bytes
void *host_memory_reserve(size_t size, void *at);              // reserves size bytes (at: wanted base or null); null on failure
bool host_memory_commit(void *addr, size_t size, HostProtect protect);  // zero-filled private pages inside a reservation
bool host_memory_decommit(void *addr, size_t size);           // back to reserved-only; contents are lost
bool host_memory_protect(void *addr, size_t size, HostProtect protect);  // changes the protection of committed pages
bool host_memory_release(void *addr, size_t size);            // gives a whole reservation back

// ---- shared sections and their views ----
bool host_section_create(size_t size, HostSection *out);      // zero-filled shared memory of size bytes
void host_section_close(HostSection *section);                // views stay valid until unmapped
bool host_section_map(const HostSection *section, size_t offset, size_t size, void *at,
                      HostProtect protect);                   // a view of [offset, offset+size) placed at `at` inside a reservation
bool host_section_unmap(void *at, size_t size);               // the view's addresses become reserved-only again

// ---- protection query ----
// The protection that the calls above last gave the page holding addr (the layer keeps it: Linux
// cannot be asked). HOST_PROTECT_NONE for reserved-only pages and pages it never saw.
HostProtect host_memory_query_protect(const void *addr);

// ---- checked access ----
bool host_memory_try_read(void *dst, const void *src, size_t size);  // copies size bytes; false (no fault) when src is not readable

// ---- accounting ----
size_t host_memory_resident_bytes(void);          // the process's resident set size; 0 when unknown
bool host_memory_available_bytes(uint64_t *out);  // the host's free physical memory; false when it cannot tell
