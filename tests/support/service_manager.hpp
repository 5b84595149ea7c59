// Test stand-ins for what runs a deployment in production: a service
// manager's notification socket, and a deployment started with options and
// environment of the test's choosing.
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

// A deployment started the way a service manager starts it: in its own
// DaemonDir, with options and environment of the caller's choosing. Every
// process it knows of (the record file's master, those tracked) is stopped
// when it goes away, and any other process of its binary is a test failure.
class Deployment {
 public:
  Deployment(uint16_t listen, const std::string& upstream, std::string id = "e2e-ops");
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  // Runs the first start, `qrelayd -s testHost():listen -c upstream -id id`
  // followed by extraArgs, with TMPDIR, PATH and extraEnv as its whole
  // environment, and returns its exit status (nullopt if it hung).
  std::optional<int> start(const std::vector<std::string>& extraArgs = {},
                           const std::vector<std::string>& extraEnv = {});
  // The first start's pid, once start() has run.
  pid_t starter() const { return starter_; }
  // The live master named by the record file, or -1.
  pid_t master() const;
  // Waits until the record file names a live process other than old.
  pid_t awaitNewMaster(pid_t old, std::chrono::milliseconds timeout = 20s);
  // Remembers a pid to stop on destruction (an old master that still drains).
  void track(pid_t pid) { others_.push_back(pid); }
  const DaemonDir& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  const std::string& id() const { return id_; }
  std::string stderrText() const { return readFile(dir_.path() + "/stderr.txt"); }

 private:
  DaemonDir dir_;
  uint16_t port_;
  std::string upstream_;
  std::string id_;
  pid_t starter_ = -1;
  std::vector<pid_t> others_;
};

}  // namespace qr::test
