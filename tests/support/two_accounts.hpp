#pragma once
// The engine with two account entries on one test server (acct-1 and acct-2, so that copies
// between them are relayed through this process), a source and a destination bucket, and the
// fast retry timing of the engine tests; through_proxy() puts both accounts behind a fault
// proxy, while `direct` keeps reaching the server itself.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/transfer/move_object/move.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"

namespace qv::core::transfer::testing {

class TwoAccountsTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr std::uint64_t kMiB = 1024 * 1024;

  Fixture f;
  const test::ServerInfo& info = test::server(GetParam());
  ClientHandle direct = f.client(info, "acct-1");
  std::optional<test::FaultProxy> proxy;
  ClientHandle a = direct;
  ClientHandle b = f.client(info, "acct-2");
  std::shared_ptr<TestClients> clients = std::make_shared<TestClients>();
  std::shared_ptr<JournalFolder> journals = std::make_shared<JournalFolder>(f.dir.path() / "transfers");
  EnginePtr engine = std::make_shared<TransferEngine>(f.records, clients, std::make_shared<TransferLimit>(), journals);
  std::string src = test::unique_name("src");
  std::string dst = test::unique_name("dst");

  void SetUp() override {
    using namespace std::chrono_literals;
    f.create_bucket(direct, src);
    f.create_bucket(direct, dst);
    clients->add(a);
    clients->add(b);
    RetryTiming fast;
    fast.wall_now = [] { return std::chrono::system_clock::time_point(1'700'000'000'750ms); };
    fast.sleep = [](std::chrono::nanoseconds) { return rt::sleep_for(5ms); };
    engine->timing = fast;
    // Objects above 64 MiB reach the server-side parts without a 5 GiB source.
    engine->move_driver = make_move_driver(MoveDriverOptions{fast, 64 * kMiB});
  }

  // Both accounts through a fault proxy in front of the server.
  void through_proxy() {
    proxy.emplace(info);
    a = f.client(proxy->server(), "acct-1");
    b = f.client(proxy->server(), "acct-2");
    clients->add(a);
    clients->add(b);
  }
};

}  // namespace qv::core::transfer::testing
