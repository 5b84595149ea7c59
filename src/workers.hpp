// The relay's worker threads: one io_context per thread, run by the thread's
// own Reactor loop. A connection is served entirely by one worker, so both of
// its directions share no lock. Each worker counts the connections it serves,
// so that new ones can be placed where there are fewest. Each worker gathers
// its log lines and writes them once per turn of its loop.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "src/reactor.hpp"

namespace qr {

class Workers {
 public:
  struct Worker {
    // Declared before io so that it outlives io: destroying io destroys the
    // tasks still queued there, and those use the reactor on their way out.
    std::unique_ptr<Reactor> reactor;
    // Connections placed on this worker and not yet ended (see Claim). Any
    // thread reads it. Declared before io, whose queued tasks hold claims.
    alignas(64) std::atomic<uint32_t> connections{0};
    alignas(64) asio::io_context io{1};  // one thread runs it
    size_t index = 0;                    // position in Workers
    bool flush_pending = false;          // lines were gathered this turn; io's thread only
    ~Worker() {
      if (reactor) reactor->detach();
    }
    // Queues fn on io from any thread and wakes the loop for it. Every
    // handing over of work from another thread goes through here: a plain
    // post would wait, unnoticed, for the next event of the worker.
    template <typename Fn>
    void post(Fn&& fn) {
      asio::post(io, std::forward<Fn>(fn));
      reactor->ring();
    }
  };

  // One connection counted against the worker that serves it, from its
  // placement until the connection ends, on whichever thread lets go of it.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(Worker& w) : count_(&w.connections) {
      count_->fetch_add(1, std::memory_order_relaxed);
    }
    Claim(Claim&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        count_ = std::exchange(other.count_, nullptr);
      }
      return *this;
    }
    ~Claim() { release(); }

   private:
    void release() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
      count_ = nullptr;
    }
    std::atomic<uint32_t>* count_ = nullptr;
  };

  // Sets up and starts n workers (at least one). Every worker's descriptors
  // are made here, on the calling thread, so a shortage is an error value and
  // never an exception on a worker's thread. When not even one worker can be
  // set up, returns "relay workers: <reason>" and out stays empty; when a
  // later one cannot, logs how many run and why, and keeps those.
  static Error start(unsigned n, std::unique_ptr<Workers>& out);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops the io_contexts and joins the threads.
  ~Workers();

  // Has every worker write the log lines it has gathered, on its own thread
  // once its current turn is done, and waits for all of them, at most limit
  // (a worker stuck in a handler must not hold up the caller for good). Call
  // from a thread that is not a worker.
  void flushLogs(std::chrono::milliseconds limit);

  // The worker that should serve a connection accepted on w: w itself,
  // unless another worker serves clearly fewer (by two, and an eighth of its
  // count); then the one that serves fewest. The first worker to wake takes
  // a burst of clients, so without this one thread could serve most of them
  // while another idles. The counts are read without a lock and may be a
  // moment old; a placement only needs to be about right.
  Worker& placement(Worker& w);

  Worker& at(size_t i) { return *workers_[i]; }
  size_t size() const { return workers_.size(); }

 private:
  Workers() = default;
  // Sets up one more worker and starts its thread; on error nothing is added.
  Error addWorker();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace qr
