// The new image a test installs over the test host's own file. Started by the host's relaunch,
// in the host's process and with its arguments, it claims the data directory as every start of
// the program does, says on standard output whether it holds it, and keeps it until its
// standard input ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/instance/claim.hpp"

int main() {
  // The data directory of the program and the host ($XDG_DATA_HOME/<identifier>); the tests set
  // XDG_DATA_HOME.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (!xdg) return 2;
  auto claim = qv::core::instance::claim_data_directory(std::filesystem::path(xdg) / "com.quorvane.objectbrowse");
  std::cout << "QV_TEST_IMAGE " << (claim ? "lock=claimed" : "lock=refused") << " pid=" << ::getpid() << std::endl;
  if (!claim) return 3;
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {}
  return 0;
}
