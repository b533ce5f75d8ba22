#pragma once
// SHA-256, MD5 and HMAC-SHA256 on OpenSSL 3. Streaming objects (update, then finish once) and
// one-shot helpers. Objects are movable, not copyable; finish() may be called once, after which
// the object is reset and can be reused for a new message.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/crypto/bytes.hpp"

namespace qv::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView bytes);
  Sha256Digest finish();  // resets the state afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void update(ByteView bytes);
  Md5Digest finish();  // resets the state afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 with a key fixed at construction. The key is copied into OpenSSL's context and
// wiped when the object is destroyed.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;

  void update(ByteView bytes);
  Sha256Digest finish();  // resets to the same key afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(ByteView bytes);
Md5Digest md5(ByteView bytes);
Sha256Digest hmac_sha256(ByteView key, ByteView bytes);
// SHA-1, only for names that other tools derive with it (the AWS CLI's SSO cache files).
std::array<std::uint8_t, 20> sha1(ByteView bytes);

// Overwrites memory with zeros in a way the optimiser keeps (OPENSSL_cleanse).
void secure_zero(void* data, std::size_t size);

}  // namespace qv::crypto
