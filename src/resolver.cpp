#include "src/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "src/engine_thread.hpp"
#include "src/reactor.hpp"

namespace qr {

namespace {

// Threads of the shared pool: enough that a few slow lookups leave room for
// others; few, since each one only ever waits.
constexpr size_t kSharedThreads = 8;
// Lookups waiting for a thread; beyond this a new one fails at once instead
// of joining a queue that could not be served within any caller's limit.
constexpr size_t kSharedQueue = 1024;

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// One lookup, shared by its caller and the pool thread that serves it.
struct ResolverPool::Request {
  std::string host, port;
  asio::any_io_executor ex;                  // the caller's; the answer is posted there
  std::shared_ptr<const Doorbell> doorbell;  // rung after that post
  std::atomic<bool> abandoned{false};        // the caller has stopped waiting
  // Written by the pool thread before it posts the answer; read on ex after.
  Endpoints endpoints;
  std::string error;
  // Touched only on ex's thread.
  bool answered = false;
  Reactor::Timer* timer = nullptr;  // the caller's wait, while it waits
};

ResolverPool& ResolverPool::shared() {
  static ResolverPool* pool = new ResolverPool(kSharedThreads, kSharedQueue, getaddrinfoLookup);
  return *pool;
}

ResolverPool::ResolverPool(size_t max_threads, size_t max_queued, LookupFn fn)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      fn_(std::move(fn)) {
  // Once a thread runs, recording it must not be able to fail.
  threads_.reserve(max_threads_);
}

ResolverPool::~ResolverPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

asio::awaitable<Error> ResolverPool::lookup(std::string host, std::string port,
                                            std::chrono::milliseconds limit, Endpoints& out) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<Request>();
  r->host = host;
  r->port = port;
  r->ex = ex;
  Reactor* reactor = Reactor::current();
  r->doorbell = reactor->doorbell();
  Reactor::Timer timer(*reactor);
  // However this coroutine ends, a late answer must find no timer to touch
  // and a queued lookup must not be started any more.
  struct Leave {
    Request& r;
    ~Leave() {
      r.timer = nullptr;
      r.abandoned.store(true);
    }
  } leave{*r};
  r->timer = &timer;
  std::string refused = submit(r);
  if (!refused.empty()) co_return Error("lookup " + host + ": " + refused);
  asio::error_code ec;
  co_await timer.asyncWaitFor(limit, asio::redirect_error(asio::use_awaitable, ec));
  // The answer may have come just as the limit passed: it wins.
  if (!r->answered) co_return Error("lookup " + host + ": timed out after " + durationText(limit));
  if (!r->error.empty()) co_return Error("lookup " + host + ": " + r->error);
  out = std::move(r->endpoints);
  co_return Error();
}

std::string ResolverPool::submit(std::shared_ptr<Request> r) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= max_queued_) return "too many lookups waiting";
  if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.push_back(engineThread([this] { serve(); }));
    } catch (const std::exception& e) {
      // With a thread left the lookup still gets its turn.
      if (threads_.empty()) return std::string("no resolver thread: ") + e.what();
    }
  }
  queue_.push_back(std::move(r));
  work_.notify_one();
  return {};
}

void ResolverPool::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::shared_ptr<Request> r = std::move(queue_.front());
    queue_.pop_front();
    if (r->abandoned.load()) continue;
    lock.unlock();
    std::string error;
    Endpoints endpoints;
    try {
      error = fn_(r->host, r->port, endpoints);
    } catch (const std::exception& e) {
      error = e.what();
    }
    r->endpoints = std::move(endpoints);
    r->error = std::move(error);
    asio::post(r->ex, [r] {
      r->answered = true;
      if (r->timer) r->timer->cancel();
    });
    r->doorbell->ring();
    lock.lock();
  }
}

std::string getaddrinfoLookup(const std::string& host, const std::string& port,
                              ResolverPool::Endpoints& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Only families this host has an address of: no IPv6 answers to dial on a
  // host without IPv6.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc == EAI_SYSTEM) return errnoText(errno);
  if (rc != 0) return ::gai_strerror(rc);
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return "no address found";
  return {};
}

}  // namespace qr
