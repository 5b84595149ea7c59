/*
 * Tests the stoppable Listener and initListeners. Stop makes Accept refuse with
 * ErrorAlreadyStopped without closing the socket or taking queued connections, and Resume lets it
 * accept again. Each accepted connection counts one in wg_ until its first Close. initListeners
 * binds directives into confs_ and, when given, the channel, failing only when nothing binds.
 */
#include "daemon/listener.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "daemon/bind.hpp"
#include "daemon/sockaddr.hpp"
#include "daemon/state.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/loopback_listener.hpp"

namespace qr {
namespace {

using namespace std::chrono_literals;

using test::loopbackListener;
using test::portOf;

AcceptResult acceptOnce(Listener& l) {
  // A fresh io_context per call: run returns once the single Accept coroutine finishes, so this
  // blocks until Accept takes a connection or refuses.
  asio::io_context io;
  auto result = asio::co_spawn(io, l.Accept(), asio::use_future);
  io.run();
  return result.get();
}

TEST(StoppableListener, AcceptAfterStopRefusesAtOnceAndKeepsTheSocket) {
  auto l = loopbackListener();
  // The client is queued before Stop, so a connection is ready, yet Accept still refuses instead
  // of taking it.
  UniqueFd pending = test::connectLoopback(portOf(*l), "127.0.0.1");
  ASSERT_TRUE(pending);
  l->Stop();
  auto [c, err] = acceptOnce(*l);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(err.is(ErrorAlreadyStopped));
  EXPECT_EQ(err.text(), "listener already been stoped");
  // Addr still reports the bound loopback address, showing the socket remains open.
  EXPECT_EQ(l->Addr().rfind("127.0.0.1:", 0), 0u);
}

// An Accept that already waits when the stop comes must refuse at its next
// wake-up and leave the waking connection queued for the successor, with
// nothing left counted in wg_ (a count left behind would hold the drain for
// the whole grace period; a connection taken would be reset at exit).
TEST(StoppableListener, AnAcceptWaitingWhenStopComesRefusesAndLeavesTheConnectionQueued) {
  auto l = loopbackListener();
  const int64_t before = wg_.count();
  asio::io_context io;
  auto result = asio::co_spawn(io, l->Accept(), asio::use_future);
  io.poll();  // now waiting for a connection
  ASSERT_NE(result.wait_for(0s), std::future_status::ready);
  l->Stop();
  // This connect is what wakes the waiting Accept; run_for then caps the wait at 20 s.
  UniqueFd client = test::connectLoopback(portOf(*l), "127.0.0.1");
  ASSERT_TRUE(client);
  io.run_for(20s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  auto [c, err] = result.get();
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(err.is(ErrorAlreadyStopped));
  EXPECT_EQ(wg_.count(), before);
  // Taking the connection straight from the descriptor proves it stayed in the backlog.
  UniqueFd queued(::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(queued) << "the connection did not stay queued: " << errnoText(errno);

  // Resumed, it takes connections again.
  l->Resume();
  UniqueFd next = test::connectLoopback(portOf(*l), "127.0.0.1");
  // After Resume the same listener accepts again, counting one in wg_ until Close.
  auto [taken, no_err] = acceptOnce(*l);
  ASSERT_FALSE(no_err) << no_err.text();
  EXPECT_EQ(wg_.count(), before + 1);
  taken->Close();
  EXPECT_EQ(wg_.count(), before);
}

TEST(StoppableListener, AcceptCountsTheConnectionAndCloseReleasesItExactlyOnce) {
  auto l = loopbackListener();
  UniqueFd client = test::connectLoopback(portOf(*l), "127.0.0.1");
  int64_t before = wg_.count();
  auto [c, err] = acceptOnce(*l);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(wg_.count(), before + 1);

  auto* conn = c.get();  // a lambda cannot capture a structured binding in clang 14
  // Two threads race to close the same connection, and the count must drop by exactly one.
  std::thread a([conn] { conn->Close(); });
  std::thread b([conn] { conn->Close(); });
  a.join();
  b.join();
  EXPECT_EQ(wg_.count(), before);
  // A further Close reports false and changes nothing.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(wg_.count(), before);
  // The socket really closed: the client sees end of stream.
  EXPECT_EQ(test::recvAll(client.get(), 5s), "");
}

TEST(InitListeners, BindsWhatItCanAndReportsTotalFailure) {
  // confs_ is process-wide and initListeners adds to it, so it is emptied before, between and
  // after the cases.
  confs_.clear();
  ListenerChan cl(8);
  auto occupied = loopbackListener();
  DirectiveMap dirs = {
      {"busy", Server{.Network = "tcp", .Address = occupied->Addr(), .Chmod = 0, .l = {}, .Fd = 0}},
      {"free", Server{.Network = "tcp", .Address = "127.0.0.1:0", .Chmod = 0, .l = {}, .Fd = 0}},
  };
  // The busy address is already bound by occupied, so only free binds; one success is enough for
  // no error, and exactly one listener reaches the channel.
  EXPECT_FALSE(initListeners(dirs, &cl));
  EXPECT_EQ(confs_.size(), 1u);
  EXPECT_EQ(cl.size(), 1u);
  EXPECT_TRUE(confs_.at("free").l);

  confs_.clear();
  DirectiveMap only_busy = {{"busy", dirs.at("busy")}};
  // With every bind failing the error is returned, and a null channel is accepted.
  Error err = initListeners(only_busy, nullptr);
  EXPECT_EQ(err.text(), "interfaces binding failed completely");
  confs_.clear();
}

TEST(InitListeners, UnixSocketFileIsReplacedAndGetsItsMode) {
  confs_.clear();
  // mkdtemp replaces the X's in this buffer with the name of the directory it created.
  char dir[] = "/tmp/qr-unix-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  struct Case {
    uint32_t chmod;
    mode_t want;
  } cases[] = {{0, 0666}, {0600, 0600}};
  for (const auto& c : cases) {
    std::string path = std::string(dir) + "/sock" + std::to_string(c.chmod);
    // A regular file left at the path must be replaced by the socket.
    test::writeFile(path, "left over");
    DirectiveMap dirs = {
        {"u" + std::to_string(c.chmod),
         Server{.Network = "unix", .Address = path, .Chmod = c.chmod, .l = {}, .Fd = 0}}};
    ASSERT_FALSE(initListeners(dirs, nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Chmod 0 leaves 0666 on the socket file, 0600 is applied as given, and confs_ keeps the
    // requested value.
    EXPECT_EQ(st.st_mode & 0777, c.want);
    EXPECT_EQ(confs_.at("u" + std::to_string(c.chmod)).Chmod, c.chmod);
    ::unlink(path.c_str());
  }
  ::rmdir(dir);
  confs_.clear();
}

}  // namespace
}  // namespace qr
