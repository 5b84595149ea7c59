// Hang-up and termination in a serving daemon, and the graceful shutdown.
#pragma once

namespace qr {

// Subscribes the process to hang-up and termination: from now on they no
// longer kill it but queue (room for one; later ones are dropped) for
// signalHandler. Idempotent.
void subscribeSignals();

// The serving master's signal loop; run it on its own thread after
// subscribeSignals. Hang-up: forwards the hang-up to cx_ and hot-restarts
// (reload); termination: removes the record file and shuts down. A failed
// restart is logged ("reload err:") and the loop goes back to waiting, so the
// process keeps answering signals. Returns after a restart or shutdown.
void signalHandler();

// Stops every listener of confs_ (their sockets stay open), retitles the
// process "(shutting down)<executable>", waits until every accepted
// connection is closed or the grace period exit_timeout_ has passed, then
// sends termination on cx_ (waiting while it is full) and returns.
void shutdown();

}  // namespace qr
