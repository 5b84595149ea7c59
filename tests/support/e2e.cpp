/*
 * Runs the real qrelayd binary in tests and watches it from outside. Relay owns a DaemonDir and
 * runs each start as a Process whose stdout and stderr go to stderr.txt. It then finds the master
 * the start leaves behind by reading the record file in the private TMPDIR, and polls that file
 * with eventually(). On destruction it stops every pid it knows, kills whatever still runs the
 * copied binary, and checks the logs for sanitizer reports. TcpServer gives tests a loopback
 * upstream on the per-process address from testHost(), and the send and receive helpers talk to
 * both the upstream and the relay.
 */
#include "tests/support/e2e.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qr::test {

// Polls every 10ms and calls pred one last time once the deadline has passed, so a condition that
// turns true right at the deadline still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement; a
  // failed open writes nothing and reports nothing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

DaemonDir::DaemonDir() {
  char tmpl[] = "/tmp/qrelayd-e2e-XXXXXX";
  // mkdtemp fills in the trailing XXXXXX in place, so tmpl holds the created path afterwards.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 01777);
  ::mkdir(tmpdir().c_str(), 01777);
  ::chmod(tmpdir().c_str(), 01777);
  // The directory is fresh, so the copy cannot meet an existing file; any copy error throws out of
  // the constructor.
  std::filesystem::copy_file(QRELAYD_PATH, binary());
  ::chmod(binary().c_str(), 0755);
}

DaemonDir::~DaemonDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string DaemonDir::recordFile(const std::string& id) const {
  // TMPDIR must be set to tmpdir() for the daemon to write this file here, which
  // Relay::environment() does.
  return tmpdir() + "/vesk" + sha1Hex(id) + ".json";
}

std::optional<pid_t> DaemonDir::masterPid(const std::string& id) const {
  std::string text = readFile(recordFile(id));
  // A missing file reads as empty. Otherwise stol takes the leading integer, so "4242\n" gives
  // 4242, and text that does not start with a number throws and gives nullopt.
  if (text.empty()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
// The pointers point into v's strings, so v must outlive the result; the trailing nullptr ends the
// array as execve requires.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& cwd,
                 const std::string& errfile) {
  // Built before fork so that the child allocates nothing.
  auto argv = cStrings(args);
  auto envp = cStrings(env);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    int out = ::open(errfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    int in = ::open("/dev/null", O_RDONLY);
    // 126 marks a failed setup and 127 a failed exec, so wait() can tell them apart from the
    // daemon's own statuses.
    if (out < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // pid_ stays negative here, so the destructor does nothing.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // The status is not kept after reaping, so a second wait returns nullopt.
  if (reaped_) return std::nullopt;
  int status = 0;
  bool done = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) return std::nullopt;
  reaped_ = true;
  // A death by signal is encoded the way shells do it, e.g. SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Process::~Process() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // wait returns nullopt on timeout; the process is then killed and reaped with a blocking
  // waitpid.
  if (!wait(5s)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool alive(pid_t pid) {
  // kill(pid, 0) also succeeds for zombies, so the state field of /proc/pid/stat is read as well.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain ')', so the last one is used. In "812
  // (qrelayd) S ..." the character two places after it is 'S'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::vector<pid_t> processesOf(const std::string& binary) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries that are not processes, processes that have just exited and unreadable links all set
    // ec and are skipped.
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    // A prefix match, so a file such as qrelayd.next or qrelayd.good beside the binary counts too.
    if (ec || !exe.string().starts_with(binary)) continue;
    out.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string cmdline(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) c = c == '\0' ? ' ' : c;
  return raw;
}

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (!alive(pid)) return;
  ::kill(pid, SIGTERM);
  if (!eventually([&] { return !alive(pid); }, grace)) {
    ::kill(pid, SIGKILL);
    // The outcome of this wait is not checked; the caller learns nothing if the process survives.
    eventually([&] { return !alive(pid); }, 5s);
  }
}

std::string sha1Hex(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  // Each call writes two hex digits and a NUL, and the last NUL ends the 40-character string.
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

namespace {
sockaddr_in testAddress(const std::string& host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  sa.sin_port = htons(port);
  return sa;
}

void setPatience(int fd) {
  // Applied to each accepted connection so that a blocked recv or send in a handler gives up after
  // kServerPatience.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kServerPatience).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

UniqueFd loopbackListener(const std::string& host, uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = testAddress(host, port);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 512) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the kernel chooses the port; getsockname reads it back and it is stored through
  // the reference.
  port = ntohs(sa.sin_port);
  return fd;
}
}  // namespace

TcpServer::TcpServer(std::function<void(UniqueFd)> handler, std::string host, uint16_t port)
    : host_(std::move(host)), port_(port), handler_(std::move(handler)) {
  listener_ = loopbackListener(host_, port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // Checked after accept returns, so the destructor's wake-up connection is closed rather than
      // handed to a handler.
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Linux takes the descriptor number before it waits for a connection:
        // a test that lowers this process's descriptor limit for a moment
        // must not end the server for good.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Waits out a brief shortage of descriptors or memory instead of ending the acceptor.
          std::this_thread::sleep_for(10ms);
          continue;
        }
        // Any other error, such as the one after the destructor's shutdown, ends the acceptor
        // thread.
        return;
      }
      setPatience(fd);
      std::erase_if(workers_, [](Handler& h) {
        if (!*h.done) return false;
        h.thread.join();
        return true;
      });
      // Shared so that the flag lives as long as both the thread that sets it and the vector entry
      // that reads it.
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The connection is moved into the handler, so it closes when the handler returns or drops
      // it.
      workers_.push_back({std::thread([this, done, client = UniqueFd(fd)]() mutable {
                            handler_(std::move(client));
                            *done = true;
                          }),
                          done});
    }
  });
}

TcpServer::~TcpServer() {
  // Set before the wake-up so the acceptor returns as soon as accept does.
  stopping_ = true;
  // Wakes the blocked accept.
  ::shutdown(listener_.get(), SHUT_RDWR);
  // A connection that makes a still-blocked accept return.
  UniqueFd wake = connectLoopback(port_, host_);
  acceptor_.join();
  // Blocks until every handler returns; the socket timeouts bound each blocked call at
  // kServerPatience.
  for (auto& h : workers_) h.thread.join();
}

const std::string& testHost() {
  static const std::string host = [] {
    const unsigned pid = static_cast<unsigned>(::getpid());
    // Pids fit 22 bits; the first octet stays at 64 or above, away from
    // 127.0.0.1 and its neighbours that other software uses.
    return "127." + std::to_string(64 + ((pid >> 16) & 63)) + "." +
           std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
  }();
  return host;
}

std::string loopback(uint16_t port) {
  return testHost() + ":" + std::to_string(port);
}

uint16_t listenPort() {
  // Below the ephemeral range (32768 and up), so no outgoing connection of
  // any process takes one of these while a test holds it.
  static std::atomic<uint16_t> next{20000};
  // Each call in this process returns the next number: 20000, 20001, and so on.
  return next++;
}

UniqueFd connectLoopback(uint16_t port, const std::string& host) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = testAddress(host, port);
  // The failed socket is closed by fd's destructor, and an empty fd reports the failure.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
// Reads what is available within the deadline; 0 at end of stream, -1 on
// error or timeout.
ssize_t recvSome(int fd, char* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries never stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // Zero from poll means the deadline passed.
    if (r <= 0) return -1;
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}
}  // namespace

std::string recvAll(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recvSome(fd, buf, sizeof buf, deadline);
    // End of stream, error and timeout all end the read, and what arrived so far is returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string recvExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Capped at the bytes still missing, so nothing beyond n is taken from the stream.
    ssize_t got = recvSome(fd, buf, std::min(sizeof buf, n - out.size()), deadline);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void echo(UniqueFd fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!sendAll(fd.get(), std::string(buf, static_cast<size_t>(n)))) return;
  }
}

}  // namespace qr::test

namespace qr::test {

namespace {
// Whatever still runs this deployment's binary (a master the test lost track
// of, an old one still draining) is ended: a test leaves nothing behind.
void killRunning(const std::string& binary) {
  for (pid_t pid : processesOf(binary)) {
    // Any leftover process counts as a test failure before it is killed.
    ADD_FAILURE() << "process " << pid << " of " << binary << " was still running";
    ::kill(pid, SIGKILL);
  }
}
}  // namespace

Relay::Relay(uint16_t listen, const std::string& upstream, std::string id)
    : Relay(listen, upstream, std::move(id), Options{}) {
  // Whether this start succeeded shows only through ok(), which needs master_ to be set.
  start();
}

Relay::Relay(uint16_t listen, const std::string& upstream, std::string id, Options options)
    : port_(listen), upstream_(upstream), id_(std::move(id)), options_(std::move(options)) {}

std::optional<int> Relay::start() {
  std::optional<int> status = startAgain();
  if (status == 0 &&
      eventually([&] { return dir_.masterPid(id_) && alive(*dir_.masterPid(id_)); })) {
    master_ = *dir_.masterPid(id_);
  }
  return status;
}

Relay::~Relay() {
  // The record's pid and master_ may be the same process; stopProcess returns at once for one that
  // has already ended.
  if (auto pid = dir_.masterPid(id_)) others_.push_back(*pid);
  if (master_ > 0) others_.push_back(master_);
  for (pid_t pid : others_) stopProcess(pid);
  killRunning(dir_.binary());
  // A sanitizer build of the daemon reports into its log file.
  std::string log = dir_.log() + stderrText();
  for (const char* alarm : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                            "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(log.find(alarm), std::string::npos) << log;
  }
}

std::vector<std::string> Relay::environment() const {
  // The environment holds only these entries plus the test's own, so nothing from the test runner
  // reaches the daemon.
  std::vector<std::string> env = {"TMPDIR=" + dir_.tmpdir(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  return env;
}

std::vector<std::string> Relay::arguments() const {
  std::vector<std::string> args = {dir_.binary(), "-s", loopback(port_), "-c", upstream_,
                                   "-id",         id_};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  return args;
}

std::optional<int> Relay::startAgain() {
  Process p(dir_.binary(), arguments(), environment(), dir_.path(), dir_.path() + "/stderr.txt");
  starter_ = p.pid();
  // If the starter has not ended within 40s, nullopt is returned and the Process destructor
  // terminates it.
  return p.wait(40s);
}

pid_t Relay::awaitNewMaster(pid_t old, std::chrono::milliseconds timeout) {
  pid_t found = -1;
  eventually(
      [&] {
        auto pid = dir_.masterPid(id_);
        // A record that still names old, or names a process that has ended, keeps the wait going;
        // -1 is returned on timeout.
        if (!pid || *pid == old || !alive(*pid)) return false;
        found = *pid;
        return true;
      },
      timeout);
  // Only a successful wait moves master_, so ok() and master() follow the latest master seen.
  if (found > 0) master_ = found;
  return found;
}

}  // namespace qr::test
