#pragma once
// Installs, once per test binary, a logger that writes every level to standard error without
// colours, so tests can capture records with GoogleTest's CaptureStderr.

#include <memory>

#include "platform/log/log.hpp"
#include "platform/log/stderr_sink.hpp"

namespace qv::testing {

inline void install_test_logger() {
  static const bool installed = [] {
    auto filter = qv::log::Filter::parse("trace");
    qv::log::install(std::make_unique<qv::log::Logger>(*filter, qv::log::FormatOptions{.colours = false},
                                                       std::make_shared<qv::log::StderrSink>(nullptr)));
    return true;
  }();
  (void)installed;
}

}  // namespace qv::testing
