#include "platform/runtime/part_buffers.hpp"
#include "platform/runtime/runtime.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv::rt {
namespace {

using test::eventually;

TEST(PartBufferPool, BuffersComeBackWhenTheirLastHolderLetsGoAndAreUsedAgain) {
  Runtime rt({.workers = 2});
  PartBufferPool pool(2, 1 << 20);
  std::shared_ptr<std::string> first = rt.block_on(pool.take());
  std::shared_ptr<std::string> second = rt.block_on(pool.take());
  ASSERT_TRUE(first && second);
  EXPECT_GE(first->capacity(), std::size_t{1} << 20);
  EXPECT_EQ(pool.free(), 0u);
  first->assign(1000, 'x');
  const char* storage = first->data();

  // A third part waits while both buffers are out.
  std::atomic<bool> got{false};
  std::shared_ptr<std::string> third;
  auto waiting = rt.spawn([](PartBufferPool pool, std::shared_ptr<std::string>* out,
                             std::atomic<bool>* got) -> boost::asio::awaitable<void> {
    *out = co_await pool.take();
    got->store(true);
  }(pool, &third, &got));

  // A request body still sharing the first buffer keeps it out after the part dropped it.
  std::shared_ptr<const std::string> body = first;
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  // The body's last copy goes on another thread: the buffer is back, emptied, its room kept.
  std::thread([b = std::move(body)]() mutable { b.reset(); }).join();
  rt.block_on(waiting.join());
  ASSERT_TRUE(got.load() && third);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(third->data(), storage);
  EXPECT_GE(third->capacity(), std::size_t{1} << 20);
  third.reset();
  second.reset();
  EXPECT_EQ(pool.free(), 2u);
}

TEST(PartBufferPool, ACancelledWaitTakesNothing) {
  Runtime rt({.workers = 2});
  PartBufferPool pool(1, 4096);
  std::shared_ptr<std::string> held = rt.block_on(pool.take());
  auto waiting = rt.spawn([](PartBufferPool pool) -> boost::asio::awaitable<void> {
    auto buffer = co_await pool.take();
    (void)buffer;
  }(pool));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  waiting.abort();
  auto joined = rt.block_on(waiting.join());
  EXPECT_FALSE(joined);
  held.reset();
  EXPECT_EQ(pool.free(), 1u);
  EXPECT_TRUE(rt.block_on(pool.take()));
}

}  // namespace
}  // namespace qv::rt
