#include "daemon/privileges.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "base/unique_fd.hpp"
#include "tests/support/scratch_dir.hpp"

namespace qr {
namespace {

// Sends the log into a file for the length of a test.
class LogCapture {
 public:
  LogCapture() : fd_(::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {
    setLogOutput(fd_.get());
  }
  ~LogCapture() { setLogOutput(STDERR_FILENO); }

  // Every line with its date and time prefix removed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = test::readWholeFile(dir_.file("log"));
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      out.push_back(line.size() > 20 ? line.substr(20) : line);
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

 private:
  test::ScratchDir dir_;
  UniqueFd fd_;
};

using Lines = std::vector<std::string>;

// Runs body in a child process (so it may change the ids at will) and returns
// the child's exit status.
template <typename Body>
int inChild(Body body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SetRlimit, ZeroLimitDoesNothing) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  LogCapture log;
  for (Rlimit rl : {Rlimit{0, 0}, Rlimit{0, 100}, Rlimit{100, 0}}) EXPECT_FALSE(setrlimit(rl));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SetRlimit, SoftAboveHardIsLoggedAndReturned) {
  LogCapture log;
  Error err = setrlimit(Rlimit{200, 100});
  EXPECT_EQ(err.text(), "Invalid argument");
  EXPECT_EQ(log.lines(), Lines{"failed to set NOFILE rlimit:  Invalid argument"});
}

TEST(SetRlimit, SetsBothLimits) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_cur, 1u);
  LogCapture log;
  // Lowering the soft limit is always allowed; then put it back.
  EXPECT_FALSE(setrlimit(Rlimit{before.rlim_cur - 1, before.rlim_max}));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_cur - 1);
  EXPECT_EQ(now.rlim_max, before.rlim_max);
  EXPECT_FALSE(setrlimit(Rlimit{before.rlim_cur, before.rlim_max}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(SetUid, FailuresBeforeAnyChangeLeaveIdsAlone) {
  struct Case {
    std::string u, g;
    std::string wantError;
    Lines wantLog;
  } cases[] = {
      {"", "nobody", "", {}},
      {"4000000",
       "nobody",
       "strconv.Atoi: parsing \"nobody\": invalid syntax",
       {"Unable to find user 4000000 user: unknown userid 4000000",
        "Invalid gid: nobody strconv.Atoi: parsing \"nobody\": invalid syntax"}},
      {"qr-no-such-user",
       "0",
       "strconv.Atoi: parsing \"qr-no-such-user\": invalid syntax",
       {"Unable to find user qr-no-such-user strconv.Atoi: parsing \"qr-no-such-user\": invalid "
        "syntax",
        "Invalid uid: qr-no-such-user strconv.Atoi: parsing \"qr-no-such-user\": invalid syntax"}},
      {"4000000",
       "99999999999999999999",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range",
       {"Unable to find user 4000000 user: unknown userid 4000000",
        "Invalid gid: 99999999999999999999 strconv.Atoi: parsing \"99999999999999999999\": value "
        "out of range"}},
  };
  ASSERT_EQ(::getpwuid(4000000), nullptr) << "test assumes uid 4000000 is unknown";
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  for (const auto& c : cases) {
    LogCapture log;
    Error err = setuid(c.u, c.g);
    EXPECT_EQ(err ? err.text() : "", c.wantError) << c.u;
    EXPECT_EQ(log.lines(), c.wantLog) << c.u;
    EXPECT_EQ(::getuid(), uid);
    EXPECT_EQ(::getgid(), gid);
  }
}

// As root: the switch takes the entry's ids and leaves "nobody"'s gid as the
// only supplementary group.
TEST(SetUid, RootSwitchesToNobodyWithOnlyItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t wantUid = pw->pw_uid;
  const gid_t wantGid = pw->pw_gid;
  int status = inChild([&] {
    // Group "nobody" is not a number; it must be ignored because the user exists.
    if (setuid("nobody", "nobody")) return 1;
    if (::getuid() != wantUid || ::geteuid() != wantUid) return 2;
    if (::getgid() != wantGid || ::getegid() != wantGid) return 3;
    gid_t groups[8];
    int n = ::getgroups(8, groups);
    if (n != 1 || groups[0] != wantGid) return 4;
    // Root is gone for good.
    if (::setuid(0) == 0) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// An unprivileged process that asks for root: both changes are refused and
// logged, the user change is attempted although the group change failed, and
// the supplementary groups are left alone without a message.
TEST(SetUid, RefusedChangesAreLoggedInOrder) {
  LogCapture log;
  int status = inChild([] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    Error err = setuid("0", "0");
    logLine("result:", err);
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(log.lines(),
            (Lines{"setgid failed:  Operation not permitted",
                   "setuid failed:  Operation not permitted", "result: Operation not permitted"}));
}

}  // namespace
}  // namespace qr
