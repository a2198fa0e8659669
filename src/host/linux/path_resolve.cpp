// Case-insensitive path lookup on POSIX: one cached listing per folder, keyed by its host path.
#include "host/linux/path_resolve_internal.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

enum : size_t { MAX_CACHED_FOLDERS = 8192 };

struct ListingEntry {
  std::string folded;  // the name with ASCII letters in lower case
  std::string name;    // the host's spelling
};

// Sorted by folded name, then by the host's spelling, so equal folds sit together.
typedef std::vector<ListingEntry> Listing;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct ResolveState {
  std::shared_mutex lock;
  std::unordered_map<std::string, Listing, TextHash, std::equal_to<>> folders;
  std::atomic<uint64_t> lookups{0}, folder_reads{0};
};

// Never destroyed: threads that run until the process ends (a shader builder writing its disk
// cache, say) may still resolve paths while the static destructors run at exit.
ResolveState &state(void) {
  static ResolveState *s = new ResolveState;
  return *s;
}

std::string fold(std::string_view name) {
  std::string out(name);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

bool entry_less(const ListingEntry &a, const ListingEntry &b) {
  return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
}

// The folder's entries, read from the file system; false when it cannot be listed.
bool read_listing(const std::string &folder, Listing *out) {
  DIR *dir = opendir(folder.empty() ? "/" : folder.c_str());
  if (!dir) return false;
  state().folder_reads++;
  while (struct dirent *entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    out->push_back({fold(entry->d_name), entry->d_name});
  }
  closedir(dir);
  std::sort(out->begin(), out->end(), entry_less);
  return true;
}

// The host spelling of name in the listing: the exact name when present, else the first that
// equals it ignoring case. Null when none does.
const std::string *find_in(const Listing &listing, std::string_view name) {
  std::string key = fold(name);
  auto first = std::lower_bound(listing.begin(), listing.end(), key,
                                [](const ListingEntry &e, const std::string &k) { return e.folded < k; });
  const std::string *any = nullptr;
  for (auto it = first; it != listing.end() && it->folded == key; ++it) {
    if (it->name == name) return &it->name;
    if (!any) any = &it->name;
  }
  return any;
}

void insert_name(Listing &listing, std::string_view name) {
  ListingEntry entry = {fold(name), std::string(name)};
  auto at = std::lower_bound(listing.begin(), listing.end(), entry, entry_less);
  if (at != listing.end() && at->name == entry.name) return;
  listing.insert(at, std::move(entry));
}

void erase_name(Listing &listing, std::string_view name) {
  listing.erase(std::remove_if(listing.begin(), listing.end(), [&](const ListingEntry &e) { return e.name == name; }),
                listing.end());
}

void split_last(const std::string &path, std::string *folder, std::string *name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
    return;
  }
  *folder = path.substr(0, slash);
  *name = path.substr(slash + 1);
}

enum Lookup { LOOKUP_FOUND, LOOKUP_ABSENT, LOOKUP_NO_LISTING };

// Appends the host spelling of name to *path when the cached listing of *path has it.
Lookup lookup_cached(std::string *path, std::string_view name) {
  ResolveState &s = state();
  std::shared_lock guard(s.lock);
  auto it = s.folders.find(std::string_view(*path));
  if (it == s.folders.end()) return LOOKUP_NO_LISTING;
  const std::string *found = find_in(it->second, name);
  if (!found) return LOOKUP_ABSENT;
  path->push_back('/');
  path->append(*found);
  return LOOKUP_FOUND;
}

// Reads the folder's listing into the cache and looks name up in it, in one step under the lock:
// a forget from another thread between the two cannot turn a present name into a missing one.
Lookup load_and_lookup(std::string *path, std::string_view name) {
  Listing listing;
  if (!read_listing(*path, &listing)) return LOOKUP_ABSENT;
  ResolveState &s = state();
  std::unique_lock guard(s.lock);
  if (s.folders.size() >= MAX_CACHED_FOLDERS) s.folders.clear();
  auto it = s.folders.emplace(*path, std::move(listing)).first;
  const std::string *found = find_in(it->second, name);
  if (!found) return LOOKUP_ABSENT;
  path->push_back('/');
  path->append(*found);
  return LOOKUP_FOUND;
}

}  // namespace

void host_resolve_case(const std::string &base, const std::string &relative, HostResolved *out) {
  out->path = base;
  while (out->path.size() > 1 && out->path.back() == '/') out->path.pop_back();
  out->missing = 0;
  size_t at = 0;
  while (at < relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string_view name(relative.data() + at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (out->missing) {
      out->path.push_back('/');
      out->path.append(name);
      out->missing++;
      continue;
    }
    state().lookups++;
    Lookup found = lookup_cached(&out->path, name);
    if (found == LOOKUP_NO_LISTING) found = load_and_lookup(&out->path, name);
    if (found == LOOKUP_FOUND) continue;
    // Not in the listing: another process may have made it since, in the spelling asked for.
    out->path.push_back('/');
    out->path.append(name);
    struct stat st;
    if (found == LOOKUP_ABSENT && lstat(out->path.c_str(), &st) == 0) {
      host_resolve_note_created(out->path);
      continue;
    }
    out->missing = 1;
  }
}

void host_resolve_note_created(const std::string &path) {
  std::string folder, name;
  split_last(path, &folder, &name);
  if (name.empty()) return;
  ResolveState &s = state();
  std::unique_lock guard(s.lock);
  auto it = s.folders.find(std::string_view(folder));
  if (it != s.folders.end()) insert_name(it->second, name);
}

void host_resolve_note_removed(const std::string &path) {
  std::string folder, name;
  split_last(path, &folder, &name);
  ResolveState &s = state();
  std::unique_lock guard(s.lock);
  auto it = s.folders.find(std::string_view(folder));
  if (it != s.folders.end()) erase_name(it->second, name);
  // A removed folder takes the listings below it along.
  for (auto f = s.folders.begin(); f != s.folders.end();) {
    const std::string &key = f->first;
    bool below = key.size() >= path.size() && key.compare(0, path.size(), path) == 0 &&
                 (key.size() == path.size() || key[path.size()] == '/');
    f = below ? s.folders.erase(f) : std::next(f);
  }
}

void host_resolve_note_renamed(const std::string &from, const std::string &to) {
  host_resolve_note_removed(from);
  host_resolve_note_removed(to);  // a replaced folder's listings are stale too
  host_resolve_note_created(to);
}

void host_resolve_forget_all(void) {
  ResolveState &s = state();
  std::unique_lock guard(s.lock);
  s.folders.clear();
}

HostResolveStats host_resolve_stats(void) {
  ResolveState &s = state();
  std::shared_lock guard(s.lock);
  return {s.lookups.load(), s.folder_reads.load(), (uint64_t)s.folders.size()};
}
