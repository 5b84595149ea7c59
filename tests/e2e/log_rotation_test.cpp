// Log rotation as the shipped logrotate file does it: rename the log, then a
// hang-up to the master named in the record file; the successor opens the
// log afresh by name. No line is lost and none is written to both files.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/service_manager.hpp"

namespace qr::test {
namespace {

size_t countLines(const std::string& text, const std::string& suffix = "") {
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(at, end - at).ends_with(suffix)) ++n;
    at = end + 1;
  }
  return n;
}

// A relayed connection to the echo upstream logs two "EOF" lines when the
// client closes: one direction reads the client's end of stream and passes it
// on, the echo server closes in turn, and the other direction reads that.
constexpr size_t kLinesPerConnection = 2;
size_t endLines(const std::string& log) {
  return countLines(log, " EOF");
}

void exchange(uint16_t port, const std::string& msg) {
  UniqueFd c = connectLoopback(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(sendAll(c.get(), msg));
  ASSERT_EQ(recvExactly(c.get(), msg.size()), msg);
}

// The shipped configuration with its system paths moved into one test
// directory: logs in <dir>/logs/<instance>/, record files in the TMPDIR, the
// binary the test's copy.
std::string logrotateConfig(const DaemonDir& dir) {
  std::string text = readFile(QR_SOURCE_DIR "/packaging/qrelayd.logrotate");
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    EXPECT_NE(text.find(from), std::string::npos) << from;
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replaceAll("/var/log/qrelayd", dir.path() + "/logs");
  replaceAll("/run/qrelayd-$instance", dir.tmpdir());
  replaceAll("/usr/bin/qrelayd", dir.binary());
  return text;
}

// A log directory the daemon can write as "nobody" and that logrotate
// accepts: not writable by group or others.
std::string makeLogDirectory(const DaemonDir& dir, const std::string& instance) {
  std::string logs = dir.path() + "/logs";
  std::string path = logs + "/" + instance;
  ::mkdir(logs.c_str(), 0755);
  ::mkdir(path.c_str(), 0755);
  passwd* nobody = ::getpwnam("nobody");
  EXPECT_NE(nobody, nullptr);
  if (nobody) {
    EXPECT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  return path;
}

// Runs logrotate --force on the configuration; returns its exit status.
std::optional<int> rotate(const DaemonDir& dir) {
  std::string conf = dir.path() + "/logrotate.conf";
  writeFile(conf, logrotateConfig(dir));
  ::chmod(conf.c_str(), 0644);
  Process p("/usr/sbin/logrotate",
            {"logrotate", "--force", "--state", dir.path() + "/logrotate.state", conf},
            {"PATH=/usr/bin:/bin"}, dir.path(), dir.path() + "/logrotate.txt");
  return p.wait(60s);
}

TEST(LogRotation, RenameAndHangUpSplitTheLogWithoutLosingOrRepeatingALine) {
  TcpServer upstream(echo);
  const std::string id = "e2e-rotate";
  Relay relay(listenPort(), loopback(upstream.port()), id, {});
  const std::string log = makeLogDirectory(relay.dir(), id) + "/qrelayd.log";
  const std::string rotated = log + ".1";
  relay.options().args = {"-log", log};
  ASSERT_EQ(relay.start(), 0) << relay.stderrText();
  pid_t old = relay.master();
  ASSERT_GT(old, 0);

  constexpr size_t kBefore = 5, kAfter = 7;
  for (size_t i = 0; i < kBefore; ++i) exchange(relay.port(), "before " + std::to_string(i));
  ASSERT_TRUE(
      eventually([&] { return endLines(readFile(log)) == kBefore * kLinesPerConnection; }, 30s))
      << readFile(log);
  // Open across the rotation: the old master serves it to the end and logs
  // its end into the renamed file.
  UniqueFd held = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(held.get(), "held"));
  ASSERT_EQ(recvExactly(held.get(), 4), "held");

  ASSERT_EQ(rotate(relay.dir()), 0) << readFile(relay.dir().path() + "/logrotate.txt");
  pid_t next = relay.awaitNewMaster(old, 30s);
  ASSERT_GT(next, 0) << readFile(rotated);
  relay.track(old);
  // The hand-over ends when the old master has stopped accepting, which its
  // title shows; until then either process may take a new connection.
  ASSERT_TRUE(eventually([&] { return cmdline(old).starts_with("(shutting down)"); }, 30s))
      << cmdline(old);
  for (size_t i = 0; i < kAfter; ++i) exchange(relay.port(), "after " + std::to_string(i));
  held.reset();
  ASSERT_TRUE(eventually([&] { return !alive(old); }, 30s)) << readFile(rotated);
  ASSERT_TRUE(
      eventually([&] { return endLines(readFile(log)) == kAfter * kLinesPerConnection; }, 30s))
      << readFile(log);

  std::string oldText = readFile(rotated);
  std::string newText = readFile(log);
  EXPECT_NE(oldText.find("signal received:  hangup"), std::string::npos) << oldText;
  EXPECT_NE(oldText.find("shutting down (pid): " + std::to_string(old)), std::string::npos)
      << oldText;
  EXPECT_EQ(endLines(oldText), (kBefore + 1) * kLinesPerConnection) << oldText;
  // The new file holds the new master's own lines: its connections, none of
  // the old master's hand-over.
  EXPECT_EQ(endLines(newText), kAfter * kLinesPerConnection) << newText;
  for (const char* old : {"signal received:", "spawned, parent:", "shutting down (pid):"}) {
    EXPECT_EQ(newText.find(old), std::string::npos) << old << "\n" << newText;
  }
  // The successor created the file as the unprivileged user, so the next
  // successor can open it again.
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST(LogRotation, TheHangUpGoesOnlyToAQrelaydProcess) {
  // The record file is writable by the daemon's unprivileged user, who could
  // name any pid in it; logrotate runs as root.
  DaemonDir dir;
  const std::string id = "e2e-rotate-foreign";
  const std::string log = makeLogDirectory(dir, id) + "/qrelayd.log";
  writeFile(log, "a line\n");
  Process sleeper("/bin/sleep", {"sleep", "60"}, {}, dir.path(), dir.path() + "/sleep.txt");
  writeFile(dir.recordFile(id), std::to_string(sleeper.pid()));

  ASSERT_EQ(rotate(dir), 0) << readFile(dir.path() + "/logrotate.txt");
  EXPECT_TRUE(std::filesystem::exists(log + ".1"));
  // Had logrotate sent the hang-up, it would be pending or delivered by now,
  // and the lower-numbered hang-up would end the process before the
  // termination sent after it.
  ::kill(sleeper.pid(), SIGTERM);
  EXPECT_EQ(sleeper.wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace qr::test
