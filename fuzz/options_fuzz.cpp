// The command line: the input is an argv vector whose words are separated by
// NUL bytes, the first word being the program path. parseOptions must agree
// with the pure parser, overwrite every option variable, and report exactly
// when it refuses, ending its report with the option list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "main/options.hpp"

namespace {

std::vector<std::string> splitOnNul(std::string_view input) {
  std::vector<std::string> words;
  if (input.empty()) return words;  // no argv[0] at all
  for (;;) {
    size_t nul = input.find('\0');
    words.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return words;
    input.remove_prefix(nul + 1);
  }
}

bool startsWithComplaint(std::string_view report) {
  for (std::string_view prefix : {"bad flag syntax: -", "flag provided but not defined: -",
                                  "invalid boolean value \"", "flag needs an argument: -"}) {
    if (report.starts_with(prefix)) return true;
  }
  return false;
}

// Values no parse can leave behind, so that a variable the parser forgot to
// write shows up.
void poisonOptionVariables() {
  const std::string poison("\xFF poison");
  qr::optAccept = poison;
  qr::optConnect = poison;
  qr::optServerID = poison;
  qr::optLogfile = poison;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = splitOnNul({reinterpret_cast<const char*>(data), size});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  poisonOptionVariables();
  for (bool help : {false, true}) {
    qr::optHelp = help;
    std::string report = "stale";
    const int status = qr::parseOptions(argc, argv.data(), report);

    const std::string program = words.empty() ? "qrelayd" : words[0];
    const std::vector<std::string> rest(words.empty() ? words.end() : words.begin() + 1,
                                        words.end());
    const qr::OptionsParse pure = qr::parseOptionWords(program, rest);
    const qr::Options& o = pure.options;
    FUZZ_CHECK(qr::optAccept == o.accept && qr::optConnect == o.connect);
    FUZZ_CHECK(qr::optServerID == o.serverID && qr::optLogfile == o.logfile);
    FUZZ_CHECK(qr::optHelp == o.help);
    FUZZ_CHECK(report == pure.parse.report);

    switch (pure.parse.outcome) {
      case qr::FlagOutcome::kParsed:
        FUZZ_CHECK(status == 0 && report.empty());
        break;
      case qr::FlagOutcome::kHelp:
        FUZZ_CHECK(status == 2 && report == "Usage of " + program + ":\n" + qr::optionList());
        break;
      case qr::FlagOutcome::kBadFlag:
        FUZZ_CHECK(status == 2 && startsWithComplaint(report));
        FUZZ_CHECK(report.ends_with("\nUsage of " + program + ":\n" + qr::optionList()));
        break;
    }
    // Without a word that looks like an option nothing changes its default.
    bool anyDash = false;
    for (const std::string& w : rest) anyDash = anyDash || w.starts_with("-");
    if (!anyDash) {
      FUZZ_CHECK(status == 0 && o.accept.empty() && o.connect.empty() && o.logfile.empty());
      FUZZ_CHECK(o.serverID == qr::kDefaultServerID && !o.help);
    }
  }
  return 0;
}
