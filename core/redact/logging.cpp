/*
 * Reads two environment variables and installs a logger whose sink is given the redact function.
 */
#include "core/redact/logging.hpp"

#include <cstdlib>
#include <memory>

#include "core/redact/redact.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/log/stderr_sink.hpp"

namespace qv::core {

void init_logging() {
  const qv::log::Filter filter = qv::log::Filter::from_env_value(std::getenv("QV_LOG"));
  const char* no_color = std::getenv("NO_COLOR");
  // Unset, empty or invalid UTF-8 keeps colours on; NO_COLOR=1 turns them off, and so does
  // NO_COLOR=0.
  const bool colours = no_color == nullptr || *no_color == '\0' || !qv::json::is_valid_utf8(no_color);
  auto sink = std::make_shared<qv::log::StderrSink>(&redact, 2);
  (void)qv::log::install(std::make_unique<qv::log::Logger>(filter, qv::log::FormatOptions{.colours = colours}, sink));
}

}  // namespace qv::core
