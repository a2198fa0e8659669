// The standard streams pointed at a log file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/console.h"
#include "support/test_support.h"

namespace {

// In a child process: point stderr at the log, write, let the parent append, write again.
void write_around_a_relaunch(const std::string &path, bool append, int go_fd, int done_fd) {
  if (!host_redirect_std_streams(path.c_str(), append)) _exit(3);
  host_write_stderr("old 1\n", 6);
  char byte = 1;
  if (write(done_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1) _exit(4);
  host_write_stderr("old 2\n", 6);
  _exit(0);
}

TEST(HostConsole, AnOlderProcessNeverOverwritesLinesAppendedByTheNextOne) {
  TempDir dir;
  std::string path = dir / "kavorecomp.log";
  write_text(path, "from before\n");
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) write_around_a_relaunch(path, false, go[0], done[1]);
  char byte;
  ASSERT_EQ(read(done[0], &byte, 1), 1);
  // The relaunched process appends its first lines while the old one still runs.
  pid_t next = fork();
  if (next == 0) {
    if (!host_redirect_std_streams(path.c_str(), true)) _exit(3);
    host_write_stderr("new 1\n", 6);
    _exit(0);
  }
  int status;
  waitpid(next, &status, 0);
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(path), "old 1\nnew 1\nold 2\n");  // truncated at the first open, nothing overwritten
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST(HostConsole, RedirectFailsForAFolderThatDoesNotExist) {
  EXPECT_FALSE(host_redirect_std_streams("/nonexistent/folder/log", false));
}

}  // namespace
