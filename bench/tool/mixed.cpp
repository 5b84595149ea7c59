// Fairness under mixed traffic: a probe opens a connection, exchanges a few
// bytes and closes, one probe after another, first alone (idle), then while
// --streams bulk streams run through the same peer (loaded). Each stream
// writes --chunk-byte chunks as fast as the socket takes them and reads the
// echo back. The streams run in a child process that leads a session of its
// own, as every other party of the benchmark does, so the scheduler gives the
// probe no worse a share than the streams and its latency is the peer's doing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/tool/common.hpp"
#include "bench/tool/histogram.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/wire.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

struct MixedOptions {
  int streams;
  size_t chunk;
  double idleSeconds;
  double seconds;
  double warmup;
  uint32_t probeBytes;
  double probeTimeout;
  double gapMs;
};

Error mixedOptions(const Args& args, MixedOptions* out) {
  out->streams = static_cast<int>(args.integer("streams", 2));
  out->chunk = static_cast<size_t>(args.integer("chunk", 1 << 20));
  out->idleSeconds = args.number("idle-seconds", 2);
  out->seconds = args.number("seconds", 5);
  out->warmup = args.number("warmup", 1);
  out->probeBytes = static_cast<uint32_t>(args.integer("probe-bytes", 10));
  out->probeTimeout = args.number("probe-timeout", 10);
  out->gapMs = args.number("gap-ms", 1);
  if (out->streams < 0 || out->chunk < 1 || out->idleSeconds <= 0 || out->seconds <= 0 ||
      out->warmup < 0 || out->probeBytes < kTagSize || out->probeTimeout <= 0 || out->gapMs < 0) {
    return Error("need --streams >= 0, --chunk >= 1, positive durations, --probe-bytes >= 8");
  }
  return {};
}

void sleepNanos(int64_t nanos) {
  if (nanos <= 0) return;
  timespec ts{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Connects, sends the echo header with one request, reads the whole answer
// and closes. Returns the time from the connect call to the last byte of the
// answer, or -1 when any step fails or exceeds the timeout.
class Prober {
 public:
  Prober(const sockaddr_in& target, uint32_t bytes, double timeout)
      : target_(target), bytes_(bytes), message_(firstEchoMessage(bytes, bytes)), answer_(bytes) {
    timeout_.tv_sec = static_cast<time_t>(timeout);
    timeout_.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
  }

  int64_t once(uint64_t seq) {
    const int64_t start = nowNanos();
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    // Linux bounds a blocking connect by the send timeout too.
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout_, sizeof timeout_);
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout_, sizeof timeout_);
    setNoDelay(fd.get());
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      return -1;
    }
    std::memcpy(message_.data() + kHeaderSize, &seq, kTagSize);
    if (!writeFully(fd.get(), message_.data(), message_.size())) return -1;
    if (!readFully(fd.get(), answer_.data(), bytes_)) return -1;
    if (std::memcmp(answer_.data(), &seq, kTagSize) != 0) return -1;
    return nowNanos() - start;
  }

 private:
  sockaddr_in target_;
  uint32_t bytes_;
  std::vector<uint8_t> message_;
  std::vector<uint8_t> answer_;
  timeval timeout_{};
};

struct ProbeRun {
  Histogram latency;
  uint64_t errors = 0;
  uint64_t maxNanos = 0;
};

// Probes one after another until `until`, resting gapNanos between probes.
void probeUntil(Prober* prober, int64_t until, int64_t gapNanos, uint64_t* seq, ProbeRun* run) {
  while (nowNanos() < until) {
    int64_t took = prober->once((*seq)++);
    if (took < 0) {
      ++run->errors;
    } else {
      run->latency.record(static_cast<uint64_t>(took));
      run->maxNanos = std::max(run->maxNanos, static_cast<uint64_t>(took));
    }
    sleepNanos(gapNanos);
  }
}

// What the streams' process reports back through its pipe.
struct StreamFigures {
  uint64_t echoedInWindow = 0;  // bytes read back between measureFrom and measureTo
  int failed = 0;               // streams that broke or returned wrong bytes
};

constexpr uint8_t kStreamFill = 'b';

// One bulk stream: non-blocking, edge-triggered for both directions.
struct Stream {
  UniqueFd fd;
  bool broken = false;
};

// Runs the streams until measureTo. Writes chunks whenever a socket takes
// them, reads whatever comes back, and checks the first byte of every read
// (a cheap guard against a relay that hands back the wrong bytes).
StreamFigures runStreams(const sockaddr_in& target, int count, size_t chunk, int64_t measureFrom,
                         int64_t measureTo) {
  StreamFigures out;
  Epoll epoll;
  std::vector<Stream> streams(static_cast<size_t>(count));
  uint8_t header[kHeaderSize];
  Header h;
  h.mode = Mode::kStream;
  encodeHeader(h, header);
  for (Stream& s : streams) {
    if (connectBlocking(target, true, &s.fd) || !writeFully(s.fd.get(), header, sizeof header)) {
      s.broken = true;
      continue;
    }
    fcntl(s.fd.get(), F_SETFL, fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    if (epoll.add(s.fd.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &s)) s.broken = true;
  }
  std::vector<uint8_t> sendBuf(chunk, kStreamFill);
  std::vector<uint8_t> recvBuf(chunk);
  auto breakStream = [](Stream* s) {
    s->broken = true;
    s->fd.reset();
  };
  epoll_event events[64];
  while (nowNanos() < measureTo) {
    int n = epoll.wait(events, 64, 10);
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<Stream*>(events[i].data.ptr);
      if (s->broken) continue;
      for (;;) {
        ssize_t r = read(s->fd.get(), recvBuf.data(), recvBuf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0 || recvBuf[0] != kStreamFill) {
          breakStream(s);
          break;
        }
        int64_t now = nowNanos();
        if (now >= measureFrom && now < measureTo) out.echoedInWindow += static_cast<uint64_t>(r);
        if (static_cast<size_t>(r) < recvBuf.size()) break;
      }
      while (!s->broken) {
        ssize_t w = write(s->fd.get(), sendBuf.data(), sendBuf.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        if (w <= 0) breakStream(s);
      }
    }
  }
  for (const Stream& s : streams) out.failed += s.broken ? 1 : 0;
  return out;
}

// Starts the streams in a child process of its own session; the figures come
// back through *readEnd when it is done.
pid_t startStreams(const sockaddr_in& target, const MixedOptions& o, int64_t measureFrom,
                   int64_t measureTo, UniqueFd* readEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setsid();
    r.reset();
    StreamFigures f = runStreams(target, o.streams, o.chunk, measureFrom, measureTo);
    char line[64];
    int len = std::snprintf(line, sizeof line, "%llu %d\n",
                            static_cast<unsigned long long>(f.echoedInWindow), f.failed);
    writeFully(w.get(), reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(len));
    _exit(0);
  }
  *readEnd = std::move(r);
  return pid;
}

// Reads the child's figures (waiting at most timeoutMs) and reaps it; a child
// that does not answer in time is killed and its streams count as failed.
StreamFigures collectStreams(pid_t pid, int fd, int streams, int timeoutMs) {
  StreamFigures f;
  f.failed = streams;
  std::string text;
  int64_t deadline = nowNanos() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    int left = static_cast<int>((deadline - nowNanos()) / 1000000);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  unsigned long long bytes = 0;
  int failed = 0;
  if (std::sscanf(text.c_str(), "%llu %d", &bytes, &failed) == 2) {
    f.echoedInWindow = bytes;
    f.failed = failed;
  } else {
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return f;
}

double micros(uint64_t nanos) {
  return static_cast<double>(nanos) / 1e3;
}

}  // namespace

int runMixed(const Args& args) {
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure("mixed", err, args);
  MixedOptions o;
  if (Error err = mixedOptions(args, &o)) return emitFailure("mixed", err, args);

  Prober prober(setup.target, o.probeBytes, o.probeTimeout);
  const auto gap = static_cast<int64_t>(o.gapMs * 1e6);
  uint64_t seq = 0;
  ProbeRun idle;
  probeUntil(&prober, nowNanos() + static_cast<int64_t>(o.idleSeconds * 1e9), gap, &seq, &idle);

  const int64_t measureFrom = nowNanos() + static_cast<int64_t>(o.warmup * 1e9);
  const int64_t measureTo = measureFrom + static_cast<int64_t>(o.seconds * 1e9);
  UniqueFd fromStreams;
  pid_t child = startStreams(setup.target, o, measureFrom, measureTo, &fromStreams);
  if (child < 0) return emitFailure("mixed", Error::fromErrno("fork", errno), args);
  sleepNanos(measureFrom - nowNanos());
  ProcSample cpuFrom = setup.relays.sample(false);
  ProbeRun loaded;
  probeUntil(&prober, measureTo, gap, &seq, &loaded);
  ProcSample cpuTo = setup.relays.sample(false);
  StreamFigures streams = collectStreams(child, fromStreams.get(), o.streams, 30000);

  nlohmann::json r;
  r["workload"] = "mixed";
  r["streams"] = o.streams;
  r["chunk_bytes"] = o.chunk;
  r["probe_bytes"] = o.probeBytes;
  r["idle_seconds"] = o.idleSeconds;
  r["seconds"] = o.seconds;
  r["idle_probes"] = idle.latency.count();
  r["idle_p50_us"] = micros(idle.latency.quantile(0.50));
  r["idle_p99_us"] = micros(idle.latency.quantile(0.99));
  r["loaded_probes"] = loaded.latency.count();
  r["loaded_p50_us"] = micros(loaded.latency.quantile(0.50));
  r["loaded_p99_us"] = micros(loaded.latency.quantile(0.99));
  r["loaded_max_us"] = micros(loaded.maxNanos);
  r["probe_errors"] = idle.errors + loaded.errors;
  r["streams_failed"] = streams.failed;
  r["stream_gbps"] = static_cast<double>(streams.echoedInWindow) * 8 / o.seconds / 1e9;
  if (!setup.relays.empty()) r["relay_cpu_s"] = cpuTo.cpuSeconds - cpuFrom.cpuSeconds;
  bool ok = idle.errors + loaded.errors == 0 && streams.failed == 0 && idle.latency.count() > 0 &&
            loaded.latency.count() > 0;
  if (!ok) r["error"] = "a probe or a stream failed, or no probe completed";
  return emitResult(r, ok, args, setup.relays);
}

}  // namespace qr::bench
