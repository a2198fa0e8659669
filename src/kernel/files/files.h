// The title's files: open file objects behind guest handles, the guest records the file exports
// share (object attributes, I/O status blocks), the raw-partition and asynchronous handle tables,
// directory enumeration, and the host functions behind the Nt file exports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/call/handles.h"
#include "kernel/files/paths.h"
#include "kernel/xbox_status.h"

enum : uint32_t {
  KERNEL_OBJECT_FILE = 0x454C4946,  // a KernelFile ("FILE")
  PARTITION_HANDLE_TABLE_SIZE = 16,
  ASYNC_HANDLE_LIST_SIZE = 64,
  FILE_PLACEHOLDER_CREATED = 0xBEEF0010,  // placeholder handles of other exports; closing them does nothing
  FILE_PLACEHOLDER_OPENED = 0xDEAD0001,
};

struct KernelFile;

// A guest name read from object attributes: its text and the open directory it is relative to.
struct FileObjectName {
  std::string name;
  KernelFile *root;  // referenced (xbox_FileNameRelease), null when none
  bool present;      // false: no name
};

// What a create answers besides its status.
struct FileCreateResult {
  KernelFile *file;      // one reference for the caller, null on failure
  uint32_t information;  // 1 opened, 2 created
};

// ---- guest records ----
int xbox_GuestRangeOk(uint32_t va, uint32_t length);  // 1 when a bridge may touch the range (not below 4096)
// 1 when length is 0 or the range is guest memory; else reports the export once and answers 0.
int xbox_CheckGuestBuffer(uint32_t va, uint32_t length, const char *export_name);
void xbox_IoStatusWrite(uint32_t block_va, uint32_t status, uint32_t information);  // information, fence, status
// Reads object attributes at va; 0, or 0xC0000008 for a root directory that is not an open folder.
uint32_t xbox_GuestObjectName(uint32_t attributes_va, FileObjectName *out);
void xbox_FileNameRelease(FileObjectName *name);

// ---- open files ----
KernelFile *xbox_FileFromHandle(uint32_t handle);  // referenced (xbox_FileRelease), null when not a file handle
void xbox_FileRelease(KernelFile *file);
// The host side of NtCreateFile. 0 with *result filled, or a failure status (also kept as the
// thread's last create error's status; the host error is xbox_LastCreateError).
uint32_t xbox_NtCreateFile(const FileObjectName *name, uint32_t desired_access, uint32_t file_attributes,
                           uint32_t disposition, uint32_t options, FileCreateResult *result);
uint32_t xbox_LastCreateError(void);  // the calling thread's last host create error (Windows numbering)
// Shared by the create exports: writes the handle and status block, fills the partition and async tables.
uint32_t xbox_CreateFileFromGuest(uint32_t handle_va, uint32_t access, uint32_t attributes_va, uint32_t block_va,
                                  uint32_t file_attributes, uint32_t share, uint32_t disposition, uint32_t options,
                                  bool async_list);
uint32_t xbox_FileDelete(const FileObjectName *name);  // 0, 0xC000003A, 0xC0000022 or 0xC0000034
void xbox_FileFlush(KernelFile *file);              // the host file's data to disk
void xbox_FileReadLines(bool on);                   // the per-read "[READ]" line on (default) or off (benchmarks)
uint32_t xbox_FileClose(uint32_t handle);              // NtClose: 0 for every value
int xbox_PartitionOfHandle(uint32_t handle);            // 1-5, or 0 when the handle is no raw partition
bool xbox_HandleIsAsync(uint32_t handle);
bool xbox_AsyncAnswers(void);     // RECOMP_ASYNC_IO is set: reads on async handles answer 0x103
void xbox_FileTablesReset(void);  // empties the partition and async tables, the report memory, rereads RECOMP_ASYNC_IO (tests)

// ---- data (host side; offset null or negative: the file position) ----
uint32_t xbox_NtReadFile(KernelFile *file, void *buffer, uint32_t length, const int64_t *offset, uint32_t *information);
uint32_t xbox_NtWriteFile(KernelFile *file, const void *buffer, uint32_t length, const int64_t *offset,
                          uint32_t *information);

// ---- queries (the record is written only when length holds it) ----
uint32_t xbox_NtQueryInformationFile(KernelFile *file, void *buffer, uint32_t length, uint32_t info_class,
                                     uint32_t *information);
uint32_t xbox_NtSetInformationFile(KernelFile *file, const void *buffer, uint32_t length, uint32_t info_class);
uint32_t xbox_NtQueryVolumeInformationFile(KernelFile *file, void *buffer, uint32_t length, uint32_t info_class,
                                           uint32_t *information);
uint32_t xbox_FileRename(KernelFile *file, const FileObjectName *target, bool replace);
uint32_t xbox_FileQueryByName(const FileObjectName *name, void *record56);
// One entry of the folder per call, sorted ignoring case, filtered by mask (guest text; null: every entry).
uint32_t xbox_NtQueryDirectoryFile(KernelFile *file, void *buffer, uint32_t length, uint32_t info_class,
                                   const std::string *mask, bool restart, uint32_t *information);
bool xbox_WildcardMatch(const char *mask, const char *name);  // '*' and '?', ignoring ASCII case
