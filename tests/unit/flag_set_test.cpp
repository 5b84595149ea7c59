/*
 * Checks the text helpers the flag parser relies on and then the parser itself. It covers
 * quoteText's escaping, the spellings parseBoolWord accepts, and how a FlagSet stores defaults,
 * applies parsed words and lists its options.
 */
#include "base/flag_set.hpp"

#include <gtest/gtest.h>

#include "base/quote.hpp"

namespace qr {
namespace {

TEST(QuoteText, EscapesWhatWouldBeInvisibleOrAmbiguous) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"quillrelay", R"("quillrelay")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x80\xc2\xa0\xc2\xad", R"("\u0080\u00a0\u00ad")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"\xe2\x82x", R"("\xe2\x82x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.want;
}

TEST(ParseBoolWord, AcceptsExactlyTheConventionalWords) {
  // Accepted are the digit, one letter in either case, and the whole word in all lower, all upper
  // or capitalized form; mixed case and surrounding spaces give nullopt.
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBoolWord(w), true);
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBoolWord(w), false);
  }
  for (const char* w : {"", "yes", "no", "tRUE", "fAlse", "2", " true", "true "}) {
    EXPECT_EQ(parseBoolWord(w), std::nullopt) << '"' << w << '"';
  }
}

TEST(FlagSet, OptionListIsSortedAndShowsDefaultsNotValues) {
  std::string zeta, alpha;
  bool on = false;
  FlagSet flags("prog");
  // Defining a flag writes its default into the target at once, as the two checks below show.
  flags.defineText("zeta", &zeta, "z\"1", "last one");
  flags.defineBool("mid", &on, true, "a switch");
  flags.defineText("alpha", &alpha, "", "first one");
  EXPECT_EQ(on, true);
  EXPECT_EQ(zeta, "z\"1");

  // Both "-name value" and "-name=value" are accepted, the boolean taking only the = form here.
  std::vector<std::string> words = {"-zeta", "changed", "-mid=false", "-alpha=x"};
  FlagParse p = flags.parse(words);
  ASSERT_EQ(p.outcome, FlagOutcome::kParsed);
  EXPECT_EQ(zeta, "changed");
  EXPECT_EQ(on, false);
  EXPECT_EQ(alpha, "x");
  // The list is sorted by name and shows defaults, not parsed values; text defaults are quoted by
  // quoteText, booleans are not.
  EXPECT_EQ(flags.usageText(),
            "Usage of prog:\n"
            "  -alpha=\"\": first one\n"
            "  -mid=true: a switch\n"
            "  -zeta=\"z\\\"1\": last one\n");
}

TEST(FlagSet, OptionsBeforeABadWordKeepTheirValues) {
  std::string a;
  FlagSet flags("prog");
  flags.defineText("a", &a, "", "");
  // Parsing stops at the undefined -b: the first -a keeps 1, the second is never applied, and rest
  // stays empty on failure.
  std::vector<std::string> words = {"-a", "1", "-b", "-a", "2"};
  FlagParse p = flags.parse(words);
  EXPECT_EQ(p.outcome, FlagOutcome::kBadFlag);
  EXPECT_EQ(a, "1");
  EXPECT_TRUE(p.rest.empty());
}

TEST(FlagSet, BareHIsHelpOnlyWhenNotDefined) {
  FlagSet flags("prog");
  std::vector<std::string> words = {"-h"};
  FlagParse p = flags.parse(words);
  // With no options defined, the report is only the header line.
  EXPECT_EQ(p.outcome, FlagOutcome::kHelp);
  EXPECT_EQ(p.report, "Usage of prog:\n");
}

}  // namespace
}  // namespace qr
