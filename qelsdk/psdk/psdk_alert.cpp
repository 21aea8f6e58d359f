// The alert mail of the pattern scanner: one message handed to the local
// mail submission program, run directly (no shell) with the recipient as
// its only address argument.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "psdk_internal.h"

extern char **environ;

namespace {

constexpr const char *kSrc = "psdk_alert.cpp";
// RFC 2047, 2: an encoded word is at most 75 characters long.
constexpr size_t kMaxEncodedWord = 75;
constexpr const char kWordStart[] = "=?UTF-8?Q?";
constexpr const char kWordEnd[] = "?=";

bool HasLineBreak(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

bool NeedsEncoding(const char *s) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p) {
    if (*p >= 0x80 || (*p < 0x20 && *p != '\t') || *p == 0x7F) return true;
  }
  return false;
}

// RFC 2047, 4.2: the "Q" encoding of one byte inside a Subject.
void AppendQ(std::string &out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  if (c == ' ') {
    out.push_back('_');
  } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back('=');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// The Subject as one or more encoded words, folded between words. A word
// never splits a UTF-8 sequence (RFC 2047, 5: each word holds whole
// characters).
std::string EncodeSubject(const char *subj) {
  if (!NeedsEncoding(subj)) return subj;
  const size_t room = kMaxEncodedWord - (sizeof kWordStart - 1) - (sizeof kWordEnd - 1);
  std::string out;
  std::string word;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(subj);
  while (*p != 0) {
    // One character: a lead byte and its continuation bytes.
    std::string ch;
    AppendQ(ch, *p++);
    while ((*p & 0xC0) == 0x80) AppendQ(ch, *p++);
    if (!word.empty() && word.size() + ch.size() > room) {
      if (!out.empty()) out += "\r\n ";
      out += kWordStart + word + kWordEnd;
      word.clear();
    }
    word += ch;
  }
  if (!word.empty()) {
    if (!out.empty()) out += "\r\n ";
    out += kWordStart + word + kWordEnd;
  }
  return out;
}

bool WriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `data` with SIGPIPE blocked in this thread only; a SIGPIPE the
// write raised is taken off the thread's pending set before the mask comes
// back, so the process-wide disposition never matters.
bool WriteBlockingSigpipe(int fd, const std::string &data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const bool ok = WriteAll(fd, data);
  if (!was_pending) {
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

int SendAlert(p_sdk *p, const char *subj, const char *body) {
  if (p->email_to[0] == '\0') return PSDK_FAIL;
  if (subj == nullptr) subj = "";
  if (body == nullptr) body = "";
  // Header injection: a line break in the recipient or the subject would
  // start a header or a message body of the caller's choosing.
  if (HasLineBreak(p->email_to) || HasLineBreak(subj)) return PSDK_FAIL;
  const char *path = p->sendmail;
  if (path[0] != '/' || access(path, X_OK) != 0) {
    QELSDK_INFO(kSrc, "psdk_send_alert", __LINE__,
                "mail program %s is not available; alert dropped", path);
    return PSDK_FAIL;
  }
  const std::string mail = std::string("To: ") + p->email_to + "\r\nSubject: " +
                           EncodeSubject(subj) + "\r\n\r\n" + body;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return PSDK_FAIL;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(fds[0]);
    close(fds[1]);
    return PSDK_FAIL;
  }
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  // -i: a line holding a single dot does not end the message. The recipient
  // follows "--", so it can never be taken for an option.
  char arg_i[] = "-i";
  char arg_end[] = "--";
  char *argv[] = {p->sendmail, arg_i, arg_end, p->email_to, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    return PSDK_FAIL;
  }
  const bool written = WriteBlockingSigpipe(fds[1], mail);
  close(fds[1]);
  int status = 0;
  pid_t w;
  while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (w != pid) return PSDK_FAIL;
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? PSDK_OK : PSDK_FAIL;
}

}  // namespace

extern "C" int psdk_send_alert(PSDK psdk, const char *subj, const char *body) {
  if (psdk == nullptr) return PSDK_FAIL;
  try {
    return SendAlert(psdk, subj, body);
  } catch (...) {
    return PSDK_FAIL;
  }
}
