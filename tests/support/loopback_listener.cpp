/*
 * Creates a stoppable listener on a loopback port the kernel picks, and reads a listener's port
 * back out of its address text.
 */
#include "tests/support/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <string>

#include "daemon/sockaddr.hpp"

namespace qr::test {

std::shared_ptr<stoppableListener> loopbackListener() {
  UniqueFd fd;
  // Port 0 lets the kernel choose a free port, and the test expects listenOn to report no error.
  EXPECT_FALSE(listenOn("tcp", "127.0.0.1:0", fd));
  return std::make_shared<stoppableListener>(std::move(fd), "client");
}

uint16_t portOf(const Listener& l) {
  std::string addr = l.Addr();
  // rfind finds the last colon, so an IPv6 address such as "[::1]:80" still yields 80.
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace qr::test
