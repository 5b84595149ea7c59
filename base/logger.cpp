#include "base/logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <new>

namespace qr {

namespace {

// The output descriptor and whether it is a regular file, in one word so
// that a reader never pairs one output's descriptor with another's kind.
// Only appends to a regular file stay whole at any size; anything else (a
// pipe, a terminal, a socket) is written one line per write, as it always was.
std::atomic<long> g_output{long{STDERR_FILENO} << 1};

bool outputIsRegular() {
  return (g_output.load(std::memory_order_acquire) & 1) != 0;
}

// The calling thread's gathered lines. A thread that ends with lines still
// pending writes them on its way out.
struct Batch {
  bool gathering = false;
  std::function<void()> requestFlush;
  std::string pending;
  ~Batch() {
    if (!pending.empty()) writeAll(logOutput(), pending);
  }
};
thread_local Batch t_batch;

std::mutex g_flush_all_mutex;
std::function<void()> g_flush_all;

// Adds line to a gathering thread's batch; false when it must be written
// directly instead.
bool gather(Batch& b, const std::string& line) {
  if (!outputIsRegular()) return false;
  const bool first = b.pending.empty();
  try {
    b.pending += line;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (b.pending.size() >= kLogBatchLimit) {
    flushLogLines();
    return true;
  }
  if (!first) return true;
  try {
    b.requestFlush();
  } catch (...) {
    flushLogLines();  // nobody would flush it later
  }
  return true;
}

}  // namespace

std::string describeSignal(int number) {
  switch (number) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    case SIGPIPE:
      return "broken pipe";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(number);
  }
}

void setLogOutput(int fd) {
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  g_output.store((long{fd} << 1) | (regular ? 1 : 0), std::memory_order_release);
}
int logOutput() {
  return static_cast<int>(g_output.load(std::memory_order_acquire) >> 1);
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string logPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void writeLogLine(const std::string& line) {
  Batch& b = t_batch;
  if (b.gathering && gather(b, line)) return;
  // Earlier lines of this thread go first.
  flushLogLines();
  writeAll(logOutput(), line);
}

void gatherLogLines(std::function<void()> requestFlush) {
  flushLogLines();
  t_batch.requestFlush = std::move(requestFlush);
  t_batch.gathering = true;
}

void flushLogLines() {
  Batch& b = t_batch;
  if (b.pending.empty()) return;
  writeAll(logOutput(), b.pending);
  b.pending.clear();
}

void stopGatheringLogLines() {
  flushLogLines();
  t_batch.gathering = false;
  t_batch.requestFlush = nullptr;
}

void setGatheredLogFlush(std::function<void()> flushAll) {
  std::lock_guard lock(g_flush_all_mutex);
  g_flush_all = std::move(flushAll);
}

void flushGatheredLogLines() {
  std::lock_guard lock(g_flush_all_mutex);
  if (g_flush_all) g_flush_all();
}

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace qr
