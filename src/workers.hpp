// The relay's worker threads: one io_context per thread, one thread per CPU.
// A connection is served entirely by one worker, so both of its directions
// share no lock; connections are spread over the workers by their load.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qr {

class Workers {
 public:
  struct Worker {
    asio::io_context io{1};  // one thread runs it
    std::atomic<int> connections{0};
  };

  // Starts n threads (at least one), each running its own io_context.
  explicit Workers(unsigned n);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops the io_contexts and joins the threads.
  ~Workers();

  // The worker serving the fewest connections right now.
  Worker& leastBusy();
  Worker& at(size_t i) { return *workers_[i]; }
  size_t size() const { return workers_.size(); }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace qr
