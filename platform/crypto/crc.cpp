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
// carry-less product of two reflected operands.
constexpr std::uint64_t kFold128Lo = xpow_mod_reflected(128 + 63);
constexpr std::uint64_t kFold128Hi = xpow_mod_reflected(128 - 1);
constexpr std::uint64_t kFold1024Lo = xpow_mod_reflected(1024 + 63);
constexpr std::uint64_t kFold1024Hi = xpow_mod_reflected(1024 - 1);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint64_t crc64nvme_clmul(std::uint64_t state, const std::uint8_t* p,
                                                                        std::size_t n) {
    // Caller guarantees n >= 128. The register is folded into the first eight bytes, then the
    // message is reduced to one 128-bit lane congruent to it; the table code finishes the lane
    // and the tail from a zero register.
    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kFold1024Hi), static_cast<long long>(kFold1024Lo));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    // Eight named lanes rather than an array, so they stay in registers.
    auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_set_epi64x(0, static_cast<long long>(state)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    __m128i x4 = load(p + 64), x5 = load(p + 80), x6 = load(p + 96), x7 = load(p + 112);
    p += 128;
    n -= 128;
    while (n >= 128) {
        x0 = fold(x0, k1024, load(p));
        x1 = fold(x1, k1024, load(p + 16));
        x2 = fold(x2, k1024, load(p + 32));
        x3 = fold(x3, k1024, load(p + 48));
        x4 = fold(x4, k1024, load(p + 64));
        x5 = fold(x5, k1024, load(p + 80));
        x6 = fold(x6, k1024, load(p + 96));
        x7 = fold(x7, k1024, load(p + 112));
        p += 128;
        n -= 128;
    }
    const __m128i x[8] = {x0, x1, x2, x3, x4, x5, x6, x7};
    __m128i acc = x[0];
    for (int i = 1; i < 8; ++i) acc = fold(acc, k128, x[i]);
    while (n >= 16) {
        acc = fold(acc, k128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        p += 16;
        n -= 16;
    }
    alignas(16) std::uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc);
    std::uint64_t r = crc64nvme_slice8(0, lane, 16);
    return crc64nvme_slice8(r, p, n);
}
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

bool crc64nvme_has_clmul() {
#if defined(__x86_64__)
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
#else
    return false;
#endif
}

std::uint64_t crc64nvme_accelerated(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
    if (size >= 256 && crc64nvme_has_clmul()) return crc64nvme_clmul(state, data, size);
#endif
    return crc64nvme_slice8(state, data, size);
}

}  // namespace detail
}  // namespace qv::crypto
