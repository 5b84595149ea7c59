/*
 * Checks planAdoption, which turns the inherited listener records and the current directives into
 * one step per inherited entry, in name order. The tests pin down the matching rule: name, network
 * and address are compared exactly. They also pin down which descriptor numbers count as usable,
 * and that each step carries the inherited record rather than the directive's.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/adopt.hpp"
#include "tests/support/server_record.hpp"

namespace qr {
namespace {

TEST(PlanAdoption, DecidesEachEntryFromNameNetworkAddressAndFd) {
  // kTop is 2^63. The cases expect kUnusableFd from this value up and kAdopt for kTop - 1, so the
  // plan rejects only the top half of the range.
  constexpr uint64_t kTop = uint64_t{1} << 63;
  // Each name has an inherited counterpart that differs in a single field or in its fd value.
  // "absent" exists only among the inherited records.
  const DirectiveMap directives{
      {"same",
       test::serverRecord("tcp", ":80", 99, 0777)},  // Fd and Chmod of our own are never compared
      {"other-address", test::serverRecord("tcp", ":81", 0)},
      {"other-network", test::serverRecord("tcp4", ":82", 0)},
      {"case", test::serverRecord("unix", "/S", 0)},
      {"top", test::serverRecord("tcp", ":83", 0)},
      {"max", test::serverRecord("tcp", ":84", 0)},
      {"below-top", test::serverRecord("tcp", ":85", 0)},
      {"zero", test::serverRecord("unix", "", 0)},
  };
  const DirectiveMap inherited{
      {"absent", test::serverRecord("tcp", ":79", 3)},
      {"below-top", test::serverRecord("tcp", ":85", kTop - 1)},
      {"case", test::serverRecord("unix", "/s", 4)},
      {"max", test::serverRecord("tcp", ":84", UINT64_MAX)},
      {"other-address", test::serverRecord("tcp", ":8", 5)},
      {"other-network", test::serverRecord("tcp", ":82", 6)},
      {"same", test::serverRecord("tcp", ":80", 7, 0600)},
      {"top", test::serverRecord("tcp", ":83", kTop)},
      {"zero", test::serverRecord("unix", "", 0)},
  };
  struct Expected {
    std::string name;
    AdoptAction action;
  };
  // The entries are in name order, the order the plan is expected to follow. "case" shows the
  // address comparison is case-sensitive. "other-address" shows that ":8" does not match ":81"
  // even though it is a prefix of it. "zero" shows that fd 0 and an empty address are adopted.
  const std::vector<Expected> expected{
      {"absent", AdoptAction::kSkip},        {"below-top", AdoptAction::kAdopt},
      {"case", AdoptAction::kSkip},          {"max", AdoptAction::kUnusableFd},
      {"other-address", AdoptAction::kSkip}, {"other-network", AdoptAction::kSkip},
      {"same", AdoptAction::kAdopt},         {"top", AdoptAction::kUnusableFd},
      {"zero", AdoptAction::kAdopt},
  };
  // The plan has nine steps, one per inherited entry; the eight directives add none of their own.
  const std::vector<AdoptStep> plan = planAdoption(inherited, directives);
  ASSERT_EQ(plan.size(), expected.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(plan[i].name, expected[i].name);
    EXPECT_EQ(plan[i].action, expected[i].action);
    const Server& want = inherited.at(expected[i].name);
    EXPECT_EQ(plan[i].record.Fd, want.Fd);  // the record as inherited, not our own
    EXPECT_EQ(plan[i].record.Chmod, want.Chmod);
  }
}

// Directives without inherited entries add no steps, while an inherited entry without a directive
// still gets a kSkip step.
TEST(PlanAdoption, EmptyInputsGiveAnEmptyPlan) {
  EXPECT_TRUE(planAdoption({}, {{"a", test::serverRecord("tcp", ":1", 3)}}).empty());
  EXPECT_EQ(planAdoption({{"a", test::serverRecord("tcp", ":1", 3)}}, {}).at(0).action,
            AdoptAction::kSkip);
}

}  // namespace
}  // namespace qr
