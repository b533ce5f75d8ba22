/*
 * Works out which uniform part sizes could have cut an object of a given size into a given number
 * of parts. part_size_range turns size and count into a closed interval, and the other two
 * functions take their bounds from it, so the service limits are applied in one place.
 * tool_part_sizes then passes its candidates through that interval, from the likeliest to the
 * least likely. No state is kept between calls.
 */
#include "core/transfer/evidence/part_sizes.hpp"

#include <algorithm>
#include <array>

namespace qv::core::transfer {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMB = 1'000'000;

constexpr std::array<std::uint64_t, 12> kDefaults = {8 * kMiB,   16 * kMiB,  5 * kMiB,   15 * kMiB,
                                                     10 * kMiB,  32 * kMiB,  64 * kMiB,  100 * kMiB,
                                                     128 * kMiB, 256 * kMiB, 512 * kMiB, 1024 * kMiB};
// Steps of the families after the powers of two, each taken from its smallest fitting multiple.
constexpr std::array<std::uint64_t, 7> kSteps = {8 * kMiB, 5 * kMiB, 10 * kMB, 5 * kMB, kMB, kMiB, kMiB / 2};

}  // namespace

std::optional<PartSizeRange> part_size_range(std::uint64_t size, std::uint64_t count) noexcept {
  if (count == 0 || count > kServiceMaxParts) return std::nullopt;
  if (count == 1) {
    if (size > kServiceMaxPartBytes) return std::nullopt;
    const std::uint64_t whole = std::max<std::uint64_t>(size, 1);
    return PartSizeRange{whole, whole};
  }
  if (size == 0 || size > kServiceMaxObjectBytes) return std::nullopt;
  // (count - 1) * p < size <= count * p: p >= ceil(size / count) and p <= (size - 1) / (count - 1).
  const std::uint64_t lowest = std::max(kServiceMinPartBytes, (size + count - 1) / count);
  // The strict side of the inequality gives the minus one. For 20 MiB in 3 parts, lowest is
  // 6,990,507 and highest is 10,485,759, one byte under 10 MiB, because parts of exactly 10 MiB
  // would make only 2.
  const std::uint64_t highest = std::min(kServiceMaxPartBytes, (size - 1) / (count - 1));
  if (lowest > highest) return std::nullopt;
  return PartSizeRange{lowest, highest};
}

bool makes_count(std::uint64_t size, std::uint64_t count, std::uint64_t part_size) noexcept {
  const auto range = part_size_range(size, count);
  if (!range) return false;
  // With a single part, a part size larger than the object still makes one part, so only the lower
  // bound counts.
  if (count == 1) return part_size >= range->lowest;
  return part_size >= range->lowest && part_size <= range->highest;
}

std::vector<std::uint64_t> tool_part_sizes(std::uint64_t size, std::uint64_t count, std::size_t limit,
                                           std::optional<std::uint64_t> preferred) {
  std::vector<std::uint64_t> out;
  const auto range = part_size_range(size, count);
  if (!range || limit == 0) return out;
  if (count == 1) {
    out.push_back(range->lowest);
    return out;
  }
  const std::uint64_t low = range->lowest;
  const std::uint64_t high = range->highest;  // at most 5 GiB: nothing below can wrap
  // Every candidate, `preferred` included, goes through this filter; the order of the calls is
  // therefore the order of the result.
  const auto add = [&](std::uint64_t p) {
    if (p < low || p > high || out.size() >= limit) return;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (preferred) add(*preferred);
  for (std::uint64_t p : kDefaults) add(p);
  for (std::uint64_t p = 1; p <= high && out.size() < limit; p <<= 1) add(p);
  // The start is `low` rounded up to a multiple of the step: with low 6,990,507, the 5 MB step
  // starts at 10,000,000 and the 1 MB step at 7,000,000.
  for (const std::uint64_t step : kSteps) {
    // Each pass adds or meets one already listed, so it ends within 2 * limit turns.
    for (std::uint64_t p = (low + step - 1) / step * step; p <= high && out.size() < limit; p += step) add(p);
  }
  return out;
}

}  // namespace qv::core::transfer
