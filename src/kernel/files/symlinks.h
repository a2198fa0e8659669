// The symbolic-link table of the I/O manager: names the title gives to device paths
// ("\??\E:" -> "\Device\Harddisk0\Partition1"), read by the path translation before it maps a
// path. 32 entries; names are compared byte for byte. Safe to use from several threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

enum : uint32_t {
  SYMLINK_TABLE_SIZE = 32,
  SYMLINK_NAME_BYTES = 64,     // a name is kept to 63 bytes
  SYMLINK_TARGET_BYTES = 128,  // a target to 127
};

// ---- the table (the I/O-manager bridges fill it) ----
// 0; 0xC000000D for an empty name, 0xC0000035 when the name is taken, 0xC000009A when full.
uint32_t xbox_IoCreateSymbolicLink(std::string_view link_name, std::string_view target_name);
uint32_t xbox_IoDeleteSymbolicLink(std::string_view link_name);  // 0, or 0xC0000034 when not found
bool xbox_SymlinkFind(const char *name);  // an entry with exactly this name is in use
// Copies the target of the entry with exactly this name; false when there is none.
bool xbox_SymlinkTarget(const char *name, std::string *target);
void xbox_SymlinkTableReset(void);  // every entry free (tests)
