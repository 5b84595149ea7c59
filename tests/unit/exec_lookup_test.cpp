/*
 * Exercises lookPath, which resolves a program name to a path. A name containing a slash is
 * checked where it stands, and any other name is tried against each PATH entry in order. Failures
 * come back as exec-style error text. The fixture builds two directories whose files differ only
 * in mode bits, and look turns each call into one comparable string.
 */
#include "daemon/exec_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.hpp"

namespace qr {
namespace {

using test::EnvGuard;
using test::ScratchDir;

// Two directories: a/ holds "tool" without execute bits and "both" with them,
// b/ holds executable "tool" and "both", plus a directory "sub".
class LookPathTest : public ::testing::Test {
 protected:
  LookPathTest() : a_(dir_.file("a")), b_(dir_.file("b")) {
    std::filesystem::create_directories(a_);
    std::filesystem::create_directories(b_ + "/sub");
    makeFile(a_ + "/tool", 0644);
    makeFile(a_ + "/both", 0100);
    makeFile(b_ + "/tool", 0755);
    makeFile(b_ + "/both", 0755);
  }

  // The mode is set after the temporary stream has written and closed the file, so it does not
  // depend on the umask applied when the file was created.
  static void makeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  static std::string look(const std::string& name) {
    // The sentinel shows up in a result if lookPath neither fails nor writes out.
    std::string out = "(unchanged)";
    Error err = lookPath(name, out);
    return err ? err.text() : out;
  }

  ScratchDir dir_;
  std::string a_, b_;
};

TEST_F(LookPathTest, NameWithSlashIsCheckedNotSearched) {
  EnvGuard path("PATH", b_);
  EXPECT_EQ(look(b_ + "/tool"), b_ + "/tool");
  // A file without execute bits, a directory and a missing file each fail with their own reason,
  // and the missing one wraps the stat error.
  EXPECT_EQ(look(a_ + "/tool"), "exec: \"" + a_ + "/tool\": Permission denied");
  EXPECT_EQ(look(b_ + "/sub"), "exec: \"" + b_ + "/sub\": Is a directory");
  EXPECT_EQ(look(b_ + "/none"),
            "exec: \"" + b_ + "/none\": stat " + b_ + "/none: No such file or directory");
}

TEST_F(LookPathTest, SearchesPathInOrder) {
  struct Case {
    std::string path, name, want;
  } cases[] = {
      {a_ + ":" + b_, "tool", b_ + "/tool"},  // no execute bit in a/: skipped
      {a_ + ":" + b_, "both", a_ + "/both"},  // one execute bit is enough
      {b_ + ":" + a_, "both", b_ + "/both"},
      {"/nonexistent:" + b_, "tool", b_ + "/tool"},
      {b_, "sub", "exec: \"sub\": executable file not found in $PATH"},
      {a_, "tool", "exec: \"tool\": executable file not found in $PATH"},
      {"", "tool", "exec: \"tool\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    EnvGuard path("PATH", c.path);
    EXPECT_EQ(look(c.name), c.want) << "PATH=" << c.path;
  }
  // An unset PATH fails the same way as one that holds no match.
  EnvGuard unset("PATH", std::nullopt);
  EXPECT_EQ(look("tool"), "exec: \"tool\": executable file not found in $PATH");
}

TEST_F(LookPathTest, EmptyEntryMeansCurrentDirectory) {
  const auto cwd = std::filesystem::current_path();
  // The working directory becomes b/, whose tool is executable, while a/'s tool has no execute
  // bits, so every hit must come from the empty entry.
  std::filesystem::current_path(b_);
  for (const std::string& path : {"/nonexistent::" + a_, ":" + a_, a_ + ":"}) {
    EnvGuard env("PATH", path);
    // The result is the relative ./tool, not an absolute path.
    EXPECT_EQ(look("tool"), "./tool") << "PATH=" << path;
  }
  // EXPECT failures do not return early, so the old directory is still restored after a failed
  // check.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qr
