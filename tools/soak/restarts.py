"""Hot restarts of the pair: a hang-up to the master named in a relay's
record file, then the wait for its successor to record itself. The relays
take turns, and now and then both are restarted close together.
"""

import asyncio
import os
import random
import signal
import sys
import time
from typing import Callable

import watch
from deployment import Deployment

# How long a successor may take to become the master: the daemon gives it
# 30 seconds before it gives up, plus room for a loaded machine.
HANDOVER_LIMIT = 40.0
# A hand-over usually takes a fraction of a second, even on a loaded machine.
SLOW_HANDOVER = 5.0


class Restarter:
    def __init__(self, relays: list[Deployment], interval: float, both_share: float,
                 on_replaced: Callable[[Deployment, int, int], None],
                 on_failure: Callable[[str], None]):
        """Restarts one of relays (or all, a both_share of the time) every
        interval seconds after the previous restart completed;
        on_replaced(relay, old, new) follows every completed hand-over,
        on_failure(text) every one that did not complete."""
        self.relays = relays
        self.interval = interval
        self.both_share = both_share
        self.on_replaced = on_replaced
        self.on_failure = on_failure
        self.count = {r.name: 0 for r in relays}
        self.failed = 0
        self.handover_seconds: list[float] = []  # hang-up to recorded successor
        self._rng = random.Random()
        self._stopping = asyncio.Event()

    @property
    def total(self) -> int:
        return sum(self.count.values())

    def stop(self) -> None:
        """Ends run() once the restarts under way have completed."""
        self._stopping.set()

    async def run(self) -> None:
        turn = 0
        while not self._stopping.is_set():
            try:
                await asyncio.wait_for(self._stopping.wait(), self.interval)
                return
            except asyncio.TimeoutError:
                pass
            if self._rng.random() < self.both_share:
                # Close together: at once, or the second while the first
                # hand-over may still be under way.
                gap = self._rng.choice([0.0, self._rng.uniform(0.0, 0.3)])
                first, second = self.relays if self._rng.random() < 0.5 else self.relays[::-1]
                await asyncio.gather(self.restart(first), self._after(gap, self.restart(second)))
            else:
                await self.restart(self.relays[turn % len(self.relays)])
                turn += 1

    @staticmethod
    async def _after(delay: float, aw):
        if delay:
            await asyncio.sleep(delay)
        return await aw

    async def restart(self, relay: Deployment) -> None:
        old = await self._await_master(relay, exclude=0)
        if not old:
            self.failed += 1
            self.on_failure(f"relay {relay.name}: no live master to restart")
            return
        os.kill(old, signal.SIGHUP)
        sent = time.monotonic()
        new = await self._await_master(relay, exclude=old,
                                       on_slow=lambda: self._describe_slow(relay, old))
        if not new:
            self.failed += 1
            self.on_failure(f"relay {relay.name}: no successor of {old} became the master within "
                            f"{HANDOVER_LIMIT:.0f}s of its hang-up")
            return
        self.count[relay.name] += 1
        took = time.monotonic() - sent
        self.handover_seconds.append(took)
        if took > SLOW_HANDOVER:
            # Within the daemon's limit, so no failure, but worth a look in
            # the logs (kept with --keep).
            print(f"SLOW: relay {relay.name}: {new} took over from {old} {took:.1f}s after the "
                  f"hang-up", file=sys.stderr, flush=True)
        self.on_replaced(relay, old, new)

    @staticmethod
    def _describe_slow(relay: Deployment, old: int) -> None:
        """Where each process of relay stands while a hand-over from old
        takes long: the clue to what the successor waits for."""
        lines = [f"SLOW: relay {relay.name}: no successor of {old} recorded "
                 f"{SLOW_HANDOVER:.0f}s after the hang-up; its processes:"]
        lines += [f"  {watch.snapshot(pid)}" for pid in sorted(relay.processes())]
        print("\n".join(lines), file=sys.stderr, flush=True)

    @staticmethod
    async def _await_master(relay: Deployment, exclude: int,
                            on_slow: Callable[[], None] | None = None) -> int:
        start = time.monotonic()
        while True:
            pid = relay.master()
            if pid and pid != exclude:
                return pid
            waited = time.monotonic() - start
            if on_slow and waited > SLOW_HANDOVER:
                on_slow()
                on_slow = None
            if waited > HANDOVER_LIMIT:
                return 0
            await asyncio.sleep(0.02)
