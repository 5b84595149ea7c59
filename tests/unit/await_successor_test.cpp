// The readiness guard of a hand-over: which proofs that a successor became
// the master it believes, and which it must not.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "daemon/hand_over.hpp"
#include "daemon/record_file.hpp"
#include "daemon/state.hpp"
#include "tests/support/scratch_dir.hpp"

namespace qr {
namespace {

using namespace std::chrono_literals;

// Only async-signal-safe calls: the test process may have threads.
void recordPid(const char* path, pid_t pid) {
  char text[16];
  int n = 0;
  char digits[16];
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text, n) != n) ::_exit(90);
  ::close(fd);
}

// A stand-in successor: a child in a process group of its own (so that it
// and whatever it forks are killed together) running body, then idling.
pid_t startChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    body();
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  return pid;
}

class AwaitSuccessorTest : public ::testing::Test {
 protected:
  AwaitSuccessorTest() : tmpdir_("TMPDIR", dir_.path()), oldHash_(hash_) {
    hash_ = "await-successor";
    record_ = infopath();
  }
  ~AwaitSuccessorTest() override {
    for (pid_t group : groups_) {
      ::kill(-group, SIGKILL);
      ::waitpid(group, nullptr, 0);
    }
    hash_ = oldHash_;
  }
  pid_t child(const std::function<void()>& body) {
    pid_t pid = startChild(body);
    groups_.push_back(pid);
    return pid;
  }

  test::ScratchDir dir_;
  test::EnvGuard tmpdir_;
  std::string oldHash_;
  std::string record_;
  std::vector<pid_t> groups_;
};

TEST_F(AwaitSuccessorTest, BelievesTheRecordOnlyFromItsOwnLine) {
  const char* path = record_.c_str();
  // The successor itself, or a successor it has already started, recorded.
  pid_t self = child([&] { recordPid(path, ::getpid()); });
  EXPECT_FALSE(awaitSuccessor(self, 20s));
  pid_t grandparent = child([&] {
    if (::fork() == 0) recordPid(path, ::getpid());
  });
  EXPECT_FALSE(awaitSuccessor(grandparent, 20s));

  // Any other live process of the same user proves nothing: the successor
  // that never records itself is killed when its time is up.
  pid_t stranger = child([] {});
  recordPid(path, stranger);
  pid_t silent = child([] {});
  Error err = awaitSuccessor(silent, 300ms);
  EXPECT_NE(err.text().find("was not ready"), std::string::npos) << err.text();
  EXPECT_EQ(::waitpid(silent, nullptr, WNOHANG), -1) << "killed and reaped";
}

// A successor that became the master and was told to hand over again before
// anyone looked has removed the record and waits for a successor of its own:
// it is a master with live connections, and killing it when the limit passes
// would take the service down with it.
TEST_F(AwaitSuccessorTest, ASuccessorAlreadyHandingOverIsGivenTimeToFinish) {
  const char* path = record_.c_str();
  pid_t busy = child([&] {
    if (::fork() == 0) {
      ::usleep(1500 * 1000);  // its successor, slower than our limit
      recordPid(path, ::getpid());
    }
  });
  EXPECT_FALSE(awaitSuccessor(busy, 1s));
  EXPECT_EQ(::kill(busy, 0), 0);
}

TEST_F(AwaitSuccessorTest, HowTheSuccessorEndedDecides) {
  struct Case {
    std::function<void()> body;
    std::string want;  // empty: no error
  } cases[] = {
      {[] { ::_exit(0); }, ""},  // served as the master and ended
      {[] { ::_exit(1); }, "exited with status 1"},
      {[] { ::raise(SIGKILL); }, "was killed by signal 9"},
  };
  for (const auto& c : cases) {
    pid_t pid = child(c.body);
    Error err = awaitSuccessor(pid, 20s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), "successor " + std::to_string(pid) + " " + c.want);
    }
  }
}

TEST(SuccessorEnvironment, ReplacesVeskvarAndKeepsTheRest) {
  char a[] = "PATH=/bin", b[] = "VESKVAR={\"old\":1}", c[] = "TMPDIR=/x", d[] = "VESKVAR=";
  char* env[] = {a, b, c, d, nullptr};
  EXPECT_EQ(successorEnvironment(env, "{}"),
            (std::vector<std::string>{"PATH=/bin", "TMPDIR=/x", "VESKVAR={}"}));
}

}  // namespace
}  // namespace qr
