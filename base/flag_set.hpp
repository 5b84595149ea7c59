// A small command-line option parser: named text and boolean options with
// defaults and usage texts, and a printed option list.
//
// Words are read left to right. An option word is "-name" or "--name"; a text
// option takes its value after "=" in the same word or else from the next word
// (whatever that word looks like); a boolean option is set by its bare name or
// takes "=<boolean word>". Parsing stops before the first word that is not an
// option (a word without a leading dash, an empty word, or a lone "-") and
// after a word that is exactly "--".
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

enum class FlagOutcome {
  kParsed,   // every option word was understood
  kHelp,     // "-help" (or "-h" when no option is called "h") asked for the list
  kBadFlag,  // a word could not be understood; nothing after it was read
};

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::kParsed;
  // Empty after kParsed. Otherwise what the user must see: for kBadFlag one
  // complaint line, then for both "Usage of <program>:" and the option list.
  std::string report;
  // The words after the options: from the first non-option word on, or after
  // "--". Empty unless the outcome is kParsed.
  std::vector<std::string> rest;
};

// Reads "1 t T TRUE true True" as true and "0 f F FALSE false False" as false;
// any other word is not a boolean.
std::optional<bool> parseBoolWord(std::string_view word);

class FlagSet {
 public:
  // program is the name shown in "Usage of <program>:".
  explicit FlagSet(std::string program);

  // Binds option `name` to *target and stores the default there at once. The
  // target is borrowed and must outlive the set. Each name may be defined once;
  // a second definition is a programming error and aborts.
  void defineText(std::string name, std::string* target, std::string defaultValue,
                  std::string usage);
  void defineBool(std::string name, bool* target, bool defaultValue, std::string usage);

  // Parses words (the command line without the program path), storing each
  // value in its target as soon as it is read, so the options before a bad
  // word keep their new values. Writes nothing itself; see FlagParse::report.
  FlagParse parse(std::span<const std::string> words) const;

  // One line per option, sorted by name, always showing the defaults:
  // "  -name=\"default\": usage" for text (quoted as by quoteText) and
  // "  -name=false: usage" for booleans.
  std::string optionList() const;

  // "Usage of <program>:" followed by the option list.
  std::string usageText() const;

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;  // as the option list shows it
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  enum class Step { kOption, kStop, kHelp, kBadFlag };

  void define(std::string name, Flag flag);
  Step parseOne(std::span<const std::string> words, size_t& next, std::string& complaint) const;
  Step setValue(const std::string& name, const Flag& flag, const std::string* inlineValue,
                std::span<const std::string> words, size_t& next, std::string& complaint) const;

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace qr
