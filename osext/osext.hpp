// Locating the executable file of the running process.
#pragma once

#include <string>

#include "base/error.hpp"

namespace qr {

// Stores in out the path of this process's executable, read from the
// /proc/self/exe link and cleaned lexically. The path is what the kernel
// recorded at exec time: if the file has since been deleted it carries the
// kernel's " (deleted)" suffix and no longer names a file. On failure out is
// left alone and the error is that of reading the link ("readlink
// /proc/self/exe: <reason>").
Error Executable(std::string& out);

}  // namespace qr
