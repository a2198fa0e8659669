// The fsx_ spellings of the names of fs.h and path_resolve.h, which the callers in src/kernel and
// tools/recomp still use. Once they use the host_ names, this file and its two includes go and
// nothing else changes.
#pragma once

#define FSX_ENUM_CONTINUE HOST_ENUM_CONTINUE
#define FSX_ENUM_STOP HOST_ENUM_STOP
#define FSX_LOAD_FAILED HOST_LOAD_FAILED
#define FSX_LOAD_FOLDER HOST_LOAD_FOLDER
#define FSX_LOAD_MISSING HOST_LOAD_MISSING
#define FSX_LOAD_NOT_REGULAR HOST_LOAD_NOT_REGULAR
#define FSX_LOAD_OK HOST_LOAD_OK
#define FSX_LOAD_TOO_LARGE HOST_LOAD_TOO_LARGE
#define FSX_PATH_DIRECTORY HOST_PATH_DIRECTORY
#define FSX_PATH_FILE HOST_PATH_FILE
#define FSX_PATH_NONE HOST_PATH_NONE
#define FSX_PATH_OTHER HOST_PATH_OTHER
#define FsxEnumCallback HostEnumCallback
#define FsxEnumResult HostEnumResult
#define FsxLoadResult HostLoadResult
#define FsxPathInfo HostPathInfo
#define FsxPathType HostPathType
#define FsxPieceFn HostPieceFn
#define FsxResolveStats HostResolveStats
#define FsxResolved HostResolved
#define FsxStream HostStream
#define fsx_absolute_path host_absolute_path
#define fsx_base_folder host_base_folder
#define fsx_create_directory host_create_directory
#define fsx_enumerate_directory host_enumerate_directory
#define fsx_find_entry host_find_entry
#define fsx_get_path_info host_get_path_info
#define fsx_glob_directory host_glob_directory
#define fsx_is_directory host_is_directory
#define fsx_is_symlink host_is_symlink
#define fsx_load_file host_load_file
#define fsx_load_file_limited host_load_file_limited
#define fsx_local_data_folder host_local_data_folder
#define fsx_path_exists host_path_exists
#define fsx_remove_path host_remove_path
#define fsx_rename_path host_rename_path
#define fsx_resolve_case host_resolve_case
#define fsx_resolve_forget_all host_resolve_forget_all
#define fsx_resolve_stats host_resolve_stats
#define fsx_save_file host_save_file
#define fsx_separator host_separator
#define fsx_stream_close host_stream_close
#define fsx_stream_create host_stream_create
#define fsx_stream_write host_stream_write
#define fsx_trim_zero_tail host_trim_zero_tail
#define fsx_user_folder host_user_folder
#define fsx_write_at host_write_at
