"""One qrelayd deployment as a user runs it: a private working directory
with its own TMPDIR and a copy of the binary, a first start that detaches,
and the master found through its record file.

Every process of the deployment runs the copy of the binary in its own
directory, so /proc/PID/exe finds them all, including old masters that still
drain and successors in the middle of a hand-over.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import time

# The environment passed on to the daemon besides TMPDIR and PATH: the
# options of a sanitizer build.
_PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")


def alive(pid: int) -> bool:
    """True while pid names a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            stat = f.read()
    except OSError:
        return False
    state = stat[stat.rfind(")") + 2:][:1]
    return state not in ("", "Z", "X")


class Deployment:
    """A relay listening on `listen` and dialling `upstream` (both host:port),
    living in root, a directory this object creates (world-writable, because
    a daemon started as root runs as "nobody")."""

    def __init__(self, name: str, root: str, binary: str, listen: str, upstream: str):
        self.name = name
        self.root = root
        self.listen = listen
        self.upstream = upstream
        self.identity = f"soak-{name}-{os.urandom(4).hex()}"
        self.tmpdir = os.path.join(root, "tmp")
        self.binary = os.path.join(root, "qrelayd")
        self.log = os.path.join(root, "qrelayd.log")
        self.stderr = os.path.join(root, "stderr.txt")
        digest = hashlib.sha1(self.identity.encode()).hexdigest()
        self.record_file = os.path.join(self.tmpdir, f"vesk{digest}.json")
        for d in (root, self.tmpdir):
            os.mkdir(d)
            os.chmod(d, 0o1777)
        shutil.copyfile(binary, self.binary)
        os.chmod(self.binary, 0o755)

    def start(self, timeout: float = 40.0) -> int:
        """Runs the first start, which detaches and ends, and returns the
        master it left behind; raises RuntimeError when there is none."""
        env = {"TMPDIR": self.tmpdir, "PATH": "/usr/bin:/bin"}
        env.update({k: os.environ[k] for k in _PASSED_ON if k in os.environ})
        args = [self.binary, "-s", self.listen, "-c", self.upstream, "-id", self.identity]
        with open(self.stderr, "ab") as err:
            # A session of its own: a Ctrl-C on the terminal is the soak's to
            # handle, not the daemon's.
            first = subprocess.Popen(args, cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=err, stderr=err, start_new_session=True)
        try:
            status = first.wait(timeout)
        except subprocess.TimeoutExpired:
            first.kill()
            first.wait()
            raise RuntimeError(f"relay {self.name}: the first start did not end in {timeout:.0f} s")
        if status != 0:
            raise RuntimeError(f"relay {self.name}: the first start exited with {status}: "
                               f"{self._tail(self.stderr)}")
        master = self.wait_master(exclude=0, timeout=20.0)
        if not master:
            raise RuntimeError(f"relay {self.name}: no master after the first start: "
                               f"{self._tail(self.log)}")
        return master

    def master(self) -> int:
        """The live process the record file names, or 0 (no record file, as
        in the middle of a hand-over, or a stale one)."""
        try:
            with open(self.record_file, encoding="ascii") as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return 0
        return pid if pid > 0 and alive(pid) else 0

    def wait_master(self, exclude: int, timeout: float) -> int:
        """Waits until the record file names a live process other than
        exclude; returns it, or 0 when timeout passes first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid = self.master()
            if pid and pid != exclude:
                return pid
            time.sleep(0.02)
        return 0

    def processes(self) -> list[int]:
        """Every live process running this deployment's binary."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            # A replaced or removed binary shows as "<path> (deleted)".
            if exe.startswith(self.binary) and alive(int(entry)):
                found.append(int(entry))
        return found

    def stop_all(self, grace: float) -> list[int]:
        """Ends every process of the deployment: TERM, then KILL whatever is
        left after grace seconds. Returns the pids that needed KILL."""
        for pid in self.processes():
            _signal(pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        killed = self.processes()
        for pid in killed:
            _signal(pid, signal.SIGKILL)
        deadline = time.monotonic() + 10.0
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        return killed

    def log_lines_with(self, needles: tuple[str, ...]) -> dict[str, list[str]]:
        """The lines of the log and of the first start's output that contain
        each needle."""
        found: dict[str, list[str]] = {n: [] for n in needles}
        for path in (self.log, self.stderr):
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        for n in needles:
                            if n in line:
                                found[n].append(line.rstrip("\n"))
            except OSError:
                pass
        return found

    @staticmethod
    def _tail(path: str, size: int = 2000) -> str:
        try:
            with open(path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - size))
                return f.read().decode(errors="replace").strip()
        except OSError:
            return ""


def _signal(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass
