/*
 * Parses command-line words into options bound to caller-owned targets. The define calls store
 * each default in its target and register a Flag in a name-sorted map. parse walks the words with
 * one shared index: parseOne splits off any "=value" and passes the Flag to setValue, which writes
 * the target. Each Step tells parse to continue, to stop and return the remaining words, or to end
 * with help or a complaint.
 */
#include "base/flag_set.hpp"

#include <cstdlib>
#include <optional>

#include "base/quote.hpp"

namespace qr {

// Only these twelve exact spellings are accepted, so variants such as "tRUE" or words like "yes"
// give nullopt.
std::optional<bool> parseBoolWord(std::string_view word) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == w) return true;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == w) return false;
  }
  return std::nullopt;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::defineText(std::string name, std::string* target, std::string defaultValue,
                         std::string usage) {
  *target = defaultValue;
  define(std::move(name),
         Flag{.usage = std::move(usage), .defaultText = quoteText(defaultValue), .text = target});
}

void FlagSet::defineBool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  define(std::move(name), Flag{.usage = std::move(usage),
                               .defaultText = defaultValue ? "true" : "false",
                               .boolean = target});
}

void FlagSet::define(std::string name, Flag flag) {
  // Two options under one name would make the command line ambiguous; this
  // can only come from the program's own table, so fail loudly at start-up.
  if (!flags_.emplace(std::move(name), std::move(flag)).second) std::abort();
}

FlagParse FlagSet::parse(std::span<const std::string> words) const {
  FlagParse result;
  // Index of the next unread word, advanced by parseOne and setValue as they consume words; on
  // kStop it marks where rest begins.
  size_t next = 0;
  std::string complaint;
  for (;;) {
    switch (parseOne(words, next, complaint)) {
      case Step::kOption:
        continue;
      case Step::kStop:
        result.rest.assign(words.begin() + static_cast<ptrdiff_t>(next), words.end());
        return result;
      case Step::kHelp:
        result.outcome = FlagOutcome::kHelp;
        result.report = usageText();
        return result;
      case Step::kBadFlag:
        result.outcome = FlagOutcome::kBadFlag;
        result.report = complaint + "\n" + usageText();
        return result;
    }
  }
}

// Reads the option at words[next] (and its value word, if it takes one),
// advancing next past what it consumed.
FlagSet::Step FlagSet::parseOne(std::span<const std::string> words, size_t& next,
                                std::string& complaint) const {
  if (next >= words.size()) return Step::kStop;
  const std::string& word = words[next];
  // The empty word and a lone "-" count as non-options, so they and every word after them land in
  // rest.
  if (word.size() < 2 || word[0] != '-') return Step::kStop;
  size_t dashes = 1;
  if (word[1] == '-') {
    if (word.size() == 2) {
      ++next;  // "--" ends the options and is itself consumed
      return Step::kStop;
    }
    dashes = 2;
  }
  std::string name = word.substr(dashes);
  // After the dashes are stripped, a name that still starts with "-" or "=" (as in "---x" or
  // "-=x") is rejected without a lookup.
  if (name[0] == '-' || name[0] == '=') {
    complaint = "bad flag syntax: " + word;
    return Step::kBadFlag;
  }
  ++next;
  std::optional<std::string> inlineValue;
  // Only the first "=" splits the word: "-out=a=b" gives name "out" and value "a=b".
  if (size_t eq = name.find('='); eq != std::string::npos) {
    inlineValue = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is recognised only after the lookup fails, so a program that defines its own "h" or
    // "help" option gets that option instead.
    if (name == "help" || name == "h") return Step::kHelp;
    complaint = "flag provided but not defined: -" + name;
    return Step::kBadFlag;
  }
  return setValue(name, it->second, inlineValue ? &*inlineValue : nullptr, words, next, complaint);
}

FlagSet::Step FlagSet::setValue(const std::string& name, const Flag& flag,
                                const std::string* inlineValue, std::span<const std::string> words,
                                size_t& next, std::string& complaint) const {
  if (flag.boolean) {
    // A boolean never takes the next word: "-h false" is -h then a non-option.
    if (!inlineValue) {
      *flag.boolean = true;
      return Step::kOption;
    }
    // An inline value must be one of parseBoolWord's spellings, so "-v=yes" fails with the quoted
    // value in the complaint.
    std::optional<bool> value = parseBoolWord(*inlineValue);
    if (!value) {
      complaint =
          "invalid boolean value " + quoteText(*inlineValue) + " for -" + name + ": parse error";
      return Step::kBadFlag;
    }
    *flag.boolean = *value;
    return Step::kOption;
  }
  if (inlineValue) {
    *flag.text = *inlineValue;
    return Step::kOption;
  }
  // Without "=", the next word is the value whatever it looks like, so "-o -x" sets o to "-x";
  // only running out of words is an error.
  if (next >= words.size()) {
    complaint = "flag needs an argument: -" + name;
    return Step::kBadFlag;
  }
  *flag.text = words[next++];
  return Step::kOption;
}

// Defaults come from defaultText, fixed when the option was defined, not from the targets' current
// values.
std::string FlagSet::optionList() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + "=" + flag.defaultText + ": " + flag.usage + "\n";
  }
  return out;
}

std::string FlagSet::usageText() const {
  return "Usage of " + program_ + ":\n" + optionList();
}

}  // namespace qr
