// Binding the listening directives of a context.
#pragma once

#include "base/error.hpp"
#include "daemon/context.hpp"
#include "daemon/listener.hpp"

namespace qr {

// Binds every directive of s, records each bound listener in confs_ and then
// sends it on cl (when cl is not null; waits while cl is full). A directive
// that cannot be bound is logged ("bind() failed on:") and skipped. Returns
// "interfaces binding failed completely" when confs_ is still empty at the
// end, counting listeners adopted before this call.
Error initListeners(const DirectiveMap& s, ListenerChan* cl);

}  // namespace qr
