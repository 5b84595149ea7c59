// The process-wide line logger.
//
// Every line starts with "YYYY/MM/DD hh:mm:ss " in local time; the operands of
// one call are joined by single spaces and one line end is added unless the
// text already ends in one. A line is written with a single write(2) so that
// several processes appending to one log file never interleave inside a line,
// and concurrent callers in one process never mix their lines.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qr {

// A signal number that prints as its description ("hangup", "terminated").
struct Signal {
  int number;
};
std::string describeSignal(int number);

// Where log lines go; standard error until redirected. The descriptor is
// borrowed: the logger never closes it.
void setLogOutput(int fd);
int logOutput();

// Writes all of text to fd, retrying on short writes and EINTR.
bool writeAll(int fd, std::string_view text);

// The date and time prefix for the current moment, with its trailing space.
std::string logPrefix();

namespace logdetail {
inline void append(std::string& out, std::string_view s) {
  out += s;
}
inline void append(std::string& out, const char* s) {
  out += s;
}
inline void append(std::string& out, const std::string& s) {
  out += s;
}
inline void append(std::string& out, const Error& e) {
  out += e.text();
}
inline void append(std::string& out, Signal s) {
  out += describeSignal(s.number);
}
inline void append(std::string& out, char c) {
  out += c;
}
template <std::integral T>
void append(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace logdetail

// The log line for these operands, prefix and line end included.
template <typename... Args>
std::string formatLogLine(const Args&... args) {
  std::string line = logPrefix();
  bool first = true;
  ((line += first ? "" : " ", logdetail::append(line, args), first = false), ...);
  if (line.back() != '\n') line += '\n';
  return line;
}

// Writes one formatted line to the log output with a single write.
void writeLogLine(const std::string& line);

// Formats "<operand> <operand> ..." and writes it as one log line.
template <typename... Args>
void logLine(const Args&... args) {
  writeLogLine(formatLogLine(args...));
}

// True when both descriptors refer to the same file (device and inode).
bool sameFile(int a, int b);

}  // namespace qr
