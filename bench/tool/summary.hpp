// The figures of a whole bench run, gathered from its result lines: for each
// metric and peer, the median and range over the successful rounds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qr::bench {

struct Metric {
  const char* workload;
  const char* key;    // field of the result line
  const char* label;  // row name in the report
  const char* unit;
  bool higherIsBetter;
};

// Every metric the report shows, in report order.
const std::vector<Metric>& reportMetrics();

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
  int runs = 0;
};

struct Failure {
  std::string round, workload, peer, error;
};

struct Summary {
  std::vector<std::string> peers;  // reference peers first, then in order seen
  // (workload + "/" + key) -> peer -> spread over successful runs
  std::map<std::string, std::map<std::string, Spread>> figures;
  std::vector<Failure> failures;
  // First successful result line of each workload, for its parameters.
  std::map<std::string, nlohmann::json> sample;
  int rounds = 0;

  std::optional<Spread> find(const Metric& m, const std::string& peer) const;
};

// Reads result lines (one JSON object per line; other lines are skipped).
Summary summarize(const std::vector<nlohmann::json>& lines);

}  // namespace qr::bench
