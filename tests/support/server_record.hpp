// A listener directive as tests write it, with no live listener attached.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/context.hpp"

namespace qr::test {

inline Server serverRecord(std::string network, std::string address, uint64_t fd,
                           uint32_t chmod = 0) {
  return Server{.Network = std::move(network),
                .Address = std::move(address),
                .Chmod = chmod,
                .l = nullptr,
                .Fd = fd};
}

}  // namespace qr::test
