#include <unistd.h>

#include <csignal>

#include "base/logger.hpp"
#include "daemon/signals.hpp"
#include "main/entry.hpp"

int main(int argc, char** argv) {
  // A peer that vanishes must cost a write error, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that all of them inherit the block and the
  // daemon's signals wait for the one thread that handles them.
  qr::blockDaemonSignals();
  int status = qr::runEntry(argc, argv);
  // Relay and library threads are still running when the entry returns: end
  // at once, without static destructors racing them, once the lines the relay
  // threads have gathered are written.
  qr::flushGatheredLogLines();
  ::_exit(status);
}
