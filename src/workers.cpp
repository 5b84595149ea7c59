#include "src/workers.hpp"

#include "base/reactor.hpp"

namespace qr {

Workers::Workers(unsigned n) {
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    guards_.push_back(asio::make_work_guard(workers_.back()->io));
  }
  for (auto& w : workers_) {
    threads_.emplace_back([io = &w->io] {
      Reactor reactor(*io);
      Reactor::setCurrent(&reactor);
      io->run();
    });
  }
}

Workers::~Workers() {
  for (auto& w : workers_) w->io.stop();
  for (auto& t : threads_) t.join();
}

Workers::Worker& Workers::leastBusy() {
  Worker* best = workers_.front().get();
  for (auto& w : workers_) {
    if (w->connections.load(std::memory_order_relaxed) <
        best->connections.load(std::memory_order_relaxed)) {
      best = w.get();
    }
  }
  return *best;
}

}  // namespace qr
