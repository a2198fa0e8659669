// Xbox paths and host folders.
#include "kernel/files/paths.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "guest/report.h"
#include "host/fs.h"
#include "host/hash.h"
#include "host/path_resolve.h"
#include "host/thread.h"
#include "kernel/call/hooks.h"
#include "kernel/files/symlinks.h"
#include "kernel/kernel_log.h"
#include "kernel/services/text.h"
#include "kernel/xbox_status.h"


namespace {

const XboxPathRule kPathRules[XBOX_PATH_RULE_COUNT] = {
    {"\\Device\\CdRom0\\", XBOX_ROOT_GAME, nullptr},
    {"\\Device\\Harddisk0\\Partition1\\", XBOX_ROOT_GAME, nullptr},
    {"\\Device\\Harddisk0\\Partition2\\", XBOX_ROOT_GAME, nullptr},
    {"C:\\", XBOX_ROOT_GAME, nullptr},
    {"\\??\\C:\\", XBOX_ROOT_GAME, nullptr},
    {"\\Device\\Harddisk0\\Partition2", XBOX_ROOT_SAVE, "\\SystemData"},
    {"\\Device\\Harddisk0\\Partition3", XBOX_ROOT_SAVE, "\\Cache"},
    {"\\Device\\Harddisk0\\Partition4", XBOX_ROOT_SAVE, "\\Cache"},
    {"\\Device\\Harddisk0\\Partition5", XBOX_ROOT_SAVE, "\\Cache"},
    {"D:\\", XBOX_ROOT_GAME, nullptr},
    {"d:\\", XBOX_ROOT_GAME, nullptr},
    {"Y:\\", XBOX_ROOT_GAME, nullptr},
    {"y:\\", XBOX_ROOT_GAME, nullptr},
    {"T:\\", XBOX_ROOT_SAVE, "\\TitleData"},
    {"U:\\", XBOX_ROOT_SAVE, "\\UserData"},
    {"Z:\\", XBOX_ROOT_SAVE, "\\Cache"},
    {"\\??\\D:\\", XBOX_ROOT_GAME, nullptr},
    {"\\??\\Y:\\", XBOX_ROOT_GAME, nullptr},
    {"\\??\\y:\\", XBOX_ROOT_GAME, nullptr},
    {"\\??\\T:\\", XBOX_ROOT_SAVE, "\\TitleData"},
};

const char *const kSaveFolders[] = {"TitleData", "UserData", "Cache", "SystemData"};
const char kPartitionDevice[] = "\\Device\\Harddisk0\\Partition";
const char kPartition1Prefix[] = "\\Device\\Harddisk0\\Partition1\\";

const uint64_t kPartitionBytes[6] = {0, 0x8CA80000, 0x1F400000, 0x2EE00000, 0x2EE00000, 0x2EE00000};

// The partition table entries of Partition0.img, in order.
struct PartitionEntry {
  const char *name;
  uint32_t first_sector, sector_count;
};
const PartitionEntry kPartitionEntries[5] = {
    {"XBOX_PART_X", 0x400, 0x177000},    {"XBOX_PART_Y", 0x177400, 0x177000},
    {"XBOX_PART_Z", 0x2EE400, 0x177000}, {"XBOX_PART_C", 0x465400, 0xFA000},
    {"XBOX_PART_E", 0x55F400, 0x465400},
};

struct PathState {
  std::string game, save, partition1;
  bool initialised = false;
  std::atomic<uint32_t> folders_ready{0};  // bit per rule row: its save subfolder is known to exist
};
PathState paths;

thread_local std::string last_host_path;

struct DirPathEntry {
  const void *handle;
  XboxHostPath path;
};
static std::atomic<HostMutex *> dir_table_lock;
DirPathEntry dir_table[XBOX_DIR_PATH_TABLE_SIZE];
bool dir_table_full_logged = false;

// Refusals are logged once per distinct text (by hash), the first 256 of them.
enum { REFUSAL_SLOTS = 256 };
static std::atomic<HostMutex *> refusal_lock;
uint32_t refusal_keys[REFUSAL_SLOTS];
uint64_t refusal_counts[REFUSAL_SLOTS];
int32_t refusal_used = 0;
bool refusal_overflow_logged = false;

uint32_t fnv1a(const char *a, const char *b) {
  uint32_t h = HOST_FNV1A32_OFFSET;
  for (const char *s : {a, b}) {
    h = host_fnv1a32(s, strlen(s), h);
    h = host_fnv1a32_byte(h, 0xFF);
  }
  return h;
}

// Logs "reason: text" the first time this reason and text come together.
void log_once(const char *reason, const char *text) {
  HostMutexHold guard(host_mutex_once(&refusal_lock));
  int slot = report_slot(refusal_keys, refusal_counts, &refusal_used, REFUSAL_SLOTS, fnv1a(reason, text));
  if (slot < 0) {
    if (!refusal_overflow_logged)
      xbox_Log(KLOG_WARN, "PATH", "further refused paths are not logged");
    refusal_overflow_logged = true;
    return;
  }
  if (refusal_counts[slot]++ == 0) xbox_Log(KLOG_WARN, "PATH", "%s: %s", reason, text);
}

uint32_t refuse(const char *reason, const char *guest_path) {
  log_once(reason, guest_path);
  return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
}

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// The length of prefix when text begins with it ignoring ASCII case, else 0.
size_t prefix_length(const char *text, const char *prefix) {
  size_t i = 0;
  for (; prefix[i]; i++)
    if (fold_ascii(text[i]) != fold_ascii(prefix[i])) return 0;
  return i;
}

const XboxPathRule *find_rule(const char *guest_path, size_t *matched) {
  for (const XboxPathRule &rule : kPathRules)
    if ((*matched = prefix_length(guest_path, rule.prefix))) return &rule;
  return nullptr;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The guest rest as '/'-separated host text: empty and "." components dropped. False when a
// component is "..", which would leave the folder.
bool normalise_rest(std::string_view rest, std::string *out) {
  out->clear();
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!out->empty()) out->push_back('/');
    xbox_GuestTextToHost(part, out);
  }
  return true;
}

std::string trimmed_root(const char *utf8) {
  std::string root = utf8 ? utf8 : "";
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return host_absolute_path(root);
}

std::string join(const std::string &folder, const char *name) {
  return folder + (folder.size() > 1 ? "/" : "") + name;
}

std::string partition_image(int n) { return join(paths.save, ("Partition" + std::to_string(n) + ".img").c_str()); }

void write_partition_table(void) {
  unsigned char sector[512] = {};
  memcpy(sector, "****PARTINFO****", 16);
  for (int i = 0; i < 5; i++) {
    unsigned char *e = sector + 0x30 + 32 * i;
    memset(e, ' ', 16);
    memcpy(e, kPartitionEntries[i].name, strlen(kPartitionEntries[i].name));
    uint32_t words[4] = {0x80000000u, kPartitionEntries[i].first_sector, kPartitionEntries[i].sector_count, 0};
    for (int w = 0; w < 4; w++)
      for (int b = 0; b < 4; b++) e[16 + 4 * w + b] = (unsigned char)(words[w] >> (8 * b));
  }
  host_write_at(partition_image(0).c_str(), XBOX_PARTITION_TABLE_OFFSET, sector, sizeof sector);
}

void trim_partition_images(void) {
  for (int n = 1; n <= 5; n++) {
    uint64_t old_size = 0, new_size = 0;
    if (!host_trim_zero_tail(partition_image(n).c_str(), 512, &old_size, &new_size) || new_size >= old_size) continue;
    xbox_Print("  [PATH] Partition%d.img: %lld bytes -> %llu (the rest was zeros)\n", n, (long long)old_size,
               (unsigned long long)new_size);
  }
}

// Creates the save root and the row's subfolder the first time a path uses them.
void ensure_subfolder(const XboxPathRule *rule, const std::string &folder) {
  uint32_t bit = 1u << (rule - kPathRules);
  if (paths.folders_ready.load(std::memory_order_acquire) & bit) return;
  host_create_directory(paths.save.c_str());
  host_create_directory(folder.c_str());
  paths.folders_ready.fetch_or(bit, std::memory_order_release);
}

void fill(XboxHostPath *out, const std::string &root, XboxPathRootKind kind, const std::string &folder,
          const std::string &relative) {
  HostResolved resolved;
  host_resolve_case(folder, relative, &resolved);
  out->host = std::move(resolved.path);
  out->missing = resolved.missing;
  out->root = root;
  out->root_kind = kind;
  out->writable = kind != XBOX_ROOT_GAME;
  out->partition = -1;
}

uint32_t translate(const char *guest_path, XboxHostPath *out, int links) {
  std::string rewritten;
  if (xbox_ResolveDriveLink(guest_path, &rewritten)) {
    // Links whose targets lead back through drive letters are followed a bounded number of times.
    if (links >= (int)XBOX_PATH_LINK_DEPTH) return refuse("Xbox path through too many drive links", guest_path);
    return translate(rewritten.c_str(), out, links + 1);
  }

  std::string image;
  if (xbox_PartitionImagePath(guest_path, &image)) {
    xbox_Print("  [PATH] %s -> partition image\n", guest_path);
    out->host = std::move(image);
    out->root = paths.save;
    out->root_kind = XBOX_ROOT_SAVE;
    out->writable = true;
    out->partition = guest_path[sizeof kPartitionDevice - 1] - '0';
    out->missing = host_path_exists(out->host.c_str()) ? 0 : 1;
    return XBOX_STATUS_SUCCESS;
  }

  const XboxPathRule *rule = nullptr;
  size_t matched = 0;
  XboxPathRootKind kind;
  if (!paths.partition1.empty() && (matched = prefix_length(guest_path, kPartition1Prefix))) {
    kind = XBOX_ROOT_PARTITION1;
  } else if ((rule = find_rule(guest_path, &matched))) {
    kind = rule->root;
  } else {
    // Unknown prefixes (host paths among them) would reach any host file.
    return refuse("Unrecognized Xbox path", guest_path);
  }

  std::string relative;
  if (!normalise_rest(guest_path + matched, &relative)) return refuse("Xbox path leaves its folder", guest_path);

  if (path_observer_hook) path_observer_hook(guest_path);
  xbox_Print("  [PATH] %s\n", guest_path);

  const std::string &root = kind == XBOX_ROOT_PARTITION1 ? paths.partition1
                            : kind == XBOX_ROOT_GAME     ? paths.game
                                                         : paths.save;
  if (rule && rule->subfolder) {
    std::string folder = join(root, rule->subfolder + 1);
    ensure_subfolder(rule, folder);
    fill(out, root, kind, folder, relative);
  } else {
    fill(out, root, kind, root, relative);
  }
  last_host_path = out->host;
  return XBOX_STATUS_SUCCESS;
}

}  // namespace

void xbox_PathInit(const char *game_folder, const char *save_folder) {
  paths.game = trimmed_root(game_folder);
  if (save_folder) {
    paths.save = trimmed_root(save_folder);
  } else {
    std::string local = host_local_data_folder();
    paths.save = local.empty() ? join(host_absolute_path(""), "SaveData") : join(local, "meridantex");
  }
  paths.folders_ready.store(0);
  host_resolve_forget_all();
  host_create_directory(paths.save.c_str());
  for (const char *name : kSaveFolders) host_create_directory(join(paths.save, name).c_str());
  write_partition_table();
  trim_partition_images();
  paths.initialised = true;
  xbox_Log(KLOG_INFO, "PATH", "Path init: game=%s, save=%s", paths.game.c_str(), paths.save.c_str());
}

void xbox_SetPartition1Root(const char *folder) {
  if (!folder || !folder[0]) {
    paths.partition1.clear();
    return;
  }
  paths.partition1 = trimmed_root(folder);
  host_create_directory(paths.partition1.c_str());
}

const std::string &xbox_GameRoot(void) { return paths.game; }
const std::string &xbox_SaveRoot(void) { return paths.save; }
const std::string &xbox_Partition1Root(void) { return paths.partition1; }

uint32_t xbox_TranslatePath(const char *guest_path, XboxHostPath *out) {
  if (!guest_path || !out) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  if (!paths.initialised) xbox_PathInit(nullptr, nullptr);
  return translate(guest_path, out, 0);
}

bool xbox_ResolveDriveLink(const char *guest_path, std::string *out) {
  const char *p = guest_path;
  if (prefix_length(p, "\\??\\") && strlen(p) >= 6 && p[5] == ':') p += 4;
  if (!is_letter(p[0]) || p[1] != ':') return false;
  char name[] = "\\??\\X:";
  name[4] = (char)(p[0] & ~0x20);
  std::string target;
  if (!xbox_SymlinkTarget(name, &target) || target.empty()) return false;
  const char *rest = p + 2;
  while (*rest == '\\' || *rest == '/') rest++;
  if (target.back() != '\\' && target.back() != '/') target.push_back('\\');
  target += rest;
  size_t matched;
  if (!find_rule(target.c_str(), &matched)) return false;
  *out = std::move(target);
  return true;
}

bool xbox_PartitionImagePath(const char *guest_path, std::string *out) {
  size_t n = prefix_length(guest_path, kPartitionDevice);
  if (!n || guest_path[n] < '0' || guest_path[n] > '9' || guest_path[n + 1]) return false;
  *out = partition_image(guest_path[n] - '0');
  return true;
}

uint64_t xbox_PartitionSize(int partition) {
  return partition >= 1 && partition <= 5 ? kPartitionBytes[partition] : 0;
}

const char *xbox_LastHostPath(void) { return last_host_path.c_str(); }

uint32_t xbox_HostPathOfObject(const void *root_directory, const char *name, XboxHostPath *out) {
  if (!name || !out) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  bool relative = name[0] != '\\' && !(name[0] && name[1] == ':');
  if (!root_directory || !relative) return xbox_TranslatePath(name, out);
  XboxHostPath folder;
  if (!xbox_DirPathLookup(root_directory, &folder)) return refuse("Name under an unknown directory", name);
  std::string rest;
  if (!normalise_rest(name, &rest)) return refuse("Name leaves its directory", name);
  fill(out, folder.root, folder.root_kind, folder.host, rest);
  out->writable = folder.writable;
  return XBOX_STATUS_SUCCESS;
}

void xbox_DirPathRemember(const void *handle, const XboxHostPath *path) {
  HostMutexHold guard(host_mutex_once(&dir_table_lock));
  DirPathEntry *free_entry = nullptr;
  for (DirPathEntry &e : dir_table) {
    if (e.handle == handle && handle) {
      if (path)
        e.path = *path;
      else
        e = DirPathEntry{};
      return;
    }
    if (!e.handle && !free_entry) free_entry = &e;
  }
  if (!path || !handle) return;
  if (!free_entry) {
    if (!dir_table_full_logged)
      xbox_Log(KLOG_WARN, "PATH", "directory path table full (%d): %s not remembered",
                   (int)XBOX_DIR_PATH_TABLE_SIZE, path->host.c_str());
    dir_table_full_logged = true;
    return;
  }
  free_entry->handle = handle;
  free_entry->path = *path;
}

bool xbox_DirPathLookup(const void *handle, XboxHostPath *out) {
  HostMutexHold guard(host_mutex_once(&dir_table_lock));
  for (DirPathEntry &e : dir_table) {
    if (e.handle && e.handle == handle) {
      *out = e.path;
      return true;
    }
  }
  return false;
}

uint32_t xbox_PathWriteStatus(const XboxHostPath *path) {
  if (path->writable) return XBOX_STATUS_SUCCESS;
  log_once("Write refused in the game folder", path->host.c_str());
  return XBOX_STATUS_ACCESS_DENIED;
}

uint32_t xbox_PathMaskStatus(const char *mask) {
  if (!mask) return XBOX_STATUS_SUCCESS;
  if (!strpbrk(mask, "\\/") && strcmp(mask, "..") != 0) return XBOX_STATUS_SUCCESS;
  log_once("Search mask outside its folder", mask);
  return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
}
