/*
 * Exercises adoptListeners, which takes listening sockets a predecessor left open and matches them
 * to the directives by name, network and address. For each match it records the listener in
 * confs_, sends it on the channel when one is given, and removes the directive. Entries that do
 * not match are skipped without a log line. fd values of 2^63 and above are logged as unusable
 * without an error. Descriptors that are not listening stream sockets are logged and make the call
 * return an error. A fixture points the logger at a memory file so the tests can compare log
 * lines.
 */
#include "daemon/adopt.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/logger.hpp"
#include "base/unique_fd.hpp"
#include "daemon/fd_listener.hpp"
#include "daemon/state.hpp"
#include "tests/support/server_record.hpp"

namespace qr {
namespace {

// A listening socket as a predecessor leaves it to us: inherited through exec,
// so neither close-on-exec nor non-blocking.
UniqueFd rawListening(int family, const std::string& unixPath = "") {
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (!fd) return fd;
  // ss is zeroed, so the port stays 0 and the kernel picks one. For AF_UNIX, the zeroed buffer
  // also terminates the path, which strncpy cuts one byte short of sun_path.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, unixPath.c_str(), sizeof un->sun_path - 1);
    len = sizeof *un;
  }
  // Any failure, such as a host without IPv6 or a Unix path already in use, returns an empty
  // UniqueFd and closes the socket.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  return fd;
}

class AdoptListeners : public testing::Test {
 protected:
  void SetUp() override {
    // confs_ is shared daemon state, so each test starts and ends with it empty.
    confs_.clear();
    // A memfd gives an unnamed file that logLines can read from the start with pread while the
    // logger keeps appending.
    log_.reset(::memfd_create("adopt-log", MFD_CLOEXEC));
    ASSERT_TRUE(log_);
    setLogOutput(log_.get());
  }
  void TearDown() override {
    setLogOutput(STDERR_FILENO);
    confs_.clear();
  }

  // The log lines written so far, without their date and time prefix.
  std::vector<std::string> logLines() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(log_.get(), buf, sizeof buf, off)) > 0; off += n) {
      all.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    std::istringstream in(all);
    // Every log line is assumed to begin with a prefix of exactly logPrefix().size() characters,
    // which substr drops.
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(logPrefix().size()));
    return lines;
  }

  std::vector<std::shared_ptr<Listener>> drain() {
    // Takes listeners until tryRecv returns nothing, keeping the order in which they were sent.
    std::vector<std::shared_ptr<Listener>> got;
    while (auto l = chan_.tryRecv()) got.push_back(*l);
    return got;
  }

  UniqueFd log_;
  ListenerChan chan_{64};
};

TEST_F(AdoptListeners, SkipsEntriesWithoutAMatchingDirectiveSilently) {
  // One real listening socket serves every case; only the inherited record pointing at it changes.
  UniqueFd sock = rawListening(AF_INET);
  ASSERT_TRUE(sock);
  const uint64_t fd = static_cast<uint64_t>(sock.get());
  const DirectiveMap directives = {{"client", test::serverRecord("tcp", "127.0.0.1:8000", 0)}};
  struct Case {
    const char* what;
    DirectiveMap inherited;
  } cases[] = {
      {"nothing inherited", {}},
      {"unknown name", {{"other", test::serverRecord("tcp", "127.0.0.1:8000", fd)}}},
      {"name differs in case", {{"Client", test::serverRecord("tcp", "127.0.0.1:8000", fd)}}},
      {"network differs", {{"client", test::serverRecord("tcp4", "127.0.0.1:8000", fd)}}},
      {"address differs", {{"client", test::serverRecord("tcp", "127.0.0.1:8001", fd)}}},
      {"address differs in spelling",
       {{"client", test::serverRecord("tcp", "127.0.0.1:08000", fd)}}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh copy, so it can show on its own that the single directive is left in
    // place.
    DirectiveMap left = directives;
    EXPECT_FALSE(adoptListeners(c.inherited, left, &chan_)) << c.what;
    EXPECT_TRUE(confs_.empty()) << c.what;
    EXPECT_TRUE(drain().empty()) << c.what;
    EXPECT_EQ(left.size(), 1u) << c.what;
  }
  // None of the six skipped cases writes anything to the log.
  EXPECT_TRUE(logLines().empty());
  // Left alone: still open, flags untouched.
  EXPECT_EQ(::fcntl(sock.get(), F_GETFD), 0);
  EXPECT_EQ(::fcntl(sock.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(AdoptListeners, LogsAnFdThatCannotBeADescriptorWithoutFailing) {
  DirectiveMap directives = {{"client", test::serverRecord("tcp", ":8000", 0)}};
  DirectiveMap inherited = {{"client", test::serverRecord("tcp", ":8000", uint64_t{1} << 63)}};
  // A value of 2^63 is logged as unusable but is not an error of the call.
  EXPECT_FALSE(adoptListeners(inherited, directives, &chan_));
  // The same entry is tried again with the largest uint64_t. Both values appear in decimal in the
  // log.
  inherited["client"].Fd = ~uint64_t{0};
  EXPECT_FALSE(adoptListeners(inherited, directives, &chan_));
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"unusable inherited fd 9223372036854775808 for client",
                                      "unusable inherited fd 18446744073709551615 for client"}));
  EXPECT_TRUE(confs_.empty());
  EXPECT_TRUE(drain().empty());
  // An unusable fd leaves its directive in place.
  EXPECT_EQ(directives.count("client"), 1u);
}

// Each case hands adoption either a descriptor that exists but is no listening stream socket, or a
// number that cannot be a descriptor.
TEST_F(AdoptListeners, ReportsDescriptorsThatAreNotListeningStreamSockets) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd pipeRead(p[0]);
  const int stream = ::socket(AF_INET, SOCK_STREAM, 0);
  const int datagram = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int closedFd = ::dup(p[0]);  // a number that nothing holds any more
  ::close(closedFd);
  struct Case {
    const char* what;
    int fd;  // -1: a number too large for a descriptor
  } cases[] = {
      {"closed descriptor", closedFd},
      {"pipe", p[1]},
      {"stream socket that is not listening", stream},
      {"datagram socket", datagram},
      {"descriptor number beyond int", -1},
  };
  for (const auto& c : cases) {
    // 1 << 40 is below 2^63, so it is not logged as unusable. It still cannot become an int, so it
    // fails at binding instead.
    const uint64_t fd = c.fd < 0 ? uint64_t{1} << 40 : static_cast<uint64_t>(c.fd);
    DirectiveMap directives = {{"client", test::serverRecord("tcp", ":1", 0)}};
    Error err =
        adoptListeners({{"client", test::serverRecord("tcp", ":1", fd)}}, directives, &chan_);
    ASSERT_TRUE(err) << c.what;
    // The logged line ends with the returned error's own text, so the log and the error agree.
    EXPECT_EQ(logLines().back(), "inherited listener binding failed " + std::to_string(fd) +
                                     " for client " + err.text())
        << c.what;
    EXPECT_TRUE(confs_.empty()) << c.what;
    EXPECT_TRUE(drain().empty()) << c.what;
    EXPECT_EQ(directives.count("client"), 1u) << c.what;
  }
  // There is exactly one log line per case, so no case is logged twice or skipped.
  EXPECT_EQ(logLines().size(), std::size(cases));
  // The write end is released on another thread; the read end sees the hang-up.
  pollfd pfd{.fd = pipeRead.get(), .events = POLLIN, .revents = 0};
  // Without a time limit, this poll returns only once the write end handed over in the pipe case
  // has been closed; otherwise the test hangs here.
  ASSERT_EQ(::poll(&pfd, 1, -1), 1);
  EXPECT_NE(pfd.revents & POLLHUP, 0);
}

TEST_F(AdoptListeners, AdoptsMatchingListenersOfEveryFamily) {
  // The pid in the name keeps concurrent test processes from sharing a socket path. A leftover
  // file is removed first so bind can succeed.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("qr-adopt-" + std::to_string(::getpid()) + ".sock"))
                               .string();
  std::filesystem::remove(path);
  UniqueFd tcp = rawListening(AF_INET);
  UniqueFd unix = rawListening(AF_UNIX, path);
  ASSERT_TRUE(tcp && unix);
  UniqueFd tcp6 = rawListening(AF_INET6);  // absent when the host has no IPv6
  const bool withV6 = static_cast<bool>(tcp6);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd pipeRead(p[0]);

  // stranger names fd 1 and has no directive, so it is skipped and standard output is left alone.
  // fresh has a directive but no inherited record.
  DirectiveMap inherited = {
      {"a", test::serverRecord("tcp", "127.0.0.1:80", static_cast<uint64_t>(tcp.get()), 0)},
      {"b", test::serverRecord("unix", path, static_cast<uint64_t>(unix.get()), 0600)},
      {"broken", test::serverRecord("tcp", ":2", static_cast<uint64_t>(p[1]))},
      {"stranger", test::serverRecord("tcp", ":3", 1)},
  };
  // The directive's own Chmod and Fd do not count; what was inherited is kept.
  DirectiveMap directives = {
      {"a", test::serverRecord("tcp", "127.0.0.1:80", 0)},
      {"b", test::serverRecord("unix", path, 0)},
      {"broken", test::serverRecord("tcp", ":2", 0)},
      {"fresh", test::serverRecord("tcp", ":4", 0)},
  };
  if (withV6) {
    inherited["c"] = test::serverRecord("tcp6", "[::1]:80", static_cast<uint64_t>(tcp6.get()));
    directives["c"] = test::serverRecord("tcp6", "[::1]:80", 0);
  }
  // A copy taken before the call, for comparison with what confs_ ends up holding.
  const DirectiveMap sent = inherited;
  std::vector<UniqueFd*> handed = {&tcp, &unix};
  if (withV6) handed.push_back(&tcp6);
  for (UniqueFd* fd : handed) fd->release();  // adoption owns them from here on

  // The broken pipe end was never wrapped in a UniqueFd, so after this call the test holds none of
  // the handed-over descriptors.
  Error err = adoptListeners(inherited, directives, &chan_);
  // A failure is still reported when other entries were adopted.
  ASSERT_TRUE(err);
  // Only the broken entry logs; the skipped stranger and the directive-only fresh stay silent.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"inherited listener binding failed " + std::to_string(p[1]) +
                                      " for broken " + err.text()}));

  // The adopted names are listed in map order, with c last when IPv6 is present.
  std::vector<std::string> adopted = {"a", "b"};
  if (withV6) adopted.push_back("c");
  std::vector<std::shared_ptr<Listener>> got = drain();
  ASSERT_EQ(got.size(), adopted.size());
  ASSERT_EQ(confs_.size(), adopted.size());
  for (size_t i = 0; i < adopted.size(); ++i) {
    const std::string& name = adopted[i];
    const Server& s = confs_.at(name);
    const Server& want = sent.at(name);
    EXPECT_EQ(s.Network, want.Network);
    EXPECT_EQ(s.Address, want.Address);
    // b keeps the inherited 0600 even though its directive says 0.
    EXPECT_EQ(s.Chmod, want.Chmod);
    EXPECT_EQ(s.Fd, want.Fd);
    ASSERT_NE(s.l, nullptr);
    EXPECT_EQ(s.l->Name, name);
    EXPECT_FALSE(s.l->isStopped());
    EXPECT_EQ(static_cast<uint64_t>(s.l->fd()), want.Fd);  // same number, no copy
    EXPECT_EQ(got[i], s.l) << name;  // map order: one send per listener, after recording
    // Adoption sets close-on-exec and non-blocking on the same descriptor, which rawListening
    // created with neither.
    EXPECT_NE(::fcntl(s.l->fd(), F_GETFD) & FD_CLOEXEC, 0) << name;
    EXPECT_NE(::fcntl(s.l->fd(), F_GETFL) & O_NONBLOCK, 0) << name;
    EXPECT_EQ(directives.count(name), 0u) << name;
  }
  // Only adopted names leave the directives; the failed entry and the directive-only entry remain.
  EXPECT_EQ(directives.size(), 2u);
  EXPECT_EQ(directives.count("broken"), 1u);
  EXPECT_EQ(directives.count("fresh"), 1u);
  // A Unix listener reports its socket path as its address.
  EXPECT_EQ(confs_.at("b").l->Addr(), path);
  // The bound socket file stays on disk until it is removed by name.
  std::filesystem::remove(path);
}

// Without a channel, adoption still records the listener and consumes the directive.
TEST_F(AdoptListeners, WorksWithoutAChannel) {
  UniqueFd sock = rawListening(AF_INET);
  ASSERT_TRUE(sock);
  // release hands the descriptor to adoption, so the test does not close it as well.
  const uint64_t fd = static_cast<uint64_t>(sock.release());
  DirectiveMap directives = {{"client", test::serverRecord("tcp", ":1", 0)}};
  EXPECT_FALSE(
      adoptListeners({{"client", test::serverRecord("tcp", ":1", fd)}}, directives, nullptr));
  ASSERT_EQ(confs_.count("client"), 1u);
  EXPECT_EQ(static_cast<uint64_t>(confs_.at("client").l->fd()), fd);
  EXPECT_TRUE(directives.empty());
}

}  // namespace
}  // namespace qr
