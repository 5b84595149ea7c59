/*
 * Rejects a context with a Hash under two characters or no directives.
 */
#include "daemon/context.hpp"

namespace qr {

Error validCtx(const Context& ctx) {
  if (ctx.Hash.size() < 2) return Error("ctx.Hash is too short");
  if (!ctx.Directives || ctx.Directives->empty()) return Error("ctx.Servers is empty");
  return {};
}

}  // namespace qr
