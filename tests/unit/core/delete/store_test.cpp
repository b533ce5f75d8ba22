// The delete plan store: expiry against its clock, the typed confirmation byte for byte, and a
// plan taken once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/delete/store.hpp"

namespace qv::core::deletion {
namespace {

// Gives each test a fresh store on a clock that only the test moves. The store reads it through a
// lambda with its own share of the pointer, so a change to `now` takes effect on the store's next
// reading.
class PlanStore : public ::testing::Test {
 protected:
  // Keep this above `store`, whose initialiser copies the pointer; members are built in the order
  // they are declared.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  DeletePlanStore store{[n = now] { return n->load(); }};

  // A `phrase` of `nullopt` makes a plan that needs no typed confirmation. The expiry is fixed
  // when the plan is built, so a negative `expires_in` is already past.
  StoredDeletePlan plan(std::string id, std::optional<std::string> phrase, std::int64_t expires_in = 600'000) {
    StoredDeletePlan p;
    p.delete_plan_id = std::move(id);
    p.account_context_id = "acct";
    p.region = "us-east-1";
    p.bucket = "b";
    p.targets = {{"k", std::nullopt}};
    p.confirmation_phrase = std::move(phrase);
    p.expires_at = now->load() + expires_in;
    return p;
  }

  // Turns a take into "<taken>" or the name of the refused field. Call it only where a refusal
  // must be an InvalidInput, since the result of `get_if` is not checked.
  static std::string field_of(const std::expected<StoredDeletePlan, CoreError>& r) {
    if (r) return "<taken>";
    return r.error().get_if<errors::InvalidInput>()->field;
  }
};

TEST_F(PlanStore, ConfirmationMustMatchByteForByte) {
  store.insert_delete_plan(plan("dpl-1", "delete 150 objects"));
  // Nothing typed, a different capital, a trailing space and a missing last letter: the phrase is
  // neither trimmed nor case-folded. All four tries use the same plan, so a wrong phrase must not
  // use it up.
  for (std::optional<std::string> typed :
       {std::optional<std::string>{}, std::optional<std::string>{"Delete 150 objects"},
        std::optional<std::string>{"delete 150 objects "}, std::optional<std::string>{"delete 150 object"}}) {
    auto r = store.take_delete_plan("dpl-1", typed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(field_of(r), "confirmation");
    EXPECT_EQ(r.error().message(), "Type \"delete 150 objects\" to confirm this delete.");
  }
  auto taken = store.take_delete_plan("dpl-1", std::string("delete 150 objects"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->targets.size(), 1u);
  // Once taken, the plan is gone, and even the right phrase is refused, now on the id instead of
  // the confirmation.
  auto again = store.take_delete_plan("dpl-1", std::string("delete 150 objects"));
  EXPECT_EQ(field_of(again), "deletePlanId");
  EXPECT_EQ(again.error().message(), "This delete plan is no longer valid. Review the selection and try again.");
}

TEST_F(PlanStore, APlanWithoutPhraseIgnoresTheConfirmation) {
  // Two plans are needed because the first take removes its own: one is taken with nothing typed,
  // the other with arbitrary text.
  store.insert_delete_plan(plan("dpl-a", std::nullopt));
  store.insert_delete_plan(plan("dpl-b", std::nullopt));
  EXPECT_TRUE(store.take_delete_plan("dpl-a", std::nullopt).has_value());
  EXPECT_TRUE(store.take_delete_plan("dpl-b", std::string("anything at all")).has_value());
  EXPECT_EQ(field_of(store.take_delete_plan("dpl-unknown", std::nullopt)), "deletePlanId");
}

TEST_F(PlanStore, ExpiryIsAtTheMillisecondAndInsertsSweep) {
  // At clock 1'000'000, dpl-edge and dpl-idle expire at 1'000'010 and dpl-late at 999'995.
  // dpl-late goes in last because a further insert would sweep it out.
  store.insert_delete_plan(plan("dpl-edge", std::nullopt, 10));
  store.insert_delete_plan(plan("dpl-idle", std::nullopt, 10));
  store.insert_delete_plan(plan("dpl-late", std::nullopt, -5));  // planned for longer than its lifetime
  EXPECT_TRUE(store.holds("dpl-late"));
  // Expiry is checked on the take, not on the insert, and the refused take also removes the plan.
  EXPECT_EQ(field_of(store.take_delete_plan("dpl-late", std::nullopt)), "deletePlanId");
  EXPECT_FALSE(store.holds("dpl-late"));

  now->fetch_add(10);  // the expiry itself is expired
  EXPECT_EQ(field_of(store.take_delete_plan("dpl-edge", std::nullopt)), "deletePlanId");
  EXPECT_FALSE(store.holds("dpl-edge"));
  EXPECT_TRUE(store.holds("dpl-idle"));  // nobody asked; still in memory
  // This insert sweeps dpl-idle although nobody asked for it. The new plan expires at 1'600'010
  // and stays.
  store.insert_delete_plan(plan("dpl-next", std::nullopt));
  EXPECT_FALSE(store.holds("dpl-idle"));
  EXPECT_TRUE(store.holds("dpl-next"));
}

TEST_F(PlanStore, SameIdReplacesAndTwoTakersGetOnePlan) {
  // The second plan has no phrase, so takes with nothing typed can succeed only if it replaced the
  // first. If both had been kept, more than one taker might win.
  store.insert_delete_plan(plan("dpl-x", "first"));
  store.insert_delete_plan(plan("dpl-x", std::nullopt));
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i)
    takers.emplace_back([&] {
      if (store.take_delete_plan("dpl-x", std::nullopt)) ++taken;
    });
  // Wait for every taker before reading the count; they also hold `taken` by reference.
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
}  // namespace qv::core::deletion
