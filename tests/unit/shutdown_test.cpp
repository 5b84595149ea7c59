#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "daemon/listener.hpp"
#include "daemon/process_args.hpp"
#include "daemon/signals.hpp"
#include "daemon/state.hpp"

namespace qr {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTitle, OverwritesInPlaceWithoutGrowing) {
  char longer[] = "/home/ops/deploy/bin/relay";  // 26 bytes
  overwriteTitle(longer, "(shutting down)relay");
  EXPECT_EQ(std::string(longer, sizeof longer), std::string("(shutting down)relay\0relay\0", 27));

  char shorter[] = "./relay";
  overwriteTitle(shorter, "(shutting down)relay");
  EXPECT_EQ(std::string(shorter, sizeof shorter), std::string("(shutti\0", 8));
}

// Runs shutdown with the given grace period while `open` connections are
// still counted; returns what arrived on cx_.
std::optional<int> shutdownWith(std::chrono::nanoseconds grace, int open) {
  confs_.clear();
  exit_timeout_ = grace;
  wg_.add(open);
  shutdown();
  auto sent = cx_.tryRecv();
  for (int i = 0; i < open; ++i) wg_.done();
  return sent;
}

TEST(Shutdown, SendsTerminationOnceDrainedOrWhenTheGracePeriodEnds) {
  // No open connection: at once, however long the grace period.
  EXPECT_EQ(shutdownWith(900s, 0), SIGTERM);
  // A negative grace period has already passed.
  EXPECT_EQ(shutdownWith(-1s, 1), SIGTERM);
  // An open connection holds termination back for the whole grace period.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shutdownWith(300ms, 1), SIGTERM);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Shutdown, WaitsForTheLastConnectionToClose) {
  confs_.clear();
  exit_timeout_ = 900s;
  wg_.add(1);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    closed = true;
    wg_.done();
  });
  shutdown();
  EXPECT_TRUE(closed);
  EXPECT_EQ(cx_.tryRecv(), SIGTERM);
  closer.join();
}

TEST(Shutdown, StopsEveryListener) {
  UniqueFd fd(::dup(0));
  auto l = std::make_shared<stoppableListener>(std::move(fd), "client");
  confs_.clear();
  confs_["client"] = Server{.Network = "tcp", .Address = "x", .Chmod = 0, .l = l, .Fd = 0};
  exit_timeout_ = 900s;
  shutdown();
  EXPECT_TRUE(l->isStopped());
  EXPECT_EQ(cx_.tryRecv(), SIGTERM);
  confs_.clear();
}

}  // namespace
}  // namespace qr
