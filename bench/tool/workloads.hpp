// The subcommands of qrbench. Each returns the process exit status: 0 when
// the run succeeded, 1 when it failed (the result line says why), 2 for a
// usage error.
#pragma once

#include "bench/tool/args.hpp"

namespace qr::bench {

// The upstream of every workload: verifies uploads against the pattern and
// answers echo requests; serves until killed.
int runServer(const Args& args);
// One stream of --gib GiB, verified at the sink; Gbit/s and relay CPU per GiB.
int runUpload(const Args& args);
// --conns keep-alive connections in request/response lockstep for --seconds;
// requests/s, latency percentiles, relay CPU per request.
int runRequestResponse(const Args& args);
// --conns workers over --threads load threads, each connecting, exchanging
// once and closing, for --seconds; connections/s, latency percentiles, relay
// CPU per connection.
int runConnectionRate(const Args& args);
// A probe connection opened, used for one small exchange and closed, over and
// over, first alone, then beside --streams bulk echo streams; the probe's
// latency idle and loaded, and the streams' throughput.
int runMixed(const Args& args);
// wrk against the HTTP server behind --connect, keep-alive or (--close) one
// connection per request; requests/s, latency percentiles, relay CPU.
int runHttp(const Args& args);
// --conns connections opened, one exchange each, held while the relays'
// resident memory is sampled, then closed; memory per connection.
int runIdle(const Args& args);
// Turns the result lines of a whole bench run into the markdown report and
// the gnuplot chart script.
int runReport(const Args& args);

}  // namespace qr::bench
