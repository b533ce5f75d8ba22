#pragma once
// Internal to tests/support: ends the test process with a message (a broken harness set-up).

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::test {

[[noreturn]] inline void fatal(const std::string& message) {
  std::fprintf(stderr, "qv::test: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::test
