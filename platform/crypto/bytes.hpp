#pragma once
// Byte views accepted by every digest and codec of this folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto {

// A read-only view of bytes. Built implicitly from text, byte vectors and spans so that callers
// never cast; the view never owns the bytes.
class ByteView {
 public:
  constexpr ByteView() = default;
  ByteView(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  ByteView(std::string_view s) : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  constexpr ByteView(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}
  ByteView(std::span<const std::byte> s) : ByteView(s.data(), s.size()) {}
  ByteView(const std::vector<std::uint8_t>& v) : data_(v.data()), size_(v.size()) {}
  template <std::size_t N>
  constexpr ByteView(const std::array<std::uint8_t, N>& a) : data_(a.data()), size_(N) {}

  constexpr const std::uint8_t* data() const { return data_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  ByteView subview(std::size_t offset, std::size_t n) const { return {data_ + offset, n}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qv::crypto
