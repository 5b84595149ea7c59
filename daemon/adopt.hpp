// The successor's side of a hand-over: taking over the listening sockets that
// the previous process passed on, as described by its VESKVAR.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/context.hpp"
#include "daemon/listener.hpp"

namespace qr {

// What adoptListeners does with one inherited entry.
enum class AdoptAction {
  kSkip,        // no directive of that name, Network and Address: left alone, silently
  kUnusableFd,  // matches, but Fd is 2^63 or more: logged and left alone
  kAdopt,       // matches: its descriptor becomes the directive's listener
};

struct AdoptStep {
  std::string name;
  Server record;  // as inherited
  AdoptAction action = AdoptAction::kSkip;
};

// The decision adoptListeners takes for each entry of inherited, one step per
// entry in the map's order, from the names, Network, Address and Fd alone:
// touches no descriptor, logs nothing, and is pure.
std::vector<AdoptStep> planAdoption(const DirectiveMap& inherited, const DirectiveMap& directives);

// Adopts every entry of inherited (decoded from VESKVAR) whose name is a
// directive in directives with the same Network and Address, byte for byte;
// other entries are skipped silently and their descriptors left alone. An
// Fd of 2^63 or more is logged ("unusable inherited fd") and skipped. Each
// adopted listener is stored in confs_ under its name with the inherited
// record (Chmod and Fd as received), then sent on cl when cl is not null, and
// its name is removed from directives so that binding leaves it alone.
// Returns the error of the last descriptor that could not become a listener,
// none when there was no such failure, even if other entries were adopted;
// each such failure is logged ("inherited listener binding failed") and its
// descriptor closed on a detached thread. Runs on the thread that calls
// Daemonize, before the signal-handling thread exists; each send waits while
// cl is full.
Error adoptListeners(const DirectiveMap& inherited, DirectiveMap& directives, ListenerChan* cl);

}  // namespace qr
