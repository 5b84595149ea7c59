/*
 * Checks that validCtx tests the hash before the directives and reports only the first failure it
 * finds.
 */
#include "daemon/context.hpp"

#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(ValidCtx, ReportsOnlyTheFirstFailingCheck) {
  auto one = std::make_shared<DirectiveMap>(DirectiveMap{
      {"client", Server{.Network = "tcp", .Address = ":1", .Chmod = 0, .l = nullptr, .Fd = 0}}});
  // A hash of zero or one character is too short, and a null directive pointer counts the same as
  // an empty map. An empty want means no error.
  struct Case {
    std::string hash;
    std::shared_ptr<DirectiveMap> dirs;
    std::string want;
  } cases[] = {
      {"", nullptr, "ctx.Hash is too short"},
      {"a", one, "ctx.Hash is too short"},
      {"ab", nullptr, "ctx.Servers is empty"},
      {"ab", std::make_shared<DirectiveMap>(), "ctx.Servers is empty"},
      {"ab", one, ""},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.Hash = c.hash;
    ctx.Directives = c.dirs;
    Error err = validCtx(ctx);
    // err is tested before text() is called, so a valid context compares as an empty string.
    EXPECT_EQ(err ? err.text() : "", c.want) << "hash=" << c.hash;
  }
}

}  // namespace
}  // namespace qr
