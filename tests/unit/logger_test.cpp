#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/output_capture.hpp"

namespace qr {
namespace {

const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
constexpr size_t kPrefixLength = 20;  // "YYYY/MM/DD hh:mm:ss "

// What one logLine call wrote, with its prefix checked and removed.
std::string bodyOf(const std::string& written) {
  EXPECT_TRUE(std::regex_search(written, kPrefix)) << written;
  return written.size() < kPrefixLength ? written : written.substr(kPrefixLength);
}

TEST(Logger, PrefixIsLocalDateAndTime) {
  EXPECT_TRUE(std::regex_match(logPrefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << logPrefix();
}

TEST(Logger, FormatsOperandsIntoOneLine) {
  struct Case {
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {[] { logLine("listening on", std::string("127.0.0.1:80"), 3); },
       "listening on 127.0.0.1:80 3\n"},
      {[] { logLine("error: ", Error("ctx.Hash is too short")); },
       "error:  ctx.Hash is too short\n"},
      {[] { logLine(Error()); }, "<nil>\n"},
      {[] { logLine("got", Signal{1}, Signal{15}); }, "got hangup terminated\n"},
      {[] { logLine("ends in a line end\n"); }, "ends in a line end\n"},
      {[] { logLine("first\nsecond"); }, "first\nsecond\n"},
      {[] { logLine(""); }, "\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    c.log();
    EXPECT_EQ(bodyOf(capture.contents()), c.want);
  }
}

TEST(Logger, ConcurrentCallersWriteWholeLines) {
  constexpr int kThreads = 4, kLines = 300;
  const std::string padding(200, 'x');  // long lines make a torn write likelier to show
  test::LogCapture capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &padding] {
        for (int i = 0; i < kLines; ++i) logLine("worker", t, "line", i, padding);
      });
    }
  }
  std::istringstream in(capture.contents());
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} worker (\d+) line (\d+) x{200})");
  std::set<std::pair<int, int>> seen;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << text;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
}

}  // namespace
}  // namespace qr
