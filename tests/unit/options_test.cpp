/*
 * Tests qrelayd's command-line handling: the fixed option list, parseOptionWords with its outcome
 * and report, the parseOptions wrappers that fill the opt globals, and usage. summary condenses
 * one parse into a short string and checks along the way that the report matches the outcome. That
 * lets each case below be a single comparison.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/output_capture.hpp"

namespace qr {
namespace {

// Sorted by name with each default shown; the long -id entry is one line split across two
// literals.
const std::string kList =
    "  -c=\"\": connect to ip:port\n"
    "  -h=false: this help\n"
    "  -id=\"quillrelay\": service identity: names the daemon's record file, so a second start "
    "with the same identity is refused\n"
    "  -log=\"\": log filepath\n"
    "  -s=\"\": listen to ip:port\n";

TEST(OptionList, ShowsEveryOptionByNameWithItsDefault) {
  EXPECT_EQ(optionList(), kList);
}

// The header carries the program name exactly as passed to the parser.
const std::string kUsage = "Usage of ./qrelayd:\n" + kList;

// A compact picture of one parse: the options that differ from their defaults,
// "h" when -h is set, the words left over, and "help" or the complaint line.
// Also checks that the report is exactly the complaint (if any) and the usage.
std::string summary(const OptionsParse& r) {
  const Options& o = r.options;
  std::string out;
  // Items are joined by single spaces, with none before the first.
  auto add = [&out](const std::string& item) { out += (out.empty() ? "" : " ") + item; };
  if (!o.accept.empty()) add("s=" + o.accept);
  if (!o.connect.empty()) add("c=" + o.connect);
  // The identity counts as changed only when it differs from quillrelay, so an explicit -id= shows
  // as "id=".
  if (o.serverID != "quillrelay") add("id=" + o.serverID);
  if (!o.logfile.empty()) add("log=" + o.logfile);
  if (o.help) add("h");
  if (!r.parse.rest.empty()) {
    std::string rest;
    for (const auto& w : r.parse.rest) rest += "[" + w + "]";
    add("rest=" + rest);
  }
  switch (r.parse.outcome) {
    case FlagOutcome::kParsed:
      EXPECT_EQ(r.parse.report, "");
      break;
    case FlagOutcome::kHelp:
      EXPECT_EQ(r.parse.report, kUsage);
      add("help");
      break;
    case FlagOutcome::kBadFlag: {
      // The complaint is the report's first line, and what follows must be exactly the usage.
      std::string complaint = r.parse.report.substr(0, r.parse.report.find('\n'));
      EXPECT_EQ(r.parse.report, complaint + "\n" + kUsage);
      add("bad: " + complaint);
      break;
    }
  }
  return out;
}

// A second leading dash is allowed but a third is bad syntax, and the last repeat of an option
// wins. -- ends the options and is dropped. The first word that is not an option, including a lone
// - or an empty word, ends parsing and stays in rest. -help, not being defined, means help and
// stops parsing before any later bad word.
TEST(ParseOptionWords, FollowsTheConventionalOptionSyntax) {
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-s", "x", "-c", "y", "-id", "z", "-log", "w"}, "s=x c=y id=z log=w"},
      {{"--s=x", "--c", "y"}, "s=x c=y"},
      {{"-s=a=b"}, "s=a=b"},
      {{"-s=", "-c", ""}, ""},
      {{"-id="}, "id="},
      {{"-s", "-c"}, "s=-c"},  // a text option takes the next word whatever it looks like
      {{"-s", "a", "-s", "b"}, "s=b"},
      {{"-h"}, "h"},
      {{"-h=false"}, ""},
      {{"-h", "-h=0"}, ""},
      {{"--h=True"}, "h"},
      {{"-h", "false", "-s", "x"}, "h rest=[false][-s][x]"},  // a boolean takes no next word
      {{"-h=maybe"}, "bad: invalid boolean value \"maybe\" for -h: parse error"},
      {{"-h="}, "bad: invalid boolean value \"\" for -h: parse error"},
      {{"-x"}, "bad: flag provided but not defined: -x"},
      {{"--log-file=a"}, "bad: flag provided but not defined: -log-file"},
      {{"-s"}, "bad: flag needs an argument: -s"},
      {{"-c", "y", "-s"}, "c=y bad: flag needs an argument: -s"},
      {{"-=x"}, "bad: bad flag syntax: -=x"},
      {{"--=x"}, "bad: bad flag syntax: --=x"},
      {{"---s", "x"}, "bad: bad flag syntax: ---s"},
      {{"-s", "x", "--", "-c", "y"}, "s=x rest=[-c][y]"},
      {{"start", "-s", "x"}, "rest=[start][-s][x]"},
      {{"-", "-s", "x"}, "rest=[-][-s][x]"},
      {{"", "-s", "x"}, "rest=[][-s][x]"},
      {{"-help"}, "help"},
      {{"--help", "-x"}, "help"},
      {{"-s", "x", "-help"}, "s=x help"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += "[" + w + "]";
    // Labels any failure with the words of the case.
    SCOPED_TRACE(words);
    EXPECT_EQ(summary(parseOptionWords("./qrelayd", c.words)), c.want);
  }
}

TEST(ParseOptionWords, ReportShowsDefaultsEvenAfterValuesWereGiven) {
  std::vector<std::string> words = {"-s", "1.2.3.4:5", "-id", "other", "-h", "-bogus"};
  OptionsParse r = parseOptionWords("qrelayd", words);
  EXPECT_EQ(r.options.serverID, "other");
  // The listed default for -id stays quillrelay although other was parsed, and the earlier -h
  // yields no help because the bad word decides the outcome.
  EXPECT_EQ(r.parse.report, "flag provided but not defined: -bogus\nUsage of qrelayd:\n" + kList);
}

// The process-level wrapper: fills the globals and writes its report straight
// to descriptor 2, without a log prefix.
TEST(ParseOptions, FillsTheGlobalsAndReportsOnStandardError) {
  char prog[] = "/usr/bin/qrelayd", s[] = "-s", sv[] = "127.0.0.1:1", c[] = "--c=127.0.0.1:2",
       bad[] = "-nope";
  {
    char* argv[] = {prog, s, sv, c, nullptr};
    test::StderrCapture err;
    // argc counts the program name; 0 means success and nothing is written.
    EXPECT_EQ(parseOptions(4, argv), 0);
    EXPECT_EQ(err.contents(), "");
    EXPECT_EQ(optAccept, "127.0.0.1:1");
    EXPECT_EQ(optConnect, "127.0.0.1:2");
    EXPECT_EQ(optServerID, "quillrelay");
    EXPECT_FALSE(optHelp);
  }
  {
    char* argv[] = {prog, bad, nullptr};
    test::StderrCapture err;
    // A bad flag returns 2 and writes the complaint and usage with no prefix, using the program
    // name as given in argv[0].
    EXPECT_EQ(parseOptions(2, argv), 2);
    EXPECT_EQ(err.contents(),
              "flag provided but not defined: -nope\nUsage of /usr/bin/qrelayd:\n" + kList);
  }
}

// The variant for repeated parsing writes nothing and hands the report back,
// replacing whatever the string held; every global is overwritten each time.
TEST(ParseOptions, WithAReportStringWritesNothingAndOverwritesEveryGlobal) {
  char prog[] = "q", id[] = "-id=x", log[] = "-log=l", h[] = "-h", bad[] = "-h=maybe";
  test::StderrCapture err;
  std::string report = "stale";
  char* first[] = {prog, id, log, h, nullptr};
  // Success empties the report; this first call sets id, log and help.
  EXPECT_EQ(parseOptions(4, first, report), 0);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(optHelp);
  EXPECT_EQ(optServerID, "x");
  char* second[] = {prog, bad, nullptr};
  // The second call names only a bad -h, yet id, log and help all end at their defaults, and
  // nothing reaches standard error.
  EXPECT_EQ(parseOptions(2, second, report), 2);
  EXPECT_EQ(report, "invalid boolean value \"maybe\" for -h: parse error\nUsage of q:\n" + kList);
  EXPECT_FALSE(optHelp);
  EXPECT_EQ(optServerID, "quillrelay");
  EXPECT_EQ(optLogfile, "");
  EXPECT_EQ(err.contents(), "");
}

TEST(Usage, LogsAHeaderThenWritesTheBareListToStandardError) {
  test::StderrCapture err;
  usage();
  std::string out = err.contents();
  std::smatch m;
  // The first line is a logged header with the usual prefix and any text; everything after it, as
  // captured, must be the bare list.
  ASSERT_TRUE(std::regex_match(
      out, m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n([\s\S]*))")))
      << out;
  EXPECT_EQ(m[1].str(), kList);
}

}  // namespace
}  // namespace qr
