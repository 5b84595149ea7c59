// The command line of qrelayd: five options, each held in a process-wide
// variable written once during parsing.
#pragma once

#include <string>

namespace qr {

extern std::string optAccept;    // -s: listen to ip:port
extern std::string optConnect;   // -c: connect to ip:port
extern std::string optServerID;  // -id: service identity
extern std::string optLogfile;   // -log: accepted, stored, unused
extern bool optHelp;             // -h

// Parses the words after the program path. On malformed input writes the
// parser's message, "Usage of <argv0>:" and the option list to standard error
// and returns 2, the exit status the caller must end with; otherwise 0.
int parseOptions(int argc, char** argv);

// The usage header (through the logger) and the option list (to standard error).
void usage();

}  // namespace qr
