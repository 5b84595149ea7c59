// One bulk stream through the peer. Blocking I/O is the cheapest way to drive
// a single stream: one large write per megabyte, no readiness calls. The
// clock stops when the sink's verdict arrives, so the figure covers every
// byte having crossed both relays and been checked.
#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>

#include "bench/tool/common.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/pattern.hpp"
#include "bench/tool/wire.hpp"
#include "bench/tool/workloads.hpp"

namespace qr::bench {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

void setTimeouts(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

int runUpload(const Args& args) {
  ClientSetup setup;
  if (Error err = clientSetup(args, &setup)) return emitFailure("upload", err, args);
  const auto total = static_cast<uint64_t>(std::llround(args.number("gib", 4) * kGiB));
  const double timeout = args.number("timeout", 300);
  const Pattern pattern;

  ProcSample before = setup.relays.sample(false);
  int64_t start = nowNanos();
  UniqueFd fd;
  if (Error err = connectBlocking(setup.target, false, &fd)) {
    return emitFailure("upload", err, args);
  }
  // A stalled relay must end the run, not hang the harness.
  setTimeouts(fd.get(), timeout);
  Header h;
  h.mode = Mode::kUpload;
  h.uploadBytes = total;
  uint8_t header[kHeaderSize];
  encodeHeader(h, header);
  if (!writeFully(fd.get(), header, sizeof header)) {
    return emitFailure("upload", Error::fromErrno("write", errno), args);
  }
  for (uint64_t sent = 0; sent < total;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(Pattern::kWindow, total - sent));
    if (!writeFully(fd.get(), pattern.at(sent), len)) {
      return emitFailure("upload", Error::fromErrno("write", errno), args);
    }
    sent += len;
  }
  uint8_t wire[kUploadResultSize];
  if (!readFully(fd.get(), wire, sizeof wire)) {
    return emitFailure("upload", Error("no verdict from the sink (connection ended or timed out)"),
                       args);
  }
  int64_t end = nowNanos();
  ProcSample after = setup.relays.sample(false);
  UploadResult verdict = decodeResult(wire);

  double seconds = static_cast<double>(end - start) / 1e9;
  bool verified = verdict.firstMismatch == kNoMismatch && verdict.matched == total;
  nlohmann::json r;
  r["workload"] = "upload";
  r["bytes"] = total;
  r["seconds"] = seconds;
  r["gbps"] = static_cast<double>(total) * 8 / seconds / 1e9;
  r["verified"] = verified;
  if (!verified) {
    r["matched_bytes"] = verdict.matched;
    r["error"] = "the sink saw bytes that differ from the pattern sent";
  }
  if (!setup.relays.empty()) {
    double cpu = after.cpuSeconds - before.cpuSeconds;
    r["relay_cpu_s"] = cpu;
    r["relay_cpu_s_per_gib"] = cpu / (static_cast<double>(total) / kGiB);
  }
  return emitResult(r, verified, args, setup.relays);
}

}  // namespace qr::bench
