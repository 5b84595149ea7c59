/*
 * Tests the logger: each logLine call writes one prefixed line, kept whole even with concurrent
 * callers. A thread can switch to gathering, where lines are held in a batch and a supplied
 * callback is asked once per batch to arrange a flush. The batch is written by flushLogLines, by
 * stopGatheringLogLines, at the size limit, or when the thread ends. LogCapture collects what is
 * written.
 */
#include "base/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "tests/support/output_capture.hpp"

namespace qr {
namespace {

const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
// The date takes 4+1+2+1+2 characters and the time 2+1+2+1+2, each followed by a space: 10 + 1 + 8
// + 1 = 20.
constexpr size_t kPrefixLength = 20;  // "YYYY/MM/DD hh:mm:ss "

// What one logLine call wrote, with its prefix checked and removed.
std::string bodyOf(const std::string& written) {
  EXPECT_TRUE(std::regex_search(written, kPrefix)) << written;
  // Text shorter than the prefix is returned whole, so substr is never given a start past the end.
  return written.size() < kPrefixLength ? written : written.substr(kPrefixLength);
}

TEST(Logger, PrefixIsLocalDateAndTime) {
  EXPECT_TRUE(std::regex_match(logPrefix(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << logPrefix();
}

TEST(Logger, FormatsOperandsIntoOneLine) {
  // Operands are joined by single spaces, so "error: " followed by an Error gives two spaces. An
  // empty Error prints <nil> and Signal values print as names. A trailing line end is not doubled,
  // and an empty call still ends the line.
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
  // A fresh capture per case, so each body holds one call's output.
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
    // The jthreads join as this block closes, before the output is read.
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
    // Each (thread, line) pair must appear once; together with the count below this shows no line
    // was lost, merged or torn.
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << text;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
}

// Runs fn on a thread of its own, so that gathering never outlives the test.
void onOwnThread(const std::function<void()>& fn) {
  std::thread(fn).join();
}

// The bodies of the lines written so far, prefixes checked and removed.
std::vector<std::string> bodies(const std::string& written) {
  std::vector<std::string> out;
  std::istringstream in(written);
  for (std::string line; std::getline(in, line);) out.push_back(bodyOf(line));
  return out;
}

TEST(LoggerGathering, HoldsLinesUntilTheFlushAndAsksForOneFlushPerBatch) {
  test::LogCapture capture;
  onOwnThread([&] {
    int requests = 0;
    // The first line of a batch calls the callback, and later lines in the same batch do not.
    gatherLogLines([&] { ++requests; });
    logLine("one");
    logLine("two", 2);
    logLine("three\n");
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(capture.contents(), "");
    flushLogLines();
    EXPECT_EQ(bodies(capture.contents()), (std::vector<std::string>{"one", "two 2", "three"}));
    flushLogLines();  // nothing pending: nothing more written
    EXPECT_EQ(bodies(capture.contents()).size(), 3u);
    logLine("four");
    EXPECT_EQ(requests, 2);  // a new batch asks again
    // Stopping writes what is pending, here four, and ends gathering on this thread.
    stopGatheringLogLines();
    EXPECT_EQ(bodies(capture.contents()).back(), "four");
    logLine("five");  // written at once from now on
    EXPECT_EQ(bodies(capture.contents()).back(), "five");
    EXPECT_EQ(requests, 2);
  });
}

TEST(LoggerGathering, ABatchAtTheSizeLimitIsWrittenAtOnceInWholeLines) {
  test::LogCapture capture;
  const std::string body(1000, 'y');
  onOwnThread([&] {
    gatherLogLines([] {});
    size_t logged = 0;
    // Lines are logged until something appears; the ASSERT returns from the lambda if the total
    // passes kLogBatchLimit with nothing written.
    while (capture.contents().empty()) {
      ASSERT_LE(logged * body.size(), kLogBatchLimit) << "the batch was never written";
      logLine(body);
      ++logged;
    }
    EXPECT_EQ(bodies(capture.contents()), std::vector<std::string>(logged, body));
    // The batch went out once it reached the limit, with no flush asked for, and every line in it
    // is whole.
    EXPECT_GE(capture.contents().size(), kLogBatchLimit);
    stopGatheringLogLines();
  });
}

TEST(LoggerGathering, WritesAtOnceWhenNoFlushCanBeArranged) {
  test::LogCapture capture;
  onOwnThread([&] {
    // The callback throws, so no flush can be arranged. logLine writes the line at once and the
    // test carries on, so the exception does not escape logLine.
    gatherLogLines([] { throw std::runtime_error("no room to post"); });
    logLine("alone");
    EXPECT_EQ(bodies(capture.contents()), std::vector<std::string>{"alone"});
    stopGatheringLogLines();
  });
}

TEST(LoggerGathering, ANonRegularOutputGetsOneWritePerLine) {
  int fds[2];
  // Non-blocking, so the read below returns at once instead of hanging if logLine held the line
  // back.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  setLogOutput(writer.get());
  std::string written;
  onOwnThread([&] {
    gatherLogLines([] {});
    logLine("through a pipe");
    char buf[256];
    // The read happens while still gathering and before any flush, showing that output to a pipe
    // is not held.
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n > 0) written.assign(buf, static_cast<size_t>(n));
    stopGatheringLogLines();
  });
  // The output goes back to standard error for the tests that follow.
  setLogOutput(STDERR_FILENO);
  EXPECT_EQ(bodyOf(written), "through a pipe\n");
}

TEST(LoggerGathering, AThreadThatEndsWritesWhatItGathered) {
  test::LogCapture capture;
  onOwnThread([] {
    gatherLogLines([] {});
    // No flush and no stop: the line is written as the thread ends, before join returns.
    logLine("last words");
  });
  EXPECT_EQ(bodies(capture.contents()), std::vector<std::string>{"last words"});
}

TEST(LoggerGathering, TheProcessWideFlushRunsWhatWasInstalled) {
  flushGatheredLogLines();  // nothing installed: nothing happens
  int calls = 0;
  setGatheredLogFlush([&] { ++calls; });
  flushGatheredLogLines();
  // nullptr removes the installed flush, so the last call does nothing and the count stays 1.
  setGatheredLogFlush(nullptr);
  flushGatheredLogLines();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qr
