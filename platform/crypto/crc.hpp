#pragma once
// CRC32 (IEEE, reflected, as gzip and S3's CRC32), CRC32C (Castagnoli, as iSCSI and S3's CRC32C)
// and CRC64/NVME (as S3's CRC64NVME). Each streaming object starts empty, takes bytes through
// update() in any split, and value() reports the CRC of everything so far without ending the
// stream. The "check" values of "123456789" are 0xCBF43926, 0xE3069283 and 0xAE8B14860A799888.

#include <cstdint>

#include "platform/crypto/bytes.hpp"

namespace qv::crypto {

class Crc32 {
 public:
  void update(ByteView bytes);
  std::uint32_t value() const { return crc_; }
  void reset() { crc_ = 0; }

 private:
  std::uint32_t crc_ = 0;
};

class Crc32c {
 public:
  void update(ByteView bytes);
  std::uint32_t value() const { return ~state_; }
  void reset() { state_ = 0xFFFFFFFFu; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

class Crc64Nvme {
 public:
  void update(ByteView bytes);
  std::uint64_t value() const { return ~state_; }
  void reset() { state_ = ~std::uint64_t{0}; }

 private:
  std::uint64_t state_ = ~std::uint64_t{0};
};

std::uint32_t crc32(ByteView bytes);
std::uint32_t crc32c(ByteView bytes);
std::uint64_t crc64nvme(ByteView bytes);

// The CRC64/NVME implementations behind Crc64Nvme, exposed so tests and benchmarks can hold
// them against each other. Each takes and returns the raw (not inverted) register.
//   Portable   one table lookup a byte
//   Slice8     eight table lookups for eight bytes at a time
//   Clmul128   carry-less multiplication folding eight 16-byte lanes (PCLMULQDQ)
//   Clmul256   the same on 32-byte registers, four at a time (VPCLMULQDQ with AVX2)
//   Clmul512   the same on 64-byte registers, four at a time (VPCLMULQDQ with AVX-512)
// The folding paths take any length and hand inputs too short for their width to the next
// narrower one. crc64nvme_accelerated picks the widest path the processor supports, checked
// once at run time.
namespace detail {
enum class Crc64Path { Portable, Slice8, Clmul128, Clmul256, Clmul512 };
inline constexpr Crc64Path kCrc64Paths[] = {Crc64Path::Portable, Crc64Path::Slice8, Crc64Path::Clmul128,
                                            Crc64Path::Clmul256, Crc64Path::Clmul512};
const char* crc64nvme_path_name(Crc64Path path);
// Whether this processor (and its operating system) can run the path.
bool crc64nvme_path_available(Crc64Path path);
// Runs the path; the caller checks crc64nvme_path_available first.
std::uint64_t crc64nvme_run(Crc64Path path, std::uint64_t state, const std::uint8_t* data, std::size_t size);
// The widest available path, the one crc64nvme_accelerated uses for long inputs.
Crc64Path crc64nvme_best_path();

std::uint64_t crc64nvme_portable(std::uint64_t state, const std::uint8_t* data, std::size_t size);
std::uint64_t crc64nvme_slice8(std::uint64_t state, const std::uint8_t* data, std::size_t size);
std::uint64_t crc64nvme_accelerated(std::uint64_t state, const std::uint8_t* data, std::size_t size);
}  // namespace detail

}  // namespace qv::crypto
