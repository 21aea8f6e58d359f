// Directory watch over F_NOTIFY/SIGIO and the termination callback.

#include "qelsdk_watchdir.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_watchdir_flag = 0;
// The registered callback and its data. Written by the main thread while the
// signals are blocked, read by the handler.
TERMINATION_HANDLER volatile g_term_handler = nullptr;
void *volatile g_term_data = nullptr;

extern "C" void watchdirhandler(int sig) {
  if (sig == SIGIO) g_watchdir_flag = 1;
}

extern "C" void termination_handler(int) {
  TERMINATION_HANDLER h = g_term_handler;
  if (h != nullptr) h(g_term_data);
}

int Install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait must return on the signal
  return sigaction(sig, &sa, nullptr);
}

// Blocks SIGINT and SIGTERM in the calling thread for its lifetime, so that
// the handler never runs while the callback and its data are half set; the
// previous signal mask comes back at the end of the scope.
class TermSignalsBlocked {
 public:
  TermSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~TermSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  TermSignalsBlocked(const TermSignalsBlocked &) = delete;
  TermSignalsBlocked &operator=(const TermSignalsBlocked &) = delete;

 private:
  sigset_t old_;
};

}  // namespace

extern "C" {

int watchdir_open(const char *dir) {
  if (dir == nullptr) return -1;
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (Install(SIGIO, watchdirhandler) != 0 ||
      fcntl(fd, F_NOTIFY, DN_CREATE | DN_MODIFY | DN_MULTISHOT) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int watchdir_wait(int fd) {
  (void)fd;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGIO);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int notified = 0;
  if (g_watchdir_flag) {
    g_watchdir_flag = 0;
    notified = 1;
  } else {
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGIO);
    sigsuspend(&wait_mask);  // returns after any handled signal
    if (g_watchdir_flag) {
      g_watchdir_flag = 0;
      notified = 1;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return notified;
}

void watchdir_close(int fd) {
  if (fd < 0) return;
  fcntl(fd, F_NOTIFY, 0);
  close(fd);
}

int set_termination_handler(TERMINATION_HANDLER handler, void *data) {
  TermSignalsBlocked blocked;
  g_term_handler = handler;
  g_term_data = data;
  return (Install(SIGINT, termination_handler) == 0 &&
          Install(SIGTERM, termination_handler) == 0)
             ? 0
             : -1;
}

void clear_termination_handler(void) {
  TermSignalsBlocked blocked;
  g_term_handler = nullptr;
  g_term_data = nullptr;
}

}  // extern "C"
