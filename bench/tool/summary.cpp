/*
 * Turns a bench run's JSON result lines into per-metric, per-peer figures. summarize keeps every
 * line that names a workload and a peer, files failed lines under failures, keeps the first
 * successful line of each workload as a sample, and collects the numeric fields listed by
 * reportMetrics into value lists keyed by "workload/key" and then by peer. spreadOf reduces each
 * list to median, min and max. Summary::find looks those spreads up with the same key form.
 */
#include "bench/tool/summary.hpp"

#include <algorithm>
#include <set>

namespace qr::bench {

const std::vector<Metric>& reportMetrics() {
  // Built once, on the first call. Each workload and key pair must match a field that the workload
  // writes into its result line (rr writes "rps" and "p99_us", for example), or summarize finds no
  // values for that row.
  static const std::vector<Metric> kMetrics = {
      {"upload", "gbps", "upload: throughput", "Gbit/s", true},
      {"upload", "relay_cpu_s_per_gib", "upload: relay CPU per GiB", "CPU-s", false},
      {"rr", "rps", "rr: requests/s", "req/s", true},
      {"rr", "p50_us", "rr: p50 latency", "µs", false},
      {"rr", "p99_us", "rr: p99 latency", "µs", false},
      {"rr", "p999_us", "rr: p99.9 latency", "µs", false},
      {"rr", "relay_cpu_us_per_req", "rr: relay CPU per request", "CPU-µs", false},
      {"connrate", "cps", "connrate: connections/s", "conn/s", true},
      {"connrate", "p99_us", "connrate: p99 latency", "µs", false},
      {"connrate", "relay_cpu_us_per_conn", "connrate: relay CPU per connection", "CPU-µs", false},
      {"connrate", "errors", "connrate: failed cycles", "count", false},
      {"mixed", "idle_p50_us", "mixed: probe p50, alone", "µs", false},
      {"mixed", "idle_p99_us", "mixed: probe p99, alone", "µs", false},
      {"mixed", "loaded_p50_us", "mixed: probe p50, beside the streams", "µs", false},
      {"mixed", "loaded_p99_us", "mixed: probe p99, beside the streams", "µs", false},
      {"mixed", "loaded_probes", "mixed: probes beside the streams", "count", true},
      {"mixed", "stream_gbps", "mixed: streams' echoed throughput", "Gbit/s", true},
      {"http_keepalive", "rps", "http keep-alive: requests/s", "req/s", true},
      {"http_keepalive", "p50_us", "http keep-alive: p50 latency", "µs", false},
      {"http_keepalive", "p99_us", "http keep-alive: p99 latency", "µs", false},
      {"http_keepalive", "p999_us", "http keep-alive: p99.9 latency", "µs", false},
      {"http_keepalive", "relay_cpu_us_per_req", "http keep-alive: relay CPU per request", "CPU-µs",
       false},
      {"http_close", "rps", "http conn per request: requests/s", "req/s", true},
      {"http_close", "p50_us", "http conn per request: p50 latency", "µs", false},
      {"http_close", "p99_us", "http conn per request: p99 latency", "µs", false},
      {"http_close", "p999_us", "http conn per request: p99.9 latency", "µs", false},
      {"http_close", "relay_cpu_us_per_req", "http conn per request: relay CPU per request",
       "CPU-µs", false},
      {"idle", "established", "idle: connections established", "count", true},
      {"idle", "rss_kib_per_conn", "idle: resident per connection (VmRSS)", "KiB", false},
      {"idle", "pss_kib_per_conn", "idle: proportional per connection (Pss)", "KiB", false},
  };
  return kMetrics;
}

std::optional<Spread> Summary::find(const Metric& m, const std::string& peer) const {
  // The key is built exactly as summarize builds it. A missing metric and a missing peer both give
  // nullopt.
  auto byMetric = figures.find(std::string(m.workload) + "/" + m.key);
  if (byMetric == figures.end()) return std::nullopt;
  auto byPeer = byMetric->second.find(peer);
  if (byPeer == byMetric->second.end()) return std::nullopt;
  return byPeer->second;
}

namespace {

// Gives an empty string for an absent key. A value that is not a string is dumped as JSON text, so
// a numeric round 3 becomes "3".
std::string field(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return "";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// Takes the vector by value so it can sort its own copy. It needs at least one value; summarize
// only calls it for lists that got a push_back. Median of {4,1,3,2}: sorted 1,2,3,4, mid is 2, so
// (2+3)/2 = 2.5.
Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Spread s;
  s.runs = static_cast<int>(v.size());
  s.min = v.front();
  s.max = v.back();
  size_t mid = v.size() / 2;
  s.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return s;
}

}  // namespace

Summary summarize(const std::vector<nlohmann::json>& lines) {
  Summary out;
  std::vector<std::string> seen;
  std::set<std::string> rounds;
  std::map<std::string, std::map<std::string, std::vector<double>>> values;
  for (const auto& j : lines) {
    // A line without a workload or a peer counts toward neither peers nor rounds.
    if (!j.is_object() || !j.contains("workload") || !j.contains("peer")) continue;
    std::string workload = field(j, "workload");
    std::string peer = field(j, "peer");
    if (std::find(seen.begin(), seen.end(), peer) == seen.end()) seen.push_back(peer);
    // Rounds are counted from distinct round values, failed lines included. Lines without a round
    // all share the empty string.
    rounds.insert(field(j, "round"));
    // A line with no "ok" field counts as a failure.
    if (!j.value("ok", false)) {
      out.failures.push_back({field(j, "round"), workload, peer, field(j, "error")});
      continue;
    }
    // emplace leaves an existing entry alone, so the first successful line of each workload stays.
    out.sample.emplace(workload, j);
    for (const Metric& m : reportMetrics()) {
      // A metric whose field is missing or not a number is skipped for this line.
      if (workload != m.workload || !j.contains(m.key) || !j[m.key].is_number()) continue;
      values[workload + "/" + m.key][peer].push_back(j[m.key].get<double>());
    }
  }
  // The four reference peers come first in this fixed order, when they appear at all. All others
  // follow in the order they were first seen.
  for (const char* ref : {"direct", "haproxy", "socat", "qrelayd"}) {
    if (std::find(seen.begin(), seen.end(), ref) != seen.end()) out.peers.push_back(ref);
  }
  for (const auto& p : seen) {
    if (std::find(out.peers.begin(), out.peers.end(), p) == out.peers.end()) out.peers.push_back(p);
  }
  for (auto& [metric, byPeer] : values) {
    for (auto& [peer, v] : byPeer) out.figures[metric][peer] = spreadOf(std::move(v));
  }
  out.rounds = static_cast<int>(rounds.size());
  return out;
}

}  // namespace qr::bench
