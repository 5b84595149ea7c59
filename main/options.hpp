// The command line of qrelayd: five options, each held in a process-wide
// variable written once during parsing.
#pragma once

#include <span>
#include <string>

#include "base/flag_set.hpp"

namespace qr {

inline constexpr const char* kDefaultServerID = "quillrelay";

extern std::string optAccept;    // -s: listen to ip:port
extern std::string optConnect;   // -c: connect to ip:port
extern std::string optServerID;  // -id: service identity
extern std::string optLogfile;   // -log: log file path; empty keeps "qrelayd.log"
extern bool optHelp;             // -h

// The values of one command line, defaults filled in.
struct Options {
  std::string accept;
  std::string connect;
  std::string serverID = kDefaultServerID;
  std::string logfile;
  bool help = false;
};

struct OptionsParse {
  Options options;
  FlagParse parse;  // outcome, what to show on standard error, words left over
};

// Parses words (the command line without the program path) into a fresh
// Options; program is the name shown in "Usage of <program>:". Pure: writes
// nothing and touches no global, so it can be called any number of times.
OptionsParse parseOptionWords(std::string program, std::span<const std::string> words);

// The option list as usage and the parser print it: one line per option,
// sorted by name, with the defaults.
std::string optionList();

// Parses the words after the program path into the opt* variables. On
// malformed input or "-help" writes the parser's report (a complaint line for
// malformed input, "Usage of <argv0>:" and the option list) straight to
// standard error and returns 2, the exit status the caller must end with;
// otherwise writes nothing and returns 0.
int parseOptions(int argc, char** argv);

// The same, except that the report replaces the contents of report (empty
// when the status is 0) instead of going to standard error, so that a caller
// can parse command lines repeatedly without writing anything.
int parseOptions(int argc, char** argv, std::string& report);

// Logs a one-line header (through the logger, so it carries the date and time
// prefix) and then writes the option list to standard error without a prefix.
void usage();

}  // namespace qr
