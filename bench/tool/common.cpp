/*
 * Reads the command-line options that every client workload shares and prints each run's outcome
 * as one JSON line on standard output. emitResult and emitFailure both end in print, which adds
 * the tool's own CPU time, the run's labels and "ok", writes and flushes the line, and returns the
 * process exit status. emitResult first asks the relay processes which pids have vanished and
 * turns such a run into a failure.
 */
#include "bench/tool/common.hpp"

#include <sys/resource.h>

#include <cstdio>

#include "bench/tool/net.hpp"
#include "bench/tool/wire.hpp"

namespace qr::bench {

// When --connect fails to parse, the error is returned before out->relays is touched; an absent
// --relays gives an empty pid list.
Error clientSetup(const Args& args, ClientSetup* out) {
  if (!args.has("connect")) return Error("--connect host:port is required");
  if (Error err = parseEndpoint(args.text("connect", ""), &out->target)) return err;
  std::vector<pid_t> pids;
  for (int64_t pid : args.integers("relays")) pids.push_back(static_cast<pid_t>(pid));
  out->relays = RelayProcesses(std::move(pids));
  return {};
}

namespace {

// CPU the load tool itself used over its whole life: it has to stay small
// next to the relays' figures for those to mean anything.
double ownCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

int print(nlohmann::json& result, bool ok, const Args& args) {
  result["client_cpu_s"] = ownCpuSeconds();
  // Labels are written after the workload's own keys and client_cpu_s, so a label with the same
  // key replaces that figure.
  for (const auto& [key, value] : args.labels()) result[key] = value;
  // Set last, so neither a workload key nor a label can override the verdict.
  result["ok"] = ok;
  std::string line = result.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once so a reader on the pipe gets the line now rather than when the buffer fills or
  // the process exits.
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int emitResult(nlohmann::json result, bool ok, const Args& args, const RelayProcesses& relays) {
  std::vector<pid_t> gone = relays.missing();
  if (!gone.empty()) {
    result["relays_missing"] = gone;
    result["error"] = "a relay process exited during the run";
    ok = false;
  }
  return print(result, ok, args);
}

Error exchangeOptions(const Args& args, ExchangeOptions* out) {
  // Defaults: 50 connections, 10 s measured after 1 s of warm-up, 64-byte request and response;
  // --warmup is not checked.
  out->conns = static_cast<int>(args.integer("conns", 50));
  out->seconds = args.number("seconds", 10);
  out->warmup = args.number("warmup", 1);
  out->requestSize = static_cast<uint32_t>(args.integer("request", 64));
  out->responseSize = static_cast<uint32_t>(args.integer("response", 64));
  // Each message needs room for the kTagSize-byte sequence tag that answers are matched by.
  if (out->conns < 1 || out->seconds <= 0 || out->requestSize < kTagSize ||
      out->responseSize < kTagSize) {
    return Error("need --conns >= 1, --seconds > 0, sizes >= 8");
  }
  return {};
}

int emitFailure(const std::string& workload, const Error& err, const Args& args) {
  nlohmann::json result;
  result["workload"] = workload;
  result["error"] = err.text();
  return print(result, false, args);
}

}  // namespace qr::bench
