// Cost of one log event: filtered out (must be a load and a compare), formatted into a sink
// that drops it, and the redaction pass every written record pays.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/redact/redact.hpp"
#include "platform/log/log.hpp"

namespace {

class NullSink : public qv::log::Sink {
 public:
  void write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

void install_once() {
  static const bool done = [] {
    qv::log::install(std::make_unique<qv::log::Logger>(
        qv::log::Filter::default_filter(), qv::log::FormatOptions{.colours = false}, std::make_shared<NullSink>()));
    return true;
  }();
  (void)done;
}

void BM_disabled_event(benchmark::State& state) {
  install_once();
  const std::string key = "photos/2026/holiday/IMG_0001.jpg";
  for (auto _ : state) {
    QV_DEBUG("quorvane_core::transfer::queue", "part uploaded", {"key", key}, {"part", 17});
  }
}
BENCHMARK(BM_disabled_event);

void BM_enabled_event_formatted(benchmark::State& state) {
  install_once();
  const std::string key = "photos/2026/holiday/IMG_0001.jpg";
  for (auto _ : state) {
    QV_INFO("quorvane_core::transfer::queue", "part uploaded", {"key", key}, {"part", 17});
  }
}
BENCHMARK(BM_enabled_event_formatted);

void BM_redact_plain_record(benchmark::State& state) {
  const std::string record =
      "2026-01-02T03:04:05.678901Z  INFO quorvane_core::transfer::queue: part uploaded "
      "key=photos/2026/holiday/IMG_0001.jpg part=17 bucket=my-photo-archive\n";
  for (auto _ : state) benchmark::DoNotOptimize(qv::core::redact(record));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_redact_plain_record);

void BM_redact_presigned_url(benchmark::State& state) {
  const std::string record =
      "2026-01-02T03:04:05.678901Z DEBUG quorvane_core::browse: presigned "
      "url=https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
      "AKIAIOSFODNN7EXAMPLE%2F20260101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20260101T000000Z"
      "&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature="
      "fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024\n";
  for (auto _ : state) benchmark::DoNotOptimize(qv::core::redact(record));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_redact_presigned_url);

}  // namespace

BENCHMARK_MAIN();
