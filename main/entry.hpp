// The process entry of qrelayd, apart from the final _exit.
#pragma once

#include "daemon/context.hpp"

namespace qr {

// The context every qrelayd process starts from; the entry adds the identity
// and the one "client" directive.
Context contextTemplate();

// Parses the command line, starts the relay engine, calls Daemonize and waits
// for termination. Returns the process's exit status.
int runEntry(int argc, char** argv);

}  // namespace qr
