// Listeners that can stop accepting without closing their socket, and
// accepted connections counted in wg_ until their first close. These are the
// two levers of a graceful shutdown: take no new connections, then wait for
// the ones already taken, while the listening socket stays open for a
// successor process.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/reactor.hpp"
#include "base/unique_fd.hpp"

namespace qr {

// One accepted connection. It starts detached (a bare descriptor) so that the
// accepting thread can pass it to the worker that will serve it; attach()
// then binds it to that worker's reactor.
class conn {
 public:
  explicit conn(UniqueFd fd) : fd_(std::move(fd)) {}
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn() { Close(); }

  // Registers the descriptor with the calling worker's Reactor; call once,
  // on the thread that will serve the connection.
  Socket& attach();
  // The attached socket; only valid after attach().
  Socket& stream() { return stream_; }

  // Closes the connection the first time and releases it from wg_; every later
  // call, from any thread, does nothing and returns no error.
  Error Close();

 private:
  UniqueFd fd_;  // owns the descriptor until attach() moves it into stream_
  Socket stream_;
  std::atomic<int32_t> isclose{0};
};

using AcceptResult = std::pair<std::unique_ptr<conn>, Error>;

// A listener as the relay engine sees it: accept, address, close.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection on the calling coroutine's executor.
  virtual asio::awaitable<AcceptResult> Accept() = 0;
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
};

// Every listener that becomes active is sent here, once; never closed.
using ListenerChan = Chan<std::shared_ptr<Listener>>;

class stoppableListener final : public Listener {
 public:
  // Takes ownership of a bound, listening socket.
  stoppableListener(UniqueFd fd, std::string name);
  ~stoppableListener() override;

  // ErrorAlreadyStopped once stopped, also for a call that was already
  // waiting when Stop came; otherwise the next connection, counted in wg_, or
  // the socket's accept error. One accept loop per listener: the first call
  // fixes the executor it waits on.
  asio::awaitable<AcceptResult> Accept() override;
  std::string Addr() const override;
  // Closes the listening socket; the library itself never calls it.
  Error Close() override;

  // Refuses every later Accept. Does not close the socket nor wake an Accept
  // that is already waiting; that one refuses when it next wakes, leaving the
  // connection queued for whichever process still accepts.
  void Stop() { stopped.store(1, std::memory_order_release); }
  // Accepts again after Stop, for a draining process that takes the service
  // back; the engine is sent the listener anew to start accepting on it.
  void Resume() { stopped.store(0, std::memory_order_release); }
  bool isStopped() const { return stopped.load(std::memory_order_acquire) != 0; }

  // The OS descriptor of the listening socket, for a hand-over.
  int fd() const { return fd_.get(); }

  const std::string Name;

 private:
  asio::awaitable<void> waitReadable();

  UniqueFd fd_;
  std::atomic<int32_t> stopped{0};
  // Registers fd_ with the accept loop's reactor; it never owns fd_.
  std::optional<asio::posix::stream_descriptor> waiter_;
};

}  // namespace qr
