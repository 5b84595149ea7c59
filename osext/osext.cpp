#include "osext/osext.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"

#if !defined(__linux__)
#include <sys/utsname.h>
#endif

namespace qr {

#if defined(__linux__)

namespace {

Error readLink(const char* path, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path, buf.data(), buf.size());
    if (n < 0) return Error::fromErrno(std::string("readlink ") + path, errno);
    // A full buffer may mean a truncated target; retry with more room.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return Error();
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Error Executable(std::string& out) {
  std::string target;
  if (Error err = readLink("/proc/self/exe", target)) return err;
  out = cleanPath(target);
  return Error();
}

#else

// Only Linux keeps the link this relies on.
Error Executable(std::string&) {
  utsname un{};
  std::string system = ::uname(&un) == 0 ? un.sysname : "unknown";
  return Error("ExecPath not implemented for " + system);
}

#endif

}  // namespace qr
