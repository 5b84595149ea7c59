// What the relay processes of one peer cost, read from /proc.
//
// A peer's relays are given as root pids. Each root counts together with every
// process in the session that the root leads: every relay is started in its
// own session, so a forking relay (socat) brings its per-connection children
// along, while a threaded one (haproxy, qrelayd) is a single process whose
// stat line already sums all its threads.
//
// CPU of a set is the sum over its live processes of utime+stime+cutime+cstime.
// A child that has exited and been reaped is in its parent's cutime/cstime
// (the kernel adds it at reap time, its own reaped children included), and one
// not yet reaped still shows its own times, so every process is counted
// exactly once as long as its parent is in the set; the difference between two
// samples is the CPU the relays used in between.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace qr::bench {

struct ProcSample {
  double cpuSeconds = 0;
  uint64_t rssKib = 0;  // sum of VmRSS: shared pages counted once per process
  uint64_t pssKib = 0;  // sum of Pss: shared pages split among their sharers
  int processes = 0;
};

class RelayProcesses {
 public:
  explicit RelayProcesses(std::vector<pid_t> roots) : roots_(std::move(roots)) {}

  bool empty() const { return roots_.empty(); }
  // One pass over /proc. Memory is read only when asked: it costs a walk of
  // every process's mappings.
  ProcSample sample(bool withMemory) const;
  // Roots that no longer exist (a relay that died during a run).
  std::vector<pid_t> missing() const;

 private:
  std::vector<pid_t> roots_;
};

}  // namespace qr::bench
