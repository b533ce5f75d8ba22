/*
 * Implements the value types of the HTTP client: header lookup, request body factories, failure
 * class names and the link from curl codes to std::error_code. The factories set a body's kind and
 * size together, so its size is known without opening the file. Failure::error_code() pairs the
 * stored code with one shared category, which takes its text from curl.
 */
#include "platform/http/types.hpp"

#include <curl/curl.h>

#include <cassert>

namespace qv::http {

namespace {
// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class CurlCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override { return curl_easy_strerror(static_cast<CURLcode>(code)); }
};
}  // namespace

// The view points into `headers` and is valid only while that entry stays unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

RequestBody RequestBody::from_memory(std::string bytes) {
  RequestBody body;
  body.kind_ = Kind::Memory;
  // Read before the next line moves the string away.
  body.size_ = bytes.size();
  body.memory_ = std::make_shared<const std::string>(std::move(bytes));
  return body;
}

RequestBody RequestBody::from_shared(std::shared_ptr<const std::string> bytes) {
  RequestBody body;
  body.kind_ = Kind::Memory;
  body.size_ = bytes ? bytes->size() : 0;
  // A null pointer becomes an empty string, so memory() can dereference without a check.
  body.memory_ = bytes ? std::move(bytes) : std::make_shared<const std::string>();
  return body;
}

RequestBody RequestBody::from_file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
  RequestBody body;
  body.kind_ = Kind::File;
  body.path_ = std::move(path);
  body.offset_ = offset;
  body.size_ = length;
  return body;
}

const std::string& RequestBody::memory() const {
  assert(kind_ == Kind::Memory);
  return *memory_;
}

std::string_view failure_class_name(FailureClass c) {
  switch (c) {
    case FailureClass::Construction:
      return "construction";
    case FailureClass::Timeout:
      return "timeout";
    case FailureClass::Dispatch:
      return "dispatch";
    case FailureClass::Response:
      return "response";
    case FailureClass::Status:
      return "status";
    case FailureClass::Body:
      return "body";
    case FailureClass::Refused:
      return "refused";
  }
  return "unknown";
}

const std::error_category& curl_category() {
  // Error categories compare by address, so a single instance must serve all codes.
  static const CurlCategory category;
  return category;
}

std::error_code Failure::error_code() const {
  if (curl_code == 0) return {};
  return {curl_code, curl_category()};
}

}  // namespace qv::http
