// A client loop that moves byte-checked data through a relay without pause,
// one connection at a time, and counts what went wrong.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace qr::test {

class Traffic {
 public:
  // Starts the loop against testHost():port.
  explicit Traffic(uint16_t port);
  ~Traffic() { stop(); }
  Traffic(const Traffic&) = delete;
  Traffic& operator=(const Traffic&) = delete;

  void stop();
  // Exchanges that came back whole and unchanged.
  int exchanges() const { return exchanges_; }
  // Connections that could not connect, or came back short or wrong.
  int failures() const { return failures_; }

 private:
  void run();

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> exchanges_{0}, failures_{0};
  std::thread thread_;
};

}  // namespace qr::test
