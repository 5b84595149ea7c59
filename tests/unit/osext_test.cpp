/*
 * Checks that Executable fills in a path to this very binary that is already clean, proven by
 * matching its device and inode with those of /proc/self/exe.
 */
#include "osext/osext.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/path.hpp"

namespace qr {
namespace {

TEST(Executable, NamesThisTestBinary) {
  std::string path;
  ASSERT_FALSE(Executable(path));
  EXPECT_EQ(path, cleanPath(path));
  EXPECT_EQ(baseName(path), "unit_tests");
  struct stat got {
  }, self{};
  ASSERT_EQ(::stat(path.c_str(), &got), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  EXPECT_EQ(got.st_dev, self.st_dev);
  EXPECT_EQ(got.st_ino, self.st_ino);
}

}  // namespace
}  // namespace qr
