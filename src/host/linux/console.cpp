// Standard streams on POSIX.
#include "host/console.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

// Copies of the streams the process was started with, kept at the first redirection; -1 before
// (or when a stream was closed).
static int original_stdout = -1, original_stderr = -1;
static bool redirected;

bool host_redirect_std_streams(const char *path, bool append) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC), 0600);
  if (fd < 0) return false;
  fflush(stdout);
  fflush(stderr);
  if (!redirected) {
    original_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    original_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    redirected = true;
  }
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

static void write_fd(int fd, const char *text, size_t length) {
  while (fd >= 0 && length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

bool host_std_streams_redirected(void) { return redirected; }

void host_write_original_stdout(const char *text, size_t length) {
  write_fd(redirected ? original_stdout : STDOUT_FILENO, text, length);
}

void host_write_original_stderr(const char *text, size_t length) {
  write_fd(redirected ? original_stderr : STDERR_FILENO, text, length);
}

void host_write_stderr(const char *text, size_t length) { write_fd(STDERR_FILENO, text, length); }

void host_write_stderrf(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) host_write_stderr(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}
