/*
 * Runs the client loop on its own thread from construction until stop. Each pass sends a distinct
 * message and expects exactly the same bytes back, counting outcomes in atomics that the test
 * reads while the loop runs.
 */
#include "tests/support/traffic.hpp"

#include <string>

#include "tests/support/e2e.hpp"

namespace qr::test {

// thread_ is declared last, so port_, stop_ and the counters exist before run starts.
Traffic::Traffic(uint16_t port) : port_(port), thread_([this] { run(); }) {}

void Traffic::stop() {
  stop_ = true;
  // The joinable check makes a second stop, such as the destructor's after an explicit call, do
  // nothing.
  if (thread_.joinable()) thread_.join();
}

void Traffic::run() {
  for (int i = 0; !stop_; ++i) {
    UniqueFd c = connectLoopback(port_);
    // Iteration 3 sends "exchange 3" followed by 1000 bytes of value 3, 1010 bytes in all, so a
    // reply belonging to another exchange does not match.
    std::string msg = "exchange " + std::to_string(i) + std::string(1000, static_cast<char>(i));
    if (!c || !sendAll(c.get(), msg) || recvExactly(c.get(), msg.size()) != msg) {
      ++failures_;
      continue;
    }
    ++exchanges_;
  }
}

}  // namespace qr::test
