/*
 * Parses the command line through a flag table bound to a fresh Options. parseOptionWords does the
 * pure parse. parseOptions copies every field into the opt* globals, even when the parse fails,
 * and hands back the report. Its two-argument form writes that report to standard error.
 * optionList builds the same table against scratch values, so the list matches what the parser
 * prints.
 */
#include "main/options.hpp"

#include <unistd.h>

#include <vector>

#include "base/logger.hpp"

namespace qr {

std::string optAccept;
std::string optConnect;
// Holds the default before any parse, so code that reads it without parsing still gets an
// identity.
std::string optServerID = kDefaultServerID;
std::string optLogfile;
bool optHelp = false;

namespace {

// The name used when the process was started without an argv[0].
constexpr const char* kProgramName = "qrelayd";

// The option table, bound to *into (which receives the defaults at once).
FlagSet optionFlags(std::string program, Options* into) {
  FlagSet flags(std::move(program));
  flags.defineText("s", &into->accept, "", "listen to ip:port");
  flags.defineText("c", &into->connect, "", "connect to ip:port");
  flags.defineText("id", &into->serverID, kDefaultServerID,
                   "service identity: names the daemon's record file, so a second start with "
                   "the same identity is refused");
  flags.defineText("log", &into->logfile, "", "log filepath");
  flags.defineBool("h", &into->help, false, "this help");
  return flags;
}

}  // namespace

OptionsParse parseOptionWords(std::string program, std::span<const std::string> words) {
  OptionsParse result;
  FlagSet flags = optionFlags(std::move(program), &result.options);
  result.parse = flags.parse(words);
  return result;
}

std::string optionList() {
  Options scratch;
  // scratch only absorbs the defaults; the table is built just to render the list.
  return optionFlags(kProgramName, &scratch).optionList();
}

int parseOptions(int argc, char** argv, std::string& report) {
  // With argc 0 or a null argv[0], the name in the usage report is "qrelayd".
  std::string program = argc > 0 && argv[0] ? argv[0] : kProgramName;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  OptionsParse result = parseOptionWords(std::move(program), words);
  const Options& o = result.options;
  optAccept = o.accept;
  optConnect = o.connect;
  optServerID = o.serverID;
  optLogfile = o.logfile;
  optHelp = o.help;
  report = std::move(result.parse.report);
  // Both help and a bad flag give 2; only a clean parse gives 0.
  return result.parse.outcome == FlagOutcome::kParsed ? 0 : 2;
}

int parseOptions(int argc, char** argv) {
  std::string report;
  const int status = parseOptions(argc, argv, report);
  if (status != 0) writeAll(STDERR_FILENO, report);
  return status;
}

void usage() {
  logLine("qrelayd relays TCP connections, complementing every byte; options:");
  writeAll(STDERR_FILENO, optionList());
}

}  // namespace qr
