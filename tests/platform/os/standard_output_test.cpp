// The module's trace goes to the host's standard output, which may be a
// pipe nobody reads or one whose reader is gone.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "host/os.h"

namespace {

// Standard output on the write end of a new pipe for the test's length.
class PipedStandardOutput {
 public:
  PipedStandardOutput() {
    EXPECT_EQ(pipe(m_pipe), 0);
    m_saved = dup(STDOUT_FILENO);
    dup2(m_pipe[1], STDOUT_FILENO);
  }
  ~PipedStandardOutput() {
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    close(m_pipe[1]);
    if (m_pipe[0] >= 0) close(m_pipe[0]);
  }
  void fill() {
    fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(m_pipe[1], block.data(), block.size()) > 0) {
    }
    fcntl(m_pipe[1], F_SETFL, 0);
  }
  void closeReader() {
    close(m_pipe[0]);
    m_pipe[0] = -1;
  }
  std::string drain() {
    std::string text(256, '\0');
    const ssize_t got = read(m_pipe[0], text.data(), text.size());
    text.resize(got > 0 ? size_t(got) : 0);
    return text;
  }

 private:
  int m_pipe[2] = {-1, -1};
  int m_saved = -1;
};

TEST(StandardOutputNow, WritesWhatThePipeTakesAndNeverWaitsOrRaises) {
  {
    PipedStandardOutput out;
    KxOs::writeStandardOutputNow("47\n", 3);
    EXPECT_EQ(out.drain(), "47\n");
  }
  {
    // A full pipe nobody reads: a blocking write would never return.
    PipedStandardOutput out;
    out.fill();
    KxOs::writeStandardOutputNow("47\n", 3);
  }
  {
    // The reader gone: SIGPIPE's default action would end the test program.
    PipedStandardOutput out;
    out.closeReader();
    KxOs::writeStandardOutputNow("47\n", 3);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
}

}  // namespace
#endif
