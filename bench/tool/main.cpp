// qrbench: the load tool of the benchmark harness (bench/run drives it).
// Every client subcommand prints one JSON line with its figures.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/tool/args.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/workloads.hpp"

namespace {

constexpr const char* kUsage =
    R"(usage: qrbench SUBCOMMAND [--option value]... [--label key=value]...

  server   --listen IP:PORT [--threads 1]
  upload   --connect IP:PORT [--gib 4] [--timeout 300]
  rr       --connect IP:PORT [--conns 50] [--seconds 10] [--warmup 1] [--request 64] [--response 64]
  connrate --connect IP:PORT [--conns 50] [--threads 1] [--seconds 10] [--warmup 1]
           [--request 64] [--response 64]
  mixed    --connect IP:PORT [--streams 2] [--chunk 1048576] [--idle-seconds 2] [--seconds 5]
           [--warmup 1] [--probe-bytes 10] [--probe-timeout 10] [--gap-ms 1]
  http     --connect IP:PORT [--path /] [--close] [--conns 50] [--threads 2] [--seconds 5]
           [--warmup 1] [--timeout 10] [--wrk wrk]
  idle     --connect IP:PORT [--conns 2000] [--parallel 100] [--hold 2] [--timeout 120]
  report   --in RESULTS.jsonl --md REPORT.md --gnuplot chart.gp --png chart.png
           [--encrypt encrypt.json] [--command TEXT] [--load TEXT] [--rounds N]

Client subcommands take --relays PID,PID: the relay processes whose CPU time
(and, for idle, memory) is charged to the run; each pid counts with every
process of the session it leads. Labels are copied into the result line.
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace qr::bench;
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  static const std::map<std::string, int (*)(const Args&)> kCommands = {
      {"server", runServer},      {"upload", runUpload},
      {"rr", runRequestResponse}, {"connrate", runConnectionRate},
      {"idle", runIdle},          {"report", runReport},
      {"mixed", runMixed},        {"http", runHttp}};
  auto it = kCommands.find(argv[1]);
  if (it == kCommands.end()) {
    std::fprintf(stderr, "qrbench: unknown subcommand %s\n%s", argv[1], kUsage);
    return 2;
  }
  Args args;
  if (qr::Error err = Args::parse(argc, argv, 2, &args)) {
    std::fprintf(stderr, "qrbench: %s\n", err.text().c_str());
    return 2;
  }
  // A peer that closes mid-write must show as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  return it->second(args);
}
