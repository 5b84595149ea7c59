/*
 * Table tests of the lexical path helpers: each case pairs an input with the expected result, and
 * a failure prints the offending input.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace qr {
namespace {

// Empty input becomes ".", repeated slashes collapse, ".." above the root of an absolute path is
// dropped but kept at the front of a relative one (a/../.. gives ".."), and names that merely
// contain dots stay as they are.
TEST(CleanPath, MatchesLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./", "."},
      {"/./a/./b/.", "/a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"a/b/../../../c", "../c"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/../../..", "/"},
      {"abc/def/../ghi", "abc/ghi"},
      {"..a/.b./...", "..a/.b./..."},
      {"/tmp//vesk.json", "/tmp/vesk.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

// A trailing slash gives an empty name rather than the last directory, e.g. "/usr/bin/" gives "".
TEST(BaseName, TakesTextAfterLastSlashAndNothingElse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/ops/deploy/bin/relay", "relay"},
      {"relay", "relay"},
      {"./relay", "relay"},
      {"/usr/bin/", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << '"' << c.in << '"';
}

// An empty part yields the other part cleaned, but two empty parts give "" rather than cleanPath's
// ".".
TEST(JoinPath, JoinsWithOneSlashAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"/tmp/", "f.json", "/tmp/f.json"},
      {"/tmp", "f.json", "/tmp/f.json"},
      {"rel/./dir/..", "f", "rel/f"},
      {"", "f", "f"},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace qr
