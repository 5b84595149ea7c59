// Keep-alive request/response load: every connection has exactly one request
// in flight, and the next one leaves as soon as the answer is in. One epoll
// loop drives all connections; each completed exchange costs the tool one
// read and one write.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/tool/common.hpp"
#include "bench/tool/histogram.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/wire.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

struct Conn {
  UniqueFd fd;
  uint64_t seq = 0;
  int64_t sentAt = 0;
  uint32_t got = 0;
  uint8_t tag[kTagSize];
  bool first = true;
  bool failed = false;
};

class Exchanger {
 public:
  Exchanger(uint32_t requestSize, uint32_t responseSize)
      : requestSize_(requestSize),
        responseSize_(responseSize),
        message_(firstEchoMessage(requestSize, responseSize)),
        scratch_(responseSize) {}

  // Sends the connection's next request (with the header on the first one).
  // Requests are far smaller than an empty socket buffer, so a short write
  // means the connection is broken.
  bool send(Conn* c) {
    uint8_t* start = message_.data() + (c->first ? 0 : kHeaderSize);
    size_t len = requestSize_ + (c->first ? kHeaderSize : 0);
    std::memcpy(message_.data() + kHeaderSize, &c->seq, kTagSize);
    c->first = false;
    c->got = 0;
    c->sentAt = nowNanos();
    return write(c->fd.get(), start, len) == static_cast<ssize_t>(len);
  }

  // Reads what has arrived of the answer. Returns 1 when the answer is
  // complete and carries the right tag, 0 when more is needed, -1 on error.
  int receive(Conn* c) {
    ssize_t n = read(c->fd.get(), scratch_.data(), responseSize_ - c->got);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    if (c->got < kTagSize) {
      size_t part = std::min<size_t>(static_cast<size_t>(n), kTagSize - c->got);
      std::memcpy(c->tag + c->got, scratch_.data(), part);
    }
    c->got += static_cast<uint32_t>(n);
    if (c->got < responseSize_) return 0;
    return std::memcmp(c->tag, &c->seq, kTagSize) == 0 ? 1 : -1;
  }

 private:
  uint32_t requestSize_;
  uint32_t responseSize_;
  std::vector<uint8_t> message_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

int runRequestResponse(const Args& args) {
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure("rr", err, args);
  ExchangeOptions options;
  if (Error err = exchangeOptions(args, &options)) return emitFailure("rr", err, args);
  const auto [conns, seconds, warmup, requestSize, responseSize] = options;

  Epoll epoll;
  std::vector<Conn> pool(static_cast<size_t>(conns));
  for (Conn& c : pool) {
    if (Error err = connectBlocking(setup.target, true, &c.fd)) return emitFailure("rr", err, args);
    fcntl(c.fd.get(), F_SETFL, fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
    if (Error err = epoll.add(c.fd.get(), EPOLLIN, &c)) return emitFailure("rr", err, args);
  }

  Exchanger ex(requestSize, responseSize);
  Histogram latency;
  uint64_t errors = 0;
  int live = conns;
  const int64_t begin = nowNanos();
  const int64_t measureFrom = begin + static_cast<int64_t>(warmup * 1e9);
  const int64_t measureTo = measureFrom + static_cast<int64_t>(seconds * 1e9);
  bool measuring = false;
  ProcSample cpuFrom;
  auto fail = [&](Conn* c) {
    c->failed = true;
    c->fd.reset();
    ++errors;
    --live;
  };
  for (Conn& c : pool) {
    if (!ex.send(&c)) fail(&c);
  }

  epoll_event events[256];
  int64_t now = begin;
  while (now < measureTo && live > 0) {
    int n = epoll.wait(events, 256, 5);
    now = nowNanos();
    if (!measuring && now >= measureFrom) {
      measuring = true;
      cpuFrom = setup.relays.sample(false);
    }
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (c->failed) continue;
      int got = ex.receive(c);
      if (got < 0) {
        fail(c);
        continue;
      }
      if (got == 0) continue;
      now = nowNanos();
      if (now >= measureFrom && now < measureTo)
        latency.record(static_cast<uint64_t>(now - c->sentAt));
      ++c->seq;
      if (now < measureTo && !ex.send(c)) fail(c);
    }
  }
  ProcSample cpuTo = setup.relays.sample(false);
  if (!measuring) cpuFrom = cpuTo;

  double window = static_cast<double>(std::min(now, measureTo) - measureFrom) / 1e9;
  nlohmann::json r;
  r["workload"] = "rr";
  r["conns"] = conns;
  r["request_bytes"] = requestSize;
  r["response_bytes"] = responseSize;
  r["seconds"] = window;
  r["requests"] = latency.count();
  r["rps"] = window > 0 ? static_cast<double>(latency.count()) / window : 0.0;
  r["p50_us"] = static_cast<double>(latency.quantile(0.50)) / 1e3;
  r["p99_us"] = static_cast<double>(latency.quantile(0.99)) / 1e3;
  r["p999_us"] = static_cast<double>(latency.quantile(0.999)) / 1e3;
  r["errors"] = errors;
  if (!setup.relays.empty() && latency.count() > 0) {
    double cpu = cpuTo.cpuSeconds - cpuFrom.cpuSeconds;
    r["relay_cpu_s"] = cpu;
    r["relay_cpu_us_per_req"] = cpu * 1e6 / static_cast<double>(latency.count());
  }
  bool ok = errors == 0 && latency.count() > 0;
  if (!ok) r["error"] = "connections failed or no exchange completed";
  return emitResult(r, ok, args, setup.relays);
}

}  // namespace qr::bench
