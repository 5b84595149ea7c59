#include "bench/tool/connect_cycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qr::bench {

CycleDriver::CycleDriver(const sockaddr_in& target, Epoll* epoll, uint32_t requestSize,
                         uint32_t responseSize)
    : target_(target),
      epoll_(epoll),
      responseSize_(responseSize),
      message_(firstEchoMessage(requestSize, responseSize)),
      scratch_(responseSize) {}

int CycleDriver::start(Cycle* c, uint64_t seq) {
  c->startedAt = nowNanos();
  if (int err = startConnect(target_, &c->fd)) return err;
  if (Error err = epoll_->add(c->fd.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, c)) {
    c->fd.reset();
    return EINVAL;
  }
  c->state = Cycle::State::kConnecting;
  c->seq = seq;
  c->got = 0;
  return 0;
}

int CycleDriver::fail(Cycle* c) {
  c->fd.reset();
  c->state = Cycle::State::kIdle;
  return -1;
}

int CycleDriver::onEvent(Cycle* c, uint32_t events) {
  if (c->state == Cycle::State::kConnecting && (events & EPOLLOUT)) {
    // The request fits an empty socket buffer; anything short is a failure
    // (a refused connect shows here as ECONNREFUSED).
    std::memcpy(message_.data() + kHeaderSize, &c->seq, kTagSize);
    ssize_t w = write(c->fd.get(), message_.data(), message_.size());
    if (w != static_cast<ssize_t>(message_.size())) return fail(c);
    c->state = Cycle::State::kAwaiting;
  }
  if (c->state == Cycle::State::kDone) {
    // A held connection that the far side ends or breaks.
    return (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? fail(c) : 0;
  }
  if (c->state != Cycle::State::kAwaiting) {
    return (events & (EPOLLHUP | EPOLLERR)) ? fail(c) : 0;
  }
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return 0;
  // Edge-triggered: read until the answer is whole or the socket is empty.
  while (c->got < responseSize_) {
    ssize_t n = read(c->fd.get(), scratch_.data(), responseSize_ - c->got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) return fail(c);
    if (c->got < kTagSize) {
      size_t part = std::min<size_t>(static_cast<size_t>(n), kTagSize - c->got);
      std::memcpy(c->tag + c->got, scratch_.data(), part);
    }
    c->got += static_cast<uint32_t>(n);
  }
  if (std::memcmp(c->tag, &c->seq, kTagSize) != 0) return fail(c);
  c->state = Cycle::State::kDone;
  return 1;
}

}  // namespace qr::bench
