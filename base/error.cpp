#include "base/error.hpp"

#include <cstring>

namespace qr {

namespace {
const std::string kNoError = "<nil>";
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

Error Error::fromErrno(std::string_view what, int err) {
  return Error(std::string(what) + ": " + errnoText(err), err);
}

Error Error::fromErrno(int err) {
  return Error(errnoText(err), err);
}

const std::string& Error::text() const {
  return text_ ? *text_ : kNoError;
}

}  // namespace qr
