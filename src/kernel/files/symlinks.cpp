// The symbolic-link table, under one lock: links are made by the title's start-up code while
// file opens on other threads read them.
#include "kernel/files/symlinks.h"

#include <cstring>

#include "host/thread.h"
#include "kernel/kernel_log.h"
#include "kernel/xbox_status.h"

namespace {

struct SymlinkEntry {
  char name[SYMLINK_NAME_BYTES];
  char target[SYMLINK_TARGET_BYTES];
  uint32_t in_use;
};

static std::atomic<HostMutex *> table_lock;
SymlinkEntry table[SYMLINK_TABLE_SIZE];

void copy_cut(char *out, size_t capacity, std::string_view text) {
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

SymlinkEntry *find_locked(const char *name) {
  for (SymlinkEntry &e : table)
    if (e.in_use && !strcmp(e.name, name)) return &e;
  return nullptr;
}

}  // namespace

uint32_t xbox_IoCreateSymbolicLink(std::string_view link_name, std::string_view target_name) {
  char name[SYMLINK_NAME_BYTES], target[SYMLINK_TARGET_BYTES];
  copy_cut(name, sizeof name, link_name);
  copy_cut(target, sizeof target, target_name);
  if (!name[0]) return XBOX_STATUS_INVALID_PARAMETER;
  HostMutexHold guard(host_mutex_once(&table_lock));
  if (find_locked(name)) {
    xbox_Log(KLOG_WARN, "IO", "IoCreateSymbolicLink: '%s' already exists", name);
    return XBOX_STATUS_OBJECT_NAME_COLLISION;
  }
  for (SymlinkEntry &e : table) {
    if (e.in_use) continue;
    e.in_use = 1;
    memcpy(e.name, name, sizeof name);
    memcpy(e.target, target, sizeof target);
    xbox_Log(KLOG_DEBUG, "IO", "IoCreateSymbolicLink: '%s' -> '%s'", name, target);
    return 0;
  }
  xbox_Log(KLOG_ERROR, "IO", "IoCreateSymbolicLink: table full (%d), dropping '%s'",
               (int)SYMLINK_TABLE_SIZE, name);
  return XBOX_STATUS_INSUFFICIENT_RESOURCES;
}

uint32_t xbox_IoDeleteSymbolicLink(std::string_view link_name) {
  char name[SYMLINK_NAME_BYTES];
  copy_cut(name, sizeof name, link_name);
  HostMutexHold guard(host_mutex_once(&table_lock));
  SymlinkEntry *e = find_locked(name);
  if (!e) {
    xbox_Log(KLOG_WARN, "IO", "IoDeleteSymbolicLink: '%s' not found", name);
    return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
  }
  xbox_Log(KLOG_DEBUG, "IO", "IoDeleteSymbolicLink: '%s'", name);
  *e = SymlinkEntry{};
  return 0;
}

bool xbox_SymlinkFind(const char *name) {
  HostMutexHold guard(host_mutex_once(&table_lock));
  return name && find_locked(name);
}

bool xbox_SymlinkTarget(const char *name, std::string *target) {
  HostMutexHold guard(host_mutex_once(&table_lock));
  SymlinkEntry *e = name ? find_locked(name) : nullptr;
  if (!e) return false;
  *target = e->target;
  return true;
}

void xbox_SymlinkTableReset(void) {
  HostMutexHold guard(host_mutex_once(&table_lock));
  for (SymlinkEntry &e : table) e = SymlinkEntry{};
}
