// Listeners for in-process tests of the listener and the relay engine.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/listener.hpp"

namespace qr::test {

// A stoppable listener named "client" on 127.0.0.1 and a port the kernel
// chose (and holds for the listener's life).
std::shared_ptr<stoppableListener> loopbackListener();

// The port a listener's address ends in.
uint16_t portOf(const Listener& l);

}  // namespace qr::test
