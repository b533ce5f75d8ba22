#pragma once
// A runtime, one HTTP client and S3 clients pointed at one test server (or a fault proxy in
// front of it), the queue's records with an event recorder, and a temporary folder, for the
// transfer engine's tests.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/aws/client_source.hpp"
#include "core/transfer/records/records.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/crypto/crc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/semaphore.hpp"
#include "tests/support/s3_client.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer::testing {

// `size` bytes of a fixed pseudo-random stream of `seed`.
inline std::string pattern(std::uint64_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

inline std::uint32_t crc_of(std::string_view bytes) {
  return qv::crypto::crc32(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline bool final_state(TransferState s) {
  return s == TransferState::Completed || s == TransferState::Failed || s == TransferState::Cancelled ||
         s == TransferState::Skipped;
}

// Keeps every event sent to it.
class Recorder final : public TransferSubscriber {
 public:
  bool send(const PublishedEvent& published) override {
    const TransferEvent& event = published.event();
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    arrived_.notify_all();
    return true;
  }
  // Waits until `done()` holds, checking it again after every event (a change of the records
  // is sent before the change returns), for at most `limit`.
  template <class F>
  bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      lock.unlock();
      if (done()) return true;
      lock.lock();
      const std::size_t seen = events_.size();
      // The short slice only covers a change that sends no event.
      if (!arrived_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
                               [&] { return events_.size() != seen; }) &&
          std::chrono::steady_clock::now() >= until) {
        lock.unlock();
        return done();
      }
    }
  }
  std::vector<TransferEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const TransferEvent& e : events()) {
      if (const E* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<TransferEvent> events_;
};

// Clients by account context (one region each); any other account is unknown. Counts lookups.
class TestClients final : public S3ClientSource {
 public:
  void add(ClientHandle c) {
    std::lock_guard lock(mutex_);
    by_account_[c.account_context_id] = std::move(c);
  }
  // Called (outside the lock) at the start of every lookup.
  void on_lookup(std::function<void(const std::string& account)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account,
                                                               const std::string& bucket) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(account);
    std::lock_guard lock(mutex_);
    ++lookups_;
    auto it = by_account_.find(account);
    if (it == by_account_.end()) {
      return std::unexpected(CoreError(errors::UnknownAccountContext{account, "That account is not connected."}));
    }
    (void)bucket;
    return it->second;
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& account) override {
    return account_client_lookup(account, "");
  }
  // The account's client, labelled with the asked-for region (the test servers serve any).
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account, const std::string& region) override {
    auto c = account_client_lookup(account, "");
    if (c) c->region = region;
    return c;
  }
  void remember_bucket_region(const std::string& account, const std::string& bucket,
                              const std::string& region) override {
    std::lock_guard lock(mutex_);
    remembered_.push_back(account + "/" + bucket + "=" + region);
  }
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  std::vector<std::string> remembered() const {
    std::lock_guard lock(mutex_);
    return remembered_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ClientHandle> by_account_;
  std::vector<std::string> remembered_;
  std::function<void(const std::string&)> hook_;
  int lookups_ = 0;
};

// Counts the requests in flight through it, and the most seen at once.
class CountingTransport final : public aws::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<aws::Transport> inner, std::shared_ptr<CountingTransport> total = nullptr)
      : inner_(std::move(inner)), total_(std::move(total)) {}
  boost::asio::awaitable<http::Result> send(http::Request request) override {
    enter();
    struct Leave {
      CountingTransport* self;
      ~Leave() { self->leave(); }
    } leave{this};
    std::optional<http::Result> result;
    auto sending = inner_->send(std::move(request));
    result = co_await std::move(sending);
    co_return std::move(*result);
  }
  int max_in_flight() const { return max_.load(); }

 private:
  void enter() {
    const int now = ++in_flight_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {}
    if (total_) total_->enter();
  }
  void leave() {
    --in_flight_;
    if (total_) total_->leave();
  }
  std::shared_ptr<aws::Transport> inner_;
  std::shared_ptr<CountingTransport> total_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_{0};
};

struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(http);
  qv::testing::TempDir dir;
  RecordsPtr records = std::make_shared<TransferRecords>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  Fixture() { add_subscriber(*records, recorder); }
  ~Fixture() {
    transport.reset();
    http.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return runtime.block_on(std::move(a));
  }

  ClientHandle client(const test::ServerInfo& s, std::string account = "acct-1",
                      std::shared_ptr<aws::Transport> through = nullptr) {
    auto made = test::s3_client(s, through ? through : transport);
    // RGW lists its user as the initiator of the user's uploads, as an account's connection
    // learns it from the bucket list's owner.
    AccountPrincipal principal;
    if (s.raw.contains("user") && s.raw["user"].is_string()) principal.owner_id = s.raw["user"].get<std::string>();
    return ClientHandle{std::move(made), std::move(account), s.region, std::move(principal)};
  }

  void create_bucket(const ClientHandle& c, const std::string& bucket) {
    aws::s3::OperationRequest op;
    op.name = "CreateBucket";
    op.method = "PUT";
    op.bucket = bucket;
    auto r = run(c.client->send(op, {}, {}, {}));
    if (!r) throw std::runtime_error("could not create bucket " + bucket + ": " + r.error().message);
  }

  // The stored object's ETag.
  std::string put(const ClientHandle& c, const std::string& bucket, const std::string& key, std::string bytes) {
    aws::s3::PutObjectInput in;
    in.bucket = bucket;
    in.key = key;
    in.body = aws::s3::Body::from_memory(std::move(bytes));
    auto r = run(c.client->put_object(std::move(in)));
    if (!r) throw std::runtime_error("could not put " + key + ": " + r.error().message);
    return r->etag.value_or("");
  }

  // Adds an entry and returns its id.
  std::string add(TransferDirection direction, const std::string& bucket, const std::string& key, TransferJob job,
                  ConflictPolicy policy = ConflictPolicy::Ask, bool confirmed = false) {
    static std::atomic<int> seq{0};
    QueueEntry e;
    e.transfer.transfer_id = "trf-" + std::to_string(seq.fetch_add(1));
    e.transfer.direction = direction;
    e.transfer.account_context_id = "acct-1";
    e.transfer.bucket = bucket;
    e.transfer.key = key;
    e.job = std::move(job);
    e.on_conflict = policy;
    e.overwrite_confirmed = confirmed;
    const std::string id = e.transfer.transfer_id;
    insert_entry(*records, std::move(e));
    return id;
  }

  QueueEntry entry(const std::string& id) { return *entry_snapshot(*records, id); }

  std::uint64_t uses(const std::string& claim_key) {
    return records->locked([&](TransferRecords::State& s) -> std::uint64_t {
      auto it = s.name_use.find(claim_key);
      return it == s.name_use.end() ? 0 : it->second;
    });
  }

  // Waits until the entry has `state`, woken by the events that tell its changes.
  bool wait_state(const std::string& id, TransferState state) {
    return recorder->wait_until([&] { return entry(id).transfer.state == state; });
  }

  // Waits until the entry's ConflictDetected has been sent (it follows its NeedsDecision).
  bool wait_conflict_sent(const std::string& id) {
    return recorder->wait_until([&] {
      for (const ConflictDetectedEvent& e : recorder->of<ConflictDetectedEvent>()) {
        if (e.transfer_id == id) return true;
      }
      return false;
    });
  }

  // Waits until `count` tasks wait for permits of `semaphore`.
  static bool wait_waiting(const rt::Semaphore& semaphore, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (semaphore.waiting() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Writes a decision the way the queue's resolve command does.
  void decide(const std::string& id, ConflictDecision d) {
    std::shared_ptr<rt::Notify> wake = records->locked([&](TransferRecords::State& s) {
      QueueEntry& e = s.entries.at(id);
      e.pending_decision = static_cast<std::uint8_t>(d);
      return e.decision;
    });
    wake->notify_all();
  }
};

}  // namespace qv::core::transfer::testing
