// Error values in the style the whole system uses: an operation returns an
// Error as its last result; a default-constructed Error means "no error".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qr {

// strerror(err) as text, safe from any thread.
std::string errnoText(int err);

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0)
      : text_(std::make_shared<const std::string>(std::move(text))), code_(code) {}

  // "<what>: <strerror(err)>", the usual shape of a failed system call.
  static Error fromErrno(std::string_view what, int err);
  // strerror(err) alone.
  static Error fromErrno(int err);

  explicit operator bool() const { return text_ != nullptr; }
  const std::string& text() const;
  // The errno value behind a failed system call, 0 for the system's own errors.
  int code() const { return code_; }

  // Identity, not text: lets callers recognise one particular error value
  // (such as ErrorAlreadyStopped) even if another error has the same words.
  bool is(const Error& other) const { return text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
  int code_ = 0;
};

}  // namespace qr
