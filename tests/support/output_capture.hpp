// Test helpers that catch what the code under test writes to standard error
// or through the logger, so tests can read it back as text.
#pragma once

#include <string>

#include "base/unique_fd.hpp"

namespace qr::test {

// An unlinked temporary file opened for appending, the way the daemon opens
// its log file. Throws std::system_error when no file can be made.
class CaptureFile {
 public:
  CaptureFile();
  int fd() const { return fd_.get(); }
  // Everything written to the file so far.
  std::string contents() const;

 private:
  UniqueFd fd_;
};

// Points descriptor 2 at a CaptureFile for the life of the object, then puts
// the original standard error back.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string contents() const { return file_.contents(); }

 private:
  CaptureFile file_;
  UniqueFd saved_;
};

// Points the logger at a CaptureFile for the life of the object, then back at
// standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string contents() const { return file_.contents(); }

 private:
  CaptureFile file_;
};

}  // namespace qr::test
