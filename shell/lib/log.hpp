#pragma once
// Log events of the shell. Until the project logger is linked in, one line per event on
// standard error in its record layout ("LEVEL target: message name=value").

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qv::shell::log {

using Fields = std::initializer_list<std::pair<std::string_view, std::string>>;

inline void write(std::string_view level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  std::string line = std::string(level) + " " + std::string(target) + ": " + std::string(message);
  for (const auto& [name, value] : fields) line += " " + std::string(name) + "=" + value;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write("ERROR", target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(" WARN", target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(" INFO", target, message, fields);
}

}  // namespace qv::shell::log
