// Daemonize's outcomes that need no successor: context and look-up failures,
// the log file, control commands and refused starts.
#include "daemon/daemonize.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/process_args.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/scratch_dir.hpp"

namespace qr {
namespace {

// A context that changes nothing about the test process: no user switch, no
// log file, no limit.
Context quietContext(std::string hash, std::string command = "start") {
  Context ctx;
  ctx.Hash = std::move(hash);
  ctx.Command = std::move(command);
  // The single "client" entry is TCP on loopback with port 0, so binding it would take whatever
  // free port the system picks.
  ctx.Directives = std::make_shared<DirectiveMap>();
  (*ctx.Directives)["client"] =
      Server{.Network = "tcp", .Address = "127.0.0.1:0", .Chmod = 0, .l = {}, .Fd = 0};
  return ctx;
}

// A live stand-in for a master: any process this user may signal counts.
class FakeMaster {
 public:
  FakeMaster() {
    pid_ = ::fork();
    // The child blocks in pause until a signal arrives; SIGTERM, SIGHUP and SIGKILL all end it by
    // default, which lets endedBy report the signal.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // Kills and reaps the child so no zombie outlives the test, whether or not endedBy already
  // collected it.
  ~FakeMaster() {
    ::kill(pid_, SIGKILL);
    status();
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, or 0 while it lives.
  int endedBy() {
    // Blocks in waitpid until the child has ended; once reaped, later calls reuse the stored
    // status instead of waiting again.
    if (!reaped_ && ::waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  void status() {
    if (!reaped_) ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

class DaemonizeTest : public ::testing::Test {
 protected:
  // Runs before each test, so every case starts with VESKVAR absent from the environment.
  void SetUp() override { ::unsetenv("VESKVAR"); }
  void recordMaster(const std::string& hash, pid_t pid) {
    // Writes the pid as plain text to TMPDIR/vesk<SHA-1 hex of the identity>.json, the file the
    // tests expect Daemonize to read.
    test::writeFile(tmp_.path() + "/vesk" + test::sha1Hex(hash) + ".json", std::to_string(pid));
  }
  test::ScratchDir tmp_;
  // Declared after tmp_, so the scratch directory exists before TMPDIR points at it, giving each
  // test its own record directory.
  test::EnvGuard tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(DaemonizeTest, AOneByteIdentityFailsBeforeAnythingElse) {
  // The Hash check fails before anything else, with no channel, while the two-byte "ab" used below
  // gets past it.
  auto [c, err] = Daemonize(quietContext("x"), nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err.text(), "ctx.Hash is too short");
}

TEST_F(DaemonizeTest, AnUnresolvableProgramNameFailsWithoutAChannel) {
  // argv[0] is swapped for a name no lookup can find and restored before any assertion, so a
  // failing check cannot leave it changed.
  char** argv = processArgv();
  ASSERT_NE(argv[0], nullptr);
  char* saved = argv[0];
  char missing[] = "qrelayd-no-such-program";
  argv[0] = missing;
  auto [c, err] = Daemonize(quietContext("ab"), nullptr);
  argv[0] = saved;
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(err.text().find("qrelayd-no-such-program"), std::string::npos) << err.text();
}

TEST_F(DaemonizeTest, ALogFileInAMissingDirectoryFailsWithTheChannel) {
  Context ctx = quietContext("ab");
  ctx.Logfile = tmp_.path() + "/missing/qrelayd.log";
  // Unlike the two failures above, this one returns the channel cx_ along with the open error.
  auto [c, err] = Daemonize(ctx, nullptr);
  EXPECT_EQ(c, &cx_);
  EXPECT_NE(err.text().find("No such file or directory"), std::string::npos) << err.text();
}

TEST_F(DaemonizeTest, ControlCommandsSignalALiveMaster) {
  struct Case {
    std::string command;
    int signal;
  } cases[] = {{"stop", SIGTERM}, {"kill", SIGTERM}, {"reload", SIGHUP}, {"reopen", SIGHUP}};
  for (const auto& c : cases) {
    // Each case needs a fresh child, since the signal ends it; its pid is recorded under "ctl"
    // before Daemonize runs.
    FakeMaster master;
    recordMaster("ctl", master.pid());
    auto [ch, err] = Daemonize(quietContext("ctl", c.command), nullptr);
    EXPECT_EQ(ch, &cx_);
    // Every control command returns this same text; endedBy then shows which signal arrived:
    // SIGTERM for stop and kill, SIGHUP for reload and reopen.
    EXPECT_EQ(err.text(), "signaling master daemon") << c.command;
    EXPECT_EQ(master.endedBy(), c.signal) << c.command;
  }
}

TEST_F(DaemonizeTest, AStartOrAnUnknownCommandIsRefusedWhileAMasterLives) {
  FakeMaster master;
  recordMaster("ctl", master.pid());
  // Commands match as exact words, so an empty command and upper-case STOP are refused like start,
  // with the live pid in the message.
  for (std::string command : {"start", "", "STOP"}) {
    auto [ch, err] = Daemonize(quietContext("ctl", command), nullptr);
    EXPECT_EQ(err.text(), "daemon already started: " + std::to_string(master.pid())) << command;
  }
}

TEST_F(DaemonizeTest, AControlCommandWithNoMasterReturnsTheRecordFilesError) {
  auto [ch, err] = Daemonize(quietContext("nobody-home", "stop"), nullptr);
  EXPECT_EQ(ch, &cx_);
  // No record exists for "nobody-home" in the scratch TMPDIR; rfind at position 0 checks that the
  // text begins with "open ".
  EXPECT_EQ(err.text().rfind("open ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("No such file or directory"), std::string::npos) << err.text();
}

TEST_F(DaemonizeTest, TheGracePeriodComesFromTheContextWithFifteenMinutesForZero) {
  using namespace std::chrono_literals;
  // ExitTimeout is in nanoseconds: 0 becomes 900 s, 30'000'000'000 becomes 30 s, and a negative
  // value passes through unchanged.
  struct Case {
    int64_t exit_timeout;
    std::chrono::nanoseconds want;
  } cases[] = {{0, 900s}, {30'000'000'000, 30s}, {-5, std::chrono::nanoseconds(-5)}};
  for (const auto& c : cases) {
    Context ctx = quietContext("nobody-home", "stop");
    ctx.ExitTimeout = c.exit_timeout;
    // The result is ignored; the check relies on exit_timeout_ being set even on this no-master
    // path.
    Daemonize(ctx, nullptr);
    EXPECT_EQ(exit_timeout_, c.want) << c.exit_timeout;
  }
}

}  // namespace
}  // namespace qr
