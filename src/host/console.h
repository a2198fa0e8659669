// The process's standard streams.
#pragma once
#include <cstddef>

// Points stdout and stderr at the file `path` (created with owner read/write permission).
// The file is always opened for appending, so a relaunched process never overwrites the
// lines of the one before it; `append` false truncates it first. False when it cannot be opened.
bool host_redirect_std_streams(const char *path, bool append);
// Whether host_redirect_std_streams has pointed stdout and stderr away from where they were.
bool host_std_streams_redirected(void);
// Write to the stdout and stderr the process was started with (the terminal, where there is one),
// also after a redirection; before one, these are the current streams.
void host_write_original_stdout(const char *text, size_t length);
void host_write_original_stderr(const char *text, size_t length);
// Writes the bytes to stderr in one system call, so lines of different threads never mix.
void host_write_stderr(const char *text, size_t length);
// Formats into a buffer on the stack (a line longer than 1 KiB is cut) and writes it to stderr in
// one system call; usable inside a trap handler as long as the format and arguments are.
void host_write_stderrf(const char *format, ...) __attribute__((format(printf, 1, 2)));
