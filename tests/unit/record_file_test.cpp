/*
 * Tests the record file that names the master process: infopath places it under TMPDIR with a name
 * taken from hash_, writepid writes this pid to it and to pidfile_, masterproc reads it back into
 * a Process, and abdicate removes it. The fixture points TMPDIR at a scratch directory and sets
 * hash_ and pidfile_, restoring them afterwards. masterproc is expected to refuse odd file types,
 * oversized files and files owned by another user before reading them. Some cases fork children,
 * and those that need root skip otherwise.
 */
#include "daemon/record_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/state.hpp"
#include "tests/support/scratch_dir.hpp"

namespace qr {
namespace {

using test::EnvGuard;
using test::readWholeFile;
using test::ScratchDir;

// Expected name for hash_ "abc": 49 characters, as the length check below requires.
constexpr const char* kAbcName = "veska9993e364706816aba3e25717850c26c9cd0d89d.json";

// Points TMPDIR at a scratch directory and sets the identity and pid file
// path, restoring all of them afterwards.
class RecordFileTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before tmpdir_ takes its path, and the
  // current hash_ and pidfile_ are saved before being overwritten.
  RecordFileTest() : tmpdir_("TMPDIR", dir_.path()), oldHash_(hash_), oldPidfile_(pidfile_) {
    hash_ = "quillrelay";
    pidfile_.clear();
  }
  // tmpdir_ is destroyed after this body and before dir_, so TMPDIR is restored before the scratch
  // directory goes away.
  ~RecordFileTest() override {
    hash_ = oldHash_;
    pidfile_ = oldPidfile_;
  }

  // Truncates any earlier record, so masterproc sees exactly this text.
  void writeRecord(const std::string& content) {
    std::ofstream(infopath(), std::ios::binary) << content;
  }

  ScratchDir dir_;
  EnvGuard tmpdir_;
  std::string oldHash_, oldPidfile_;
};

// The directory comes from TMPDIR, falling back to /tmp when unset or empty, and is cleaned with
// the name joined on, e.g. "//srv//./run/" gives /srv/run/.
TEST_F(RecordFileTest, PathFollowsTmpdirAndDigest) {
  hash_ = "abc";
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {
      {std::nullopt, std::string("/tmp/") + kAbcName},
      {"", std::string("/tmp/") + kAbcName},
      {"/var/tmp/", std::string("/var/tmp/") + kAbcName},
      {"//srv//./run/", std::string("/srv/run/") + kAbcName},
      {"rel/x/../dir", std::string("rel/dir/") + kAbcName},
  };
  for (const auto& c : cases) {
    EnvGuard env("TMPDIR", c.tmpdir);
    EXPECT_EQ(infopath(), c.want) << c.tmpdir.value_or("(unset)");
  }
}

// Names that differ only in case must stay distinct while keeping the same length.
TEST_F(RecordFileTest, NameIsFortyNineCharsAndCaseSensitive) {
  hash_ = "QuillRelay";
  std::string upper = std::filesystem::path(infopath()).filename();
  hash_ = "quillrelay";
  std::string lower = std::filesystem::path(infopath()).filename();
  EXPECT_EQ(lower.size(), 49u);
  EXPECT_EQ(upper.size(), 49u);
  EXPECT_NE(lower, upper);
  EXPECT_TRUE(lower.starts_with("vesk") && lower.ends_with(".json")) << lower;
}

// Each file holds only the decimal pid; exactly two directory entries means the write left no
// temporary file.
TEST_F(RecordFileTest, WritepidWritesBothFilesAndNothingElse) {
  pidfile_ = dir_.file("relay.pid");
  ASSERT_FALSE(writepid());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(readWholeFile(infopath()), pid);
  EXPECT_EQ(readWholeFile(pidfile_), pid);
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// A pid file that cannot be created costs no error, as long as the record file is written.
TEST_F(RecordFileTest, WritepidIgnoresPidFileFailure) {
  pidfile_ = dir_.file("missing/relay.pid");
  EXPECT_FALSE(writepid());
  EXPECT_EQ(readWholeFile(infopath()), std::to_string(::getpid()));
}

// A record file that cannot be opened is reported as "open <path>: <reason>".
TEST_F(RecordFileTest, WritepidReportsRecordFileFailure) {
  EnvGuard env("TMPDIR", dir_.file("missing"));
  Error err = writepid();
  EXPECT_EQ(err.text(), "open " + infopath() + ": No such file or directory");
}

// A link planted at the record path is replaced by a regular file, and the file it pointed to
// keeps its text.
TEST_F(RecordFileTest, WritepidReplacesPlantedSymlinkWithoutFollowingIt) {
  const std::string victim = dir_.file("victim");
  std::ofstream(victim) << "precious";
  ASSERT_EQ(::symlink(victim.c_str(), infopath().c_str()), 0);
  ASSERT_FALSE(writepid());
  EXPECT_EQ(readWholeFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(infopath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readWholeFile(infopath()), std::to_string(::getpid()));
}

TEST_F(RecordFileTest, NewFileModeHonoursUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // Clears the previous round's file so each round checks a newly created one; umask 022, for
    // example, must give 0644.
    abdicate();
    mode_t old = ::umask(mask);
    Error err = writepid();
    ::umask(old);
    ASSERT_FALSE(err);
    struct stat st {};
    ASSERT_EQ(::stat(infopath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

// Text is trimmed of white space and decoded as one JSON integer; 0 and null give "find process
// <nil>", values past int64 an out of range error, anything else a json error.
TEST_F(RecordFileTest, MasterprocDecodesContent) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    std::string wantError;  // part of the error; empty: a handle for this process
  } cases[] = {
      {self, ""},
      {self + "\n", ""},
      {" \t" + self + "\r\n", ""},
      {"0", "find process <nil>"},
      {"null", "find process <nil>"},
      {"-9223372036854775808", "find process No such process"},
      {"", "json:"},
      {"1.5", "json:"},
      {"1e3", "json:"},
      {"1.0", "json:"},
      {"\"12\"", "json:"},
      {"99999999999999999999", "out of range"},
      {"9223372036854775808", "out of range"},
      {"abc", "json:"},
      {self + " 1", "json:"},
      {"\xEF\xBB\xBF" + self, "json:"},
      {"[1]", "json:"},
  };
  for (const auto& c : cases) {
    writeRecord(c.content);
    auto [proc, err] = masterproc();
    if (c.wantError.empty()) {
      ASSERT_TRUE(proc) << c.content << ": " << err.text();
      EXPECT_FALSE(err);
      EXPECT_EQ(proc->Pid, ::getpid());
    } else {
      EXPECT_FALSE(proc) << c.content;
      EXPECT_NE(err.text().find(c.wantError), std::string::npos) << c.content << ": " << err.text();
    }
  }
}

// Whatever sits at the record file's path may have been planted by another
// local user: it is never followed, never blocks and is never believed.
TEST_F(RecordFileTest, MasterprocRefusesWhatItCannotTrustWithoutReadingIt) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    // Each plant puts one kind of object at the record path; wantError is the part of the message
    // naming that object or the size problem.
    std::function<void(const std::string& path)> plant;
    std::string wantError;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       " is a FIFO owned by "},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
       " is a directory owned by "},
      {"symbolic link to a good record",
       [&](const std::string& p) {
         std::ofstream(dir_.file("real"), std::ios::binary) << self;
         ASSERT_EQ(::symlink(dir_.file("real").c_str(), p.c_str()), 0);
       },
       " is a symbolic link owned by "},
      {"too large", [&](const std::string& p) { std::ofstream(p) << std::string(65, ' ') << self; },
       " bytes, more than a pid needs"},
  };
  for (const auto& c : cases) {
    const std::string path = infopath();
    c.plant(path);
    auto [proc, err] = masterproc();
    EXPECT_FALSE(proc) << c.name;
    EXPECT_TRUE(isUntrustedRecord(err)) << c.name << ": " << err.text();
    EXPECT_EQ(err.text().rfind("record file " + path, 0), 0u) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find(c.wantError), std::string::npos) << c.name << ": " << err.text();
    // remove_all deletes the planted link itself, never its target, and also clears the directory
    // case.
    std::filesystem::remove_all(path);
  }
  // A pid with a little white space is still a record of ours.
  writeRecord(std::string(58, ' ') + self);
  // 58 spaces plus the pid stays under the size that 65 spaces plus the pid exceeded, so white
  // space alone does not make a record untrusted.
  EXPECT_TRUE(masterproc().first) << masterproc().second.text();
}

TEST_F(RecordFileTest, MasterprocRefusesARecordOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  writeRecord(std::to_string(::getpid()));
  ASSERT_EQ(::chown(infopath().c_str(), 4242, 4242), 0);
  auto [proc, err] = masterproc();
  EXPECT_FALSE(proc);
  EXPECT_TRUE(isUntrustedRecord(err)) << err.text();
  EXPECT_NE(err.text().find("is owned by uid 4242, not by root: not trusted"), std::string::npos)
      << err.text();
  // Root's own files are trusted by every user: a root start may leave one.
  ASSERT_EQ(::chown(infopath().c_str(), 0, 0), 0);
  EXPECT_TRUE(masterproc().first);
}

TEST_F(RecordFileTest, MasterprocNegativePidNeverGivesHandle) {
  // Whether probing "every process" succeeds depends on who else runs.
  writeRecord("-1");
  auto [proc, err] = masterproc();
  EXPECT_FALSE(proc);
  EXPECT_TRUE(err.text().starts_with("find process ")) << err.text();
}

TEST_F(RecordFileTest, MasterprocReportsMissingFile) {
  auto [proc, err] = masterproc();
  EXPECT_FALSE(proc);
  EXPECT_EQ(err.text(), "open " + infopath() + ": No such file or directory");
}

TEST_F(RecordFileTest, MasterprocTreatsDeadPidAsNoMaster) {
  // Whether or not anybody has reaped it yet: a zombie still answers signal
  // 0, and a parent (a container's first process, say) may never reap it.
  for (bool reaped : {true, false}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    if (reaped) {
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    } else {
      siginfo_t info{};
      // WNOWAIT waits for the exit but leaves the child unreaped, so it stays a zombie until the
      // waitpid at the end of this round.
      ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    }
    writeRecord(std::to_string(child));
    auto [proc, err] = masterproc();
    EXPECT_FALSE(proc) << (reaped ? "reaped" : "zombie");
    EXPECT_EQ(err.text(), "find process No such process");
    ::waitpid(child, nullptr, 0);
  }
}

// A live process this user may not signal counts as no master.
TEST(FindProcess, OtherUsersProcessIsNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  const pid_t rootPid = ::getpid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 10 means the drop to 65534 failed, so a failure can be told apart from a wrong
    // result.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto [proc, err] = findProcess(rootPid);
    ::_exit(!proc && err.text() == "find process Operation not permitted" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The second call runs with no file present and must simply return.
TEST_F(RecordFileTest, AbdicateRemovesRecordAndToleratesMissingFile) {
  ASSERT_FALSE(writepid());
  abdicate();
  EXPECT_FALSE(std::filesystem::exists(infopath()));
  abdicate();
}

// A live process answers signal 0 with no error, while a reaped child gives the system's "No such
// process" text.
TEST(ProcessHandle, SignalZeroReachesLiveProcessOnly) {
  EXPECT_FALSE(Process{::getpid()}.Signal(0));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(Process{child}.Signal(0).text(), "No such process");
}

}  // namespace
}  // namespace qr
