// Turning an inherited descriptor back into a listener.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "daemon/listener.hpp"

namespace qr {

// Wraps descriptor fd, which must be a listening stream socket of a family
// the relay serves (TCP over IPv4 or IPv6, or Unix-domain), as a listener
// named name. The kind of socket is read from the descriptor itself. On
// success the descriptor becomes close-on-exec and non-blocking and out owns
// it under the same number. On error ("file <name>: <reason>") the caller
// still owns fd.
Error listenerFromFd(int fd, const std::string& name, std::shared_ptr<stoppableListener>& out);

}  // namespace qr
