#include "platform/crypto/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::crypto {
namespace {

// OpenSSL only fails here on allocation failure or a broken provider set-up; neither can be
// handled meaningfully by a caller that is in the middle of hashing, so it is fatal.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

struct MdCtx {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  explicit MdCtx(const EVP_MD* m) : ctx(EVP_MD_CTX_new()), md(m) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) fatal("digest init");
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  void update(ByteView b) {
    if (!b.empty() && EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) fatal("digest update");
  }
  void finish(std::uint8_t* out) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out, &n) != 1) fatal("digest final");
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) fatal("digest init");
  }
};

}  // namespace

struct Sha256::State : MdCtx {
  State() : MdCtx(EVP_sha256()) {}
};
Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(ByteView bytes) { state_->update(bytes); }
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  state_->finish(d.data());
  return d;
}

struct Md5::State : MdCtx {
  State() : MdCtx(EVP_md5()) {}
};
Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
void Md5::update(ByteView bytes) { state_->update(bytes); }
Md5Digest Md5::finish() {
  Md5Digest d{};
  state_->finish(d.data());
  return d;
}

// HMAC through EVP_MAC: the key lives in the context and is re-used by re-initialising with a
// null key, which OpenSSL documents as "keep the current key".
struct HmacSha256::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  explicit State(ByteView key) {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) fatal("HMAC fetch");
    ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) fatal("HMAC context");
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
    // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t empty = 0;
    const std::uint8_t* k = key.empty() ? &empty : key.data();
    if (EVP_MAC_init(ctx, k, key.size(), params) != 1) fatal("HMAC init");
  }
  ~State() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};
HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>(key)) {}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
void HmacSha256::update(ByteView bytes) {
  if (!bytes.empty() && EVP_MAC_update(state_->ctx, bytes.data(), bytes.size()) != 1) fatal("HMAC update");
}
Sha256Digest HmacSha256::finish() {
  Sha256Digest d{};
  std::size_t n = 0;
  if (EVP_MAC_final(state_->ctx, d.data(), &n, d.size()) != 1) fatal("HMAC final");
  if (EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) != 1) fatal("HMAC re-init");
  return d;
}

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data() ? bytes.data() : reinterpret_cast<const std::uint8_t*>(""), bytes.size(), d.data(), &n,
                 EVP_sha256(), nullptr) != 1)
    fatal("SHA-256");
  return d;
}

Md5Digest md5(ByteView bytes) {
  Md5Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data() ? bytes.data() : reinterpret_cast<const std::uint8_t*>(""), bytes.size(), d.data(), &n,
                 EVP_md5(), nullptr) != 1)
    fatal("MD5");
  return d;
}

Sha256Digest hmac_sha256(ByteView key, ByteView bytes) {
  // The one-shot HMAC() avoids fetching a MAC implementation per call; request signing makes
  // five of these per request.
  Sha256Digest d{};
  unsigned int n = 0;
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            bytes.empty() ? &empty : bytes.data(), bytes.size(), d.data(), &n))
    fatal("HMAC");
  return d;
}

std::array<std::uint8_t, 20> sha1(ByteView bytes) {
  std::array<std::uint8_t, 20> d{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data() ? bytes.data() : reinterpret_cast<const std::uint8_t*>(""), bytes.size(), d.data(), &n,
                 EVP_sha1(), nullptr) != 1)
    fatal("SHA-1");
  return d;
}

void secure_zero(void* data, std::size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace qv::crypto
