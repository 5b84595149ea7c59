// Real HTTP traffic: Debian's wrk against an HTTP server behind the peer,
// either on keep-alive connections or with "Connection: close" (one
// connection per request). wrk's own report lacks p99.9, so a small Lua
// script, written to a temporary file for the run, prints its figures as
// one JSON line from wrk's done() hook; this command adds the relays' CPU.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/tool/common.hpp"
#include "bench/tool/workloads.hpp"

extern char** environ;

namespace qr::bench {

namespace {

constexpr const char* kReportScript =
    R"(-- Prints wrk's figures as one JSON line (latencies in microseconds).
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"bytes":%d,"connect_errors":%d,"read_errors":%d,' ..
    '"write_errors":%d,"status_errors":%d,"timeouts":%d,"p50_us":%d,"p90_us":%d,' ..
    '"p99_us":%d,"p999_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max))
end
)";

// The Lua script in a temporary file, removed when this goes away.
class ScriptFile {
 public:
  ScriptFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/qrbench-wrk-XXXXXX";
    int fd = mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) {
      path_.clear();
      return;
    }
    std::string text = kReportScript;
    ssize_t w = write(fd, text.data(), text.size());
    close(fd);
    if (w != static_cast<ssize_t>(text.size())) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  ~ScriptFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs argv with its standard output captured; standard error passes
// through. Sets *status to the exit status (-1 when it could not start or
// did not exit normally).
std::string runCaptured(const std::vector<std::string>& argv, int* status) {
  *status = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (err == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) *status = WEXITSTATUS(wstatus);
  }
  close(fds[0]);
  return out;
}

// CPU of the wrk runs (warm-up included): the load generator has to stay
// small next to the relays for their figures to mean anything.
double childrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The last line of wrk's output that is a JSON object: the script's report.
nlohmann::json lastJsonLine(const std::string& text) {
  nlohmann::json found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text[start] == '{') {
      auto j = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (!j.is_discarded()) found = j;
    }
    start = end + 1;
  }
  return found;
}

std::vector<std::string> wrkCommand(const Args& args, const std::string& script, int seconds) {
  std::vector<std::string> cmd = {args.text("wrk", "wrk"),
                                  "-t",
                                  std::to_string(args.integer("threads", 2)),
                                  "-c",
                                  std::to_string(args.integer("conns", 50)),
                                  "-d",
                                  std::to_string(seconds) + "s",
                                  "--timeout",
                                  std::to_string(args.integer("timeout", 10)) + "s",
                                  "-s",
                                  script};
  if (args.has("close")) {
    cmd.push_back("-H");
    cmd.push_back("Connection: close");
  }
  cmd.push_back("http://" + args.text("connect", "") + args.text("path", "/"));
  return cmd;
}

}  // namespace

int runHttp(const Args& args) {
  const std::string workload = args.has("close") ? "http_close" : "http_keepalive";
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure(workload, err, args);
  // wrk takes whole seconds.
  const int seconds = static_cast<int>(std::ceil(args.number("seconds", 5)));
  const int warmup = static_cast<int>(std::ceil(args.number("warmup", 1)));
  if (seconds < 1 || warmup < 0 || args.integer("conns", 50) < args.integer("threads", 2)) {
    return emitFailure(workload, Error("need --seconds > 0, --warmup >= 0, --conns >= --threads"),
                       args);
  }
  ScriptFile script;
  if (script.path().empty()) {
    return emitFailure(workload, Error::fromErrno("writing the wrk script", errno), args);
  }
  int status = 0;
  if (warmup > 0) runCaptured(wrkCommand(args, script.path(), warmup), &status);
  ProcSample cpuFrom = setup.relays.sample(false);
  std::string out = runCaptured(wrkCommand(args, script.path(), seconds), &status);
  ProcSample cpuTo = setup.relays.sample(false);
  nlohmann::json wrk = lastJsonLine(out);
  if (status != 0 || !wrk.is_object()) {
    return emitFailure(
        workload, Error("wrk failed or printed no report (exit " + std::to_string(status) + ")"),
        args);
  }

  nlohmann::json r;
  r["workload"] = workload;
  r["conns"] = args.integer("conns", 50);
  r["threads"] = args.integer("threads", 2);
  r["path"] = args.text("path", "/");
  double window = wrk.value("duration_us", 0.0) / 1e6;
  const auto requests = static_cast<double>(wrk.value("requests", uint64_t{0}));
  r["seconds"] = window;
  r["requests"] = wrk.value("requests", uint64_t{0});
  r["wrk_cpu_s"] = childrenCpuSeconds();
  r["rps"] = window > 0 ? requests / window : 0.0;
  for (const char* key : {"p50_us", "p90_us", "p99_us", "p999_us", "max_us"}) r[key] = wrk[key];
  uint64_t errors = 0;
  for (const char* key :
       {"connect_errors", "read_errors", "write_errors", "status_errors", "timeouts"}) {
    r[key] = wrk[key];
    errors += wrk.value(key, uint64_t{0});
  }
  r["errors"] = errors;
  if (!setup.relays.empty() && requests > 0) {
    double cpu = cpuTo.cpuSeconds - cpuFrom.cpuSeconds;
    r["relay_cpu_s"] = cpu;
    r["relay_cpu_us_per_req"] = cpu * 1e6 / requests;
  }
  bool ok = errors == 0 && requests > 0;
  if (!ok) r["error"] = "wrk counted errors or completed no request";
  return emitResult(r, ok, args, setup.relays);
}

}  // namespace qr::bench
