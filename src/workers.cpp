#include "src/workers.hpp"

#include <asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "base/logger.hpp"
#include "src/engine_thread.hpp"

namespace qr {

namespace {

// Runs a worker's loop for the life of the process. A handler that throws
// must not end the process (std::terminate on a thread): it is logged and the
// loop goes on.
//
// The worker gathers its log lines; the Reactor's end of turn writes them,
// before the loop waits for events again.
void runWorker(Workers::Worker& w) {
  Reactor::setCurrent(w.reactor.get());
  gatherLogLines([&w] { w.flush_pending = true; });
  for (;;) {
    try {
      w.reactor->run();
      break;
    } catch (const std::exception& e) {
      logLine("worker error:", e.what());
      flushLogLines();
    }
  }
  stopGatheringLogLines();
  w.flush_pending = false;
}

}  // namespace

Error Workers::start(unsigned n, std::unique_ptr<Workers>& out) {
  std::unique_ptr<Workers> ws(new Workers());
  if (n == 0) n = 1;
  // Room for every worker up front: once a thread runs, recording it must
  // not be able to fail.
  ws->workers_.reserve(n);
  ws->guards_.reserve(n);
  ws->threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    Error err = ws->addWorker();
    if (!err) continue;
    if (ws->size() == 0) return Error("relay workers: " + err.text());
    logLine("relay workers:", std::to_string(ws->size()), "of", std::to_string(n),
            "started:", err.text());
    break;
  }
  out = std::move(ws);
  return {};
}

Error Workers::addWorker() {
  try {
    auto w = std::make_unique<Worker>();
    w->index = workers_.size();
    // The Reactor makes the worker's descriptors: its epoll set and its
    // doorbell (the io_context makes none, since it has no I/O objects).
    w->reactor = std::make_unique<Reactor>(w->io);
    w->reactor->onTurnEnd([wp = w.get()] {
      if (!wp->flush_pending) return;
      wp->flush_pending = false;
      flushLogLines();
    });
    auto guard = asio::make_work_guard(w->io);
    threads_.push_back(engineThread([wp = w.get()] { runWorker(*wp); }));
    guards_.push_back(std::move(guard));
    workers_.push_back(std::move(w));
    return {};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Workers::Worker& Workers::placement(Worker& w) {
  const uint32_t mine = w.connections.load(std::memory_order_relaxed);
  Worker* fewest = &w;
  uint32_t least = mine;
  for (auto& other : workers_) {
    uint32_t n = other->connections.load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      fewest = other.get();
    }
  }
  // A small difference is left alone: with many short connections the counts
  // move all the time, and chasing them would hand over most connections.
  return mine >= least + 2 + least / 8 ? *fewest : w;
}

void Workers::flushLogs(std::chrono::milliseconds limit) {
  // Shared with the posted handlers, which may outlive a wait that gives up.
  struct Countdown {
    std::mutex m;
    std::condition_variable cv;
    size_t left;
  };
  auto countdown = std::make_shared<Countdown>();
  countdown->left = workers_.size();
  for (auto& w : workers_) {
    try {
      w->post([countdown] {
        flushLogLines();
        std::lock_guard lock(countdown->m);
        if (--countdown->left == 0) countdown->cv.notify_all();
      });
    } catch (const std::exception&) {
      std::lock_guard lock(countdown->m);
      --countdown->left;  // nothing to wait for from this one
    }
  }
  std::unique_lock lock(countdown->m);
  countdown->cv.wait_for(lock, limit, [&] { return countdown->left == 0; });
}

Workers::~Workers() {
  for (auto& w : workers_) {
    w->io.stop();
    w->reactor->ring();  // the loop may sleep in epoll_wait
  }
  for (auto& t : threads_) t.join();
}

}  // namespace qr
