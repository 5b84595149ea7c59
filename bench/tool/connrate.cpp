// New-connection load: each worker connects, exchanges one request and
// answer, closes, and starts over at once. The latency of a cycle runs from
// the connect call to the complete answer.
#include <vector>

#include "bench/tool/common.hpp"
#include "bench/tool/connect_cycle.hpp"
#include "bench/tool/histogram.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

int runConnectionRate(const Args& args) {
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure("connrate", err, args);
  ExchangeOptions options;
  if (Error err = exchangeOptions(args, &options)) return emitFailure("connrate", err, args);
  const auto [workers, seconds, warmup, requestSize, responseSize] = options;

  Epoll epoll;
  CycleDriver driver(setup.target, &epoll, requestSize, responseSize);
  std::vector<Cycle> pool(static_cast<size_t>(workers));
  Histogram latency;
  uint64_t errors = 0;
  uint64_t nextSeq = 0;
  const int64_t begin = nowNanos();
  const int64_t measureFrom = begin + static_cast<int64_t>(warmup * 1e9);
  const int64_t measureTo = measureFrom + static_cast<int64_t>(seconds * 1e9);
  bool measuring = false;
  ProcSample cpuFrom;

  // Starts every idle worker; one whose connect fails stays idle and is
  // tried again on the next pass (after at most a millisecond).
  auto startIdle = [&] {
    bool anyIdle = false;
    for (Cycle& c : pool) {
      if (c.state != Cycle::State::kIdle) continue;
      if (driver.start(&c, nextSeq++) != 0) {
        ++errors;
        anyIdle = true;
      }
    }
    return anyIdle;
  };

  bool retry = startIdle();
  epoll_event events[256];
  int64_t now = begin;
  while (now < measureTo) {
    int n = epoll.wait(events, 256, retry ? 1 : 5);
    now = nowNanos();
    if (!measuring && now >= measureFrom) {
      measuring = true;
      cpuFrom = setup.relays.sample(false);
    }
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Cycle*>(events[i].data.ptr);
      if (c->state == Cycle::State::kIdle) continue;
      int got = driver.onEvent(c, events[i].events);
      if (got < 0) ++errors;
      if (got <= 0) continue;
      now = nowNanos();
      if (now >= measureFrom && now < measureTo) {
        latency.record(static_cast<uint64_t>(now - c->startedAt));
      }
      c->fd.reset();
      c->state = Cycle::State::kIdle;
    }
    if (now < measureTo) retry = startIdle();
  }
  ProcSample cpuTo = setup.relays.sample(false);
  if (!measuring) cpuFrom = cpuTo;

  double window = static_cast<double>(measureTo - measureFrom) / 1e9;
  nlohmann::json r;
  r["workload"] = "connrate";
  r["conns"] = workers;
  r["request_bytes"] = requestSize;
  r["response_bytes"] = responseSize;
  r["seconds"] = window;
  r["connections"] = latency.count();
  r["cps"] = static_cast<double>(latency.count()) / window;
  r["p50_us"] = static_cast<double>(latency.quantile(0.50)) / 1e3;
  r["p99_us"] = static_cast<double>(latency.quantile(0.99)) / 1e3;
  r["p999_us"] = static_cast<double>(latency.quantile(0.999)) / 1e3;
  r["errors"] = errors;
  if (!setup.relays.empty() && latency.count() > 0) {
    double cpu = cpuTo.cpuSeconds - cpuFrom.cpuSeconds;
    r["relay_cpu_s"] = cpu;
    r["relay_cpu_us_per_conn"] = cpu * 1e6 / static_cast<double>(latency.count());
  }
  bool ok = latency.count() > 0;
  if (!ok) r["error"] = "no connection completed an exchange";
  return emitResult(r, ok, args, setup.relays);
}

}  // namespace qr::bench
