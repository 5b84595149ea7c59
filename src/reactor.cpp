#include "src/reactor.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace qr {

namespace {

thread_local Reactor* t_current = nullptr;

// Events collected per epoll_wait; more are fetched at once when all came.
constexpr int kBatch = 256;
// The doorbell's key in the epoll set; no slot ever has this generation and
// index together.
constexpr uint64_t kDoorbellKey = ~uint64_t{0};

uint64_t keyOf(uint32_t slot, uint32_t gen) {
  return (uint64_t{gen} << 32) | slot;
}

}  // namespace

Doorbell::Doorbell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) throw std::system_error(errno, std::system_category(), "eventfd");
}

void Doorbell::ring() const {
  // Orders the caller's queuing of work before the look at the flag; pairs
  // with the fence in sleeping(true).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_relaxed)) return;
  uint64_t one = 1;
  // Fails only with EAGAIN, when the counter is full: then it is rung already.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Doorbell::sleeping(bool yes) const {
  sleeping_.store(yes, std::memory_order_relaxed);
  // Orders the raised flag before the loop's last look at its queue.
  if (yes) std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Doorbell::clear() const {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

Reactor::Reactor(asio::io_context& io)
    : io_(io), epfd_(::epoll_create1(EPOLL_CLOEXEC)), doorbell_(std::make_shared<Doorbell>()) {
  if (!epfd_) throw std::system_error(errno, std::system_category(), "epoll_create1");
  // Level-triggered: a ring that lands while the loop is awake keeps the
  // eventfd readable, so the next epoll_wait returns at once.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kDoorbellKey;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, doorbell_->fd(), &ev) != 0) {
    throw std::system_error(errno, std::system_category(), "epoll_ctl");
  }
}

Reactor::~Reactor() {
  detach();
}

void Reactor::detach() {
  // Every pending wait goes back to io, aborted: the tasks waiting here are
  // destroyed with io's queue, while this Reactor, which they use on their
  // way out, still exists.
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    wake(slot, kRead, asio::error::operation_aborted);
    wake(slot, kWrite, asio::error::operation_aborted);
  }
  auto timers = std::move(timers_);
  timers_.clear();
  deadlines_ = {};
  for (auto& [id, op] : timers) op->complete(asio::error::operation_aborted);
}

void Reactor::run() {
  while (turn(std::chrono::milliseconds(-1))) {
  }
}

void Reactor::runFor(std::chrono::milliseconds d) {
  // Events are handed out even while io has no task of its own to keep it
  // going.
  auto work = asio::make_work_guard(io_);
  auto end = Clock::now() + d;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (io_.stopped()) io_.restart();
    turn(std::chrono::ceil<std::chrono::milliseconds>(end - now));
  }
}

bool Reactor::turn(std::chrono::milliseconds max_wait) {
  // The turn runs the handlers queued before it began, as Asio's own loop
  // does: a task that keeps yielding queues itself behind the marker, so the
  // sockets' events are looked at between its steps.
  const uint64_t t = ++turns_;
  asio::post(io_, [this, t] { marked_ = t; });
  bool more = false;
  while (io_.poll_one() != 0) {
    if (marked_ != t) continue;
    // Work queued during the turn is left: look at the events without
    // sleeping. One handler more tells whether there is any.
    more = io_.poll_one() != 0;
    break;
  }
  // A stop from another thread rings after it, so it is seen here or ends
  // the wait below at once.
  if (io_.stopped()) return false;
  if (on_turn_end_) on_turn_end_();
  int timeout = more ? 0 : waitMillis(max_wait);
  const bool may_sleep = timeout != 0;
  if (may_sleep) {
    // Work queued by another thread before the flag went up did not ring:
    // one more look (which runs what it finds) before sleeping.
    doorbell_->sleeping(true);
    if (io_.stopped() || io_.poll_one() != 0) timeout = 0;
  }
  epoll_event events[kBatch];
  int n;
  do {
    n = ::epoll_wait(epfd_.get(), events, kBatch, timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kDoorbellKey) {
        doorbell_->clear();
      } else {
        dispatch(events[i].data.u64, events[i].events);
      }
    }
    timeout = 0;
  } while (n == kBatch);
  if (may_sleep) doorbell_->sleeping(false);
  expireTimers();
  return true;
}

int Reactor::waitMillis(std::chrono::milliseconds max_wait) {
  while (!deadlines_.empty() && !timers_.contains(deadlines_.top().id)) deadlines_.pop();
  if (deadlines_.empty()) return max_wait.count() < 0 ? -1 : static_cast<int>(max_wait.count());
  // Rounded up, so that the wait never ends just before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.top().at - Clock::now());
  if (max_wait.count() >= 0) left = std::min(left, max_wait);
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

uint64_t Reactor::addTimer(Clock::time_point at, std::unique_ptr<WaitOp> op) {
  uint64_t id = next_timer_++;
  deadlines_.push({at, id});
  timers_.emplace(id, std::move(op));
  return id;
}

void Reactor::cancelTimer(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto op = std::move(it->second);
  timers_.erase(it);
  op->complete(asio::error::operation_aborted);
}

void Reactor::expireTimers() {
  auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.top().at <= now) {
    uint64_t id = deadlines_.top().id;
    deadlines_.pop();
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled
    auto op = std::move(it->second);
    timers_.erase(it);
    op->complete({});
  }
}

Reactor* Reactor::current() {
  return t_current;
}
void Reactor::setCurrent(Reactor* r) {
  t_current = r;
}

int Reactor::add(int fd, uint32_t& slot, Interest interest) {
  if (free_.empty()) {
    free_.push_back(static_cast<uint32_t>(slots_.size()));
    slots_.emplace_back();
  }
  uint32_t candidate = free_.back();
  Slot& s = slots_[candidate];
  epoll_event ev{};
  ev.events = EPOLLET | (interest == kReadOnly ? EPOLLIN : EPOLLIN | EPOLLOUT | EPOLLRDHUP);
  ev.data.u64 = keyOf(candidate, s.gen);
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return errno;
  free_.pop_back();
  s.open = true;
  s.ended[kRead] = s.ended[kWrite] = false;
  // A fresh socket may have data or room already; the first read or write
  // finds out, and an edge cannot be missed because registration reports
  // whatever is pending.
  s.ready[kRead] = s.ready[kWrite] = true;
  slot = candidate;
  return 0;
}

void Reactor::remove(uint32_t slot) {
  Slot& s = slots_[slot];
  s.open = false;
  // Events still queued for the old registration carry the old generation.
  ++s.gen;
  wake(slot, kRead, asio::error::operation_aborted);
  wake(slot, kWrite, asio::error::operation_aborted);
  free_.push_back(slot);
}

void Reactor::unwatch(uint32_t slot, int fd) {
  remove(slot);
  // Only fails when fd was never registered or is already closed, and then
  // there is nothing left to take out.
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Reactor::wake(uint32_t slot, Direction d, asio::error_code ec) {
  if (auto w = std::move(slots_[slot].waiter[d])) w->complete(ec);
}

void Reactor::dispatch(uint64_t key, uint32_t events) {
  uint32_t slot = static_cast<uint32_t>(key);
  if (slot >= slots_.size() || slots_[slot].gen != static_cast<uint32_t>(key >> 32)) return;
  Slot& s = slots_[slot];
  if (!s.open) return;
  // Errors and hang-ups wake both directions: the next read or write reports them.
  // A peer's half close ends only our reading; a hang-up or error ends both.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.ended[kRead] = true;
  if (events & (EPOLLHUP | EPOLLERR)) s.ended[kWrite] = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    s.ready[kRead] = true;
    wake(slot, kRead, {});
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    s.ready[kWrite] = true;
    wake(slot, kWrite, {});
  }
}

int Socket::registered(int fd, bool owned, Socket& out) {
  Reactor* reactor = Reactor::current();
  uint32_t slot = 0;
  if (int err = reactor->add(fd, slot)) return err;
  out.close();
  out.reactor_ = reactor;
  out.slot_ = slot;
  out.fd_ = fd;
  out.owned_ = owned;
  return 0;
}

int Socket::own(UniqueFd fd, Socket& out) {
  int err = registered(fd.get(), true, out);
  if (err == 0) fd.release();  // out closes it from now on
  return err;
}

int Socket::borrow(int fd, Socket& out) {
  return registered(fd, false, out);
}

Socket::Socket(Socket&& other) noexcept
    : reactor_(other.reactor_),
      slot_(other.slot_),
      fd_(std::exchange(other.fd_, -1)),
      owned_(other.owned_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    reactor_ = other.reactor_;
    slot_ = other.slot_;
    fd_ = std::exchange(other.fd_, -1);
    owned_ = other.owned_;
  }
  return *this;
}

void Socket::close() {
  if (fd_ < 0) return;
  reactor_->remove(slot_);
  int fd = std::exchange(fd_, -1);
  if (owned_) ::close(fd);
}

}  // namespace qr
