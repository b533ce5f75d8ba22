// Throughput of every digest beside memcpy of the same bytes (the rate at which this machine can
// touch them at all), on a 64 MiB buffer (main memory) and a 1 MiB one (the caches), so a digest
// bound by memory and one bound by its own arithmetic tell apart. Each CRC64/NVME path the
// processor can run has its own row next to the dispatched one. The transfers' own forms follow:
// part CRC32s folded into the whole object's CRC32, SHA-256 through the transfer hasher, and the
// time of one CRC32 combination.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/transfer/checksum/checksum.hpp"
#include "platform/crypto/crc.hpp"
#include "platform/crypto/digest.hpp"

namespace {

constexpr std::size_t kLargest = 64u << 20;

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kLargest);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < v.size(); i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return data;
}

using Digest = std::function<void(std::span<const std::uint8_t>)>;

void add(const std::string& name, std::size_t size, Digest digest) {
  const std::string label =
      name + "/" + (size >= (1u << 20) ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB");
  benchmark::RegisterBenchmark(label.c_str(), [size, digest](benchmark::State& state) {
    const std::span<const std::uint8_t> data(buffer().data(), size);
    for (auto _ : state) digest(data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  })->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  namespace crypto = qv::crypto;
  static std::vector<std::uint8_t> copy(kLargest);
  for (std::size_t size : {kLargest, std::size_t{1} << 20}) {
    add("memcpy", size, [](auto d) {
      std::memcpy(copy.data(), d.data(), d.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
    add("crc32", size, [](auto d) { benchmark::DoNotOptimize(crypto::crc32(d)); });
    add("crc32c", size, [](auto d) { benchmark::DoNotOptimize(crypto::crc32c(d)); });
    add("crc64nvme", size, [](auto d) { benchmark::DoNotOptimize(crypto::crc64nvme(d)); });
    for (auto path : crypto::detail::kCrc64Paths) {
      if (!crypto::detail::crc64nvme_path_available(path)) continue;
      add(std::string("crc64nvme_") + crypto::detail::crc64nvme_path_name(path), size,
          [path](auto d) { benchmark::DoNotOptimize(crypto::detail::crc64nvme_run(path, ~0ull, d.data(), d.size())); });
    }
    add("sha256", size, [](auto d) { benchmark::DoNotOptimize(crypto::sha256(d)); });
    add("md5", size, [](auto d) { benchmark::DoNotOptimize(crypto::md5(d)); });
    add("crc32_parts_combined", size, [](auto d) {
      const std::size_t part = d.size() / 8;
      std::uint32_t whole = 0;
      for (std::size_t at = 0; at < d.size(); at += part) {
        const std::uint32_t crc = crypto::crc32(d.subspan(at, part));
        whole = qv::core::transfer::crc32_combine(whole, crc, part);
      }
      benchmark::DoNotOptimize(whole);
    });
    add("sha256_hasher", size, [](auto d) {
      qv::core::transfer::ChecksumHasher h(qv::core::transfer::ChecksumAlgorithm::Sha256);
      h.update(d);
      benchmark::DoNotOptimize(qv::core::transfer::checksum_to_base64(std::move(h)));
    });
  }
  benchmark::RegisterBenchmark("crc32_combine_one/8MiB", [](benchmark::State& state) {
    std::uint32_t crc = 0x12345678u;
    for (auto _ : state) {
      crc = qv::core::transfer::crc32_combine(crc, 0x9abcdef0u, std::size_t{8} << 20);
      benchmark::DoNotOptimize(crc);
    }
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
