#pragma once
// Installs, once per test binary, a logger that keeps every record in memory (all levels, no
// colours), so tests can look at the events a call wrote.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace qv::testing {

class LogCapture final : public qv::log::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(record);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Records whose text holds `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& r : records()) {
      if (r.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

inline LogCapture& log_capture() {
  static LogCapture* capture = [] {
    auto sink = std::make_shared<LogCapture>();
    auto filter = qv::log::Filter::parse("trace");
    qv::log::install(std::make_unique<qv::log::Logger>(*filter, qv::log::FormatOptions{.colours = false}, sink));
    return sink.get();
  }();
  return *capture;
}

}  // namespace qv::testing
