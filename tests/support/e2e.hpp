// Helpers for tests that run the real qrelayd binary: a private working
// directory and TMPDIR, processes that are always stopped, loopback servers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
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
// The process's command line with its zero bytes shown as spaces.
std::string cmdline(pid_t pid);
// Every process whose executable is binary (or a file beside it whose name
// starts with binary's), in ascending pid order.
std::vector<pid_t> processesOf(const std::string& binary);
// Sends TERM, waits, then KILL; for processes that are not our children.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = 5s);

// The identity-to-record-file name mapping, computed independently.
std::string sha1Hex(const std::string& data);

// The loopback address this test process listens on: 127.x.y.z made from
// its pid, so no other process that follows this rule uses it, and the
// relay's own outgoing connections (from 127.0.0.1, or from the address
// they dial with a port of the ephemeral range) never take its ports.
const std::string& testHost();
// "testHost():port".
std::string loopback(uint16_t port);
// A port on testHost() that no other test process can take: a fresh number
// below the ephemeral range for every call.
uint16_t listenPort();
// A blocking, close-on-exec connection to host:port, or an empty fd.
UniqueFd connectLoopback(uint16_t port, const std::string& host = testHost());

inline constexpr auto kServerPatience = 30s;

// A TCP listener on host (testHost() by default) and port (an ephemeral one
// when 0); each accepted connection runs handler on its own thread, and gives
// up a read or write that waits longer than kServerPatience, so no handler
// outlives a test for long. Stops accepting and joins when destroyed.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(UniqueFd)> handler, std::string host = testHost(),
                     uint16_t port = 0);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  std::string host_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::function<void(UniqueFd)> handler_;
  std::thread acceptor_;
  // A connection's thread and whether it has finished; finished ones are
  // joined as new connections come, so a long test does not pile up
  // thousands of ended threads until the process can start no more.
  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Handler> workers_;        // touched by the acceptor, then the destructor
  std::atomic<bool> stopping_ = false;  // written by the destructor, read by the acceptor
};

bool sendAll(int fd, const std::string& data);
// Reads until end of stream (or error, or timeout).
std::string recvAll(int fd, std::chrono::milliseconds timeout = 20s);
// Reads exactly n bytes unless the stream ends first or the timeout passes.
std::string recvExactly(int fd, size_t n, std::chrono::milliseconds timeout = 20s);

// An upstream that sends back every byte it receives, until end of stream.
void echo(UniqueFd fd);

}  // namespace qr::test

namespace qr::test {

// One qrelayd deployment started as a user starts it: the first start runs in
// its own DaemonDir, detaches and ends; the master it leaves behind is found
// through the record file and stopped (TERM, then KILL) on destruction.
class Relay {
 public:
  // What a test adds to the command line and the environment of every start.
  struct Options {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };

  // Starts `qrelayd -s testHost():listen -c upstream -id id` and waits for the
  // master. Check ok() before using it.
  Relay(uint16_t listen, const std::string& upstream, std::string id = "e2e-relay");
  // Prepares the deployment without starting it; see start().
  Relay(uint16_t listen, const std::string& upstream, std::string id, Options options);
  ~Relay();

  // The first start with options' arguments and environment added; waits for
  // it to end and for the master it leaves. Returns its exit status.
  std::optional<int> start();
  // Set before start(), e.g. with paths inside dir().
  Options& options() { return options_; }
  bool ok() const { return master_ > 0; }
  pid_t master() const { return master_; }
  // The pid of the last start (the process that detached).
  pid_t starter() const { return starter_; }
  uint16_t port() const { return port_; }
  const DaemonDir& dir() const { return dir_; }
  const std::string& id() const { return id_; }
  std::string stderrText() const { return readFile(dir_.path() + "/stderr.txt"); }
  // Runs the binary again with the same arguments and environment; returns
  // its exit status.
  std::optional<int> startAgain();
  // Waits until the record file names a process other than old (and alive).
  pid_t awaitNewMaster(pid_t old, std::chrono::milliseconds timeout = 20s);
  // Remembers a pid to stop on destruction (an old master that still drains).
  void track(pid_t pid) { others_.push_back(pid); }
  std::vector<std::string> environment() const;
  std::vector<std::string> arguments() const;

 private:
  DaemonDir dir_;
  uint16_t port_;
  std::string upstream_;
  std::string id_;
  Options options_;
  pid_t master_ = -1;
  pid_t starter_ = -1;
  std::vector<pid_t> others_;
};

}  // namespace qr::test
