// Idle-connection memory: open --conns connections through the peer (at most
// --parallel at a time), one exchange each so that every hop has really
// carried data, hold them all for --hold seconds, sample the relays' memory,
// then close. Memory per connection is (held - before) / established.
#include <unistd.h>

#include <vector>

#include "bench/tool/common.hpp"
#include "bench/tool/connect_cycle.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

// Polls the held connections for `nanos`, counting those that the far side
// ends: a relay that drops idle connections must not look cheap.
uint64_t hold(Epoll* epoll, CycleDriver* driver, int64_t nanos) {
  uint64_t dropped = 0;
  epoll_event events[256];
  int64_t until = nowNanos() + nanos;
  // The 20 ms wait bounds how far past the deadline the loop can run.
  while (nowNanos() < until) {
    int n = epoll->wait(events, 256, 20);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Cycle*>(events[i].data.ptr);
      // Only established connections are checked; for them onEvent treats any readable, hang-up or
      // error event as the far side ending it, closes the socket and returns -1.
      if (c->state == Cycle::State::kDone && driver->onEvent(c, events[i].events) < 0) ++dropped;
    }
  }
  return dropped;
}

}  // namespace

int runIdle(const Args& args) {
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure("idle", err, args);
  const int conns = static_cast<int>(args.integer("conns", 2000));
  const int parallel = static_cast<int>(args.integer("parallel", 100));
  const double holdSeconds = args.number("hold", 2);
  const double timeout = args.number("timeout", 120);
  const auto requestSize = static_cast<uint32_t>(args.integer("request", 64));
  const auto responseSize = static_cast<uint32_t>(args.integer("response", 64));
  if (conns < 1 || parallel < 1 || requestSize < kTagSize || responseSize < kTagSize) {
    return emitFailure("idle", Error("need --conns >= 1, --parallel >= 1, sizes >= 8"), args);
  }

  // The baseline is sampled before the epoll or any socket exists, so the later difference covers
  // only what the connections add.
  ProcSample before = setup.relays.sample(true);
  Epoll epoll;
  CycleDriver driver(setup.target, &epoll, requestSize, responseSize);
  // Every connection keeps its Cycle, and its open socket, here until the pool is cleared; epoll
  // events point at these elements, so the vector must not be resized meanwhile.
  std::vector<Cycle> pool(static_cast<size_t>(conns));
  int started = 0;
  int inFlight = 0;
  int established = 0;
  int failed = 0;
  uint64_t dropped = 0;
  const int64_t begin = nowNanos();
  const int64_t deadline = begin + static_cast<int64_t>(timeout * 1e9);
  epoll_event events[256];
  // Ends once every connection has settled either way, or at the --timeout deadline (120 s by
  // default).
  while (established + failed < conns && nowNanos() < deadline) {
    // A start that fails counts as failed at once and takes no in-flight slot; the pool index
    // serves as the unique sequence number.
    while (started < conns && inFlight < parallel) {
      if (driver.start(&pool[static_cast<size_t>(started)], static_cast<uint64_t>(started)) != 0) {
        ++failed;
      } else {
        ++inFlight;
      }
      ++started;
    }
    int n = epoll.wait(events, 256, 20);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Cycle*>(events[i].data.ptr);
      // An idle entry already failed and its socket is closed; its events are stale.
      if (c->state == Cycle::State::kIdle) continue;
      // An established connection is held, not in flight; any event on it counts as a drop.
      if (c->state == Cycle::State::kDone) {
        if (driver.onEvent(c, events[i].events) < 0) ++dropped;
        continue;
      }
      int got = driver.onEvent(c, events[i].events);
      // Nonzero means the exchange ended, freeing an in-flight slot for the next start.
      if (got == 0) continue;
      --inFlight;
      if (got > 0) {
        ++established;
      } else {
        ++failed;
      }
    }
  }
  const double openSeconds = static_cast<double>(nowNanos() - begin) / 1e9;
  dropped += hold(&epoll, &driver, static_cast<int64_t>(holdSeconds * 1e9));
  // Sampled while every surviving connection is still open.
  ProcSample held = setup.relays.sample(true);
  int stillOpen = 0;
  // A dropped connection was moved back to idle by onEvent, so only kDone ones count.
  for (const Cycle& c : pool) stillOpen += c.state == Cycle::State::kDone ? 1 : 0;
  // Closes the sockets only after the memory sample.
  pool.clear();

  nlohmann::json r;
  r["workload"] = "idle";
  r["conns"] = conns;
  r["established"] = established;
  r["failed"] = failed;
  r["dropped"] = dropped;
  r["held"] = stillOpen;
  r["open_seconds"] = openSeconds;
  if (!setup.relays.empty()) {
    r["relay_processes"] = held.processes;
    r["rss_before_kib"] = before.rssKib;
    r["rss_held_kib"] = held.rssKib;
    r["pss_before_kib"] = before.pssKib;
    r["pss_held_kib"] = held.pssKib;
    if (established > 0) {
      double per = static_cast<double>(established);
      // Example: Pss 10000 KiB before, 14000 held, 2000 established gives 2 KiB per connection;
      // the doubles let a shrink show as negative.
      r["rss_kib_per_conn"] = (static_cast<double>(held.rssKib) - before.rssKib) / per;
      r["pss_kib_per_conn"] = (static_cast<double>(held.pssKib) - before.pssKib) / per;
    }
  }
  // A single failure or drop fails the run, though the figures are still printed.
  bool ok = established == conns && stillOpen == conns;
  if (!ok) r["error"] = "not every connection was established and held";
  return emitResult(r, ok, args, setup.relays);
}

}  // namespace qr::bench
