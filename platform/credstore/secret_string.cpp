#include "platform/credstore/secret_string.hpp"

#include <string.h>

#include <utility>

namespace qv::credstore {

void wipe_bytes(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

void wipe_string(std::string& s) noexcept {
  // capacity() excludes the terminator slot, which is zero already.
  wipe_bytes(s.data(), s.capacity());
  s.clear();
}

SecretString::SecretString(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text.data(), text.size());
}

SecretString SecretString::adopt(std::string&& s) noexcept {
  SecretString out;
  out.text_ = std::move(s);
  // A short string is copied, not stolen, by the move: wipe what stayed behind in it.
  wipe_string(s);
  return out;
}

SecretString::SecretString(const SecretString& other) : SecretString(other.view()) {}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    SecretString copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe_string(text_);
    // Release our (wiped) buffer first so the move does not keep a stale allocation.
    std::string().swap(text_);
    text_ = std::move(other.text_);
    wipe_string(other.text_);
  }
  return *this;
}

SecretString::~SecretString() { wipe_string(text_); }

void SecretString::reserve(std::size_t n) {
  if (n <= text_.capacity()) return;
  std::string fresh;
  fresh.reserve(n);
  fresh.assign(text_);
  wipe_string(text_);
  text_.swap(fresh);
}

void SecretString::append(std::string_view more) {
  if (text_.size() + more.size() > text_.capacity()) reserve((text_.size() + more.size()) * 2);
  text_.append(more.data(), more.size());
}

}  // namespace qv::credstore
