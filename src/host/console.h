// The process's standard streams.
#pragma once
#include <cstddef>

// Points stdout and stderr at the file `path` (created with owner read/write permission).
// The file is always opened for appending, so a relaunched process never overwrites the
// lines of the one before it; `append` false truncates it first. False when it cannot be opened.
bool host_redirect_std_streams(const char *path, bool append);
// Writes the bytes to stderr in one system call, so lines of different threads never mix.
void host_write_stderr(const char *text, size_t length);
