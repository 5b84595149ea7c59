/*
 * Samples the CPU time and memory of a set of relay processes by scanning /proc once per call.
 * Each numeric /proc entry's stat line is parsed for its session id and its summed times; a
 * process joins the sample when its pid or its session id is one of the roots, and its ticks, plus
 * VmRSS and Pss when asked, are added up. missing() probes each root with signal 0 to find relays
 * that have exited.
 */
#include "bench/tool/proc_stats.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

namespace qr::bench {

namespace {

struct StatLine {
  pid_t session = 0;
  uint64_t ticks = 0;  // utime + stime + cutime + cstime
};

bool readSmallFile(const std::string& path, std::string* out) {
  // The "e" mode flag opens the file close-on-exec.
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  out->clear();
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

// Fields after the command name, which is in parentheses and may hold spaces.
bool parseStat(const std::string& text, StatLine* out) {
  // The command name can hold spaces and even ')', so the last ')' marks its end; the numeric
  // fields begin two characters later, after ") ".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = text.c_str() + close + 2;
  // Field 3 is the state; we want 6 (session) and 14..17 (times).
  uint64_t ticks = 0;
  // Walks fields 3 through 17 in order: field 3, the state letter, is skipped up to its space, and
  // every later field is read as a number, so a stat line cut short before field 17 makes this
  // false.
  for (int field = 3; field <= 17; ++field) {
    char* end = nullptr;
    if (field == 3) {
      end = const_cast<char*>(std::strchr(p, ' '));
      if (!end) return false;
    } else {
      long long v = std::strtoll(p, &end, 10);
      if (end == p) return false;
      if (field == 6) out->session = static_cast<pid_t>(v);
      // Fields 14 to 17 are utime, stime, cutime and cstime, in clock ticks.
      if (field >= 14) ticks += static_cast<uint64_t>(v);
    }
    p = end + 1;
  }
  out->ticks = ticks;
  return true;
}

uint64_t fieldKib(const std::string& text, const char* name) {
  size_t at = text.find(name);
  if (at == std::string::npos) return 0;
  // Returns 0 when the field is absent, so a process without the file's entry adds nothing.
  return std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 10);
}

}  // namespace

ProcSample RelayProcesses::sample(bool withMemory) const {
  ProcSample out;
  if (roots_.empty()) return out;
  // Clock ticks per second, read once for the life of the process and used to turn the summed
  // ticks into seconds.
  static const double kTick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  uint64_t ticks = 0;
  std::string text;
  while (dirent* e = readdir(dir)) {
    // Only the per-process directories of /proc have names that start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    std::string base = std::string("/proc/") + e->d_name;
    StatLine stat;
    // A process that exits between readdir and this read, or whose stat line does not parse, is
    // skipped.
    if (!readSmallFile(base + "/stat", &text) || !parseStat(text, &stat)) continue;
    bool mine = std::find(roots_.begin(), roots_.end(), pid) != roots_.end() ||
                std::find(roots_.begin(), roots_.end(), stat.session) != roots_.end();
    if (!mine) continue;
    ticks += stat.ticks;
    ++out.processes;
    if (!withMemory) continue;
    if (readSmallFile(base + "/status", &text)) out.rssKib += fieldKib(text, "VmRSS:");
    // The key starts with a newline so that it matches only a line beginning with "Pss:", not one
    // such as "SwapPss:".
    if (readSmallFile(base + "/smaps_rollup", &text)) out.pssKib += fieldKib(text, "\nPss:");
  }
  closedir(dir);
  out.cpuSeconds = static_cast<double>(ticks) / kTick;
  return out;
}

std::vector<pid_t> RelayProcesses::missing() const {
  std::vector<pid_t> gone;
  for (pid_t pid : roots_) {
    // Signal 0 only checks that the pid exists; EPERM still means it exists, so only ESRCH counts
    // as gone.
    if (kill(pid, 0) != 0 && errno == ESRCH) gone.push_back(pid);
  }
  return gone;
}

}  // namespace qr::bench
