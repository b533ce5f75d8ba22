// The checksums the transfers compute, beside memcpy of the same 64 MiB buffer: a download's
// per-part CRC32s folded into the CRC32 of the whole object, and the transfer hasher on
// SHA-256; plus the cost of one CRC combination on its own.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/transfer/checksum/checksum.hpp"
#include "platform/crypto/crc.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kPart = 8u << 20;

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kSize);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < v.size(); i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return data;
}

template <class F>
void run(benchmark::State& state, F f) {
  const auto& data = buffer();
  for (auto _ : state) f(data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

void BM_memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> dst(kSize);
  run(state, [&](const auto& d) {
    std::memcpy(dst.data(), d.data(), d.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

void BM_crc32_parts_combined(benchmark::State& state) {
  run(state, [](const auto& d) {
    std::uint32_t whole = 0;
    for (std::size_t at = 0; at < d.size(); at += kPart) {
      const std::uint32_t part = qv::crypto::crc32(qv::crypto::ByteView(d.data() + at, kPart));
      whole = qv::core::transfer::crc32_combine(whole, part, kPart);
    }
    benchmark::DoNotOptimize(whole);
  });
}

void BM_sha256_hasher(benchmark::State& state) {
  run(state, [](const auto& d) {
    qv::core::transfer::ChecksumHasher h(qv::core::transfer::ChecksumAlgorithm::Sha256);
    h.update(qv::crypto::ByteView(d.data(), d.size()));
    benchmark::DoNotOptimize(qv::core::transfer::checksum_to_base64(std::move(h)));
  });
}

void BM_crc32_combine_one(benchmark::State& state) {
  std::uint32_t crc = 0x12345678u;
  for (auto _ : state) {
    crc = qv::core::transfer::crc32_combine(crc, 0x9abcdef0u, kPart);
    benchmark::DoNotOptimize(crc);
  }
}

}  // namespace

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_parts_combined)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_hasher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_combine_one);

BENCHMARK_MAIN();
