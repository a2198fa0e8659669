// Case-insensitive path lookup on a case-sensitive host file system.
//
// A guest names files without regard to case; the host folder holds them in one spelling. The
// resolver looks every component up in its folder ignoring ASCII case (an exact match wins when
// two names differ only in case) and keeps each folder's listing in a cache. The runtime's own
// creates, renames and deletes keep the cache current themselves (the fs.h and file.h functions
// call the notes of linux/path_resolve_internal.h); a name added by another process in the
// spelling asked for is still found. Safe to call from several threads at once.
#pragma once
#include <cstdint>
#include <string>

struct HostResolved {
  std::string path;  // base joined with the components, each one that exists in its host spelling
  int missing;       // components from the first one that does not exist to the end (0: path exists)
};

// ---- resolving ----
// Joins base (taken as it is, no trailing separator needed) with relative, a '/'-separated list
// of names (no "." or ".." components; empty ones are skipped), each looked up ignoring case.
// Components past the first missing one are kept as given, so a create makes the name asked for.
void host_resolve_case(const std::string &base, const std::string &relative, HostResolved *out);

// ---- the cache ----
void host_resolve_forget_all(void);  // drops every cached listing

// ---- statistics (benchmarks, tests) ----
struct HostResolveStats {
  uint64_t lookups;        // components looked up
  uint64_t folder_reads;   // folders listed from the file system
  uint64_t cached_folders; // listings held now
};
HostResolveStats host_resolve_stats(void);

#include "host/fsx_names.h"
