/*
 * Receives notification datagrams on a Unix socket together with the process id the kernel reports
 * for each sender. The constructor creates, binds and opens up the socket. receive waits for one
 * datagram and takes the credentials out of its control data. The destructor removes the socket
 * file, and the descriptor then closes with fd_.
 */
#include "tests/support/service_manager.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qr::test {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the memcpy below copies as well.
  if (!fd_ || path_.size() >= sizeof sa.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
  int one = 1;
  // SO_PASSCRED makes the kernel attach SCM_CREDENTIALS to each datagram. chmod 0666 on the bound
  // socket file lets processes of other users send to it.
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 ||
      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::chmod(path_.c_str(), 0666) != 0) {
    throw std::runtime_error("notify socket " + path_ + ": " + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  ::unlink(path_.c_str());
}

std::optional<Notification> NotifySocket::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  int r = 0;
  do {
    // An interrupted poll is retried with the whole timeout again. A timeout or any other error
    // gives nullopt.
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return std::nullopt;
  char data[4096];
  // The buffer holds exactly one credentials message and is aligned so CMSG_FIRSTHDR can read the
  // header in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A datagram longer than data is cut to its first 4096 bytes. MSG_CMSG_CLOEXEC marks any
  // descriptors passed in the message close-on-exec.
  ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return std::nullopt;
  Notification out;
  out.text.assign(data, static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      // memcpy is used instead of a cast because CMSG_DATA need not be aligned for ucred. When no
      // credentials arrive, sender stays -1.
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      out.sender = cred.pid;
    }
  }
  return out;
}

}  // namespace qr::test
