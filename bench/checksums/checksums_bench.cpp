// Throughput of every digest on one 64 MiB buffer, beside memcpy of the same buffer (the rate
// at which this machine can touch the bytes at all).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/crypto/crc.hpp"
#include "platform/crypto/digest.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;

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
void BM_crc32(benchmark::State& state) {
    run(state, [](const auto& d) { benchmark::DoNotOptimize(qv::crypto::crc32(d)); });
}
void BM_crc32c(benchmark::State& state) {
    run(state, [](const auto& d) { benchmark::DoNotOptimize(qv::crypto::crc32c(d)); });
}
void BM_crc64nvme(benchmark::State& state) {
    run(state, [](const auto& d) { benchmark::DoNotOptimize(qv::crypto::crc64nvme(d)); });
}
void BM_crc64nvme_slice8(benchmark::State& state) {
    run(state, [](const auto& d) {
        benchmark::DoNotOptimize(qv::crypto::detail::crc64nvme_slice8(~0ull, d.data(), d.size()));
    });
}
void BM_crc64nvme_portable(benchmark::State& state) {
    run(state, [](const auto& d) {
        benchmark::DoNotOptimize(qv::crypto::detail::crc64nvme_portable(~0ull, d.data(), d.size()));
    });
}
void BM_sha256(benchmark::State& state) {
    run(state, [](const auto& d) { benchmark::DoNotOptimize(qv::crypto::sha256(d)); });
}
void BM_md5(benchmark::State& state) {
    run(state, [](const auto& d) { benchmark::DoNotOptimize(qv::crypto::md5(d)); });
}

}  // namespace

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32c)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc64nvme)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc64nvme_slice8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc64nvme_portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_md5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
