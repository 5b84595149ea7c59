// Pieces every client workload shares: where to connect, which relay
// processes to account, and how a result line is printed.
#pragma once

#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "bench/tool/args.hpp"
#include "bench/tool/proc_stats.hpp"

namespace qr::bench {

struct ClientSetup {
  sockaddr_in target{};
  RelayProcesses relays{{}};
};

// Reads --connect (the pair's entry, or the server for "direct") and
// --relays (comma-separated root pids of the relay processes, may be absent).
Error clientSetup(const Args& args, ClientSetup* out);

// The options of the workloads that exchange echo messages (rr, connrate):
// --conns, --seconds, --warmup, --request, --response.
struct ExchangeOptions {
  int conns;
  double seconds;
  double warmup;
  uint32_t requestSize;
  uint32_t responseSize;
};
Error exchangeOptions(const Args& args, ExchangeOptions* out);

// Adds the run's labels and "ok", prints the result as one JSON line on
// standard output, and returns the process exit status (0 when ok). A relay
// that disappeared during the run makes the run fail: its figures would be
// of a crashed peer.
int emitResult(nlohmann::json result, bool ok, const Args& args, const RelayProcesses& relays);

// A failure before any figure exists: same line shape, "ok": false.
int emitFailure(const std::string& workload, const Error& err, const Args& args);

}  // namespace qr::bench
