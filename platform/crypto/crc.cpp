#include "platform/crypto/crc.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv::crypto {

void Crc32::update(ByteView bytes) {
  if (!bytes.empty()) crc_ = crc32_gzip_refl(crc_, bytes.data(), bytes.size());
}

void Crc32c::update(ByteView bytes) {
  // crc32_iscsi takes an int length and a non-const pointer (it does not write through it).
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, 1u << 30);
    state_ = crc32_iscsi(const_cast<std::uint8_t*>(p), static_cast<int>(n), state_);
    p += n;
    left -= n;
  }
}

void Crc64Nvme::update(ByteView bytes) {
  if (!bytes.empty()) state_ = detail::crc64nvme_accelerated(state_, bytes.data(), bytes.size());
}

std::uint32_t crc32(ByteView bytes) {
  Crc32 c;
  c.update(bytes);
  return c.value();
}
std::uint32_t crc32c(ByteView bytes) {
  Crc32c c;
  c.update(bytes);
  return c.value();
}
std::uint64_t crc64nvme(ByteView bytes) {
  Crc64Nvme c;
  c.update(bytes);
  return c.value();
}

namespace detail {
namespace {

// CRC64/NVME: polynomial 0xAD93D23594C93659, reflected in and out, init and xor-out all ones.
constexpr std::uint64_t kPolyNormal = 0xAD93D23594C93659ull;
constexpr std::uint64_t kPolyReflected = 0x9A6C9329AC4BC9B5ull;

struct Tables {
  std::array<std::array<std::uint64_t, 256>, 8> t{};
  constexpr Tables() {
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPolyReflected : 0);
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
      for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
constexpr Tables kTables;

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// x^n mod P in reflected form: bit i holds the coefficient of x^(63-i).
constexpr std::uint64_t xpow_mod_reflected(unsigned n) {
  std::uint64_t r = 1;  // x^0, normal form
  for (unsigned i = 0; i < n; ++i) {
    const bool carry = (r >> 63) != 0;
    r <<= 1;
    if (carry) r ^= kPolyNormal;
  }
  std::uint64_t out = 0;
  for (int b = 0; b < 64; ++b)
    if ((r >> b) & 1) out |= std::uint64_t{1} << (63 - b);
  return out;
}

#if defined(__x86_64__)
// Folding a 128-bit lane forward by d bits multiplies its low half (the earlier message bits)
// by x^(d+63) and its high half by x^(d-1); the extra -1 makes up for the one-bit shift of a
// carry-less product of two reflected operands. A constant pair is (low, high) in one lane.
struct FoldConstant {
  std::uint64_t lo, hi;
};
constexpr FoldConstant fold_by(unsigned bits) { return {xpow_mod_reflected(bits + 63), xpow_mod_reflected(bits - 1)}; }
constexpr FoldConstant kFold128 = fold_by(128);
constexpr FoldConstant kFold256 = fold_by(256);
constexpr FoldConstant kFold512 = fold_by(512);
constexpr FoldConstant kFold1024 = fold_by(1024);
constexpr FoldConstant kFold2048 = fold_by(2048);

__attribute__((target("pclmul,sse4.1"))) inline __m128i lane_constant(FoldConstant k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Every folding path ends here: one 128-bit lane congruent to the message so far, then whole
// 16-byte blocks, then fewer than 16 bytes. The table code finishes the lane and the tail from
// a zero register.
__attribute__((target("pclmul,sse4.1"))) std::uint64_t finish_lane(__m128i acc, const std::uint8_t* p, std::size_t n) {
  const __m128i k128 = lane_constant(kFold128);
  while (n >= 16) {
    acc = fold(acc, k128, load128(p));
    p += 16;
    n -= 16;
  }
  alignas(16) std::uint8_t lane[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc);
  const std::uint64_t r = crc64nvme_slice8(0, lane, 16);
  return crc64nvme_slice8(r, p, n);
}

// The register is folded into the message's first eight bytes; then eight lanes fold 128 bytes
// a round. Inputs shorter than 128 bytes go to the table code.
__attribute__((target("pclmul,sse4.1"))) std::uint64_t crc64nvme_clmul128(std::uint64_t state, const std::uint8_t* p,
                                                                          std::size_t n) {
  if (n < 128) return crc64nvme_slice8(state, p, n);
  const __m128i k1024 = lane_constant(kFold1024);
  // Eight named lanes rather than an array, so they stay in registers.
  __m128i x0 = _mm_xor_si128(load128(p), _mm_set_epi64x(0, static_cast<long long>(state)));
  __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
  __m128i x4 = load128(p + 64), x5 = load128(p + 80), x6 = load128(p + 96), x7 = load128(p + 112);
  p += 128;
  n -= 128;
  while (n >= 128) {
    x0 = fold(x0, k1024, load128(p));
    x1 = fold(x1, k1024, load128(p + 16));
    x2 = fold(x2, k1024, load128(p + 32));
    x3 = fold(x3, k1024, load128(p + 48));
    x4 = fold(x4, k1024, load128(p + 64));
    x5 = fold(x5, k1024, load128(p + 80));
    x6 = fold(x6, k1024, load128(p + 96));
    x7 = fold(x7, k1024, load128(p + 112));
    p += 128;
    n -= 128;
  }
  const __m128i k128 = lane_constant(kFold128);
  __m128i acc = x0;
  for (__m128i x : {x1, x2, x3, x4, x5, x6, x7}) acc = fold(acc, k128, x);
  return finish_lane(acc, p, n);
}

// 32-byte registers: two lanes each, four registers fold 128 bytes a round. Shorter inputs than
// 256 bytes go to the 16-byte code, for which they are long enough.
#define QV_CLMUL256 __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))
QV_CLMUL256 inline __m256i wide_constant256(FoldConstant k) { return _mm256_broadcastsi128_si256(lane_constant(k)); }
QV_CLMUL256 inline __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QV_CLMUL256 inline __m256i fold256(__m256i x, __m256i k, __m256i next) {
  const __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
  const __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}
QV_CLMUL256 std::uint64_t crc64nvme_clmul256(std::uint64_t state, const std::uint8_t* p, std::size_t n) {
  if (n < 256) return crc64nvme_clmul128(state, p, n);
  const __m256i k1024 = wide_constant256(kFold1024);
  __m256i x0 = _mm256_xor_si256(load256(p), _mm256_set_epi64x(0, 0, 0, static_cast<long long>(state)));
  __m256i x1 = load256(p + 32), x2 = load256(p + 64), x3 = load256(p + 96);
  p += 128;
  n -= 128;
  while (n >= 128) {
    x0 = fold256(x0, k1024, load256(p));
    x1 = fold256(x1, k1024, load256(p + 32));
    x2 = fold256(x2, k1024, load256(p + 64));
    x3 = fold256(x3, k1024, load256(p + 96));
    p += 128;
    n -= 128;
  }
  const __m256i k256 = wide_constant256(kFold256);
  __m256i acc = fold256(fold256(fold256(x0, k256, x1), k256, x2), k256, x3);
  while (n >= 32) {
    acc = fold256(acc, k256, load256(p));
    p += 32;
    n -= 32;
  }
  const __m128i lane = fold(_mm256_castsi256_si128(acc), lane_constant(kFold128), _mm256_extracti128_si256(acc, 1));
  return finish_lane(lane, p, n);
}
#undef QV_CLMUL256

// 64-byte registers: four lanes each, four registers fold 256 bytes a round; the three-way
// exclusive or is one ternary-logic instruction. Inputs shorter than 512 bytes go to the
// 32-byte code.
#define QV_CLMUL512 __attribute__((target("pclmul,sse4.1,avx2,avx512f,vpclmulqdq")))
QV_CLMUL512 inline __m512i wide_constant512(FoldConstant k) {
  const auto lo = static_cast<long long>(k.lo), hi = static_cast<long long>(k.hi);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}
QV_CLMUL512 inline __m512i load512(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
QV_CLMUL512 inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
  const __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);
}
QV_CLMUL512 std::uint64_t crc64nvme_clmul512(std::uint64_t state, const std::uint8_t* p, std::size_t n) {
  if (n < 512) return crc64nvme_clmul256(state, p, n);
  const __m512i k2048 = wide_constant512(kFold2048);
  __m512i x0 = _mm512_xor_si512(load512(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(state)));
  __m512i x1 = load512(p + 64), x2 = load512(p + 128), x3 = load512(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    x0 = fold512(x0, k2048, load512(p));
    x1 = fold512(x1, k2048, load512(p + 64));
    x2 = fold512(x2, k2048, load512(p + 128));
    x3 = fold512(x3, k2048, load512(p + 192));
    p += 256;
    n -= 256;
  }
  const __m512i k512 = wide_constant512(kFold512);
  __m512i acc = fold512(fold512(fold512(x0, k512, x1), k512, x2), k512, x3);
  while (n >= 64) {
    acc = fold512(acc, k512, load512(p));
    p += 64;
    n -= 64;
  }
  // The four lanes through memory: once a call, and the lane-extract intrinsics draw a false
  // uninitialised-value warning from this compiler.
  alignas(64) std::uint8_t lanes[64];
  _mm512_store_si512(lanes, acc);
  const __m128i k128 = lane_constant(kFold128);
  __m128i lane = load128(lanes);
  for (int i = 1; i < 4; ++i) lane = fold(lane, k128, load128(lanes + 16 * i));
  return finish_lane(lane, p, n);
}
#undef QV_CLMUL512
#endif

}  // namespace

std::uint64_t crc64nvme_portable(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) state = kTables.t[0][(state ^ data[i]) & 0xFF] ^ (state >> 8);
  return state;
}

std::uint64_t crc64nvme_slice8(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
  const auto& t = kTables.t;
  while (size >= 8) {
    const std::uint64_t v = state ^ load_le64(data);
    state = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
            t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    data += 8;
    size -= 8;
  }
  return crc64nvme_portable(state, data, size);
}

const char* crc64nvme_path_name(Crc64Path path) {
  switch (path) {
    case Crc64Path::Portable:
      return "portable";
    case Crc64Path::Slice8:
      return "slice8";
    case Crc64Path::Clmul128:
      return "clmul128";
    case Crc64Path::Clmul256:
      return "clmul256";
    case Crc64Path::Clmul512:
      return "clmul512";
  }
  return "?";
}

bool crc64nvme_path_available(Crc64Path path) {
#if defined(__x86_64__)
  // __builtin_cpu_supports also checks that the operating system saves the wide registers.
  static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  static const bool vclmul = clmul && __builtin_cpu_supports("vpclmulqdq");
  static const bool avx2 = vclmul && __builtin_cpu_supports("avx2");
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
#else
  constexpr bool clmul = false, avx2 = false, avx512 = false;
#endif
  switch (path) {
    case Crc64Path::Portable:
    case Crc64Path::Slice8:
      return true;
    case Crc64Path::Clmul128:
      return clmul;
    case Crc64Path::Clmul256:
      return avx2;
    case Crc64Path::Clmul512:
      return avx512;
  }
  return false;
}

std::uint64_t crc64nvme_run(Crc64Path path, std::uint64_t state, const std::uint8_t* data, std::size_t size) {
  switch (path) {
    case Crc64Path::Portable:
      return crc64nvme_portable(state, data, size);
    case Crc64Path::Slice8:
      return crc64nvme_slice8(state, data, size);
#if defined(__x86_64__)
    case Crc64Path::Clmul128:
      return crc64nvme_clmul128(state, data, size);
    case Crc64Path::Clmul256:
      return crc64nvme_clmul256(state, data, size);
    case Crc64Path::Clmul512:
      return crc64nvme_clmul512(state, data, size);
#else
    default:
      break;
#endif
  }
  return crc64nvme_slice8(state, data, size);
}

Crc64Path crc64nvme_best_path() {
  static const Crc64Path best = [] {
    for (Crc64Path p : {Crc64Path::Clmul512, Crc64Path::Clmul256, Crc64Path::Clmul128})
      if (crc64nvme_path_available(p)) return p;
    return Crc64Path::Slice8;
  }();
  return best;
}

std::uint64_t crc64nvme_accelerated(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
  // Below a few hundred bytes setting up the lanes costs more than the table saves.
  if (size < 256) return crc64nvme_slice8(state, data, size);
  return crc64nvme_run(crc64nvme_best_path(), state, data, size);
}

}  // namespace detail
}  // namespace qv::crypto
