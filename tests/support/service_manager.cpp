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
  if (!fd_ || path_.size() >= sizeof sa.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
  int one = 1;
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
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return std::nullopt;
  char data[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return std::nullopt;
  Notification out;
  out.text.assign(data, static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      out.sender = cred.pid;
    }
  }
  return out;
}

Deployment::Deployment(uint16_t listen, const std::string& upstream, std::string id)
    : port_(listen), upstream_(upstream), id_(std::move(id)) {}

namespace {
// Ends whatever still runs the deployment's binary: a test leaves nothing
// behind, and a leftover is a fault of the test or of the daemon.
void killRunning(const std::string& binary) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || !exe.string().starts_with(binary)) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    ADD_FAILURE() << "process " << pid << " of " << binary << " was still running";
    ::kill(pid, SIGKILL);
  }
}
}  // namespace

Deployment::~Deployment() {
  if (pid_t m = master(); m > 0) others_.push_back(m);
  for (pid_t pid : others_) stopProcess(pid);
  killRunning(dir_.binary());
}

std::optional<int> Deployment::start(const std::vector<std::string>& extraArgs,
                                     const std::vector<std::string>& extraEnv) {
  std::vector<std::string> args = {dir_.binary(), "-s", loopback(port_), "-c", upstream_,
                                   "-id",         id_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<std::string> env = {"TMPDIR=" + dir_.tmpdir(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  Process p(dir_.binary(), args, env, dir_.path(), dir_.path() + "/stderr.txt");
  starter_ = p.pid();
  return p.wait(40s);
}

pid_t Deployment::master() const {
  auto pid = dir_.masterPid(id_);
  return pid && alive(*pid) ? *pid : -1;
}

pid_t Deployment::awaitNewMaster(pid_t old, std::chrono::milliseconds timeout) {
  pid_t found = -1;
  eventually(
      [&] {
        pid_t m = master();
        if (m <= 0 || m == old) return false;
        found = m;
        return true;
      },
      timeout);
  return found;
}

}  // namespace qr::test
