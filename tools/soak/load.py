"""The soak's clients: keep-alive request/response connections, a
connection per request, and long byte-checked echo streams. Every byte that
comes back is compared with what the pattern says it must be.

A connection fails when it cannot connect, is reset or ended early, or does
not get the bytes it waits for within the timeout; its differing bytes count
as corrupted.
"""

import asyncio
import random
import sys
import time
from dataclasses import dataclass, field
from typing import Callable

import pattern
import protocol

# Failures printed as they happen; later ones are only counted.
_PRINTED_FAILURES = 20


@dataclass
class Stats:
    served: int = 0  # connections that ended as planned with every byte right
    failed: int = 0
    corrupted: int = 0  # bytes
    requests: int = 0
    stream_bytes: int = 0  # echoed stream bytes checked
    failures: list[str] = field(default_factory=list)

    def fail(self, what: str) -> None:
        self.failed += 1
        if len(self.failures) < _PRINTED_FAILURES:
            self.failures.append(what)
            print(f"FAILED: {what}", file=sys.stderr, flush=True)


@dataclass
class LoadConfig:
    host: str
    port: int
    keepalive: int  # connections
    keepalive_life: float  # seconds, the longest; each lives between half and all of it
    rr_rate: float  # requests per second over all keep-alive connections, 0: no limit
    per_request: int  # workers opening a connection per request
    conn_rate: float  # such connections per second, 0: no limit
    streams: int
    stream_life: float  # seconds, the longest; each lives between half and all of it
    stream_rate: float  # bytes per second per stream
    timeout: float  # seconds any one step may take


class Failure(Exception):
    pass


class Pacer:
    """Spaces events shared by many tasks to a rate (0: no limit), with at
    most a second's worth of catch-up after a stall."""

    def __init__(self, rate: float):
        self._interval = 1.0 / rate if rate > 0 else 0.0
        self._next = time.monotonic()

    async def wait(self, units: float = 1.0) -> None:
        if not self._interval:
            return
        now = time.monotonic()
        slot = max(self._next, now - 1.0)
        self._next = slot + self._interval * units
        if slot > now:
            await asyncio.sleep(slot - now)


class Load:
    """Runs every client until stop(); describe() names the current masters
    in failure reports."""

    def __init__(self, cfg: LoadConfig, stats: Stats, describe: Callable[[], str]):
        self.cfg = cfg
        self.stats = stats
        self._describe = describe
        self._stopping = False
        self._rng = random.Random()
        self._seq = 0
        self._rr_pacer = Pacer(cfg.rr_rate)
        self._conn_pacer = Pacer(cfg.conn_rate)
        self._tasks: list[asyncio.Task] = []
        self._started = time.monotonic()

    def start(self) -> None:
        c = self.cfg
        for i in range(c.keepalive):
            self._tasks.append(asyncio.create_task(self._keepalive_worker(i)))
        for i in range(c.per_request):
            self._tasks.append(asyncio.create_task(self._per_request_worker(i)))
        for i in range(c.streams):
            # Staggered, so streams end (and their old masters finish) at
            # different moments.
            delay = i * c.stream_life / max(1, c.streams) / 2
            self._tasks.append(asyncio.create_task(self._stream_worker(i, delay)))

    async def stop(self) -> None:
        """Lets every connection finish what it has begun (bounded by the
        timeout), then ends the clients."""
        self._stopping = True
        if not self._tasks:
            return
        done, pending = await asyncio.wait(self._tasks, timeout=3 * self.cfg.timeout + 5)
        for t in pending:
            t.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
        for t in done:
            if not t.cancelled() and t.exception():
                self.stats.fail(f"client task crashed: {t.exception()!r}")

    async def abort(self) -> None:
        """Ends the clients at once, cutting their connections."""
        self._stopping = True
        for t in self._tasks:
            t.cancel()
        if self._tasks:
            await asyncio.wait(self._tasks, timeout=5)

    # -- shared steps ------------------------------------------------------

    def _fail(self, kind: str, started: float, detail: str) -> None:
        at = time.monotonic() - self._started
        self.stats.fail(f"{kind} at {at:.1f}s, {time.monotonic() - started:.1f}s into the "
                        f"connection: {detail} [{self._describe()}]")

    async def _within(self, aw, what: str):
        try:
            return await asyncio.wait_for(aw, self.cfg.timeout)
        except asyncio.TimeoutError:
            raise Failure(f"{what}: nothing within {self.cfg.timeout:.0f}s") from None

    async def _connect(self):
        return await self._within(asyncio.open_connection(self.cfg.host, self.cfg.port), "connect")

    async def _close(self, writer: asyncio.StreamWriter) -> None:
        writer.close()
        try:
            await asyncio.wait_for(writer.wait_closed(), 5)
        except (OSError, asyncio.TimeoutError):
            pass

    def _size(self) -> int:
        r = self._rng.random()
        if r < 0.70:
            return self._rng.randint(1, 256)
        if r < 0.95:
            return self._rng.randint(257, 8192)
        return self._rng.randint(8193, 65536)

    async def _exchange(self, reader, writer) -> None:
        self._seq += 1
        seq, req_len, resp_len = self._seq, self._size(), self._size()
        writer.write(protocol.request(seq, req_len, resp_len))
        await self._within(writer.drain(), "sending a request")
        expected = protocol.response(seq, resp_len, 0)
        got = await self._within(reader.readexactly(len(expected)), "awaiting an answer")
        if got != expected:
            head = protocol.RESPONSE.size
            magic, rseq, rlen, bad = protocol.RESPONSE.unpack(got[:head])
            if (magic, rseq, rlen) == (protocol.RESPONSE_MAGIC, seq, resp_len) and \
                    got[head:] == expected[head:]:
                self.stats.corrupted += bad
                raise Failure(f"request {seq}: {bad} of {req_len} bytes arrived changed")
            diff = pattern.count_differences(got, expected)
            self.stats.corrupted += diff
            raise Failure(f"answer to request {seq}: {diff} of {len(expected)} bytes differ")
        self.stats.requests += 1

    async def _guarded(self, kind: str, body) -> bool:
        """Runs one connection's body; a failure is counted and reported,
        and the caller pauses briefly before the next connection."""
        started = time.monotonic()
        try:
            await body
            self.stats.served += 1
            return True
        except Failure as e:
            self._fail(kind, started, str(e))
        except asyncio.IncompleteReadError as e:
            self._fail(kind, started, f"ended after {len(e.partial)} of {e.expected} bytes")
        except OSError as e:
            self._fail(kind, started, repr(e))
        await asyncio.sleep(0.1)
        return False

    # -- the three kinds of client -----------------------------------------

    async def _keepalive_worker(self, i: int) -> None:
        while not self._stopping:
            life = self._rng.uniform(0.5, 1.0) * self.cfg.keepalive_life
            await self._guarded(f"keep-alive connection {i}", self._keepalive(life))

    async def _keepalive(self, life: float) -> None:
        reader, writer = await self._connect()
        try:
            end = time.monotonic() + life
            while not self._stopping and time.monotonic() < end:
                await self._rr_pacer.wait()
                await self._exchange(reader, writer)
        finally:
            await self._close(writer)

    async def _per_request_worker(self, i: int) -> None:
        while not self._stopping:
            await self._conn_pacer.wait()
            if not self._stopping:
                await self._guarded(f"per-request connection {i}", self._one_request())

    async def _one_request(self) -> None:
        reader, writer = await self._connect()
        try:
            await self._exchange(reader, writer)
        finally:
            await self._close(writer)

    async def _stream_worker(self, i: int, delay: float) -> None:
        await self._sleep_unless_stopping(delay)
        while not self._stopping:
            life = self._rng.uniform(0.5, 1.0) * self.cfg.stream_life
            await self._guarded(f"stream {i}", _Stream(self, life).run())

    async def _sleep_unless_stopping(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while not self._stopping and time.monotonic() < end:
            await asyncio.sleep(min(0.5, end - time.monotonic()))

    @property
    def stopping(self) -> bool:
        return self._stopping


class _Stream:
    """One echo stream: the pattern from a random offset, sent at a steady
    rate with a bounded amount in flight for its life, every byte checked on
    its way back; it ends once all it sent has come back."""

    CHUNK = 16384
    WINDOW = 1 << 20

    def __init__(self, load: Load, life: float):
        self.load = load
        self.life = life
        self.origin = random.randrange(pattern.LENGTH)
        self.sent = 0
        self.received = 0
        self.done_sending = False
        self.sent_more = asyncio.Event()
        self.received_more = asyncio.Event()
        self.pacer = Pacer(load.cfg.stream_rate / self.CHUNK)

    async def run(self) -> None:
        reader, writer = await self.load._connect()
        writer.write(protocol.ECHO_MAGIC)
        send = asyncio.create_task(self._send(writer))
        receive = asyncio.create_task(self._receive(reader))
        try:
            await asyncio.wait({send, receive}, return_when=asyncio.FIRST_EXCEPTION)
            # The receiving side's account (offsets, byte counts) says more.
            for t in (receive, send):
                if t.done() and t.exception():
                    raise t.exception()
        finally:
            send.cancel()
            receive.cancel()
            await asyncio.gather(send, receive, return_exceptions=True)
            await self.load._close(writer)

    async def _send(self, writer: asyncio.StreamWriter) -> None:
        end = time.monotonic() + self.life
        while not self.load.stopping and time.monotonic() < end:
            while self.sent - self.received >= self.WINDOW:
                self.received_more.clear()
                await self.load._within(self.received_more.wait(), "stream echo")
            await self.pacer.wait()
            writer.write(pattern.cut(self.origin + self.sent, self.CHUNK))
            self.sent += self.CHUNK
            self.sent_more.set()
            await self.load._within(writer.drain(), "stream send")
        self.done_sending = True
        self.sent_more.set()

    async def _receive(self, reader: asyncio.StreamReader) -> None:
        stats = self.load.stats
        while not (self.done_sending and self.received == self.sent):
            if self.received == self.sent:
                # Nothing in flight: wait for the sender without a deadline.
                self.sent_more.clear()
                await self.sent_more.wait()
                continue
            data = await self.load._within(reader.read(65536), "stream echo")
            if not data:
                raise Failure(f"stream ended after {self.received} of {self.sent} bytes sent")
            if self.received + len(data) > self.sent:
                stats.corrupted += self.received + len(data) - self.sent
                raise Failure(f"{self.received + len(data) - self.sent} bytes more came back "
                              f"than were sent")
            expected = pattern.cut(self.origin + self.received, len(data))
            if data != expected:
                diff = pattern.count_differences(data, expected)
                stats.corrupted += diff
                raise Failure(f"{diff} of {len(data)} bytes differ at stream offset {self.received}")
            self.received += len(data)
            stats.stream_bytes += len(data)
            self.received_more.set()
