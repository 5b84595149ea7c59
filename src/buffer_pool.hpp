// Transfer buffers, drawn per worker thread.
//
// A direction holds a buffer only between a read and the end of the write
// that follows it, so an idle connection holds none. Buffers are recycled
// through a per-thread free list instead of being freed: faulting in fresh
// pages for every connection costs more than the relaying itself. Both
// directions of a connection live on one worker, so the list needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/relay_stats.hpp"

namespace qr {

// Each read moves at most this much: large enough that a bulk stream needs few
// system calls, small enough to stay in the cache while it is complemented.
inline constexpr size_t kTransferBufferSize = 65536;

class BufferPool {
 public:
  using Buffer = std::unique_ptr<uint8_t[]>;

  // The pool of the calling thread.
  static BufferPool& local();

  Buffer take() {
    if (free_.empty()) return Buffer(new uint8_t[kTransferBufferSize]);  // not zero-filled
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  void give(Buffer b) {
    // Enough idle buffers to cover the directions of one worker that are
    // moving data at the same moment; beyond that a burst has passed and the
    // memory goes back to the allocator.
    if (free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::vector<Buffer> free_;
};

// Returns its buffer to the pool of the thread it was taken on.
class PooledBuffer {
 public:
  PooledBuffer() : buf_(BufferPool::local().take()) {
    relayStats().buffersTaken.fetch_add(1, std::memory_order_relaxed);
  }
  ~PooledBuffer() {
    BufferPool::local().give(std::move(buf_));
    relayStats().buffersTaken.fetch_sub(1, std::memory_order_relaxed);
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  uint8_t* data() { return buf_.get(); }

 private:
  BufferPool::Buffer buf_;
};

}  // namespace qr
