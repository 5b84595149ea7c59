#include "src/upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace qr {
namespace {

// A loopback port that refuses: bound, so nobody else takes it, but not
// listening.
UniqueFd refusingPort(sockaddr_in& sa) {
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return holder;
}

// What really happened to a connect is reported, never a made-up refusal.
TEST(HandshakeError, ReportsWhatBecameOfTheConnect) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_EQ(handshakeError(a.get()), 0) << "a connected socket";

  UniqueFd never(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(handshakeError(never.get()), ENOTCONN) << "no error pending, never connected";

  sockaddr_in sa{};
  UniqueFd holder = refusingPort(sa);
  UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int rc = ::connect(refused.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{refused.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(handshakeError(refused.get()), ECONNREFUSED);
  }
}

}  // namespace
}  // namespace qr
