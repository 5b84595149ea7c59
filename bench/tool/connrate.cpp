// New-connection load: each worker connects, exchanges one request and
// answer, closes, and starts over at once. The latency of a cycle runs from
// the connect call to the complete answer. The workers are spread over
// --threads load threads, each with its own epoll loop, so that one load
// thread's CPU does not cap the rate before the relays do.
#include <chrono>
#include <thread>
#include <vector>

#include "bench/tool/common.hpp"
#include "bench/tool/connect_cycle.hpp"
#include "bench/tool/histogram.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

struct LoadThread {
  int workers = 0;
  Histogram latency;
  uint64_t errors = 0;
};

// Cycles `t->workers` connections until measureTo, recording the cycles
// that complete inside [measureFrom, measureTo).
void cycleUntil(const sockaddr_in& target, const ExchangeOptions& o, int64_t measureFrom,
                int64_t measureTo, uint64_t firstSeq, LoadThread* t) {
  Epoll epoll;
  CycleDriver driver(target, &epoll, o.requestSize, o.responseSize);
  std::vector<Cycle> pool(static_cast<size_t>(t->workers));
  uint64_t nextSeq = firstSeq;

  // Starts every idle worker; one whose connect fails stays idle and is
  // tried again on the next pass (after at most a millisecond).
  auto startIdle = [&] {
    bool anyIdle = false;
    for (Cycle& c : pool) {
      if (c.state != Cycle::State::kIdle) continue;
      if (driver.start(&c, nextSeq++) != 0) {
        ++t->errors;
        anyIdle = true;
      }
    }
    return anyIdle;
  };

  bool retry = startIdle();
  epoll_event events[256];
  int64_t now = nowNanos();
  while (now < measureTo) {
    int n = epoll.wait(events, 256, retry ? 1 : 5);
    now = nowNanos();
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Cycle*>(events[i].data.ptr);
      if (c->state == Cycle::State::kIdle) continue;
      int got = driver.onEvent(c, events[i].events);
      if (got < 0) ++t->errors;
      if (got <= 0) continue;
      now = nowNanos();
      if (now >= measureFrom && now < measureTo) {
        t->latency.record(static_cast<uint64_t>(now - c->startedAt));
      }
      c->fd.reset();
      c->state = Cycle::State::kIdle;
    }
    if (now < measureTo) retry = startIdle();
  }
}

void sleepUntil(int64_t when) {
  for (int64_t now = nowNanos(); now < when; now = nowNanos()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(when - now));
  }
}

}  // namespace

int runConnectionRate(const Args& args) {
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure("connrate", err, args);
  ExchangeOptions options;
  if (Error err = exchangeOptions(args, &options)) return emitFailure("connrate", err, args);
  const int threadCount = static_cast<int>(args.integer("threads", 1));
  if (threadCount < 1 || threadCount > options.conns) {
    return emitFailure("connrate", Error("need 1 <= --threads <= --conns"), args);
  }

  std::vector<LoadThread> loads(static_cast<size_t>(threadCount));
  for (int i = 0; i < threadCount; ++i) {
    loads[static_cast<size_t>(i)].workers =
        options.conns / threadCount + (i < options.conns % threadCount ? 1 : 0);
  }
  const int64_t measureFrom = nowNanos() + static_cast<int64_t>(options.warmup * 1e9);
  const int64_t measureTo = measureFrom + static_cast<int64_t>(options.seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    // Sequence numbers only have to differ between the cycles of one thread;
    // distinct ranges keep them unique across the run too.
    uint64_t firstSeq = static_cast<uint64_t>(i) << 48;
    threads.emplace_back(cycleUntil, setup.target, options, measureFrom, measureTo, firstSeq,
                         &loads[static_cast<size_t>(i)]);
  }
  sleepUntil(measureFrom);
  ProcSample cpuFrom = setup.relays.sample(false);
  sleepUntil(measureTo);
  ProcSample cpuTo = setup.relays.sample(false);
  for (auto& t : threads) t.join();

  Histogram latency;
  uint64_t errors = 0;
  for (const LoadThread& t : loads) {
    latency.merge(t.latency);
    errors += t.errors;
  }
  double window = static_cast<double>(measureTo - measureFrom) / 1e9;
  nlohmann::json r;
  r["workload"] = "connrate";
  r["conns"] = options.conns;
  r["threads"] = threadCount;
  r["request_bytes"] = options.requestSize;
  r["response_bytes"] = options.responseSize;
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
