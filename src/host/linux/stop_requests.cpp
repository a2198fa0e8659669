// Stop requests on Linux: SIGTERM and SIGINT, passed on to the handler installed before and
// noted through a pipe to a watcher thread, which ends the process when it has not ended itself
// within the grace period. The handler only writes one byte and calls the previous handler.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/console.h"
#include "host/process.h"

static const int stop_signals[] = {SIGTERM, SIGINT};
enum { STOP_SIGNAL_COUNT = sizeof(stop_signals) / sizeof(stop_signals[0]) };
static struct sigaction previous[STOP_SIGNAL_COUNT], ours;
static int stop_pipe[2] = {-1, -1};

static void on_stop_request(int sig, siginfo_t *info, void *context) {
  int saved_errno = errno;
  unsigned char note = (unsigned char)sig;
  if (write(stop_pipe[1], &note, 1) < 0) {
    // A full pipe already holds a request; the first one decides.
  }
  for (int i = 0; i < STOP_SIGNAL_COUNT; i++) {
    if (stop_signals[i] != sig) continue;
    const struct sigaction &p = previous[i];
    if (p.sa_flags & SA_SIGINFO) {
      if (p.sa_sigaction) p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
      p.sa_handler(sig);
    }
  }
  // SDL's handler puts itself back with signal(); this one stays in front.
  sigaction(sig, &ours, nullptr);
  errno = saved_errno;
}

static void *watch_stop_requests(void *) {
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = read(stop_pipe[0], &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += HOST_STOP_GRACE_MS / 1000;
  until.tv_nsec += (long)(HOST_STOP_GRACE_MS % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) until.tv_sec++, until.tv_nsec -= 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  host_write_stderrf("stop: signal %d (%s) was not acted on within %d ms; the program ends with status %d\n", sig,
                     strsignal(sig), HOST_STOP_GRACE_MS, 128 + sig);
  host_process_exit(128 + sig);
}

bool host_stop_requests_install(void) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return true;
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
  fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  // The watcher takes no stop request itself, so its read is never interrupted by one.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : stop_signals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t watcher;
  int err = pthread_create(&watcher, nullptr, watch_stop_requests, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    stop_pipe[0] = stop_pipe[1] = -1;
    return false;
  }
  pthread_detach(watcher);
  memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = on_stop_request;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < STOP_SIGNAL_COUNT; i++) {
    sigaction(stop_signals[i], nullptr, &previous[i]);
    if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;
    sigaction(stop_signals[i], &ours, nullptr);
  }
  return true;
}
