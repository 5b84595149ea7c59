// Listeners that can stop accepting without closing their socket, and
// accepted connections counted in wg_ until their first close. These are the
// two levers of a graceful shutdown: take no new connections, then wait for
// the ones already taken, while the listening socket stays open for a
// successor process.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace qr {

// One accepted connection, counted in wg_ from its accept to its first Close.
// It owns its descriptor (non-blocking, close-on-exec) until that Close.
class conn {
 public:
  explicit conn(UniqueFd fd) : fd_(std::move(fd)) {}
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn() { Close(); }

  // The connection's descriptor; -1 once closed. A server may register it
  // for readiness but must have let go of it before the first Close.
  int fd() const { return fd_.get(); }

  // Releases the connection from wg_ and closes it, the first time; every
  // later call, from any thread, does nothing and returns no error. The first
  // call comes from the thread that serves the connection, the only one that
  // uses the descriptor.
  Error Close();

 private:
  UniqueFd fd_;
  std::atomic<int32_t> isclose{0};
};

// A connection, or an error; neither when no connection is queued yet.
using AcceptResult = std::pair<std::unique_ptr<conn>, Error>;

// A listener as the relay engine sees it.
class Listener {
 public:
  virtual ~Listener() = default;
  // Takes one connection that is already queued, without waiting. No
  // connection and no error: none is queued; fd() becomes readable when one
  // is. Safe to call from several threads at once.
  virtual AcceptResult acceptReady() = 0;
  // Waits for the next connection on the calling coroutine's executor. Any
  // number of calls may wait at once, on any executors.
  virtual asio::awaitable<AcceptResult> Accept() = 0;
  // The listening descriptor, for readiness; the listener keeps owning it.
  virtual int fd() const = 0;
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
};

// Every listener that becomes active, or active again after Resume, is sent
// here; never closed.
using ListenerChan = Chan<std::shared_ptr<Listener>>;

class stoppableListener final : public Listener {
 public:
  // Takes ownership of a bound, listening socket.
  stoppableListener(UniqueFd fd, std::string name);

  // ErrorAlreadyStopped once stopped; otherwise the next queued connection,
  // counted in wg_, or the socket's accept error (EINTR is retried).
  AcceptResult acceptReady() override;
  // acceptReady, waiting while nothing is queued. A call that is already
  // waiting when Stop comes refuses when it next wakes, leaving the
  // connection queued for whichever process still accepts.
  asio::awaitable<AcceptResult> Accept() override;
  int fd() const override { return fd_.get(); }
  std::string Addr() const override;
  // Closes the listening socket; the library itself never calls it.
  Error Close() override;

  // Refuses every later accept, from any thread. Does not close the socket
  // nor wake a waiting Accept.
  void Stop() { stopped.store(1, std::memory_order_seq_cst); }
  // Accepts again after Stop. Accept loops that ended on the stop are not
  // restarted by this: the listener is sent to the relay engine again.
  void Resume() { stopped.store(0, std::memory_order_seq_cst); }
  bool isStopped() const { return stopped.load(std::memory_order_seq_cst) != 0; }

  const std::string Name;

 private:
  UniqueFd fd_;
  std::atomic<int32_t> stopped{0};
};

}  // namespace qr
