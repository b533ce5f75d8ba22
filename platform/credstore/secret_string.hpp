#pragma once
// A text that holds secret material. Its buffer is overwritten with zero bytes over its whole
// allocated capacity before the memory is released (destruction, assignment, move-from, clear).
// It never grows in place: every operation that would reallocate builds a fresh buffer and
// wipes the old one, so no stale copy of the secret is left in freed memory.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::credstore {

// Overwrites n bytes at p with zeros; never optimised away.
void wipe_bytes(void* p, std::size_t n) noexcept;

// Wipes a std::string's whole buffer (capacity, not only size) and empties it.
void wipe_string(std::string& s) noexcept;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  // Takes over the buffer of s; s is left empty (its short-string buffer wiped too).
  static SecretString adopt(std::string&& s) noexcept;
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  std::string_view view() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  void clear() noexcept { wipe_string(text_); }
  // Appends, reallocating into a fresh buffer (the old one is wiped) when needed.
  void append(std::string_view more);
  void reserve(std::size_t n);

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace qv::credstore
