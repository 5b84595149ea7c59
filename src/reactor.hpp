// Edge-triggered readiness, deadlines and the event loop of one worker thread.
//
// Asio's own reactor re-arms epoll with an epoll_ctl call for every readiness
// wait, and its reads try the socket first, which returns EAGAIN whenever no
// data is queued: with small request/response traffic that is one wasted
// system call per message and direction. Here every socket is registered once,
// edge-triggered for reading and writing, in an epoll set of the worker's own,
// and the worker blocks in that set itself: the io_context is only the queue
// of ready handlers, with no Asio I/O object or timer on it, so Asio never
// makes a reactor of its own and running its handlers costs no system call.
// A socket remembers what it signalled until the relay learns otherwise (a
// short read, EAGAIN), so it never asks the kernel a question whose answer is
// already known.
//
// Since the loop sleeps in epoll_wait and not in Asio, work handed to the
// io_context from another thread must also ring the Reactor's doorbell (an
// eventfd in the epoll set), or it waits for the next unrelated event.
//
// A Reactor, its Sockets and Timers belong to one thread: the one that runs
// the Reactor's loop. Only ring() may be called from other threads. Nothing
// here takes a lock.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace qr {

// An eventfd that wakes a Reactor's loop. Shared, so that a thread that
// answers late (a name lookup) can ring it safely after the worker is gone.
//
// A ring costs a write, and the loop's next wait a read, so it is sounded only
// while the loop is about to sleep or sleeping: a loop that is awake looks at
// its queue before it sleeps anyway. The loop raises its flag and then looks
// at its queue; a ringing thread queues its work and then looks at the flag;
// with a full fence on each side at least one of them sees the other, so work
// is never left queued behind a sleeping loop.
class Doorbell {
 public:
  // Throws std::system_error when the eventfd cannot be made.
  Doorbell();
  // Wakes the loop if it sleeps or is about to; any thread, after queuing the
  // work. A ring with the loop not yet in its wait makes that wait return at
  // once, so a ring can never be lost.
  void ring() const;
  // The loop's thread: about to sleep (then it looks at its queue once more),
  // or awake again.
  void sleeping(bool yes) const;
  // Takes the rings back (the loop's thread, after it woke).
  void clear() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  mutable std::atomic<bool> sleeping_{false};
};

class Reactor {
 public:
  using Clock = std::chrono::steady_clock;
  class Timer;

  enum Direction { kRead = 0, kWrite = 1 };

  // What a registration watches: both directions (a relayed socket), or
  // reading only (a listening socket, which is never written).
  enum Interest { kReadWrite, kReadOnly };

  // Creates the epoll set and the doorbell for the loop that runs io's
  // handlers. May run on any thread; from the first turn on the Reactor
  // belongs to the thread that runs it. Throws std::system_error when a
  // descriptor cannot be made (out of descriptors).
  explicit Reactor(asio::io_context& io);
  // See detach.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Runs turns until io is stopped. io must have work (a work guard) for as
  // long as the loop should run: io stops itself once it has none. A handler
  // that throws ends run with its exception; calling run again goes on.
  void run();
  // One turn: runs the handlers that were queued when it began (a task that
  // keeps yielding must not keep the sockets' events waiting), then
  // the end-of-turn function, then waits at most max_wait (when no handler is
  // left; a negative one waits for as long as it takes) for socket events,
  // a ring or the nearest deadline, and hands what came to io. Returns false,
  // without waiting, once io is stopped.
  bool turn(std::chrono::milliseconds max_wait);
  // Runs turns for about d, keeping io going meanwhile (tests).
  void runFor(std::chrono::milliseconds d);

  // Wakes the loop from another thread: call after posting work to io there.
  // Also after io.stop(), so that the loop sees it.
  void ring() const { doorbell_->ring(); }
  std::shared_ptr<const Doorbell> doorbell() const { return doorbell_; }

  // Hands every pending socket wait and timer back to io, aborted. Call
  // after io has stopped and before it is destroyed, with the Reactor
  // outliving io: destroying io then destroys the waiting tasks, which still
  // use the Reactor on their way out.
  void detach();

  // Called on the loop's thread at the end of each turn, once the ready
  // handlers have run and before the loop waits. Set before the loop runs.
  void onTurnEnd(std::function<void()> fn) { on_turn_end_ = std::move(fn); }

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
  struct Deadline {
    Clock::time_point at;
    uint64_t id;
    bool operator>(const Deadline& o) const { return at > o.at; }
  };

  void wake(uint32_t slot, Direction d, asio::error_code ec);
  void dispatch(uint64_t key, uint32_t events);
  // Starts a timer wait; returns its id (never 0).
  uint64_t addTimer(Clock::time_point at, std::unique_ptr<WaitOp> op);
  // Completes the timer's wait with operation_aborted, if it still waits.
  void cancelTimer(uint64_t id);
  // Completes the waits whose deadline has passed.
  void expireTimers();
  // How long epoll_wait may sleep: the nearest deadline, at most max_wait.
  int waitMillis(std::chrono::milliseconds max_wait);

  asio::io_context& io_;
  UniqueFd epfd_;
  std::shared_ptr<const Doorbell> doorbell_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  // Waiting timers by id; a cancelled one leaves its Deadline behind, which
  // is skipped when it comes up.
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  std::unordered_map<uint64_t, std::unique_ptr<WaitOp>> timers_;
  uint64_t next_timer_ = 1;
  // The turn whose marker ran last; a stale marker (of a turn that ended by
  // a stop or an exception) writes an older number, which no turn waits for.
  uint64_t turns_ = 0, marked_ = 0;
  std::function<void()> on_turn_end_;
};

// A wait until a deadline, on a Reactor's loop (its thread only). One wait at
// a time; destroying the Timer cancels its wait.
class Reactor::Timer {
 public:
  explicit Timer(Reactor& r) : reactor_(r) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Completes (on the io_context, never inline) once d has passed, or with
  // operation_aborted when cancelled first. Starting a wait cancels the
  // previous one.
  template <typename Token>
  auto asyncWaitFor(std::chrono::milliseconds d, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this, at = Clock::now() + d](auto handler) {
          cancel();
          id_ = reactor_.addTimer(
              at, std::make_unique<Waiter<decltype(handler)>>(std::move(handler), reactor_));
        },
        token);
  }
  // Ends the pending wait, if any, with operation_aborted.
  void cancel() {
    if (id_ != 0) reactor_.cancelTimer(std::exchange(id_, 0));
  }

 private:
  Reactor& reactor_;
  uint64_t id_ = 0;  // of the last wait; it may have completed since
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
