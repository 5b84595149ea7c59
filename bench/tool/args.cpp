/*
 * Parses "--name [value]" words into a name-to-text map plus an ordered list of labels, and
 * converts the stored text when a getter asks for it. The numeric getters share badNumber, which
 * prints to standard error and exits with status 2 instead of returning.
 */
#include "bench/tool/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qr::bench {

namespace {

[[noreturn]] void badNumber(const std::string& name, const std::string& value) {
  std::fprintf(stderr, "qrbench: --%s: not a number: %s\n", name.c_str(), value.c_str());
  std::exit(2);
}

bool isOption(const char* word) {
  // An option needs two dashes and a name: "--" alone and single-dash words are not options, so
  // "--n -5" reads -5 as the value of n.
  return word[0] == '-' && word[1] == '-' && word[2] != '\0';
}

}  // namespace

Error Args::parse(int argc, char** argv, int first, Args* out) {
  for (int i = first; i < argc; ++i) {
    if (!isOption(argv[i])) return Error(std::string("unexpected argument: ") + argv[i]);
    std::string name = argv[i] + 2;
    std::string value;
    if (i + 1 < argc && !isOption(argv[i + 1])) value = argv[++i];
    if (name == "label") {
      size_t eq = value.find('=');
      // A bare "--label" has an empty value and fails here too, as does "=v" with its empty key.
      if (eq == std::string::npos || eq == 0) return Error("--label wants key=value: " + value);
      out->labels_.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      continue;
    }
    // A repeated option keeps its last value; a flag is stored as empty text, which number and
    // integer reject.
    out->values_[name] = value;
  }
  return {};
}

std::string Args::text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Args::number(const std::string& name, double fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end != '\0') badNumber(name, it->second);
  return v;
}

int64_t Args::integer(const std::string& name, int64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0') badNumber(name, it->second);
  return v;
}

std::vector<int64_t> Args::integers(const std::string& name) const {
  std::vector<int64_t> out;
  auto it = values_.find(name);
  if (it == values_.end()) return out;
  std::stringstream in(it->second);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Empty items are skipped, so "1,,2" gives 1 and 2; a bad item makes the message show the
    // whole list.
    if (item.empty()) continue;
    char* end = nullptr;
    long long v = std::strtoll(item.c_str(), &end, 10);
    if (*end != '\0') badNumber(name, it->second);
    out.push_back(v);
  }
  return out;
}

}  // namespace qr::bench
