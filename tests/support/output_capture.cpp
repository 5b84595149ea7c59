/*
 * Redirects standard error, or the logger, into unlinked temporary files so tests can read the
 * output back as text. Each capture object holds a CaptureFile. It points its target at that
 * file's descriptor when constructed and points it back when destroyed. A failed system call
 * becomes a std::system_error that carries errno.
 */
#include "tests/support/output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/logger.hpp"

namespace qr::test {

namespace {
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

CaptureFile::CaptureFile() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkostemp replaces the six X characters in place, so path then
  // names the real file.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qr-capture-XXXXXX";
  // The unlink below leaves the file reachable only through fd_, so the file disappears when the
  // descriptor closes.
  fd_.reset(::mkostemp(path.data(), O_APPEND | O_CLOEXEC));
  if (!fd_) fail("mkostemp");
  ::unlink(path.c_str());
}

std::string CaptureFile::contents() const {
  std::string out;
  char buf[4096];
  // pread reads at an explicit offset and leaves the descriptor's own position alone, so reading
  // back never disturbs later writes.
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd_.get(), buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("pread");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// F_DUPFD_CLOEXEC with 3 keeps the saved copy of standard error above 0, 1 and 2 and out of child
// processes. Because file_ is declared first, it already exists when dup2 runs.
StderrCapture::StderrCapture() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)) {
  if (!saved_) fail("dup stderr");
  if (::dup2(file_.fd(), STDERR_FILENO) < 0) fail("dup2");
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_.get(), STDERR_FILENO);
}

LogCapture::LogCapture() {
  setLogOutput(file_.fd());
}

LogCapture::~LogCapture() {
  setLogOutput(STDERR_FILENO);
}

}  // namespace qr::test
