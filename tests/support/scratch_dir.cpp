/*
 * Provides test scaffolding that is undone on destruction: a private directory that is removed
 * recursively, and an environment variable that is restored to its earlier value or unset again.
 * It also has a helper that reads a file in one piece.
 */
#include "tests/support/scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qr::test {

ScratchDir::ScratchDir() {
  // Always under /tmp, whatever TMPDIR a test sets, so the directory can be
  // found and removed again.
  std::string templ = "/tmp/qr-test-XXXXXX";
  // mkdtemp fills in the X characters in place and creates the directory with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is read before it is replaced. If the variable was missing, old_ stays empty and
  // the destructor unsets the variable again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // When the file cannot be opened, nothing is inserted and the result is an empty string.
  out << in.rdbuf();
  return out.str();
}

}  // namespace qr::test
