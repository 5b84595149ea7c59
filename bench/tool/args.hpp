// Command-line options of the load tool: "--name value" pairs and bare
// "--flag"s after the subcommand, plus repeatable "--label key=value" pairs
// that are copied into the result line so the harness can tag each run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qr::bench {

class Args {
 public:
  // Parses argv[first..argc). Every option starts with "--"; an option followed
  // by another option or by nothing is a flag. Returns an error for a bare word
  // or a label without '='.
  static Error parse(int argc, char** argv, int first, Args* out);

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::string text(const std::string& name, const std::string& fallback) const;
  // Numeric getters exit the process with a message when the value is not a
  // number: a mistyped option must not silently run a different benchmark.
  double number(const std::string& name, double fallback) const;
  int64_t integer(const std::string& name, int64_t fallback) const;
  // Comma-separated list of integers; empty when the option is absent.
  std::vector<int64_t> integers(const std::string& name) const;

  const std::vector<std::pair<std::string, std::string>>& labels() const { return labels_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::pair<std::string, std::string>> labels_;
};

}  // namespace qr::bench
