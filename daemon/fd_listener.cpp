/*
 * Checks that an inherited descriptor is a listening stream socket of a supported family, then
 * marks it close-on-exec and non-blocking and wraps it as a named listener. The checks only read
 * the descriptor, so a failed check leaves it exactly as the caller passed it. Flags change only
 * after every check has passed.
 */
#include "daemon/fd_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

namespace qr {

namespace {

Error fileError(const std::string& name, const std::string& step, int err) {
  return Error::fromErrno("file " + name + ": " + step, err);
}

// Reads one integer option at the SOL_SOCKET level and returns getsockopt's own result, 0 on
// success, so callers test it against 0 and then read errno.
int intOption(int fd, int option, int& value) {
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &len);
}

// Everything about fd that can be checked without changing it.
Error checkListening(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fileError(name, "fstat", errno);
  if (!S_ISSOCK(st.st_mode)) return fileError(name, "fstat", ENOTSOCK);
  int type = 0, listening = 0;
  if (intOption(fd, SO_TYPE, type) != 0) return fileError(name, "getsockopt", errno);
  // A datagram or other non-stream socket has no connections to accept, so it is refused even if
  // it reports being bound.
  if (type != SOCK_STREAM) return Error("file " + name + ": not a stream socket");
  if (intOption(fd, SO_ACCEPTCONN, listening) != 0) return fileError(name, "getsockopt", errno);
  if (!listening) return Error("file " + name + ": socket is not listening");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fileError(name, "getsockname", errno);
  }
  // The family is read from the bound local address, so Unix-domain listeners pass alongside IPv4
  // and IPv6 ones.
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6 && ss.ss_family != AF_UNIX) {
    return Error("file " + name + ": unsupported address family " + std::to_string(ss.ss_family));
  }
  return {};
}

}  // namespace

Error listenerFromFd(int fd, const std::string& name, std::shared_ptr<stoppableListener>& out) {
  if (Error err = checkListening(fd, name)) return err;
  // Close-on-exec: only a hand-over passes the socket on, never a stray exec.
  // Non-blocking: the accept loop waits for readiness instead of blocking.
  int fdflags = ::fcntl(fd, F_GETFD);
  // Each pair reads the current flags and adds one bit, keeping the rest. If setting O_NONBLOCK
  // fails, FD_CLOEXEC has already been set.
  if (fdflags < 0 || ::fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) != 0) {
    return fileError(name, "fcntl", errno);
  }
  int flflags = ::fcntl(fd, F_GETFL);
  if (flflags < 0 || ::fcntl(fd, F_SETFL, flflags | O_NONBLOCK) != 0) {
    return fileError(name, "fcntl", errno);
  }
  out = std::make_shared<stoppableListener>(UniqueFd(fd), name);
  return {};
}

}  // namespace qr
