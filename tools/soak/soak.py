#!/usr/bin/env python3
"""Soak test of qrelayd: a back-to-back pair (client -> A -> B -> server)
under mixed load and hot restarts every few seconds, for as long as asked.

It builds nothing: give it a binary (default build/qrelayd). Everything runs
on one random 127.x.y.z address with ports below the kernel's ephemeral
range, in a private directory with its own TMPDIR; every process it started
is stopped when it ends, however it ends. Exits 0 when every connection was
served with every byte right, every hang-up led to a new master, the
masters' descriptors and memory did not keep growing, and every old master
ended once its connections had closed; 1 otherwise; 2 when it could not set
up; 130 when interrupted without a failure.
"""

import argparse
import asyncio
import os
import random
import re
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time

# A run leaves nothing behind, in the source tree neither.
sys.dont_write_bytecode = True

import deployment  # noqa: E402 - after the line above
import upstream  # noqa: E402
import watch  # noqa: E402
from deployment import Deployment  # noqa: E402
from load import Load, LoadConfig, Stats  # noqa: E402
from restarts import Restarter  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BINARY = os.path.normpath(os.path.join(HERE, "..", "..", "build", "qrelayd"))
SANITIZER_ALARMS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                    "WARNING: ThreadSanitizer")


def duration(text: str) -> float:
    """Seconds from "90", "90s", "15m" or "2h"."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r}")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def byte_rate(text: str) -> float:
    """Bytes per second from "2000000", "512K" or "2M" (binary units)."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([KMG]?)", text.strip(), re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"not a byte rate: {text!r}")
    return float(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2).upper()]


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--binary", default=DEFAULT_BINARY, help="the qrelayd to soak")
    p.add_argument("--duration", type=duration, default=duration("5m"),
                   help="how long the load runs (90, 90s, 15m, 2h)")
    p.add_argument("--report-interval", type=duration, default=60.0,
                   help="seconds between progress lines")
    p.add_argument("--restart-interval", type=duration, default=3.0,
                   help="seconds from one completed restart to the next hang-up; 0: none")
    p.add_argument("--both-share", type=float, default=0.2,
                   help="share of restarts that hang up both relays close together")
    p.add_argument("--streams", type=int, default=4, help="long byte-checked echo streams")
    p.add_argument("--stream-life", type=duration, default=60.0,
                   help="longest life of a stream; each lives between half and all of it")
    p.add_argument("--stream-rate", type=byte_rate, default=byte_rate("1M"),
                   help="bytes per second each stream sends (512K, 2M, ...)")
    p.add_argument("--keepalive", type=int, default=4,
                   help="keep-alive request/response connections")
    p.add_argument("--keepalive-life", type=duration, default=20.0,
                   help="longest life of a keep-alive connection")
    p.add_argument("--rr-rate", type=float, default=400.0,
                   help="requests per second over all keep-alive connections; 0: no limit")
    p.add_argument("--per-request", type=int, default=4,
                   help="workers opening a connection for each request")
    p.add_argument("--conn-rate", type=float, default=100.0,
                   help="connections per second those workers open; 0: no limit")
    p.add_argument("--timeout", type=duration, default=30.0,
                   help="seconds any one step of a connection may take before it fails")
    p.add_argument("--warmup", type=duration, default=None,
                   help="samples left out of the growth test (default: a sixth of the "
                        "duration, at most 60 s)")
    p.add_argument("--fd-tolerance", type=int, default=3,
                   help="rise of the masters' descriptor floor that still counts as steady")
    p.add_argument("--rss-tolerance", type=float, default=0.1,
                   help="relative rise of the masters' RSS floor that still counts as steady "
                        "(at least 1 MiB)")
    p.add_argument("--drain-timeout", type=duration, default=30.0,
                   help="seconds old masters may take to end once the load has stopped")
    p.add_argument("--workdir", default=None,
                   help="where the private directory is made (default: the system's "
                        "temporary directory)")
    p.add_argument("--keep", action="store_true",
                   help="keep the private directory (logs) even after a clean run")
    args = p.parse_args(argv)
    if args.warmup is None:
        args.warmup = min(60.0, args.duration / 6)
    return args


def mib(kib: int | None) -> str:
    return "-" if kib is None else f"{kib / 1024:.1f}M"


def random_address() -> str:
    """A loopback address nothing else on the machine is likely to use."""
    rng = random.SystemRandom()
    return f"127.{rng.randint(1, 254)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"


def bound_socket(host: str) -> socket.socket:
    """A socket bound to host on a free port below the ephemeral range, so
    no outgoing connection of anyone can take it meanwhile."""
    rng = random.SystemRandom()
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((host, rng.randint(20000, 32767)))
            return s
        except OSError:
            s.close()
    raise RuntimeError(f"no free port on {host}")


def free_port(host: str) -> int:
    with bound_socket(host) as s:
        return s.getsockname()[1]


class Soak:
    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.dir = ""
        self.server_pid = 0
        self.relays: list[Deployment] = []
        self.problems: list[str] = []  # reasons the run fails, besides the counters
        self.stats = Stats()
        self.interrupted = 0
        self.masters: dict[str, int] = {}
        self.samples: dict[str, dict[str, list[tuple[float, int]]]] = {}
        self.peak_processes: dict[str, int] = {}
        self.ages: dict[str, watch.ProcessAges] = {}
        self.last_restart = ("", 0.0)
        self.started = 0.0
        self.ended = 0.0  # when the load stopped
        self.last_report = 0.0

    # -- set-up ------------------------------------------------------------

    def setup(self) -> None:
        a = self.args
        if not os.access(a.binary, os.X_OK):
            raise RuntimeError(f"no executable qrelayd at {a.binary} (build it first)")
        self.dir = tempfile.mkdtemp(prefix="qrelayd-soak-", dir=a.workdir)
        os.chmod(self.dir, 0o755)
        host = random_address()
        server_sock = bound_socket(host)
        server_sock.listen(1024)
        server = f"{host}:{server_sock.getsockname()[1]}"
        b_port = free_port(host)
        a_port = free_port(host)
        while a_port == b_port:
            a_port = free_port(host)
        b_listen, a_listen = f"{host}:{b_port}", f"{host}:{a_port}"
        self.server_pid = upstream.start(server_sock)
        b = Deployment("B", os.path.join(self.dir, "B"), a.binary, b_listen, server)
        r_a = Deployment("A", os.path.join(self.dir, "A"), a.binary, a_listen, b_listen)
        self.relays = [r_a, b]
        for r in (b, r_a):
            self.masters[r.name] = r.start()
            self.samples[r.name] = {"fds": [], "rss": []}
            self.peak_processes[r.name] = 0
            self.ages[r.name] = watch.ProcessAges()
        print(f"soak: {a.binary}\n"
              f"  dir {self.dir}\n"
              f"  client -> A {a_listen} (master {self.masters['A']}) -> "
              f"B {b_listen} (master {self.masters['B']}) -> server {server} (pid {self.server_pid})\n"
              f"  {a.duration:.0f}s, restart every {a.restart_interval:g}s, "
              f"{a.keepalive} keep-alive at {a.rr_rate:g} req/s, {a.per_request} per-request at "
              f"{a.conn_rate:g} conn/s, {a.streams} streams at {a.stream_rate / 1024:.0f} KiB/s "
              f"for up to {a.stream_life:g}s",
              flush=True)

    # -- the run -----------------------------------------------------------

    def run(self) -> None:
        asyncio.run(self._run())
        if not self.interrupted:
            self._check_drain()
            self._check_termination()
        self._check_logs()

    async def _run(self) -> None:
        a = self.args
        loop = asyncio.get_running_loop()
        finished = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, self._interrupt, sig, finished)
        host, port = self.relays[0].listen.rsplit(":", 1)
        cfg = LoadConfig(host=host, port=int(port), keepalive=a.keepalive,
                         keepalive_life=a.keepalive_life, rr_rate=a.rr_rate,
                         per_request=a.per_request, conn_rate=a.conn_rate, streams=a.streams,
                         stream_life=a.stream_life, stream_rate=a.stream_rate, timeout=a.timeout)
        self.load = Load(cfg, self.stats, self._describe)
        self.restarter = Restarter(self.relays, a.restart_interval, a.both_share,
                                   self._replaced, self._problem)
        self.started = time.monotonic()
        self.load.start()
        restarts = asyncio.create_task(self.restarter.run()) if a.restart_interval > 0 else None
        sampler = asyncio.create_task(self._sample())
        reporter = asyncio.create_task(self._report_every_interval())
        try:
            await asyncio.wait_for(finished.wait(), a.duration)
        except asyncio.TimeoutError:
            pass
        self.restarter.stop()
        graceful = None
        if not self.interrupted:
            # Completes the restarts under way and lets every connection
            # finish; a signal meanwhile cuts that short.
            graceful = asyncio.create_task(self._stop_gracefully(restarts))
            signalled = asyncio.create_task(finished.wait())
            await asyncio.wait({graceful, signalled}, return_when=asyncio.FIRST_COMPLETED)
            signalled.cancel()
        if self.interrupted:
            for t in (graceful, restarts):
                if t:
                    t.cancel()
            await self.load.abort()
        self.ended = time.monotonic()
        for t in (reporter, sampler):
            t.cancel()
        await asyncio.gather(*(t for t in (reporter, sampler, restarts, graceful) if t),
                             return_exceptions=True)
        if self.last_report < self.ended - 1.0:
            self._report_line()
        # The checks after the run still stop on a signal, through the
        # clean-up in main().
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGTERM, _raise_interrupt)

    async def _stop_gracefully(self, restarts: asyncio.Task | None) -> None:
        if restarts:
            await restarts
        await self.load.stop()

    def _interrupt(self, sig: int, finished: asyncio.Event) -> None:
        print(f"soak: interrupted by signal {sig}, stopping", file=sys.stderr, flush=True)
        self.interrupted = sig
        finished.set()

    def _replaced(self, relay: Deployment, old: int, new: int) -> None:
        now = time.monotonic()
        self.masters[relay.name] = new
        self.ages[relay.name].replaced(old, now)
        self.last_restart = (relay.name, now)

    def _problem(self, text: str) -> None:
        self.problems.append(text)
        print(f"PROBLEM: {text}", file=sys.stderr, flush=True)

    def _describe(self) -> str:
        name, at = self.last_restart
        last = f", last restart {name} {time.monotonic() - at:.1f}s before" if name else ""
        return f"masters A {self.masters['A']} B {self.masters['B']}{last}"

    def _overdue_limit(self) -> float:
        # Every connection of the load ends within its life and the timeouts
        # of its last steps, so a process that stopped accepting longer ago
        # than that has nothing left to drain.
        a = self.args
        return max(a.stream_life, a.keepalive_life) + 3 * a.timeout + 30

    async def _sample(self) -> None:
        # Four samples a second: a master is often caught in its first moments,
        # before it holds long-lived connections, so the floor shows its own
        # descriptors and memory. The process scan is slower and needs no
        # such luck, so it runs once a second.
        tick = 0
        while True:
            now = time.monotonic()
            for r in self.relays:
                self._sample_master(r, now)
                if tick % 4 == 0:
                    self._scan_processes(r, now)
            if tick % 4 == 0:
                self._check_server()
            tick += 1
            await asyncio.sleep(0.25)

    def _check_server(self) -> None:
        try:
            if self.server_pid and os.waitpid(self.server_pid, os.WNOHANG)[0]:
                self._problem("the upstream server ended")
                self.server_pid = 0
        except ChildProcessError:
            pass

    def _sample_master(self, r: Deployment, now: float) -> None:
        master = r.master() or self.masters[r.name]
        self.masters[r.name] = master
        t = now - self.started
        fds, rss = watch.descriptors(master), watch.rss_kib(master)
        if fds is not None and rss is not None:
            self.samples[r.name]["fds"].append((t, fds))
            self.samples[r.name]["rss"].append((t, rss))

    def _scan_processes(self, r: Deployment, now: float) -> None:
        master = self.masters[r.name]
        procs = r.processes()
        self.peak_processes[r.name] = max(self.peak_processes[r.name], len(procs))
        for pid, age in self.ages[r.name].overdue(procs, master, now, self._overdue_limit()):
            self._problem(f"relay {r.name}: process {pid} still runs {age:.0f}s after it stopped "
                          f"being the master, longer than any connection of the load lasts")

    async def _report_every_interval(self) -> None:
        while True:
            await asyncio.sleep(self.args.report_interval)
            self._report_line()

    def _report_line(self) -> None:
        self.last_report = time.monotonic()
        s = self.stats
        parts = [f"{time.monotonic() - self.started:6.0f}s",
                 f"served {s.served}", f"failed {s.failed}", f"corrupted {s.corrupted}",
                 f"restarts {self.restarter.total}"]
        for r in self.relays:
            m = self.masters[r.name]
            parts.append(f"| {r.name} {m} fds {watch.descriptors(m) or '-'} "
                         f"rss {mib(watch.rss_kib(m))} procs {len(r.processes())}")
        parts.append(f"| requests {s.requests} streamed {s.stream_bytes / (1 << 20):.0f}M")
        print("  ".join(parts), flush=True)

    # -- the checks after the load -----------------------------------------

    def _check_drain(self) -> None:
        """With every client connection closed, each old master has nothing
        left to drain and must end."""
        deadline = time.monotonic() + self.args.drain_timeout
        while time.monotonic() < deadline:
            if all(self._leftovers(r) == [] for r in self.relays):
                return
            time.sleep(0.2)
        for r in self.relays:
            left = self._leftovers(r)
            if left:
                self._problem(f"relay {r.name}: processes {left} still run "
                              f"{self.args.drain_timeout:.0f}s after the last connection closed")

    def _leftovers(self, r: Deployment) -> list[int]:
        master = r.master()
        return [p for p in r.processes() if p != master]

    def _check_termination(self) -> None:
        """A terminated master with no connections ends promptly."""
        masters = {}
        for r in self.relays:
            masters[r.name] = r.master()
            if not masters[r.name]:
                self._problem(f"relay {r.name}: no master at the end")
                continue
            os.kill(masters[r.name], signal.SIGTERM)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and any(deployment.alive(m) for m in masters.values()):
            time.sleep(0.1)
        for name, m in masters.items():
            if m and deployment.alive(m):
                self._problem(f"relay {name}: master {m} still runs 20s after SIGTERM")

    def _check_logs(self) -> None:
        for r in self.relays:
            found = r.log_lines_with(SANITIZER_ALARMS + ("reload err:",))
            for alarm in SANITIZER_ALARMS:
                for line in found[alarm][:5]:
                    self._problem(f"relay {r.name} log: {line}")
            for line in found["reload err:"][:5]:
                print(f"  relay {r.name} log: {line}", flush=True)

    # -- verdict and clean-up ----------------------------------------------

    def verdict(self) -> int:
        a, s = self.args, self.stats
        rs = self.restarter
        handover = sorted(rs.handover_seconds)
        timing = (f", hand-over median {statistics.median(handover):.2f}s max {handover[-1]:.2f}s"
                  if handover else "")
        print(f"summary: {self.ended - self.started:.0f}s, served {s.served} connections "
              f"({s.requests} requests, {s.stream_bytes / (1 << 20):.0f} MiB streamed and checked), "
              f"failed {s.failed}, corrupted {s.corrupted} bytes, restarts {rs.total} "
              f"({', '.join(f'{k} {v}' for k, v in rs.count.items())}; failed {rs.failed}){timing}, "
              f"most processes at once {self.peak_processes}")
        reasons = list(self.problems)
        if s.failed:
            reasons.append(f"{s.failed} connections failed")
        if s.corrupted:
            reasons.append(f"{s.corrupted} bytes corrupted")
        for r in self.relays:
            for what, abs_tol, rel_tol in (("fds", a.fd_tolerance, 0.0),
                                           ("rss", 1024, a.rss_tolerance)):
                g = watch.judge_growth(self.samples[r.name][what], a.warmup, abs_tol, rel_tol)
                unit = " KiB" if what == "rss" else ""
                print(f"growth: {r.name} master {what} {g.text}{unit}: "
                      f"{'GROWS' if g.grew else 'steady' if g.judged else '-'}")
                if g.grew:
                    reasons.append(f"relay {r.name}: master {what} keep growing ({g.text})")
        if reasons:
            print("result: FAIL\n  " + "\n  ".join(reasons), flush=True)
            return 1
        if self.interrupted:
            print("result: interrupted, no failure so far", flush=True)
            return 130
        print("result: PASS", flush=True)
        return 0

    def cleanup(self, keep: bool) -> None:
        """Stops every process this run started, whatever state it is in."""
        for r in self.relays:
            killed = r.stop_all(grace=3.0)
            if killed and not self.interrupted:
                print(f"  relay {r.name}: killed {killed}", flush=True)
        if self.server_pid:
            try:
                os.kill(self.server_pid, signal.SIGTERM)
                os.waitpid(self.server_pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        if self.dir and not keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        elif self.dir:
            print(f"soak: logs kept in {self.dir}", flush=True)


def _raise_interrupt(sig, frame):
    raise KeyboardInterrupt


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    # Until the event loop takes over the signals, a termination unwinds
    # like Ctrl-C, through the clean-up below.
    signal.signal(signal.SIGTERM, _raise_interrupt)
    soak = Soak(args)
    code = 2
    try:
        soak.setup()
        soak.run()
        code = soak.verdict()
    except KeyboardInterrupt:
        print("soak: interrupted", file=sys.stderr, flush=True)
        code = 130
    except RuntimeError as e:
        print(f"soak: {e}", file=sys.stderr, flush=True)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        soak.cleanup(keep=args.keep or code == 1 or code == 2)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
