// The record file's content (any bytes) against a model of what the reader
// accepts: JSON white space around either null (pid 0) or one integer in
// int64 range without fraction or exponent, and no leading byte-order mark.
// The JSON parser ends its input at a NUL byte, so the model does too, except
// that the reader's own fraction check still sees the bytes after it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/record_file.hpp"
#include "fuzz/check.hpp"

namespace {

constexpr std::string_view kJsonSpace = " \t\r\n";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kJsonSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kJsonSpace) - b + 1);
}

// A JSON integer (-?(0|[1-9][0-9]*)) that fits int64, else nothing.
std::optional<int64_t> jsonInt64(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 19 || (s[0] == '0' && s.size() > 1)) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');  // 19 digits cannot wrap
  }
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  if (magnitude > limit) return std::nullopt;
  if (negative) return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  return static_cast<int64_t>(magnitude);
}

std::optional<int64_t> expectedPid(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::string_view value = trim(text.substr(0, text.find('\0')));
  if (value == "null") return 0;
  std::optional<int64_t> pid = jsonInt64(value);
  if (pid && trim(text).find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return pid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int64_t pid = -12345;
  const qr::Error err = qr::decodePid(text, pid);
  const std::optional<int64_t> expected = expectedPid(text);
  if (expected) {
    FUZZ_CHECK(!err && pid == *expected);
  } else {
    FUZZ_CHECK(err && pid == 0 && err.text().starts_with("json: "));
  }
  return 0;
}
