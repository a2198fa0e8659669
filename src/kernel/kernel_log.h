// The host kernel layer's log, xbox_kernel.log: one line per entry,
// "[hh:mm:ss.mmm] LEVEL [CAT   ] message", written whole under one lock and flushed.
// Before xbox_KernelInit and after xbox_KernelShutdown lines go to stderr.
// The kernel's stderr lines go through xbox_Print: the text exactly as formatted, no prefix.
#pragma once
#include <cstddef>

enum KernelLogLevel { KLOG_ERROR = 0, KLOG_WARN = 1, KLOG_INFO = 2, KLOG_DEBUG = 3, KLOG_TRACE = 4 };

// ---- writing ----
void xbox_Log(int level, const char *category, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Writes the formatted text to stderr as it is (no prefix, no added newline) in one write, then flushes.
void xbox_Print(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *xbox_LogLevelWord(int level);  // five characters: "ERROR", "WARN ", ..., "?????" for others

// ---- state ----
int xbox_LogLevel(void);            // lines of this level and below are written (2 at start)
void xbox_LogSetLevel(int level);   // clamped to 0..4
int xbox_LogLevelFromText(const char *text);  // XBOX_LOG_LEVEL's reading: leading integer, clamped to 0..4
// Opens the log at path (truncated); false (lines stay on stderr) when it cannot be created.
bool xbox_LogOpen(const char *path);
void xbox_LogClose(void);          // later lines go to stderr
const char *xbox_LogPath(void);    // the open log's path, empty when none
