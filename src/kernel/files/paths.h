// Xbox paths and host folders.
//
// The title names files as the Xbox kernel expects ("\Device\CdRom0\...",
// "\Device\Harddisk0\PartitionN\...", "D:\...", "\??\T:\..."). xbox_TranslatePath turns
// such a guest path into a host path below one of three host folders fixed at boot: the game
// root (the player's disc, read-only), the save root (scratch and cache drives, partition
// images, the partition table) and the partition-1 root (the save slot's folder, the title's
// drive E:). The roots are set by boot before any guest thread runs and do not change after.
//
// A guest path must stay inside its host folder: ".." components, paths under no known prefix
// (absolute host paths among them) and link chains deeper than XBOX_PATH_LINK_DEPTH are refused
// with 0xC000003A, each distinct path logged once. Components are looked up ignoring case.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/xbox_status.h"

enum : uint32_t {
  XBOX_PATH_LINK_DEPTH = 4,               // drive links followed for one path at most
  XBOX_PATH_RULE_COUNT = 20,
  XBOX_DIR_PATH_TABLE_SIZE = 64,
  XBOX_PARTITION_TABLE_OFFSET = 0x800,    // of the partition table sector in Partition0.img
};

enum XboxPathRootKind { XBOX_ROOT_NONE, XBOX_ROOT_GAME, XBOX_ROOT_SAVE, XBOX_ROOT_PARTITION1 };

// One row of the fixed prefix table: the prefix (compared ignoring ASCII case), the root it maps
// to and the save-root subfolder ("\TitleData") or null.
struct XboxPathRule {
  const char *prefix;
  XboxPathRootKind root;
  const char *subfolder;
};

// Where a guest path lies on the host.
struct XboxHostPath {
  std::string host;           // the host path; components that exist in their host spelling
  std::string root;           // the host folder it lies in (host equals it or continues with '/')
  XboxPathRootKind root_kind;
  bool writable;              // false below the game root: creating, writing, deleting, renaming refused
  int partition;              // 0-9 when the guest path named a raw partition device (host is its image), else -1
  int missing;                // trailing components that do not exist on the host (0: the path exists)
};

// ---- set-up (guest boot) ----
// Sets the roots (game null: the current folder; save null: the local data folder's "meridantex",
// else "SaveData" in the current folder), creates the save layout, writes the partition table
// into Partition0.img and trims the partition images. Calling it again starts afresh (tests).
void xbox_PathInit(const char *game_folder, const char *save_folder);
void xbox_SetPartition1Root(const char *folder);  // null or empty: none; creates the folder
const std::string &xbox_GameRoot(void);
const std::string &xbox_SaveRoot(void);
const std::string &xbox_Partition1Root(void);  // empty when there is no slot folder

// ---- translation ----
// 0 with *out filled, or XBOX_STATUS_OBJECT_PATH_NOT_FOUND for a null or refused path. Accepted paths are
// printed ("  [PATH] ..."), given to path_observer_hook (call/hooks.h) and kept as the thread's
// last host path.
uint32_t xbox_TranslatePath(const char *guest_path, XboxHostPath *out);
// The path rewritten through the title's link for its drive letter, when that leads into the
// prefix table; false (out untouched) otherwise.
bool xbox_ResolveDriveLink(const char *guest_path, std::string *out);
// The image file of a raw partition device ("\Device\Harddisk0\Partition3"); false otherwise.
bool xbox_PartitionImagePath(const char *guest_path, std::string *out);
uint64_t xbox_PartitionSize(int partition);  // bytes of Xbox partition 1-5; 0 for any other
const char *xbox_LastHostPath(void);         // the calling thread's last translated host path

// ---- names relative to open directories ----
// A name relative to the open directory root_directory (its path from the directory path table)
// or, when root_directory is null or the name is absolute, the translation of the name. Same
// refusals as xbox_TranslatePath; XBOX_STATUS_OBJECT_PATH_NOT_FOUND also when the directory is unknown.
uint32_t xbox_HostPathOfObject(const void *root_directory, const char *name, XboxHostPath *out);
// Remembers the path of a handle opened as a directory (null path: forgets the handle). The
// table holds XBOX_DIR_PATH_TABLE_SIZE handles; beyond that a path is not remembered (logged once).
void xbox_DirPathRemember(const void *handle, const XboxHostPath *path);
bool xbox_DirPathLookup(const void *handle, XboxHostPath *out);

// ---- checks for the file services ----
uint32_t xbox_PathWriteStatus(const XboxHostPath *path);  // 0, or XBOX_STATUS_ACCESS_DENIED (logged once)
// 0 for a search mask that names entries of one folder; XBOX_STATUS_OBJECT_NAME_NOT_FOUND for one with a
// separator or one that is ".." (logged once).
uint32_t xbox_PathMaskStatus(const char *mask);
