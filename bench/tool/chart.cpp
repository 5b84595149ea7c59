#include "bench/tool/chart.hpp"

#include "bench/tool/format.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace qr::bench {

namespace {

struct Panel {
  const char* workload;
  const char* key;
  const char* title;
  double scale = 1;  // the figure is multiplied by this for the panel
};

constexpr double kMillis = 1e-3;  // µs figures shown in ms

constexpr Panel kPanels[] = {
    {"upload", "gbps", "upload: Gbit/s (higher is better)"},
    {"upload", "relay_cpu_s_per_gib", "upload: relay CPU-s per GiB (lower is better)"},
    {"rr", "rps", "rr: requests/s (higher is better)"},
    {"rr", "p99_us", "rr: p99 latency, ms (lower is better)", kMillis},
    {"connrate", "cps", "connrate: connections/s (higher is better)"},
    {"connrate", "relay_cpu_us_per_conn",
     "connrate: relay CPU-µs per connection (lower is better)"},
    {"mixed", "loaded_p50_us", "mixed: new connection p50 beside the streams, ms (lower is better)",
     kMillis},
    {"mixed", "loaded_p99_us", "mixed: new connection p99 beside the streams, ms (lower is better)",
     kMillis},
    {"mixed", "stream_gbps", "mixed: streams' echoed Gbit/s (higher is better)"},
    {"http_keepalive", "rps", "http keep-alive: requests/s (higher is better)"},
    {"http_keepalive", "p99_us", "http keep-alive: p99 latency, ms (lower is better)", kMillis},
    {"http_close", "rps", "http, a connection per request: requests/s (higher is better)"},
    {"http_close", "p99_us", "http, a connection per request: p99, ms (lower is better)", kMillis},
    // Pss, not VmRSS: a forking relay's children share most of their pages,
    // which VmRSS would count once per process.
    {"idle", "pss_kib_per_conn", "idle: KiB per connection, Pss (lower is better)"},
};

const char* colorOf(const std::string& peer) {
  if (peer == "direct") return "0x9a9a9a";
  if (peer == "haproxy") return "0x4c72b0";
  if (peer == "socat") return "0xdd8452";
  if (peer == "qrelayd") return "0x55a868";
  return "0x8172b3";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Bar {
  size_t index;  // position of the peer
  double median, min, max;
};

// A panel where one peer is more than ten times every other one (socat's
// latencies) would flatten the rest into the axis; its y range is then capped
// a little above the others' highest point and the outlier's bar is cut, its
// figure still printed. Returns the cap, or 0 for a panel that needs none.
double scaleCap(const std::vector<Bar>& bars) {
  if (bars.size() < 3) return 0;
  size_t top = 0;
  for (size_t i = 1; i < bars.size(); ++i) {
    if (bars[i].median > bars[top].median) top = i;
  }
  double others = 0;
  double othersMedian = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    if (i == top) continue;
    others = std::max(others, bars[i].max);
    othersMedian = std::max(othersMedian, bars[i].median);
  }
  if (othersMedian <= 0 || bars[top].median <= 10 * othersMedian) return 0;
  return others * 1.6;
}

}  // namespace

std::string chartScript(const Summary& summary, const std::string& pngPath) {
  std::ostringstream gp;
  gp << "set terminal pngcairo size 1900,1500 font \"sans,10\"\n";
  gp << "set output " << quoted(pngPath) << "\n";
  gp << "set multiplot layout 4,4 title "
     << quoted("TCP relay pairs on loopback (client -> A -> B -> server): medians over " +
               std::to_string(summary.rounds) + " round(s), bars show min-max")
     << "\n";
  gp << "set style fill solid 0.75 border -1\nset boxwidth 0.6\nset grid ytics\nset key off\n";
  gp << "set offsets 0, 0, graph 0.12, 0\nset xrange [-0.6:" << summary.peers.size() - 0.4
     << "]\nset xtics (";
  for (size_t i = 0; i < summary.peers.size(); ++i) {
    gp << (i ? ", " : "") << quoted(summary.peers[i]) << " " << i;
  }
  gp << ")\n";
  int block = 0;
  for (const Panel& panel : kPanels) {
    Metric m{panel.workload, panel.key, panel.title, "", true};
    std::vector<Bar> bars;
    for (size_t i = 0; i < summary.peers.size(); ++i) {
      if (auto s = summary.find(m, summary.peers[i])) {
        bars.push_back({i, s->median * panel.scale, s->min * panel.scale, s->max * panel.scale});
      }
    }
    if (bars.empty()) continue;
    const double cap = scaleCap(bars);
    std::ostringstream rows;
    for (const Bar& b : bars) {
      auto clip = [&](double v) { return cap > 0 ? std::min(v, cap) : v; };
      std::string label = formatFigure(b.median);
      // A cut bar carries its figure inside, below the panel's top edge.
      double labelAt = clip(b.max);
      if (cap > 0 && b.median > cap) {
        label += " (off scale)";
        labelAt = cap * 0.85;
      }
      rows << b.index << " " << clip(b.median) << " " << clip(b.min) << " " << clip(b.max) << " "
           << colorOf(summary.peers[b.index]) << " " << quoted(label) << " " << labelAt << "\n";
    }
    std::string name = "$m" + std::to_string(block++);
    gp << name << " << EOD\n" << rows.str() << "EOD\n";
    gp << "set title " << quoted(panel.title) << "\n";
    if (cap > 0) {
      gp << "set yrange [0:" << cap << "]\n";
    } else {
      gp << "set yrange [0:*]\n";
    }
    gp << "plot " << name << " using 1:2:5 with boxes lc rgb variable, " << name
       << " using 1:2:3:4 with yerrorbars lc rgb \"black\" pt 0, " << name
       << " using 1:7:6 with labels offset 0,0.7\n";
  }
  gp << "unset multiplot\n";
  return gp.str();
}

}  // namespace qr::bench
