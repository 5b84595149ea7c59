#include "src/workers.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/logger.hpp"
#include "src/cpu_count.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/output_capture.hpp"

namespace qr {
namespace {

TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCpus(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableCpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

// Sets the soft descriptor limit so that exactly `room` more descriptors
// can be opened (from the lowest free one up), for the life of the object.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest + room);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Short of descriptors, the start is an error value or fewer workers; it
// never ends the process.
TEST(Workers, ADescriptorShortageIsAnErrorOrFewerWorkersNeverAnAbort) {
  test::LogCapture log;
  {
    DescriptorRoom none(0);
    std::unique_ptr<Workers> ws;
    Error err = Workers::start(4, ws);
    EXPECT_EQ(ws, nullptr);
    EXPECT_EQ(err.text().rfind("relay workers: ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("Too many open files"), std::string::npos) << err.text();
  }
  std::unique_ptr<Workers> ws;
  {
    DescriptorRoom some(12);
    ASSERT_FALSE(Workers::start(64, ws));
  }
  ASSERT_NE(ws, nullptr);
  EXPECT_GE(ws->size(), 1u);
  EXPECT_LT(ws->size(), 64u);
  EXPECT_NE(log.contents().find("of 64 started:"), std::string::npos) << log.contents();
  // The ones that started do run.
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < ws->size(); ++i) ws->at(i).post([&] { ++ran; });
  EXPECT_TRUE(test::eventually([&] { return ran.load() == ws->size(); }));
}

// The end of the process flushes the workers before _exit: a line a worker
// gathered in the turn it is still running must be written by the time
// flushLogs returns.
TEST(Workers, FlushLogsWritesWhatAWorkerGatheredInItsCurrentTurn) {
  test::LogCapture log;
  std::unique_ptr<Workers> ws;
  ASSERT_FALSE(Workers::start(1, ws));
  std::atomic<bool> logged{false};
  ws->at(0).post([&] {
    logLine("gathered by a worker");
    logged = true;
    // The turn goes on a while, holding the line back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  while (!logged) std::this_thread::yield();
  ws->flushLogs(std::chrono::seconds(60));
  EXPECT_NE(log.contents().find("gathered by a worker"), std::string::npos) << log.contents();
}

TEST(Workers, AWorkersLinesAreWrittenAtTheEndOfItsTurnWithoutBeingAsked) {
  test::LogCapture log;
  std::unique_ptr<Workers> ws;
  ASSERT_FALSE(Workers::start(1, ws));
  ws->at(0).post([] { logLine("end of a turn"); });
  EXPECT_TRUE(
      test::eventually([&] { return log.contents().find("end of a turn") != std::string::npos; }));
}

}  // namespace
}  // namespace qr
