/*
 * Hands each calling thread its own pool, created there on first use.
 */
#include "src/buffer_pool.hpp"

namespace qr {

BufferPool& BufferPool::local() {
  // One per thread, so no lock is needed; destroyed at thread exit with its idle buffers.
  thread_local BufferPool pool;
  return pool;
}

}  // namespace qr
