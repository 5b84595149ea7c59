// The benchmark upstream: one epoll loop per thread, each with its own
// SO_REUSEPORT listener, so the sink never needs a lock.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/tool/net.hpp"
#include "bench/tool/pattern.hpp"
#include "bench/tool/wire.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

// Size of the per-worker read buffer. onReadable takes a read shorter than this as a sign that the
// socket is drained.
constexpr size_t kReadSize = 1 << 20;

// Owned through the raw pointer stored as its epoll data, and deleted by run() once a handler
// returns false. The header is gathered first; after that, h.mode decides which of the field
// groups below is used.
struct Conn {
  UniqueFd fd;
  uint8_t header[kHeaderSize];
  size_t headerGot = 0;
  Header h;
  // Upload: payload bytes seen, and where the stream first went wrong.
  uint64_t got = 0;
  uint64_t firstMismatch = kNoMismatch;
  bool answered = false;
  // Echo: bytes of the current request seen, and its sequence tag.
  uint32_t requestGot = 0;
  uint8_t tag[kTagSize];
  // Responses not yet accepted by the socket.
  std::string out;
  size_t outSent = 0;
  bool wantWrite = false;
};

// Every connection of a worker shares its listener, epoll set and read buffer, and only run() on
// the worker's own thread touches them. The pattern is only read.
class Worker {
 public:
  Worker(UniqueFd listener, const Pattern& pattern)
      : listener_(std::move(listener)), pattern_(pattern), buf_(kReadSize) {}

  void run() {
    // The listener is registered with a null data pointer, which is how run() tells accept events
    // apart from connection events.
    if (Error err = epoll_.add(listener_.get(), EPOLLIN, nullptr)) {
      std::fprintf(stderr, "qrbench server: %s\n", err.text().c_str());
      return;
    }
    epoll_event events[256];
    for (;;) {
      int n = epoll_.wait(events, 256, -1);
      for (int i = 0; i < n; ++i) {
        auto* conn = static_cast<Conn*>(events[i].data.ptr);
        if (!conn) {
          acceptAll();
          continue;
        }
        bool alive = true;
        // Hang-up and error events also go through onReadable, whose read then returns 0 or fails
        // and ends the connection.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) alive = onReadable(conn);
        if (alive && (events[i].events & EPOLLOUT)) alive = flush(conn);
        if (!alive) delete conn;
      }
    }
  }

 private:
  void acceptAll() {
    for (;;) {
      // Accepts until accept4 fails, which includes EAGAIN once the queue is empty.
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto conn = std::make_unique<Conn>();
      conn->fd.reset(fd);
      setNoDelay(fd);
      // Ownership passes to the epoll data only when add succeeds. Otherwise unique_ptr frees the
      // Conn, and its UniqueFd closes the socket.
      if (!epoll_.add(fd, EPOLLIN, conn.get())) conn.release();
    }
  }

  // Reads until the socket is drained (a short read says so without the extra
  // call that would only return EAGAIN). False when the connection is done.
  bool onReadable(Conn* c) {
    for (;;) {
      ssize_t n = read(c->fd.get(), buf_.data(), buf_.size());
      // EAGAIN and EINTR keep the connection open. Every other error closes it.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) {
        // Reached on EOF before the upload verdict was sent; it reports how many payload bytes
        // arrived.
        if (c->headerGot == kHeaderSize && c->h.mode == Mode::kUpload && !c->answered) {
          std::printf("{\"event\":\"upload_cut\",\"expected\":%llu,\"got\":%llu}\n",
                      static_cast<unsigned long long>(c->h.uploadBytes),
                      static_cast<unsigned long long>(c->got));
          std::fflush(stdout);
        }
        return false;
      }
      if (!consume(c, buf_.data(), static_cast<size_t>(n))) return false;
      // A stream echo that could not send everything reads no more until it
      // has: flush() waits for writability only, so the sender is held back.
      if (c->wantWrite && c->h.mode == Mode::kStream) return true;
      if (static_cast<size_t>(n) < buf_.size()) return true;
    }
  }

  bool consume(Conn* c, const uint8_t* p, size_t n) {
    // The header may be split across reads. Its bytes are buffered until kHeaderSize are in, and
    // the rest of the same read goes on to the mode handler.
    if (c->headerGot < kHeaderSize) {
      size_t take = std::min(n, kHeaderSize - c->headerGot);
      std::memcpy(c->header + c->headerGot, p, take);
      c->headerGot += take;
      p += take;
      n -= take;
      if (c->headerGot < kHeaderSize) return true;
      if (!decodeHeader(c->header, &c->h)) {
        std::fprintf(stderr, "qrbench server: bad header, closing connection\n");
        return false;
      }
    }
    if (n == 0) return true;
    switch (c->h.mode) {
      case Mode::kUpload:
        return consumeUpload(c, p, n);
      case Mode::kStream:
        return consumeStream(c, p, n);
      // Any mode other than upload and stream is handled as echo.
      default:
        return consumeEcho(c, p, n);
    }
  }

  // Sends the bytes straight back; only what the socket does not take now is
  // copied, to be flushed when it becomes writable.
  bool consumeStream(Conn* c, const uint8_t* p, size_t n) {
    // Writes directly only when nothing is queued, so new bytes never overtake queued ones.
    if (c->out.empty()) {
      ssize_t w = write(c->fd.get(), p, n);
      // On EAGAIN or EINTR, nothing is written and all n bytes are queued below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
      }
      if (n == 0) return true;
    }
    c->out.append(reinterpret_cast<const char*>(p), n);
    return flush(c);
  }

  bool consumeUpload(Conn* c, const uint8_t* p, size_t n) {
    // The min keeps this from underflowing once got passes uploadBytes. Example: uploadBytes 100,
    // got 90, n 20 gives expected 10 and inStream 10. If those 10 match (at == 10), the 10 extra
    // bytes still set firstMismatch to 100.
    uint64_t expected = c->h.uploadBytes - std::min(c->got, c->h.uploadBytes);
    size_t inStream = static_cast<size_t>(std::min<uint64_t>(n, expected));
    if (c->firstMismatch == kNoMismatch) {
      size_t at = pattern_.firstMismatch(c->got, p, inStream);
      // Bytes past the announced length are an error too.
      if (at < inStream || n > inStream) c->firstMismatch = c->got + at;
    }
    c->got += n;
    // The verdict goes out once, when got first reaches uploadBytes. Later bytes are only counted.
    if (c->got < c->h.uploadBytes || c->answered) return true;
    c->answered = true;
    UploadResult r;
    r.firstMismatch = c->firstMismatch;
    r.matched = c->firstMismatch == kNoMismatch ? c->h.uploadBytes : c->firstMismatch;
    uint8_t wire[kUploadResultSize];
    encodeResult(r, wire);
    c->out.append(reinterpret_cast<const char*>(wire), sizeof wire);
    std::printf("{\"event\":\"upload_checked\",\"bytes\":%llu,\"matched\":%llu,\"verified\":%s}\n",
                static_cast<unsigned long long>(c->h.uploadBytes),
                static_cast<unsigned long long>(r.matched),
                r.firstMismatch == kNoMismatch ? "true" : "false");
    std::fflush(stdout);
    return flush(c);
  }

  bool consumeEcho(Conn* c, const uint8_t* p, size_t n) {
    while (n > 0) {
      // take is capped at what remains of the current request, so one read can finish several
      // requests. Each finished request queues its tag followed by filler, for responseSize bytes
      // in total.
      size_t take = std::min<size_t>(n, c->h.requestSize - c->requestGot);
      if (c->requestGot < kTagSize) {
        size_t tagPart = std::min(take, kTagSize - c->requestGot);
        std::memcpy(c->tag + c->requestGot, p, tagPart);
      }
      c->requestGot += static_cast<uint32_t>(take);
      p += take;
      n -= take;
      if (c->requestGot == c->h.requestSize) {
        c->requestGot = 0;
        c->out.append(reinterpret_cast<const char*>(c->tag), kTagSize);
        c->out.append(c->h.responseSize - kTagSize, 'r');
      }
    }
    return flush(c);
  }

  bool flush(Conn* c) {
    // EINTR retries the write. EAGAIN arms EPOLLOUT once and leaves the rest queued.
    while (c->outSent < c->out.size()) {
      ssize_t w = write(c->fd.get(), c->out.data() + c->outSent, c->out.size() - c->outSent);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        if (!c->wantWrite) {
          c->wantWrite = true;
          bool stream = c->h.mode == Mode::kStream;
          // A stream drops EPOLLIN while it is backlogged, so nothing more is read until the queue
          // drains. Other modes keep reading.
          epoll_.modify(c->fd.get(), stream ? EPOLLOUT : EPOLLIN | EPOLLOUT, c);
        }
        return true;
      }
      if (w < 0) return false;
      c->outSent += static_cast<size_t>(w);
    }
    c->out.clear();
    c->outSent = 0;
    // Once everything is sent, interest returns to EPOLLIN only, so the socket's constant
    // writability does not wake the loop.
    if (c->wantWrite) {
      c->wantWrite = false;
      epoll_.modify(c->fd.get(), EPOLLIN, c);
    }
    return true;
  }

  UniqueFd listener_;
  const Pattern& pattern_;
  std::vector<uint8_t> buf_;
  Epoll epoll_;
};

}  // namespace

int runServer(const Args& args) {
  sockaddr_in addr{};
  if (Error err = parseEndpoint(args.text("listen", ""), &addr)) {
    std::fprintf(stderr, "qrbench server: --listen: %s\n", err.text().c_str());
    return 2;
  }
  int threads = static_cast<int>(args.integer("threads", 1));
  if (threads < 1) threads = 1;
  // Static, so it outlives every worker that holds a reference to it.
  static const Pattern pattern;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    UniqueFd listener;
    // Each worker gets its own listener on the same address, and the kernel spreads new
    // connections across them.
    if (Error err = listenOn(addr, true, &listener)) {
      std::fprintf(stderr, "qrbench server: %s\n", err.text().c_str());
      return 1;
    }
    workers.push_back(std::make_unique<Worker>(std::move(listener), pattern));
  }
  std::vector<std::thread> running;
  // The threads capture workers by reference; the vector is not changed after this point. Worker 0
  // runs on the calling thread, and run() returns only if registering its listener fails.
  for (int i = 1; i < threads; ++i) running.emplace_back([&, i] { workers[i]->run(); });
  workers[0]->run();
  for (auto& t : running) t.join();
  return 0;
}

}  // namespace qr::bench
