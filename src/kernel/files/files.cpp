// Open files behind guest handles and the host functions of the Nt file exports: create and open
// with dispositions, positioned reads and writes, queries and sets, directory enumeration.
#include "kernel/files/files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/guest_access.h"
#include "guest/guest_memory.h"
#include "host/file.h"
#include "host/fs.h"
#include "host/thread.h"
#include "kernel/kernel_log.h"
#include "kernel/services/text.h"
#include "kernel/sync/sync.h"
#include "kernel/xbox_status.h"

struct KernelFile {
  KernelObject base;
  HostFile *host;
  XboxHostPath path;
  bool directory;
  std::atomic<HostMutex *> listing_lock{nullptr};  // the directory enumeration and path changes by rename
  std::vector<std::string> listing;
  size_t next;
  bool started;
};

enum : uint32_t {
  ACCESS_KEPT = 0x80000000 | 0x40000000 | 0x10000000 | 0x1 | 0x2 | 0x4 | 0x80 | 0x100 | 0x10000 | 0x100000,
  ACCESS_WRITING = 0x40000000 | 0x10000000 | 0x2 | 0x4 | 0x10000,
  OPTION_DIRECTORY = 0x1,
  REPORTED_BUFFER_NAMES = 16,
  PART_LINES = 64,
  DIRECTORY_RECORD_NAME = 64,
};

// ---- guest records ----

int xbox_GuestRangeOk(uint32_t va, uint32_t length) { return va >= 4096 && guest_range_ok(va, length ? length : 1); }

static std::atomic<HostMutex *> report_lock;
static std::vector<std::string> reported_names;

int xbox_CheckGuestBuffer(uint32_t va, uint32_t length, const char *export_name) {
  if (length == 0 || (va && xbox_GuestRangeOk(va, length))) return 1;
  HostMutexHold guard(host_mutex_once(&report_lock));
  if (std::find(reported_names.begin(), reported_names.end(), export_name) != reported_names.end()) return 0;
  if (reported_names.size() < REPORTED_BUFFER_NAMES) reported_names.push_back(export_name);
  xbox_Print("  [KERNEL] %s: buffer 0x%08X length %u is not mapped guest memory; returning STATUS_ACCESS_VIOLATION\n",
             export_name, va, length);
  return 0;
}

void xbox_IoStatusWrite(uint32_t block_va, uint32_t status, uint32_t information) {
  if (!block_va || !guest_ptr(block_va, 8)) return;
  guest_write32(block_va + 4, information);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  guest_write32(block_va, status);
}

uint32_t xbox_GuestObjectName(uint32_t attributes_va, FileObjectName *out) {
  out->name.clear();
  out->root = nullptr;
  out->present = false;
  if (!attributes_va || !guest_ptr(attributes_va, 12)) return 0;
  uint32_t root = guest_read32(attributes_va), string_va = guest_read32(attributes_va + 4);
  if (!string_va || !guest_ptr(string_va, 8)) return 0;
  uint32_t length = guest_read16(string_va), maximum = guest_read16(string_va + 2), buffer = guest_read32(string_va + 4);
  if (!buffer || maximum < length) return 0;
  if (length && !xbox_GuestRangeOk(buffer, length)) return 0;
  out->name.assign((const char *)guest_host_ptr(buffer), length);
  out->name = out->name.substr(0, strnlen(out->name.c_str(), length));
  out->present = true;
  if (root && root != 0xFFFFFFFD) {
    out->root = xbox_FileFromHandle(root);
    if (!out->root || !out->root->directory) {
      xbox_FileNameRelease(out);
      out->present = false;
      return XBOX_STATUS_INVALID_HANDLE;
    }
  }
  return 0;
}

void xbox_FileNameRelease(FileObjectName *name) {
  xbox_FileRelease(name->root);
  name->root = nullptr;
}

// ---- open files ----

static void file_destroy(KernelObject *object) {
  KernelFile *f = (KernelFile *)object;
  xbox_DirPathRemember(f, nullptr);
  host_file_close(f->host);
  if (HostMutex *listing = f->listing_lock.load()) host_mutex_destroy(listing);
  delete f;
}

KernelFile *xbox_FileFromHandle(uint32_t handle) {
  GuestHandleRef ref = xbox_HandleToHost(handle);
  if (ref.kind == GUEST_HANDLE_OBJECT && ref.object && ref.object->kind == KERNEL_OBJECT_FILE)
    return (KernelFile *)ref.object;
  xbox_HandleRefRelease(&ref);
  return nullptr;
}

void xbox_FileRelease(KernelFile *file) {
  if (file) xbox_ObjectRelease(&file->base);
}

static thread_local uint32_t last_create_error;
uint32_t xbox_LastCreateError(void) { return last_create_error; }

static uint32_t win32_error(HostFileError e) {
  switch (e) {
    case HOST_FILE_OK: return 0;
    case HOST_FILE_NOT_FOUND: return 2;
    case HOST_FILE_PATH_NOT_FOUND: return 3;
    case HOST_FILE_ACCESS_DENIED: return 5;
    case HOST_FILE_EXISTS: return 80;
    default: return 31;
  }
}

static uint32_t create_status(uint32_t win32) {
  switch (win32) {
    case 2: return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
    case 3: return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
    case 5: return XBOX_STATUS_ACCESS_DENIED;
    case 183: return XBOX_STATUS_OBJECT_NAME_COLLISION;
    default: return XBOX_STATUS_UNSUCCESSFUL;
  }
}

static uint32_t host_path_of(const FileObjectName *name, XboxHostPath *out) {
  return xbox_HostPathOfObject(name->root, name->name.c_str(), out);
}

uint32_t xbox_NtCreateFile(const FileObjectName *name, uint32_t desired_access, uint32_t file_attributes,
                           uint32_t disposition, uint32_t options, FileCreateResult *result) {
  result->file = nullptr;
  result->information = 0;
  if (!name || !name->present) return XBOX_STATUS_INVALID_PARAMETER;
  XboxHostPath path;
  if (host_path_of(name, &path) != XBOX_STATUS_SUCCESS) {
    xbox_Log(KLOG_ERROR, "FILE", "NtCreateFile: path translation failed");
    last_create_error = 3;
    return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  }
  bool directory = options & OPTION_DIRECTORY;
  uint32_t access = desired_access & ACCESS_KEPT;
  if (!(access & ~0x100000u)) access |= 0x80000000;
  bool creates = disposition == 0 || disposition == 2 || disposition == 4 || disposition == 5 ||
                 (disposition == 3 && path.missing > 0);
  if ((access & ACCESS_WRITING) || creates) {
    uint32_t s = xbox_PathWriteStatus(&path);
    if (s) {
      last_create_error = 5;
      return s;
    }
  }
  HostFileDisposition d = HOST_OPEN_EXISTING;
  uint32_t flags = HOST_FILE_READ;
  if (directory) {
    HostPathInfo info;
    if (host_get_path_info(path.host.c_str(), &info) && info.type == HOST_PATH_FILE && path.host.size() > path.root.size()) {
      path.host.resize(path.host.find_last_of('/'));
      xbox_Log(KLOG_INFO, "FILE", "NtCreateFile: directory open of a device image, using its containing directory instead");
    }
    flags |= HOST_FILE_DIRECTORY;
    if (disposition == 2 || disposition == 3) d = HOST_OPEN_ALWAYS;
  } else {
    switch (disposition) {
      case 0:
      case 5: d = HOST_CREATE_ALWAYS; break;
      case 2: d = HOST_CREATE_NEW; break;
      case 3: d = HOST_OPEN_ALWAYS; break;
      case 4: d = HOST_TRUNCATE_EXISTING; break;
      default: d = HOST_OPEN_EXISTING; break;
    }
    if (access & (0x40000000 | 0x10000000 | 0x2)) flags |= HOST_FILE_WRITE;
    if (access & 0x4) flags |= HOST_FILE_APPEND;
    if (file_attributes & 1) flags |= HOST_FILE_READ_ONLY;
  }
  HostFileError error;
  HostFile *host = host_file_open(path.host.c_str(), flags, d, nullptr, &error);
  if (!host) {
    last_create_error = win32_error(error);
    xbox_Log(KLOG_WARN, "FILE", "NtCreateFile FAILED: %s (err=%u)", path.host.c_str(), last_create_error);
    return create_status(last_create_error);
  }
  // A folder opened without the directory option still lists and resolves names below it.
  HostFileInfo opened;
  if (!directory && host_file_info(host, &opened) == HOST_FILE_OK && opened.directory) directory = true;
  KernelFile *f = new KernelFile;
  xbox_ObjectInit(&f->base, KERNEL_OBJECT_FILE, file_destroy);
  f->host = host;
  f->path = path;
  f->directory = directory;
  f->next = 0;
  f->started = false;
  if (directory) xbox_DirPathRemember(f, &path);
  result->file = f;
  result->information = disposition == 2 ? 2 : 1;
  return 0;
}

// The raw-partition handles and the handles opened for asynchronous I/O.
static std::atomic<HostMutex *> table_lock;
static uint32_t partition_handles[PARTITION_HANDLE_TABLE_SIZE][2];
static uint32_t async_handles[ASYNC_HANDLE_LIST_SIZE];

static void tables_add(uint32_t handle, int partition, bool async) {
  HostMutexHold guard(host_mutex_once(&table_lock));
  if (partition)
    for (auto &e : partition_handles)
      if (!e[0]) {
        e[0] = handle;
        e[1] = (uint32_t)partition;
        break;
      }
  if (async) {
    uint32_t *free_slot = nullptr;
    for (uint32_t &h : async_handles) {
      if (h == handle) return;
      if (!h && !free_slot) free_slot = &h;
    }
    if (free_slot) *free_slot = handle;
  }
}

static void tables_remove(uint32_t handle) {
  HostMutexHold guard(host_mutex_once(&table_lock));
  for (auto &e : partition_handles)
    if (e[0] == handle) e[0] = e[1] = 0;
  for (uint32_t &h : async_handles)
    if (h == handle) h = 0;
}

int xbox_PartitionOfHandle(uint32_t handle) {
  if (!handle) return 0;
  HostMutexHold guard(host_mutex_once(&table_lock));
  for (auto &e : partition_handles)
    if (e[0] == handle) return (int)e[1];
  return 0;
}

bool xbox_HandleIsAsync(uint32_t handle) {
  if (!handle) return false;
  HostMutexHold guard(host_mutex_once(&table_lock));
  for (uint32_t h : async_handles)
    if (h == handle) return true;
  return false;
}

static std::atomic<int> async_answers{-1};  // RECOMP_ASYNC_IO, read on first use

bool xbox_AsyncAnswers(void) {
  int on = async_answers.load();
  if (on < 0) async_answers.store(on = getenv("RECOMP_ASYNC_IO") != nullptr);
  return on;
}

void xbox_FileTablesReset(void) {
  async_answers.store(-1);
  {
    HostMutexHold guard(host_mutex_once(&table_lock));
    memset(partition_handles, 0, sizeof partition_handles);
    memset(async_handles, 0, sizeof async_handles);
  }
  HostMutexHold guard(host_mutex_once(&report_lock));
  reported_names.clear();
}

static bool is_dvd_name(const std::string &name) {
  const char *n = name.c_str();
  if (strncmp(n, "\\??\\", 4) == 0) n += 4;
  return strcasecmp(n, "\\Device\\CdRom0") == 0;
}

uint32_t xbox_CreateFileFromGuest(uint32_t handle_va, uint32_t access, uint32_t attributes_va, uint32_t block_va,
                                  uint32_t file_attributes, uint32_t share, uint32_t disposition, uint32_t options,
                                  bool async_list) {
  (void)share;
  FileObjectName name;
  uint32_t status = xbox_GuestObjectName(attributes_va, &name);
  if (status == 0 && !name.present) status = XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  if (status) {
    xbox_IoStatusWrite(block_va, status, 0);
    return status;
  }
  if (handle_va && !guest_ptr(handle_va, 4)) {
    xbox_FileNameRelease(&name);
    xbox_IoStatusWrite(block_va, XBOX_STATUS_ACCESS_VIOLATION, 0);
    return XBOX_STATUS_ACCESS_VIOLATION;
  }
  uint32_t handle = 0;
  if (is_dvd_name(name.name)) {
    xbox_Print("  [FILE] %s -> synthetic DVD device handle\n", name.name.c_str());
    handle = GUEST_DVD_HANDLE;
    if (handle_va) guest_write32(handle_va, handle);
    xbox_IoStatusWrite(block_va, 0, 1);
  } else {
    FileCreateResult r;
    status = xbox_NtCreateFile(&name, access, file_attributes, disposition, options, &r);
    int partition = -1;  // of a raw partition device, as the path translation found it
    if (status == 0) {
      partition = r.file->path.partition;
      handle = xbox_HandleFromHost(&r.file->base);
      xbox_FileRelease(r.file);
      if (!handle) status = XBOX_STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status) {
      xbox_IoStatusWrite(block_va, status, 0);
    } else {
      if (handle_va) guest_write32(handle_va, handle);
      else xbox_HandleRemove(handle);
      xbox_IoStatusWrite(block_va, 0, r.information);
      if (!handle_va || partition < 1 || partition > 5) partition = 0;
      bool async = async_list && handle_va && !(options & 0x30);
      if (partition || async) tables_add(handle, partition, async);
    }
  }
  if (status == 0 && handle == GUEST_DVD_HANDLE && async_list && handle_va && !(options & 0x30))
    tables_add(handle, 0, true);
  xbox_FileNameRelease(&name);
  return status;
}

uint32_t xbox_FileDelete(const FileObjectName *name) {
  XboxHostPath path;
  if (!name->present || host_path_of(name, &path) != XBOX_STATUS_SUCCESS) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  if (uint32_t s = xbox_PathWriteStatus(&path)) return s;
  if (path.missing) return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
  return host_remove_path(path.host.c_str()) ? 0u : (uint32_t) XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
}

uint32_t xbox_FileClose(uint32_t handle) {
  tables_remove(handle);
  if (handle == 0 || handle == FILE_PLACEHOLDER_CREATED || handle == FILE_PLACEHOLDER_OPENED) return 0;
  xbox_HandleRemove(handle);
  return 0;
}

// ---- data ----

void xbox_FileFlush(KernelFile *file) { host_file_flush(file->host); }

uint32_t xbox_NtReadFile(KernelFile *file, void *buffer, uint32_t length, const int64_t *offset, uint32_t *information) {
  *information = 0;
  if (!file || file->directory) return XBOX_STATUS_UNSUCCESSFUL;
  size_t done = 0;
  HostFileError e = host_file_read(file->host, buffer, length, offset && *offset >= 0 ? *offset : -1, &done);
  if (e != HOST_FILE_OK && e != HOST_FILE_END) return XBOX_STATUS_UNSUCCESSFUL;
  *information = (uint32_t)done;
  return done == 0 && length ? (uint32_t)XBOX_STATUS_END_OF_FILE : 0u;
}

uint32_t xbox_NtWriteFile(KernelFile *file, const void *buffer, uint32_t length, const int64_t *offset,
                          uint32_t *information) {
  *information = 0;
  if (!file || file->directory) return XBOX_STATUS_UNSUCCESSFUL;
  if (!file->path.writable) return XBOX_STATUS_ACCESS_DENIED;
  size_t done = 0;
  if (host_file_write(file->host, buffer, length, offset && *offset >= 0 ? *offset : -1, &done) != HOST_FILE_OK)
    return XBOX_STATUS_UNSUCCESSFUL;
  *information = (uint32_t)done;
  return 0;
}

// ---- queries ----

static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

static void put_times(uint8_t *p, const HostFileInfo &i) {
  put64(p, i.creation_time);
  put64(p + 8, i.access_time);
  put64(p + 16, i.write_time);
  put64(p + 24, i.write_time);
}

static void put_network_open(uint8_t *p, const HostFileInfo &i) {
  memset(p, 0, 56);
  put_times(p, i);
  put64(p + 32, i.allocation);
  put64(p + 40, i.size);
  put32(p + 48, i.attributes);
}

static uint32_t record_size(uint32_t info_class) {
  switch (info_class) {
    case 4: return 40;
    case 5: return 24;
    case 14: return 8;
    case 34: return 56;
    default: return 0;
  }
}

uint32_t xbox_NtQueryInformationFile(KernelFile *file, void *buffer, uint32_t length, uint32_t info_class,
                                     uint32_t *information) {
  *information = 0;
  uint32_t size = record_size(info_class);
  if (!size) {
    xbox_Log(KLOG_WARN, "FILE", "NtQueryInformationFile: unhandled class %d", (int)info_class);
    return XBOX_STATUS_NOT_IMPLEMENTED;
  }
  if (length < size || !buffer) return XBOX_STATUS_INFO_LENGTH_MISMATCH;
  if (!file) return XBOX_STATUS_INVALID_HANDLE;
  HostFileInfo i;
  if (host_file_info(file->host, &i) != HOST_FILE_OK) return XBOX_STATUS_UNSUCCESSFUL;
  uint8_t *p = (uint8_t *)buffer;
  memset(p, 0, size);
  switch (info_class) {
    case 4:
      put_times(p, i);
      put32(p + 32, i.attributes);
      break;
    case 5:
      put64(p, i.allocation);
      put64(p + 8, i.size);
      put32(p + 16, i.links);
      p[21] = (i.attributes & 0x10) ? 1 : 0;
      break;
    case 14: put64(p, host_file_position(file->host)); break;
    case 34: put_network_open(p, i); break;
  }
  *information = size;
  return 0;
}

uint32_t xbox_NtSetInformationFile(KernelFile *file, const void *buffer, uint32_t length, uint32_t info_class) {
  const uint8_t *p = (const uint8_t *)buffer;
  uint32_t need = info_class == 4 ? 40 : info_class == 13 ? 1 : (info_class == 14 || info_class == 19 || info_class == 20) ? 8 : 0;
  if (!need) {
    xbox_Print("  [FILE] NtSetInformationFile: unhandled class %d\n", (int)info_class);
    return XBOX_STATUS_NOT_IMPLEMENTED;
  }
  if (length < need || !buffer) return XBOX_STATUS_INFO_LENGTH_MISMATCH;
  if (!file) return XBOX_STATUS_INVALID_HANDLE;
  uint64_t v = 0;
  if (need == 8) memcpy(&v, p, 8);
  if (info_class != 14 && !file->path.writable) return xbox_PathWriteStatus(&file->path);
  switch (info_class) {
    case 4: {
      uint64_t access, write;
      memcpy(&access, p + 8, 8);
      memcpy(&write, p + 16, 8);
      host_file_set_times(file->host, access, write);
      return 0;
    }
    case 13: host_file_set_delete_on_close(file->host, p[0] != 0); return 0;
    case 14:
      if ((int64_t)v < 0) {
        xbox_Log(KLOG_WARN, "FILE", "SetFilePosition failed: offset=%lld err=%u", (long long)v, 87u);
        return XBOX_STATUS_UNSUCCESSFUL;
      }
      host_file_set_position(file->host, v);
      return 0;
    case 19:
      if (host_file_set_allocation(file->host, v) == HOST_FILE_OK) return 0;
      return host_file_set_size(file->host, v) == HOST_FILE_OK ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
    default: {
      uint64_t position = host_file_position(file->host);
      if ((int64_t)v < 0 || host_file_set_size(file->host, v) != HOST_FILE_OK) {
        xbox_Log(KLOG_WARN, "FILE", "SetEndOfFile failed: size=%lld err=%u", (long long)v, 5u);
        return XBOX_STATUS_UNSUCCESSFUL;
      }
      host_file_set_position(file->host, v >= position ? position : v);
      return 0;
    }
  }
}

uint32_t xbox_NtQueryVolumeInformationFile(KernelFile *file, void *buffer, uint32_t length, uint32_t info_class,
                                           uint32_t *information) {
  (void)file;
  *information = 0;
  if (info_class != 3) {
    xbox_Log(KLOG_WARN, "FILE", "NtQueryVolumeInformationFile: unhandled class %d", (int)info_class);
    return XBOX_STATUS_NOT_IMPLEMENTED;
  }
  if (length < 24 || !buffer) return XBOX_STATUS_INFO_LENGTH_MISMATCH;
  uint64_t total = 0, available = 0, total_units = 0x100000, available_units = 0x80000;
  if (host_volume_space(".", &total, &available)) {
    total_units = total >> 14;
    available_units = available >> 14;
  }
  uint8_t *p = (uint8_t *)buffer;
  put64(p, total_units);
  put64(p + 8, available_units);
  put32(p + 16, 32);
  put32(p + 20, 512);
  *information = 24;
  return 0;
}

uint32_t xbox_FileRename(KernelFile *file, const FileObjectName *target, bool replace) {
  if (!file) return XBOX_STATUS_INVALID_HANDLE;
  XboxHostPath to;
  if (!target->present || host_path_of(target, &to) != XBOX_STATUS_SUCCESS) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  if (uint32_t s = xbox_PathWriteStatus(&file->path)) return s;
  if (uint32_t s = xbox_PathWriteStatus(&to)) return s;
  HostFileError e = host_file_rename(file->host, to.host.c_str(), replace);
  if (e == HOST_FILE_EXISTS) return XBOX_STATUS_OBJECT_NAME_COLLISION;
  if (e != HOST_FILE_OK) return XBOX_STATUS_UNSUCCESSFUL;
  to.missing = 0;
  HostMutexHold guard(host_mutex_once(&file->listing_lock));  // the enumeration reads the folder's path under it
  file->path = to;
  if (file->directory) xbox_DirPathRemember(file, &to);
  return 0;
}

uint32_t xbox_FileQueryByName(const FileObjectName *name, void *record56) {
  if (!record56) return XBOX_STATUS_INVALID_PARAMETER;
  XboxHostPath path;
  if (!name->present || host_path_of(name, &path) != XBOX_STATUS_SUCCESS) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  HostFileInfo i;
  HostFileError e = path.missing ? HOST_FILE_NOT_FOUND : host_file_info_path(path.host.c_str(), &i);
  if (e == HOST_FILE_NOT_FOUND || e == HOST_FILE_PATH_NOT_FOUND) return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
  if (e != HOST_FILE_OK) return XBOX_STATUS_UNSUCCESSFUL;
  put_network_open((uint8_t *)record56, i);
  return 0;
}

// ---- directories ----

bool xbox_WildcardMatch(const char *mask, const char *name) {
  const char *star = nullptr, *resume = nullptr;
  while (*name) {
    if (*mask == '*') {
      star = mask++;
      resume = name;
    } else if (*mask == '?' || (*mask && tolower((unsigned char)*mask) == tolower((unsigned char)*name))) {
      mask++;
      name++;
    } else if (star) {
      mask = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*mask == '*') mask++;
  return *mask == 0;
}

struct ListingBuild {
  std::vector<std::string> *names;
  const char *mask;
};

static HostEnumResult collect(void *user, const char *, const char *name) {
  ListingBuild *b = (ListingBuild *)user;
  if (!b->mask || xbox_WildcardMatch(b->mask, name)) b->names->push_back(name);
  return HOST_ENUM_CONTINUE;
}

static bool name_before(const std::string &a, const std::string &b) {
  int c = strcasecmp(a.c_str(), b.c_str());
  return c ? c < 0 : a < b;
}

uint32_t xbox_NtQueryDirectoryFile(KernelFile *file, void *buffer, uint32_t length, uint32_t info_class,
                                   const std::string *mask, bool restart, uint32_t *information) {
  *information = 0;
  if (!buffer) return XBOX_STATUS_INVALID_PARAMETER;
  if (info_class != 1) return XBOX_STATUS_INVALID_INFO_CLASS;
  if (!file || !file->directory) return XBOX_STATUS_INVALID_HANDLE;
  if (length < DIRECTORY_RECORD_NAME) return XBOX_STATUS_INFO_LENGTH_MISMATCH;
  HostMutexHold guard(host_mutex_once(&file->listing_lock));
  if (restart || !file->started) {
    if (mask && !mask->empty())
      if (uint32_t refused = xbox_PathMaskStatus(mask->c_str())) return refused;
    // The mask is guest text and the listing holds host names: compare both in the host's spelling.
    std::string m;
    if (mask) xbox_GuestTextToHost(*mask, &m);
    file->listing.clear();
    ListingBuild b = {&file->listing, m.empty() ? nullptr : m.c_str()};
    if (!host_enumerate_directory(file->path.host.c_str(), collect, &b)) {
      xbox_Log(KLOG_WARN, "FILE", "NtQueryDirectoryFile: %s (err=%u)", file->path.host.c_str(), 3u);
      return XBOX_STATUS_NO_MORE_FILES;
    }
    std::sort(file->listing.begin(), file->listing.end(), name_before);
    file->next = 0;
    file->started = true;
  }
  while (file->next < file->listing.size()) {
    const std::string &name = file->listing[file->next];
    std::string guest = xbox_HostTextToGuest(name);
    HostFileInfo i;
    if (host_file_info_path((file->path.host + "/" + name).c_str(), &i) != HOST_FILE_OK) {
      file->next++;  // gone since the listing was taken
      continue;
    }
    uint8_t *p = (uint8_t *)buffer;
    memset(p, 0, length);
    put_times(p + 8, i);
    put64(p + 40, i.size);
    put64(p + 48, i.allocation);
    put32(p + 56, i.attributes);
    put32(p + 60, (uint32_t)guest.size());
    *information = DIRECTORY_RECORD_NAME + (uint32_t)guest.size();
    if (length < *information) return XBOX_STATUS_BUFFER_OVERFLOW;  // the entry stays for a larger buffer
    memcpy(p + DIRECTORY_RECORD_NAME, guest.data(), guest.size());
    file->next++;
    return 0;
  }
  file->started = false;
  file->listing.clear();
  return XBOX_STATUS_NO_MORE_FILES;
}
