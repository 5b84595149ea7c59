// The markdown report of a bench run: machine and command, the figures of
// every peer, their ratios to the haproxy pair and to the direct connection,
// the qrelayd targets, the transform microbenchmark, and any failed runs.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "bench/tool/chart.hpp"
#include "bench/tool/format.hpp"
#include "bench/tool/summary.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

// Renders one table cell: a dash when the peer has no figure, the median alone for a single run,
// otherwise the median with the min–max range in parentheses.
std::string cell(const std::optional<Spread>& s) {
  if (!s) return "—";
  if (s->runs == 1) return formatFigure(s->median);
  return formatFigure(s->median) + " (" + formatFigure(s->min) + "–" + formatFigure(s->max) + ")";
}

// Returns the text after the first colon of the first line that starts with prefix, with leading
// blanks and tabs dropped; "MemTotal:   16 kB" gives "16 kB". An unreadable file or a missing line
// gives an empty string.
std::string firstLineWith(const char* path, const char* prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // rfind searching back from position 0 can only match at the start, which makes this a prefix
    // test.
    if (line.rfind(prefix, 0) == 0) {
      size_t colon = line.find(':');
      size_t start = line.find_first_not_of(" \t", colon + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

std::string machineFacts() {
  utsname u{};
  uname(&u);
  std::ostringstream out;
  out << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs (" << firstLineWith("/proc/cpuinfo", "model name")
      << "), memory " << firstLineWith("/proc/meminfo", "MemTotal") << ", Linux " << u.release;
  return out.str();
}

std::string now() {
  std::time_t t = std::time(nullptr);
  char buf[64];
  // Local time with the zone name, taken when the report is written rather than when the runs took
  // place.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", std::localtime(&t));
  return buf;
}

// Looks up a parameter in the sample result line kept for a workload; "?" stands for a workload or
// key that is absent. Floats go through formatFigure and any other value is dumped as JSON, so a
// string value keeps its quotes.
std::string param(const Summary& s, const char* workload, const char* key) {
  auto it = s.sample.find(workload);
  if (it == s.sample.end() || !it->second.contains(key)) return "?";
  const auto& v = it->second[key];
  return v.is_number_float() ? formatFigure(v.get<double>()) : v.dump();
}

void workloadsSection(std::ostream& md, const Summary& s) {
  md << "Workloads (client -> A -> B -> server, all on 127.0.0.1):\n\n";
  if (s.sample.count("upload")) {
    // Converts the upload's byte count to GiB: 4294967296 bytes gives 4.
    double gib = s.sample.at("upload").value("bytes", 0.0) / (1024.0 * 1024 * 1024);
    md << "- **upload**: one stream of " << formatFigure(gib)
       << " GiB, every byte checked at the sink against the pattern sent; time until the "
          "sink's verdict is back.\n";
  }
  if (s.sample.count("rr")) {
    md << "- **rr**: " << param(s, "rr", "conns") << " keep-alive connections, one "
       << param(s, "rr", "request_bytes") << "-byte request and "
       << param(s, "rr", "response_bytes") << "-byte answer in flight each, measured for "
       << param(s, "rr", "seconds") << " s after a warm-up.\n";
  }
  if (s.sample.count("connrate")) {
    md << "- **connrate**: " << param(s, "connrate", "conns") << " concurrent workers over "
       << param(s, "connrate", "threads")
       << " load threads, each connect, one exchange, close; measured for "
       << param(s, "connrate", "seconds")
       << " s after a warm-up. The direct figure shows how far the load reaches without "
          "relays.\n";
  }
  if (s.sample.count("mixed")) {
    md << "- **mixed**: a probe connects, sends a " << param(s, "mixed", "probe_bytes")
       << "-byte request, reads the " << param(s, "mixed", "probe_bytes")
       << "-byte answer and closes, over and over: alone for " << param(s, "mixed", "idle_seconds")
       << " s, then for " << param(s, "mixed", "seconds") << " s beside "
       << param(s, "mixed", "streams")
       << " bulk streams (each writes 1 MiB chunks as fast as the socket takes them and reads "
          "the echo; they start a warm-up earlier and run in a session of their own). Latency "
          "runs from the connect call to the whole answer; the streams' figure counts the bytes "
          "echoed back.\n";
  }
  // The http runs appear under two workload names, one for each connection mode, and each present
  // one gets its own bullet.
  for (const char* w : {"http_keepalive", "http_close"}) {
    if (!s.sample.count(w)) continue;
    bool close = std::string(w) == "http_close";
    md << "- **" << (close ? "http, a connection per request" : "http, keep-alive") << "**: wrk ("
       << param(s, w, "threads") << " threads, " << param(s, w, "conns") << " connections"
       << (close ? ", `Connection: close`" : "")
       << ") against nginx (2 workers) serving a 612-byte static file, measured for "
       << param(s, w, "seconds")
       << " s after a warm-up; latency percentiles from wrk (request written to response read"
       << (close ? ", the connect not included" : "") << ").\n";
  }
  if (s.sample.count("idle")) {
    md << "- **idle**: " << param(s, "idle", "conns")
       << " connections opened, one exchange each, held; the relays' memory growth divided by "
          "the connections (A and B together).\n";
  }
  md << "\nRelay CPU is utime+stime (children included) of the two relay processes, from "
        "/proc/PID/stat, over the measured interval.\n\n";
}

void resultsTable(std::ostream& md, const Summary& s) {
  md << "## Results\n\nMedian (min–max) over the rounds.\n\n| metric | unit |";
  // One column for each peer, in the summary's order.
  for (const auto& p : s.peers) md << " " << p << " |";
  md << "\n|---|---|";
  for (size_t i = 0; i < s.peers.size(); ++i) md << "---:|";
  md << "\n";
  for (const Metric& m : reportMetrics()) {
    bool any = false;
    for (const auto& p : s.peers) any = any || s.find(m, p).has_value();
    // A metric that no peer produced gets no row at all; a peer that lacks a figure some other
    // peer has shows a dash.
    if (!any) continue;
    md << "| " << m.label << " | " << m.unit << " |";
    for (const auto& p : s.peers) md << " " << cell(s.find(m, p)) << " |";
    md << "\n";
  }
  md << "\n";
}

std::string ratio(const Summary& s, const Metric& m, const std::string& peer,
                  const std::string& ref) {
  auto a = s.find(m, peer);
  auto b = s.find(m, ref);
  // Divides the two medians, so 120 against 100 gives 1.2×; a dash when either figure is missing
  // or the reference median is 0, which also avoids dividing by zero.
  if (!a || !b || b->median == 0) return "—";
  return formatFigure(a->median / b->median) + "×";
}

void ratioTable(std::ostream& md, const Summary& s) {
  std::vector<std::pair<std::string, std::string>> columns;
  // Each reference peer that took part gets one column for every other peer, the first reference's
  // columns first; with neither reference present the table is left out.
  for (const char* ref : {"haproxy", "direct"}) {
    bool present = false;
    for (const auto& p : s.peers) present = present || p == ref;
    if (!present) continue;
    for (const auto& p : s.peers) {
      if (p != ref) columns.emplace_back(p, ref);
    }
  }
  if (columns.empty()) return;
  md << "## Ratios of medians\n\n| metric |";
  for (const auto& [p, ref] : columns) md << " " << p << " ÷ " << ref << " |";
  md << "\n|---|";
  for (size_t i = 0; i < columns.size(); ++i) md << "---:|";
  md << "\n";
  for (const Metric& m : reportMetrics()) {
    // Count metrics get no ratio, and a metric with no figures under any peer gets no row.
    if (std::string(m.unit) == "count") continue;
    if (!s.figures.count(std::string(m.workload) + "/" + m.key)) continue;
    md << "| " << m.label << " |";
    for (const auto& [p, ref] : columns) md << " " << ratio(s, m, p, ref) << " |";
    md << "\n";
  }
  md << "\n";
}

struct EncryptFigures {
  double encrypt = 0;
  double memcpy = 0;
};

// A missing or unparsable file, or one without a benchmarks list, leaves both figures at 0, which
// drops the targets row and the transform section that need them.
EncryptFigures readEncrypt(const std::string& path) {
  EncryptFigures f;
  std::ifstream in(path);
  if (!in) return f;
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing, and the
  // is_object test rejects it.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("benchmarks")) return f;
  for (const auto& b : j["benchmarks"]) {
    // With repetitions only the median aggregate counts; a single run has none.
    if (b.value("run_type", "") == "aggregate" && b.value("aggregate_name", "") != "median") {
      continue;
    }
    std::string name = b.value("name", "");
    double bps = b.value("bytes_per_second", 0.0);
    // Matched by name prefix; when several entries match, the last one read wins.
    if (name.rfind("BM_Encrypt", 0) == 0) f.encrypt = bps;
    if (name.rfind("BM_Memcpy", 0) == 0) f.memcpy = bps;
  }
  return f;
}

std::string verdict(bool met) {
  return met ? "yes" : "**no**";
}

void targetsTable(std::ostream& md, const Summary& s, const EncryptFigures& enc) {
  auto metric = [](const char* w, const char* k) { return Metric{w, k, "", "", true}; };
  auto q = [&](const char* w, const char* k) { return s.find(metric(w, k), "qrelayd"); };
  auto h = [&](const char* w, const char* k) { return s.find(metric(w, k), "haproxy"); };
  std::ostringstream rows;
  // atLeast picks the direction: throughput ratios must reach the bound, latency and cost ratios
  // must stay at or below it. For example, 13000 rr requests/s against 10000 gives 1.3×, which
  // meets a bound of 1.3.
  auto ratioRow = [&](const char* name, const char* w, const char* k, double bound, bool atLeast) {
    auto a = q(w, k);
    auto b = h(w, k);
    // A row is written only when both medians exist and the reference median is nonzero, so a
    // workload that was not run leaves no row.
    if (!a || !b || b->median == 0) return;
    double r = a->median / b->median;
    rows << "| " << name << " | " << (atLeast ? ">= " : "<= ") << formatFigure(bound)
         << "× haproxy | " << formatFigure(r) << "× | "
         << verdict(atLeast ? r >= bound : r <= bound) << " |\n";
  };
  // qrelayd's own figure under load against its figure alone.
  auto selfRow = [&](const char* name, const char* w, const char* loaded, const char* alone,
                     double bound) {
    auto a = q(w, loaded);
    auto b = q(w, alone);
    if (!a || !b || b->median == 0) return;
    double r = a->median / b->median;
    // The latency medians are in microseconds, so dividing by 1e3 shows milliseconds; 500 µs
    // beside the streams against 100 µs alone gives 5×, within a bound of 10.
    rows << "| " << name << " | <= " << formatFigure(bound) << "× alone | " << formatFigure(r)
         << "× (" << formatFigure(a->median / 1e3) << " ms against "
         << formatFigure(b->median / 1e3) << " ms) | " << verdict(r <= bound) << " |\n";
  };
  ratioRow("mixed: probe p50 beside the streams", "mixed", "loaded_p50_us", 1.0, false);
  ratioRow("mixed: probe p99 beside the streams", "mixed", "loaded_p99_us", 1.0, false);
  selfRow("mixed: probe p50, beside the streams against alone", "mixed", "loaded_p50_us",
          "idle_p50_us", 10);
  selfRow("mixed: probe p99, beside the streams against alone", "mixed", "loaded_p99_us",
          "idle_p99_us", 10);
  ratioRow("http keep-alive requests/s", "http_keepalive", "rps", 1.05, true);
  ratioRow("http keep-alive p99 latency", "http_keepalive", "p99_us", 1.0, false);
  ratioRow("http, a connection per request: connections/s", "http_close", "rps", 1.1, true);
  ratioRow("http, a connection per request: p99 latency", "http_close", "p99_us", 1.0, false);
  ratioRow("rr requests/s", "rr", "rps", 1.3, true);
  ratioRow("rr p99 latency", "rr", "p99_us", 0.8, false);
  ratioRow("connrate connections/s", "connrate", "cps", 1.15, true);
  ratioRow("connrate relay CPU per connection", "connrate", "relay_cpu_us_per_conn", 0.85, false);
  ratioRow("upload throughput", "upload", "gbps", 1.15, true);
  ratioRow("upload CPU per GiB", "upload", "relay_cpu_s_per_gib", 1.0, false);
  // The idle row is met only when the median memory is at most 6 KiB and even the worst round had
  // every requested connection established, which is why the minimum of established is compared
  // with conns.
  if (auto rss = q("idle", "rss_kib_per_conn")) {
    auto est = q("idle", "established");
    // conns is taken from the sample line; it is 0 when there is no idle sample.
    double conns = s.sample.count("idle") ? s.sample.at("idle").value("conns", 0.0) : 0;
    bool all = est && est->min >= conns;
    rows << "| idle memory per connection (A+B) | <= 6 KiB, all " << formatFigure(conns)
         << " established | " << formatFigure(rss->median) << " KiB, "
         << (est ? formatFigure(est->min) : "?") << " established | "
         << verdict(rss->median <= 6 && all) << " |\n";
  }
  if (enc.encrypt > 0 && enc.memcpy > 0) {
    rows << "| Encrypt on 64 KiB | >= memcpy | " << formatFigure(enc.encrypt / enc.memcpy)
         << "× memcpy | " << verdict(enc.encrypt >= enc.memcpy) << " |\n";
  }
  // When no row was written, the whole section, heading included, is left out.
  if (rows.str().empty()) return;
  md << "## qrelayd targets\n\n| target | wanted | measured | met |\n|---|---|---:|---|\n"
     << rows.str() << "\n";
}

void encryptSection(std::ostream& md, const EncryptFigures& enc) {
  if (enc.encrypt <= 0 || enc.memcpy <= 0) return;
  md << "## Byte transform (Google Benchmark, 64 KiB buffer)\n\n| function | GB/s |\n|---|---:|\n"
     << "| `qr::Encrypt` (in place) | " << formatFigure(enc.encrypt / 1e9) << " |\n"
     << "| `memcpy` | " << formatFigure(enc.memcpy / 1e9) << " |\n\n";
}

void failuresSection(std::ostream& md, const Summary& s) {
  if (s.failures.empty()) return;
  md << "## Failed runs (left out of the figures)\n\n| round | workload | peer | error |\n"
        "|---|---|---|---|\n";
  for (const auto& f : s.failures) {
    md << "| " << f.round << " | " << f.workload << " | " << f.peer << " | " << f.error << " |\n";
  }
  md << "\n";
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // The stream's state after the write reports a failure to open or to write the file.
  return static_cast<bool>(out);
}

}  // namespace

int runReport(const Args& args) {
  std::string in = args.text("in", "");
  std::ifstream file(in);
  if (!file) {
    std::fprintf(stderr, "qrbench report: cannot read --in %s\n", in.c_str());
    return 2;
  }
  std::vector<nlohmann::json> lines;
  std::string line;
  while (std::getline(file, line)) {
    // Lines that are not valid JSON are skipped without notice, so a truncated last line does not
    // stop the report.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  Summary s = summarize(lines);
  // Without --encrypt the path is empty, the open fails and both figures stay 0.
  EncryptFigures enc = readEncrypt(args.text("encrypt", ""));

  std::ostringstream md;
  md << "# Benchmark: qrelayd against haproxy, socat and a direct connection\n\n";
  md << "- Date: " << now() << "\n- Machine: " << machineFacts() << "\n";
  md << "- Command: `" << args.text("command", "bench/run") << "`\n";
  if (args.has("load")) {
    md << "- Load average (1, 5, 15 min): " << args.text("load", "")
       << "; the machine is shared, so figures swing between runs\n";
  }
  md << "- Rounds: " << s.rounds
     << "; peers run one after another for each workload, their order rotated every round; "
        "every relay process runs in its own session.\n\n";
  workloadsSection(md, s);
  std::string png = args.text("png", "chart.png");
  size_t slash = png.rfind('/');
  // The markdown links the chart by file name only, so "out/chart.png" becomes "chart.png" and the
  // image has to sit beside the report; the chart script gets the full path.
  md << "![chart](" << (slash == std::string::npos ? png : png.substr(slash + 1)) << ")\n\n";
  resultsTable(md, s);
  ratioTable(md, s);
  targetsTable(md, s, enc);
  encryptSection(md, enc);
  failuresSection(md, s);

  // The report is written first, and a failure here exits with 1 before the chart script is
  // written.
  if (!writeFile(args.text("md", "REPORT.md"), md.str())) {
    std::fprintf(stderr, "qrbench report: cannot write the report\n");
    return 1;
  }
  // The chart script is optional: it is written only when --gnuplot is given.
  if (args.has("gnuplot") && !writeFile(args.text("gnuplot", ""), chartScript(s, png))) {
    std::fprintf(stderr, "qrbench report: cannot write the chart script\n");
    return 1;
  }
  return 0;
}

}  // namespace qr::bench
