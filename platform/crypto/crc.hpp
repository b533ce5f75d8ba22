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

// The two CRC64/NVME implementations behind Crc64Nvme, exposed so tests can hold them against
// each other. Both take and return the raw (not inverted) register. The accelerated one uses
// carry-less multiplication folding when the processor has it and falls back to slicing-by-8.
namespace detail {
std::uint64_t crc64nvme_portable(std::uint64_t state, const std::uint8_t* data, std::size_t size);
std::uint64_t crc64nvme_slice8(std::uint64_t state, const std::uint8_t* data, std::size_t size);
std::uint64_t crc64nvme_accelerated(std::uint64_t state, const std::uint8_t* data, std::size_t size);
bool crc64nvme_has_clmul();
}  // namespace detail

}  // namespace qv::crypto
