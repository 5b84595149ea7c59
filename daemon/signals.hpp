// Hang-up, termination and the other signals of a serving daemon, and the
// graceful shutdown.
//
// The signals the daemon handles are blocked in every thread from the start
// and taken, one at a time, by the one thread that waits for them
// (sigtimedwait): their handling is plain code, and a signal that comes while
// a hand-over or a drain is under way waits for that code instead of being
// lost or interrupting some thread.
#pragma once

namespace qr {

// Blocks hang-up, termination, child-ended and user signal 1 in the calling
// thread, and ignores user signal 2. Call in main before any thread exists,
// so that every thread inherits the block. Until signalHandler runs, these
// signals wait.
void blockDaemonSignals();

// A first start plays no master: hang-up and termination get their default
// effect back, so either ends it at once, also while it drains.
void unblockStartSignals();

// The serving master's signal loop; run it on its own thread once the record
// file names this process. Hang-up: forwards the hang-up to cx_ and hands
// over to a successor; a failed hand-over is logged ("reload err:"), the
// record file restored and the loop goes on serving. Termination: removes
// the record file and shuts down. A termination that comes during a
// hand-over is not lost: a successor that comes up is told to stop, one that
// does not leaves the stop to this process. While it drains after a
// hand-over, the process takes the service back if its successor dies
// abnormally and no live master is recorded; it then serves and handles
// signals again. User signal 1 logs a status line at any time. Returns once
// termination has been sent on cx_.
void signalHandler();

// Stops every listener of confs_ (their sockets stay open), retitles the
// process "(shutting down)<executable>", waits until every accepted
// connection is closed or the grace period exit_timeout_ has passed, then
// sends termination on cx_ (waiting while it is full) and returns.
void shutdown();

}  // namespace qr
