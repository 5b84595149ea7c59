// Telling a service manager (systemd) which process is the master.
//
// The serving process changes at every start and hot restart, so a manager
// that tracks one pid would lose it: each new master names itself with
// MAINPID before it reports READY. Every call sends one datagram to the
// socket named by NOTIFY_SOCKET and does nothing when it is unset. The
// variable is left in the environment, because every successor inherits the
// environment and must be able to notify in its turn. A failed send is
// logged and otherwise ignored: serving never depends on the manager. A send
// can only wait while the manager's receive queue is full.
#pragma once

namespace qr {

// "MAINPID=<own pid>" and "READY=1". Called by the process that has just
// become the master, once its record file names it.
void notifyReady();

// "RELOADING=1". Called by a master that begins handing over to a successor;
// the successor's notifyReady ends the reload.
void notifyReloading();

// "MAINPID=<pid in the record file>". Called by a process whose successor has
// just become the master, before it stops accepting and ends. The manager
// then has the new pid before this process can exit, whichever of the two
// processes the scheduler runs first; hearing it twice is harmless. Sends
// nothing when the record file names no live process.
void notifyHandedOver();

// "STOPPING=1". Called by a master that begins its graceful stop.
void notifyStopping();

}  // namespace qr
