// What the peers of a running pair can do wrong, one case at a time:
// client -> near relay -> far relay -> upstream, where the upstream (or the
// far relay's setting) misbehaves. After every case both masters must be back
// where they started: the same open descriptors, no connection counted, no
// transfer buffer taken, and a fresh client served.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <regex>

#include "tests/support/e2e.hpp"

namespace qr::test {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr auto npos = std::string::npos;

std::string patternBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

const std::string& pattern64MiB() {
  static const std::string p = patternBytes(64 * kMiB);
  return p;
}

bool isPrefixOfPattern(const std::string& got) {
  const std::string& p = pattern64MiB();
  return got.size() <= p.size() && std::memcmp(got.data(), p.data(), got.size()) == 0;
}

// What a client read before its connection ended (end of stream or an error)
// or before the time ran out.
struct Received {
  std::string bytes;
  bool ended = false;
};

Received readUntilEnd(int fd, std::chrono::milliseconds timeout = 20s) {
  Received r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.ended = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
}

// Ends a connection with a reset instead of an orderly close.
void resetConnection(UniqueFd fd) {
  linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Writes the pattern, from its start and over again, until a write fails;
// counts what went out.
void streamUntilRefused(int fd, std::atomic<size_t>& sent) {
  const std::string& p = pattern64MiB();
  for (size_t at = 0;; at = (at + kMiB) % p.size()) {
    ssize_t n = ::send(fd, p.data() + at, kMiB, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

size_t openDescriptors(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator dir("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(fs::begin(dir), fs::end(dir)));
}

size_t residentKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+) kB)"))) return 0;
  return std::stoul(m[1]);
}

// The pair and the upstream port the far relay dials; a case puts there
// whatever misbehaves.
struct Scene {
  uint16_t upstreamPort;
  Relay& near;
  Relay& far;

  UniqueFd client() const { return connectLoopback(near.port()); }
};

struct FaultCase {
  const char* name;
  void (*run)(Scene&);
  // Added to the far relay's command line.
  std::vector<std::string> farArgs = {};
  // The far relay dials this host instead of the test's loopback address.
  std::string farHost = "";
};

void upstreamRefuses(Scene& s) {
  UniqueFd c = s.client();
  ASSERT_TRUE(c && sendAll(c.get(), "anyone there?"));
  Received r = readUntilEnd(c.get());
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(eventually([&] { return s.far.dir().log().find("Connection refused") != npos; }));
}

void upstreamResetsAtOnce(Scene& s) {
  TcpServer upstream(resetConnection, testHost(), s.upstreamPort);
  UniqueFd c = s.client();
  ASSERT_TRUE(c && sendAll(c.get(), "hello"));
  Received r = readUntilEnd(c.get());
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, "");
}

// The upstream echoes half of a 64 MiB stream and resets: both directions
// carry data when the reset comes, and the client sees its connection end
// with an unchanged prefix of what it sent.
void upstreamResetsMidStream(Scene& s) {
  TcpServer upstream(
      [](UniqueFd fd) {
        char buf[65536];
        size_t echoed = 0;
        while (echoed < 32 * kMiB) {
          ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
          if (n <= 0 || !sendAll(fd.get(), std::string(buf, static_cast<size_t>(n)))) return;
          echoed += static_cast<size_t>(n);
        }
        resetConnection(std::move(fd));
      },
      testHost(), s.upstreamPort);
  UniqueFd c = s.client();
  ASSERT_TRUE(c);
  std::thread writer([fd = c.get()] { sendAll(fd, pattern64MiB()); });
  Received r = readUntilEnd(c.get(), 60s);
  ::shutdown(c.get(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(r.ended);
  EXPECT_GE(r.bytes.size(), 1 * kMiB);
  EXPECT_LT(r.bytes.size(), 64 * kMiB);
  EXPECT_TRUE(isPrefixOfPattern(r.bytes));
}

void upstreamClosesWithoutReading(Scene& s) {
  TcpServer upstream([](UniqueFd) {}, testHost(), s.upstreamPort);
  UniqueFd c = s.client();
  ASSERT_TRUE(c);
  sendAll(c.get(), pattern64MiB().substr(0, kMiB));
  Received r = readUntilEnd(c.get());
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, "");
}

// The upstream says its piece and half-closes; the client still gets to send
// all it has, and the upstream gets every byte of it.
void upstreamHalfClosesFirst(Scene& s) {
  std::promise<std::string> heard;
  TcpServer upstream(
      [&](UniqueFd fd) {
        sendAll(fd.get(), "greeting");
        ::shutdown(fd.get(), SHUT_WR);
        heard.set_value(recvAll(fd.get()));
      },
      testHost(), s.upstreamPort);
  UniqueFd c = s.client();
  ASSERT_TRUE(c);
  Received greeting = readUntilEnd(c.get());
  EXPECT_TRUE(greeting.ended);
  EXPECT_EQ(greeting.bytes, "greeting");
  const std::string request = pattern64MiB().substr(0, kMiB);
  ASSERT_TRUE(sendAll(c.get(), request));
  ::shutdown(c.get(), SHUT_WR);
  auto got = heard.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(got.get() == request);
}

void clientResetsWhileUpstreamStreams(Scene& s) {
  std::atomic<size_t> sent = 0;
  std::promise<void> refused;
  TcpServer upstream(
      [&](UniqueFd fd) {
        streamUntilRefused(fd.get(), sent);
        refused.set_value();
      },
      testHost(), s.upstreamPort);
  UniqueFd c = s.client();
  ASSERT_TRUE(c);
  EXPECT_TRUE(isPrefixOfPattern(recvExactly(c.get(), kMiB)));
  resetConnection(std::move(c));
  EXPECT_EQ(refused.get_future().wait_for(20s), std::future_status::ready);
}

// A client that half-closes and never reads: the upstream's writes stall once
// the socket buffers on the way are full, since the relays queue nothing of
// their own, and other clients are served meanwhile.
void clientHalfClosesAndNeverReads(Scene& s) {
  std::atomic<size_t> sent = 0;
  TcpServer upstream(
      [&](UniqueFd fd) {
        char kind = 0;
        if (::recv(fd.get(), &kind, 1, 0) != 1) return;
        if (kind == 'S') return streamUntilRefused(fd.get(), sent);
        echo(std::move(fd));
      },
      testHost(), s.upstreamPort);
  const size_t near_rss = residentKiB(s.near.master()), far_rss = residentKiB(s.far.master());
  UniqueFd c = s.client();
  ASSERT_TRUE(c && sendAll(c.get(), "S"));
  ::shutdown(c.get(), SHUT_WR);
  ASSERT_TRUE(eventually(
      [&] {
        size_t before = sent;
        std::this_thread::sleep_for(500ms);
        return before > 0 && before == sent;
      },
      30s))
      << "the upstream never stalled: " << sent << " bytes sent";
  EXPECT_LT(sent, 64 * kMiB);
  EXPECT_LT(residentKiB(s.near.master()), near_rss + 8192);
  EXPECT_LT(residentKiB(s.far.master()), far_rss + 8192);

  UniqueFd other = s.client();
  const std::string data = pattern64MiB().substr(0, kMiB);
  ASSERT_TRUE(other && sendAll(other.get(), "E" + data));
  EXPECT_TRUE(recvExactly(other.get(), data.size()) == data);
}

void upstreamNameDoesNotResolve(Scene& s) {
  UniqueFd c = s.client();
  ASSERT_TRUE(c && sendAll(c.get(), "hello"));
  Received r = readUntilEnd(c.get(), 30s);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(eventually([&] { return s.far.dir().log().find(": lookup ") != npos; }));
}

// An upstream whose accept queue is full drops the handshake; the client
// waits, and is served once the upstream takes connections again.
void upstreamNeverAnswersTheHandshake(Scene& s) {
  // A listener that never accepts, with a queue of one that fillers take.
  UniqueFd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(busy.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, testHost().c_str(), &sa.sin_addr);
  sa.sin_port = htons(s.upstreamPort);
  ASSERT_EQ(::bind(busy.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy.get(), 0), 0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  UniqueFd c = s.client();
  ASSERT_TRUE(c && sendAll(c.get(), "waiting"));
  Received early = readUntilEnd(c.get(), 1500ms);
  EXPECT_FALSE(early.ended);
  EXPECT_EQ(early.bytes, "");

  // The relay's next handshake attempt finds a listener that answers.
  fillers.clear();
  busy.reset();
  TcpServer upstream(echo, testHost(), s.upstreamPort);
  EXPECT_EQ(recvExactly(c.get(), 7, 60s), "waiting") << s.far.dir().log();
  c.reset();  // before the server waits for its connections to end
}

void logCannotBeWritten(Scene& s) {
  TcpServer upstream(echo, testHost(), s.upstreamPort);
  for (int i = 0; i < 3; ++i) {
    UniqueFd c = s.client();
    const std::string data = pattern64MiB().substr(0, kMiB);
    ASSERT_TRUE(c && sendAll(c.get(), data));
    EXPECT_TRUE(recvExactly(c.get(), data.size()) == data) << "connection " << i;
  }
}

// The lowest descriptor number that pid has free: the next one it gets.
rlim_t lowestFreeDescriptor(pid_t pid) {
  std::vector<bool> used;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    size_t fd = std::stoul(e.path().filename().string());
    if (fd >= used.size()) used.resize(fd + 1);
    used[fd] = true;
  }
  rlim_t fd = 0;
  while (fd < used.size() && used[fd]) ++fd;
  return fd;
}

// Sets pid's descriptor limit as a process of its own user does, which needs
// no capability beyond switching to that user; returns the errno of prlimit.
int setDescriptorLimit(pid_t pid, rlimit limit) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch uid, gid;
  if (!std::regex_search(status, uid, std::regex(R"(\nUid:\s+(\d+))")) ||
      !std::regex_search(status, gid, std::regex(R"(\nGid:\s+(\d+))"))) {
    return ESRCH;
  }
  const uid_t u = static_cast<uid_t>(std::stoul(uid[1]));
  const gid_t g = static_cast<gid_t>(std::stoul(gid[1]));
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(g, g, g) != 0 || ::setresuid(u, u, u) != 0) ::_exit(EPERM);
    ::_exit(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0 ? 0 : errno);
  }
  int wstatus = 0;
  if (child < 0 || ::waitpid(child, &wstatus, 0) != child) return ECHILD;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : EINTR;
}

// With one descriptor left the far relay can accept but not dial: the client
// is closed, and connections are relayed again once there is room.
void descriptorsRunOutOnTheDialSide(Scene& s) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the daemon's user";
  TcpServer upstream(echo, testHost(), s.upstreamPort);
  const pid_t far = s.far.master();
  std::string limits = readFile("/proc/" + std::to_string(far) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+))")));
  const rlimit saved{std::stoul(m[1]), std::stoul(m[2])};
  // Descriptors are numbered below the limit: the accept takes the lowest
  // free one, and none is left for the upstream's socket.
  ASSERT_EQ(setDescriptorLimit(far, {lowestFreeDescriptor(far) + 1, saved.rlim_max}), 0);
  UniqueFd c = s.client();
  ASSERT_TRUE(c && sendAll(c.get(), "hello"));
  Received r = readUntilEnd(c.get());
  ASSERT_EQ(setDescriptorLimit(far, saved), 0);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.bytes, "");
  EXPECT_NE(s.far.dir().log().find(": socket: Too many open files"), npos) << s.far.dir().log();
}

const FaultCase kCases[] = {
    {"UpstreamRefuses", upstreamRefuses},
    {"UpstreamResetsAtOnce", upstreamResetsAtOnce},
    {"UpstreamResetsMidStream", upstreamResetsMidStream},
    {"UpstreamClosesWithoutReading", upstreamClosesWithoutReading},
    {"UpstreamHalfClosesFirst", upstreamHalfClosesFirst},
    {"ClientResetsWhileUpstreamStreams", clientResetsWhileUpstreamStreams},
    {"ClientHalfClosesAndNeverReads", clientHalfClosesAndNeverReads},
    {"UpstreamNameDoesNotResolve", upstreamNameDoesNotResolve, {}, "fault-matrix.invalid"},
    {"UpstreamNeverAnswersTheHandshake", upstreamNeverAnswersTheHandshake},
    {"LogCannotBeWritten", logCannotBeWritten, {"-log", "/dev/full"}},
    {"DescriptorsRunOutOnTheDialSide", descriptorsRunOutOnTheDialSide},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {
 protected:
  // The last status line a master logs on SIGUSR1.
  static std::string statusOf(Relay& r) {
    const std::string mark = "status: master for ";
    auto count = [&] {
      std::string log = r.dir().log();
      size_t n = 0;
      for (size_t at = log.find(mark); at != npos; at = log.find(mark, at + 1)) ++n;
      return n;
    };
    const size_t before = count();
    ::kill(r.master(), SIGUSR1);
    if (!eventually([&] { return count() > before; })) return "";
    std::string log = r.dir().log();
    size_t at = log.rfind(mark);
    return log.substr(at, log.find('\n', at) - at);
  }

  // No connection open and no transfer buffer taken, as the master's own
  // status line says; true at once for a master whose log is not readable.
  static bool idle(Relay& r, std::string& status) {
    if (r.dir().log().empty()) return true;
    status = statusOf(r);
    return status.find(", 0 open connections,") != npos &&
           status.find(", 0 transfer buffers in use") != npos;
  }

  // A master is back where it started: idle, with none of the case's
  // descriptors left open.
  static void expectSettled(Relay& r, size_t descriptors, const char* which) {
    std::string status;
    EXPECT_TRUE(eventually([&] { return idle(r, status); }, 30s)) << which << ": " << status;
    EXPECT_TRUE(eventually([&] { return openDescriptors(r.master()) == descriptors; }, 30s))
        << which << " has " << openDescriptors(r.master()) << " descriptors open, " << descriptors
        << " before";
  }
};

TEST_P(FaultMatrix, LeavesThePairAsItFoundIt) {
  const FaultCase& fault = GetParam();
  const uint16_t upstream_port = listenPort();
  const std::string far_host = fault.farHost.empty() ? testHost() : fault.farHost;
  Relay far(listenPort(), far_host + ":" + std::to_string(upstream_port), "e2e-matrix-far",
            {fault.farArgs, {}});
  ASSERT_EQ(far.start(), 0) << far.stderrText();
  ASSERT_TRUE(far.ok()) << far.stderrText();
  Relay near(listenPort(), loopback(far.port()), "e2e-matrix-near");
  ASSERT_TRUE(near.ok()) << near.stderrText();
  const bool servable = fault.farHost.empty();

  // A fresh client: relayed when the far relay can reach its upstream,
  // refused the same way as in the case otherwise.
  auto expectFreshClientServed = [&] {
    std::optional<TcpServer> upstream;
    if (servable) upstream.emplace(echo, testHost(), upstream_port);
    UniqueFd c = connectLoopback(near.port());
    ASSERT_TRUE(c && sendAll(c.get(), "fresh"));
    if (servable) {
      EXPECT_EQ(recvExactly(c.get(), 5), "fresh") << far.dir().log();
    } else {
      EXPECT_TRUE(readUntilEnd(c.get(), 30s).ended);
    }
  };
  expectFreshClientServed();
  std::string status;
  ASSERT_TRUE(eventually([&] { return idle(near, status) && idle(far, status); })) << status;
  const size_t near_fds = openDescriptors(near.master());
  const size_t far_fds = openDescriptors(far.master());
  ASSERT_GT(near_fds, 0u);

  Scene scene{upstream_port, near, far};
  fault.run(scene);

  expectSettled(near, near_fds, "near relay");
  expectSettled(far, far_fds, "far relay");
  expectFreshClientServed();
  EXPECT_TRUE(alive(near.master()) && alive(far.master()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::test
