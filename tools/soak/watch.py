"""What the soak watches in the relays' processes: each master's open
descriptors and resident memory over time, the test that tells steady use
from growth, and old processes that outlive every connection they could
still be serving.
"""

import os
from dataclasses import dataclass, field


def descriptors(pid: int) -> int | None:
    """Open descriptors of pid (from /proc/PID/fd), or None once it is gone."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def rss_kib(pid: int) -> int | None:
    """VmRSS of pid in KiB (from /proc/PID/status), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


@dataclass
class Growth:
    judged: bool
    grew: bool
    text: str


def judge_growth(samples: list[tuple[float, int]], warmup: float, abs_tolerance: float,
                 rel_tolerance: float) -> Growth:
    """Whether a quantity sampled over time (seconds, value) keeps growing.

    Its use rises and falls with the connections a process holds, but a
    floor appears whenever it holds few of them, and a leak lifts that floor.
    So the lowest value in the last third of the samples after the warm-up is
    compared with the lowest in the first third: growth is a rise beyond
    max(abs_tolerance, rel_tolerance times the first floor)."""
    use = [(t, v) for t, v in samples if t >= warmup]
    if len(use) < 9:
        return Growth(False, False, f"not judged: {len(use)} samples after the warm-up")
    t0, t1 = use[0][0], use[-1][0]
    third = (t1 - t0) / 3
    first = min(v for t, v in use if t <= t0 + third)
    last = min(v for t, v in use if t >= t1 - third)
    limit = first + max(abs_tolerance, rel_tolerance * first)
    grew = last > limit
    return Growth(True, grew, f"floor {first} -> {last} (limit {limit:.0f})")


@dataclass
class ProcessAges:
    """When each process of a deployment stopped being (or was first seen
    not being) the master, to find one that should long have ended."""

    since: dict[int, float] = field(default_factory=dict)
    reported: set[int] = field(default_factory=set)

    def replaced(self, pid: int, now: float) -> None:
        self.since[pid] = now

    def overdue(self, processes: list[int], master: int, now: float, limit: float) -> list[tuple[int, float]]:
        """The processes, other than master, that have not been the master for
        more than limit seconds and were not reported before, with that time."""
        late = []
        for pid in processes:
            if pid == master:
                self.since.pop(pid, None)
                continue
            age = now - self.since.setdefault(pid, now)
            if age > limit and pid not in self.reported:
                self.reported.add(pid)
                late.append((pid, age))
        live = set(processes)
        for pid in [p for p in self.since if p not in live]:
            del self.since[pid]
        return late


def _read(path: str) -> str:
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return "?"


def snapshot(pid: int) -> str:
    """One line on where process pid stands: parent, state, CPU time, and
    for each thread the kernel function it waits in and its system call."""
    stat = _read(f"/proc/{pid}/stat")
    fields = stat[stat.rfind(")") + 2:].split()
    if len(fields) < 20:
        return f"{pid} gone"
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    threads = []
    try:
        tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        tids = []
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        tstat = _read(f"{base}/stat")
        state = tstat[tstat.rfind(")") + 2:][:1]
        syscall = _read(f"{base}/syscall").split(" ")[0]
        threads.append(f"{tid}:{state}/{_read(f'{base}/wchan')}/sys {syscall}")
    return (f"{pid} ppid {fields[1]} state {fields[0]} cpu {cpu:.2f}s threads "
            f"[{', '.join(threads)}]")
