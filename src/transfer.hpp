// Copying one direction of a relayed connection.
#pragma once

#include <asio/awaitable.hpp>
#include "base/reactor.hpp"

#include <cstddef>
#include <cstdint>

namespace qr {

enum class Ending { kEof, kError };

// Reads from `from` at most 64 KiB at a time, transforms the bytes in place
// and writes all of them to `to` before the next read, so a slow receiver
// slows the sender down. Logs "EOF" or the failure's text and returns how the
// direction ended. Holds a transfer buffer only while bytes are in flight.
asio::awaitable<Ending> transfer(Socket& from, Socket& to, void (*transform)(uint8_t*, size_t));

}  // namespace qr
