// A test stand-in for the service manager's end of the notification
// protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "tests/support/e2e.hpp"

namespace qr::test {

// One datagram received on the notification socket, with the pid the kernel
// vouches for as its sender.
struct Notification {
  pid_t sender = -1;
  std::string text;
};

// The service manager's end of NOTIFY_SOCKET: an AF_UNIX datagram socket
// bound at a path in a directory the test owns, writable by every user (the
// daemon sends as "nobody"), with sender credentials on every message.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, or nullopt when none arrives within timeout.
  std::optional<Notification> receive(std::chrono::milliseconds timeout = 20s);

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace qr::test
