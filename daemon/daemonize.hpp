// The daemon library's one entry point.
#pragma once

#include "base/error.hpp"
#include "daemon/context.hpp"
#include "daemon/listener.hpp"
#include "daemon/state.hpp"

namespace qr {

struct DaemonizeResult {
  SignalChan* c = nullptr;  // cx_ on every path past the executable look-up
  Error err;
};

// Runs the preamble every process shares (context check, executable look-up,
// privileges, log file, open-file limit) and then plays this process's role:
// - successor (VESKVAR set): new session, adopt the inherited listeners, bind
//   the rest, write the record file, start the signal handler; returns no
//   error and the process is the master;
// - control command ("stop", "kill", "reload", "reopen"): signals the master
//   and returns "signaling master daemon" (or masterproc's error);
// - refused start: "daemon already started: <pid>";
// - first start: binds, hands over to a detached successor, drains; returns
//   no error with termination already waiting in c.
// Every listener bound or adopted is sent on cl (when not null), so the
// receiver must already be running. ctx.Directives loses what is adopted.
DaemonizeResult Daemonize(Context ctx, ListenerChan* cl);

}  // namespace qr
