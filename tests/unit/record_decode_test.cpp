/*
 * Checks decodePid over a table of record texts: an accepted text must set its int64 pid with no
 * error, and every other must return an error starting with "json: ", set the pid to 0 and never
 * throw.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "daemon/record_file.hpp"

namespace qr {
namespace {

TEST(DecodePid, AcceptsOneInt64OrNullAndRefusesEverythingElseWithoutThrowing) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string text;
    std::optional<int64_t> pid;  // none: refused
  };
  // null decodes to 0 and surrounding white space is allowed; the exact int64 limits pass while
  // one past either fails, and fractions, exponents, leading zeros, quoted numbers and empty text
  // are refused.
  const std::vector<Case> cases{
      {"1234", 1234},
      {" \t-42\r\n", -42},
      {"null", 0},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      // Beyond the range of double: the parser throws out_of_range for these.
      {"1E400", std::nullopt},
      {"-1e400", std::nullopt},
      {"92233720021E5074542", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF"
       "1",
       std::nullopt},
      {"\"1\"", std::nullopt},
      {"01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 shows that a refusal resets pid to 0 instead of leaving it untouched.
    int64_t pid = -1;
    Error err;
    ASSERT_NO_THROW(err = decodePid(c.text, pid));
    if (c.pid) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(pid, *c.pid);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.text().starts_with("json: ")) << err.text();
      EXPECT_EQ(pid, 0);
    }
  }
}

}  // namespace
}  // namespace qr
