// The process-wide line logger.
//
// Every line starts with "YYYY/MM/DD hh:mm:ss " in local time; the operands of
// one call are joined by single spaces and one line end is added unless the
// text already ends in one. A line is written with a single write(2) so that
// several processes appending to one log file never interleave inside a line,
// and concurrent callers in one process never mix their lines.
//
// A thread that runs an event loop may gather its lines instead (see
// gatherLogLines): they are written together, one write per batch, once the
// loop has run the handlers that were ready, so a busy loop pays one system
// call per turn rather than one per line.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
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

// Writes one formatted line to the log output with a single write, or adds it
// to the calling thread's batch when that thread gathers its lines.
void writeLogLine(const std::string& line);

// A batch this large is written at once, without waiting for the flush.
inline constexpr size_t kLogBatchLimit = 64 * 1024;

// From now on the calling thread gathers its log lines in a buffer of its own.
// requestFlush is called on this thread whenever a line goes into an empty
// buffer; it must arrange for flushLogLines to run on this thread soon (before
// the thread sleeps), and must not log. A requestFlush that throws, or a batch
// that reaches kLogBatchLimit, has the batch written at once. Lines stay whole
// and in the order they were logged.
void gatherLogLines(std::function<void()> requestFlush);

// Writes the calling thread's gathered lines, as whole lines, with one write
// when the log output is a regular file (appended to, so other writers never
// land inside a line). Does nothing when none are pending.
void flushLogLines();

// Flushes and returns the calling thread to writing each line at once.
void stopGatheringLogLines();

// Installs how every gathering thread of the process is made to flush (for
// instance: ask each event loop to flush on its own thread and wait, bounded).
// Replaces the previous one; an empty function removes it.
void setGatheredLogFlush(std::function<void()> flushAll);

// Runs the installed flush of every gathering thread, if any: before the
// process ends with _exit or hands its log over to a successor. Must not run
// on a gathering thread. Thread-safe.
void flushGatheredLogLines();

// Formats "<operand> <operand> ..." and writes it as one log line.
template <typename... Args>
void logLine(const Args&... args) {
  writeLogLine(formatLogLine(args...));
}

// True when both descriptors refer to the same file (device and inode).
bool sameFile(int a, int b);

}  // namespace qr
