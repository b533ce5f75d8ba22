// The copy plan store: expiry against its clock, the move confirmation, a plan taken once.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/copy/store/store.hpp"

namespace qv::core::copy {
namespace {

// Time here moves only when a test changes the clock, so expiry is checked to the millisecond
// without sleeping. The store's clock function holds its own copy of the shared pointer, so a
// change made through `now` is what the store reads on its next call.
class CopyStore : public ::testing::Test {
 protected:
  // Must stay declared above `store`: members are initialised in declaration order, and the
  // store's lambda copies this pointer while it is being built.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(5'000'000);
  CopyPlanStore store{[n = now] { return n->load(); }};

  // Expiry counts from the clock at the time of this call, not of the insert. A negative
  // `expires_in` builds a plan that has already expired.
  StoredCopyPlan plan(std::string id, CopyOperation op, std::int64_t expires_in = 600'000) {
    StoredCopyPlan p;
    p.copy_plan_id = std::move(id);
    p.operation = op;
    p.source_account_context_id = "a";
    p.source_bucket = "src";
    p.destination_account_context_id = "a";
    p.destination_bucket = "dst";
    p.objects = {{"k", "copy/k", 3}};
    p.expires_at = now->load() + expires_in;
    return p;
  }
  // Reduces a take to one comparable string: "<taken>", or the field the refusal blames. Usable
  // only where a refusal is an InvalidInput, because the pointer from `get_if` is dereferenced
  // unchecked.
  static std::string field_of(const std::expected<StoredCopyPlan, CoreError>& r) {
    if (r) return "<taken>";
    return r.error().get_if<errors::InvalidInput>()->field;
  }
};

TEST_F(CopyStore, TakenOnceAndMoveNeedsConfirmation) {
  store.insert_copy_plan(plan("cpl-c", CopyOperation::Copy));
  store.insert_copy_plan(plan("cpl-m", CopyOperation::Move));

  EXPECT_EQ(field_of(store.take_copy_plan("cpl-c", false)), "<taken>");  // a copy ignores it
  EXPECT_EQ(field_of(store.take_copy_plan("cpl-c", true)), "copyPlanId");
  // A move refused for want of confirmation stays in the store, which is why the confirmed take
  // below still succeeds.
  EXPECT_EQ(field_of(store.take_copy_plan("cpl-m", false)), "moveConfirmed");
  EXPECT_TRUE(store.holds("cpl-m"));
  auto taken = store.take_copy_plan("cpl-m", true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->objects, (std::vector<PlannedCopyObject>{{"k", "copy/k", 3}}));
  EXPECT_EQ(field_of(store.take_copy_plan("CPL-M", true)), "copyPlanId");
  EXPECT_EQ(field_of(store.take_copy_plan("cpl-m", true)), "copyPlanId");
  EXPECT_EQ(copy_plan_no_longer_valid().message(),
            "This copy plan is no longer valid. Review the selection and try again.");
}

TEST_F(CopyStore, ExpiryAtTheSameMillisecondAndPruningOnInsert) {
  // With the clock at 5'000'000, cpl-1 and cpl-3 expire at 5'000'010 and cpl-2 at 5'000'020.
  store.insert_copy_plan(plan("cpl-1", CopyOperation::Copy, 10));
  store.insert_copy_plan(plan("cpl-2", CopyOperation::Copy, 20));
  store.insert_copy_plan(plan("cpl-3", CopyOperation::Move, 10));
  *now += 10;
  EXPECT_EQ(field_of(store.take_copy_plan("cpl-1", true)), "copyPlanId");  // expires_at == now
  // The refused take dropped the plan it was asked for and no other: cpl-3 has the same expiry and
  // is still held.
  EXPECT_FALSE(store.holds("cpl-1"));
  EXPECT_TRUE(store.holds("cpl-3"));                               // expired, left until an insert or a take
  // Inserting sweeps out expired plans but spares the one being added, here with an expiry of
  // 5'000'009 against a clock of 5'000'010.
  store.insert_copy_plan(plan("cpl-4", CopyOperation::Copy, -1));  // stored although expired
  EXPECT_FALSE(store.holds("cpl-3"));
  EXPECT_TRUE(store.holds("cpl-2"));
  EXPECT_TRUE(store.holds("cpl-4"));
  EXPECT_EQ(field_of(store.take_copy_plan("cpl-4", false)), "copyPlanId");
}

TEST_F(CopyStore, ConcurrentTakesGiveThePlanToOne) {
  // One round could pass by luck of scheduling, so the race is run 50 times, each with a fresh id.
  for (int round = 0; round < 50; ++round) {
    const std::string id = "cpl-" + std::to_string(round);
    store.insert_copy_plan(plan(id, CopyOperation::Copy));
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] { taken += store.take_copy_plan(id, false).has_value() ? 1 : 0; });
    // Joining comes before the count is read, and before `id` and `taken`, which the threads hold
    // by reference, go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 1);
  }
}

}  // namespace
}  // namespace qv::core::copy
