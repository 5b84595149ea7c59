#include "src/reactor.hpp"

#include <sys/epoll.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

namespace qr {

namespace {

thread_local Reactor* t_current = nullptr;

// Events collected per epoll_wait; more are fetched at once when all came.
constexpr int kBatch = 256;

uint64_t keyOf(uint32_t slot, uint32_t gen) {
  return (uint64_t{gen} << 32) | slot;
}

}  // namespace

Reactor::Reactor(asio::io_context& io) : io_(io), epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epfd_) throw std::system_error(errno, std::system_category(), "epoll_create1");
  watcher_.emplace(io, epfd_.get());
  asio::co_spawn(io_, pump(), asio::detached);
}

Reactor::~Reactor() {
  detach();
}

void Reactor::detach() {
  // The epoll descriptor is epfd_'s to close.
  if (watcher_) watcher_->release();
  watcher_.reset();
  // Every pending wait goes back to io, aborted: the tasks waiting here are
  // destroyed with io's queue, while this Reactor, which they use on their
  // way out, still exists.
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    wake(slot, kRead, asio::error::operation_aborted);
    wake(slot, kWrite, asio::error::operation_aborted);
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

asio::awaitable<void> Reactor::pump() {
  epoll_event events[kBatch];
  for (;;) {
    asio::error_code ec;
    co_await watcher_->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !watcher_) co_return;
    int n;
    do {
      n = ::epoll_wait(epfd_.get(), events, kBatch, 0);
      for (int i = 0; i < n; ++i) dispatch(events[i].data.u64, events[i].events);
    } while (n == kBatch);
    if (on_events_) on_events_();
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
