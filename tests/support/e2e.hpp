// Helpers for tests that run the real qrelayd binary: a private working
// directory and TMPDIR, processes that are always stopped, loopback servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace qr::test {

using namespace std::chrono_literals;

// Polls pred until it holds or the timeout passes; returns its last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// A directory under /tmp that the daemon can use after it drops root for
// "nobody": world-writable, with a world-writable "tmp" inside for TMPDIR and
// a copy of the qrelayd binary that user can run. Removed when destroyed.
class DaemonDir {
 public:
  DaemonDir();
  ~DaemonDir();
  DaemonDir(const DaemonDir&) = delete;
  DaemonDir& operator=(const DaemonDir&) = delete;

  const std::string& path() const { return path_; }
  std::string tmpdir() const { return path_ + "/tmp"; }
  std::string binary() const { return path_ + "/qrelayd"; }
  std::string log() const { return readFile(path_ + "/qrelayd.log"); }
  // The record file of identity id in this directory's TMPDIR.
  std::string recordFile(const std::string& id) const;
  // The pid in the record file of id, when there is one.
  std::optional<pid_t> masterPid(const std::string& id) const;

 private:
  std::string path_;
};

// A child process, killed (TERM, then KILL) and reaped when destroyed unless
// it has already been waited for.
class Process {
 public:
  // Starts path with args (argv[0] included) and exactly env as environment,
  // in cwd; standard output and error go to the file errfile.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& cwd, const std::string& errfile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal) once the process has ended in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// True while a process with this pid exists (zombies count as gone).
bool alive(pid_t pid);
// Sends TERM, waits, then KILL; for processes that are not our children.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = 5s);

// The identity-to-record-file name mapping, computed independently.
std::string sha1Hex(const std::string& data);

// A loopback TCP listener on an ephemeral port; each accepted connection runs
// handler on its own thread. Stops accepting and joins when destroyed.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(UniqueFd)> handler);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::function<void(UniqueFd)> handler_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// A blocking, close-on-exec connection to 127.0.0.1:port, or an empty fd.
UniqueFd connectLoopback(uint16_t port);
bool sendAll(int fd, const std::string& data);
// Reads until end of stream (or error, or timeout).
std::string recvAll(int fd, std::chrono::milliseconds timeout = 20s);
// Reads exactly n bytes unless the stream ends first or the timeout passes.
std::string recvExactly(int fd, size_t n, std::chrono::milliseconds timeout = 20s);

// An upstream that sends back every byte it receives, until end of stream.
void echo(UniqueFd fd);

}  // namespace qr::test
