#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "host/os.h"

// The host's standard output may be a pipe nobody reads, or one whose reader
// is gone: the write is tried only when the descriptor can take bytes now,
// and the SIGPIPE a closed pipe sends is held back from this thread and
// taken again, so that the host's own handling of it never runs.
void KxOs::writeStandardOutputNow(const char* bytes, size_t length) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) != 0) return;
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const int savedErrno = errno;
  while (length > 0) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) break;
    // No more than a pipe takes in one piece once it says it has room.
    const ssize_t written = write(STDOUT_FILENO, bytes, length < 4096 ? length : 4096);
    if (written <= 0) break;
    bytes += written;
    length -= size_t(written);
  }
  if (!wasPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  errno = savedErrno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
