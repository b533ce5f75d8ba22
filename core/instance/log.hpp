/*
 * Builds a line from level, target, message and name=value pairs, and passes it to standard error.
 * Three thin wrappers fix the level and the target.
 */
#pragma once
// Temporary logging seam until the project logger lands; writes one line to stderr.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qv::core::logshim {
using Fields = std::initializer_list<std::pair<std::string_view, std::string>>;
// The line is assembled in full and written by one fwrite call. A field {"path", "/x"} adds "
// path=/x" after the message.
inline void write(const char* level, std::string_view target, std::string_view message, Fields fields) {
  std::string line = std::string(level) + " " + std::string(target) + ": " + std::string(message);
  for (auto& [k, v] : fields) line += " " + std::string(k) + "=" + v;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace qv::core::logshim

namespace qv::core::instance::log {
inline constexpr std::string_view kTarget = "quorvane_core::instance";
inline void error(std::string_view m, logshim::Fields f = {}) { logshim::write("ERROR", kTarget, m, f); }
// The leading space pads the level to five characters, in line with ERROR and DEBUG.
inline void info(std::string_view m, logshim::Fields f = {}) { logshim::write(" INFO", kTarget, m, f); }
inline void debug(std::string_view m, logshim::Fields f = {}) { logshim::write("DEBUG", kTarget, m, f); }
}  // namespace qv::core::instance::log
