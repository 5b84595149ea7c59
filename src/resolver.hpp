// Host-name lookups for the relay's upstream, off the workers' threads.
//
// getaddrinfo blocks, for as long as the name server takes. The lookups run
// on a small pool of threads shared by the whole process, so a slow lookup
// holds one pool thread and never a worker, and several lookups are in flight
// at once instead of one after another. Every lookup has a time limit: a
// caller whose lookup has not answered in time gets an error and goes on; the
// lookup itself cannot be interrupted and finishes on its pool thread, its
// answer discarded. Lookups beyond the pool's threads wait in a bounded queue.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace qr {

class ResolverPool {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;
  // Resolves host and port into out, blocking; returns an empty text on
  // success, else why it failed.
  using LookupFn =
      std::function<std::string(const std::string& host, const std::string& port, Endpoints& out)>;

  // The process's pool, running getaddrinfo. Never destroyed: a thread may be
  // inside getaddrinfo when the process ends, and nothing waits for it.
  static ResolverPool& shared();

  // Up to max_threads threads, started as lookups need them; up to max_queued
  // lookups waiting for a thread. The lookup function runs on those threads.
  ResolverPool(size_t max_threads, size_t max_queued, LookupFn fn);
  // Lets running lookups finish (their answers go nowhere) and joins.
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // Looks host:port up and completes on the calling coroutine's executor,
  // which must be the io_context of the calling thread's Reactor loop
  // (Reactor::current()), outliving this pool.
  // Returns the endpoints in out, or the error "lookup <host>: <reason>":
  // the lookup's own failure, "timed out after <limit>" when it has not
  // answered within limit, or a full queue. Never waits longer than limit.
  // host and port are copied: the coroutine may start after the caller's
  // temporaries are gone.
  asio::awaitable<Error> lookup(std::string host, std::string port, std::chrono::milliseconds limit,
                                Endpoints& out);

 private:
  struct Request;
  // Queues r; returns an error text when it cannot be queued.
  std::string submit(std::shared_ptr<Request> r);
  void serve();

  const size_t max_threads_, max_queued_;
  const LookupFn fn_;
  std::mutex mu_;  // guards everything below; lookups are not the data path
  std::condition_variable work_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// getaddrinfo for a TCP connection, as ResolverPool::LookupFn.
std::string getaddrinfoLookup(const std::string& host, const std::string& port,
                              ResolverPool::Endpoints& out);

}  // namespace qr
