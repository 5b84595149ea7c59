// Edge-triggered readiness for the relayed sockets of one worker thread.
//
// Asio's own reactor re-arms epoll with an epoll_ctl call for every readiness
// wait, and its reads try the socket first, which returns EAGAIN whenever no
// data is queued: with small request/response traffic that is one wasted
// system call per message and direction. Here every socket is registered once,
// edge-triggered for reading and writing, in an epoll set of the worker's own;
// that set is watched by Asio as a single descriptor, so one wake-up collects
// the events of many sockets. A socket remembers what it signalled until the
// relay learns otherwise (a short read, EAGAIN), so it never asks the kernel a
// question whose answer is already known.
//
// A Reactor and its Sockets belong to one thread: the one that runs the
// io_context the Reactor was made for. Nothing here takes a lock.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/unique_fd.hpp"

namespace qr {

class Reactor {
 public:
  enum Direction { kRead = 0, kWrite = 1 };

  // What a registration watches: both directions (a relayed socket), or
  // reading only (a listening socket, which is never written).
  enum Interest { kReadWrite, kReadOnly };

  // Creates the epoll set and starts watching it on io. May run on any thread
  // before io runs; from then on the Reactor belongs to io's thread. Throws
  // std::system_error when the epoll set cannot be made (out of descriptors).
  explicit Reactor(asio::io_context& io);
  // Stops watching; see detach.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Stops watching the epoll set on io and hands every pending wait back to
  // io, aborted. Call after io has stopped and before it is destroyed, with
  // the Reactor outliving io: destroying io then destroys the waiting tasks,
  // which still use the Reactor on their way out.
  void detach();

  // Called on io's thread each time the epoll set has been read, after the
  // ready waits have been handed to io and before any of them runs: work
  // posted from here runs after those waits, in the same turn. Set before io
  // runs.
  void onEvents(std::function<void()> fn) { on_events_ = std::move(fn); }

  // The reactor of the calling worker thread, or null outside the workers.
  static Reactor* current();
  static void setCurrent(Reactor* r);

  // Registers fd, edge-triggered, for what interest names; sets slot and
  // returns 0, or returns the errno of epoll_ctl (ENOSPC once the user's watch
  // limit is reached, ENOMEM, EPERM for a descriptor epoll cannot watch) and
  // registers nothing. Assumes the descriptor may already be ready.
  int add(int fd, uint32_t& slot, Interest interest = kReadWrite);
  // Forgets the slot: pending waits complete with operation_aborted. Closing
  // the descriptor is what takes it out of the epoll set, so the caller
  // closes it next; a descriptor that stays open needs unwatch instead.
  void remove(uint32_t slot);
  // remove, and takes fd out of the epoll set, for a descriptor that stays
  // open (a listening socket shared with other loops and processes).
  void unwatch(uint32_t slot, int fd);

  bool ready(uint32_t slot, Direction d) const { return slots_[slot].ready[d]; }
  // The direction has seen a hang-up or an error (a refused connect, a reset).
  bool ended(uint32_t slot, Direction d) const { return slots_[slot].ended[d]; }
  // Forgets readiness in direction d, except after the direction has ended
  // (end of stream, hang-up, error), which keeps it ready for good: a short
  // read may have left the end of stream behind it, and no further edge would
  // announce it.
  void clear(uint32_t slot, Direction d) {
    if (!slots_[slot].ended[d]) slots_[slot].ready[d] = false;
  }

  // Completes (on the io_context, never inline) once the slot is ready in
  // direction d, or with operation_aborted when the slot is removed. One wait
  // per slot and direction at a time.
  template <typename Token>
  auto asyncWait(uint32_t slot, Direction d, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this, slot, d](auto handler) {
          Slot& s = slots_[slot];
          if (!s.open || s.ready[d]) {
            complete(std::move(handler),
                     s.open ? asio::error_code() : asio::error::operation_aborted);
            return;
          }
          s.waiter[d] = std::make_unique<Waiter<decltype(handler)>>(std::move(handler), *this);
        },
        token);
  }

 private:
  struct WaitOp {
    virtual ~WaitOp() = default;
    virtual void complete(asio::error_code ec) = 0;
  };
  template <typename Handler>
  struct Waiter final : WaitOp {
    Waiter(Handler h, Reactor& r) : handler(std::move(h)), reactor(r) {}
    void complete(asio::error_code ec) override { reactor.complete(std::move(handler), ec); }
    Handler handler;
    Reactor& reactor;
  };
  struct Slot {
    uint32_t gen = 0;
    bool open = false;
    bool ended[2] = {false, false};
    bool ready[2] = {false, false};
    std::unique_ptr<WaitOp> waiter[2];
  };

  template <typename Handler>
  void complete(Handler handler, asio::error_code ec) {
    auto ex = asio::get_associated_executor(handler, io_.get_executor());
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  void wake(uint32_t slot, Direction d, asio::error_code ec);
  void dispatch(uint64_t key, uint32_t events);
  asio::awaitable<void> pump();

  asio::io_context& io_;
  UniqueFd epfd_;
  // The epoll set as Asio sees it, until detach; never owns epfd_.
  std::optional<asio::posix::stream_descriptor> watcher_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::function<void()> on_events_;
};

// One relayed socket, registered with the calling thread's Reactor for its
// whole life. An owned socket closes its descriptor on close or destruction;
// a borrowed one only forgets it, and its owner closes it right after.
class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket() { close(); }

  // Registers fd with the calling thread's Reactor and takes ownership of it.
  // Returns 0, or the errno of the registration, in which case fd is closed
  // and out is left as it was.
  static int own(UniqueFd fd, Socket& out);
  // Registers fd, which stays its caller's: the caller closes this Socket
  // before it closes fd, since closing fd is what takes it out of the epoll
  // set. Returns 0, or the errno of the registration (out unchanged).
  static int borrow(int fd, Socket& out);

  int native_handle() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Forgets the socket, and closes it when owned; a pending wait completes
  // with operation_aborted.
  void close();

  bool readable() const { return fd_ >= 0 && reactor_->ready(slot_, Reactor::kRead); }
  bool writable() const { return fd_ >= 0 && reactor_->ready(slot_, Reactor::kWrite); }
  // The socket said EAGAIN (or a read came back short): wait for the next edge.
  void drained() {
    if (fd_ >= 0) reactor_->clear(slot_, Reactor::kRead);
  }
  void full() {
    if (fd_ >= 0) reactor_->clear(slot_, Reactor::kWrite);
  }
  // A hang-up or error was signalled: writing can only fail from now on.
  bool failed() const { return fd_ >= 0 && reactor_->ended(slot_, Reactor::kWrite); }

  // Completes once the socket is ready in direction d (at once when it is
  // known to be), or with operation_aborted when it is closed meanwhile.
  // Only for an open socket.
  template <typename Token>
  auto asyncWait(Reactor::Direction d, Token&& token) {
    return reactor_->asyncWait(slot_, d, std::forward<Token>(token));
  }

 private:
  static int registered(int fd, bool owned, Socket& out);

  Reactor* reactor_ = nullptr;
  uint32_t slot_ = 0;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace qr
