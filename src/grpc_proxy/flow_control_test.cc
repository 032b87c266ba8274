/*
 * Checks when CreditPolicy gives credit back, first with small limits and a table of cases on both
 * sides of each, then with the defaults.
 */
#include "grpc_proxy/flow_control.h"

#include <gtest/gtest.h>

namespace vantrel::grpc_proxy {
namespace {

// The limits compare differently: 100 bytes waiting at a mark of 100 withhold credit, while 1000
// held at a cap of 1000 still allow it. With nothing waiting, the cap doesn't count.
TEST(CreditPolicy, CreditGoesBackUnlessTheOtherSideLags) {
  constexpr CreditPolicy policy(/*high_water=*/100, /*held_cap=*/1000);
  struct Case {
    const char* what;
    size_t owed, waiting;
    int64_t held_by_all;
    bool credit;
  } cases[] = {
      {"nothing owed", 0, 0, 0, false},
      {"nothing waiting", 10, 0, 0, true},
      {"nothing waiting, past the cap", 10, 0, 5000, true},
      {"some waiting, under the cap", 10, 99, 1000, true},
      {"waiting at the high-water mark", 10, 100, 0, false},
      {"waiting past the high-water mark", 10, 500, 0, false},
      {"some waiting, past the cap", 10, 1, 1001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.MayCredit(c.owed, c.waiting, c.held_by_all), c.credit) << c.what;
  }
}

TEST(CreditPolicy, DefaultsHoldAMessageAndAWindow) {
  constexpr CreditPolicy policy;
  EXPECT_TRUE(policy.MayCredit(1, CreditPolicy::kHighWater - 1, CreditPolicy::kHeldCap));
  EXPECT_FALSE(policy.MayCredit(1, CreditPolicy::kHighWater, 0));
  EXPECT_FALSE(policy.MayCredit(1, 1, CreditPolicy::kHeldCap + 1));
}

}  // namespace
}  // namespace vantrel::grpc_proxy
