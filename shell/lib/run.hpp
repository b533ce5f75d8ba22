#pragma once
// The program's entry: sets up logging, describes the application to the desktop layer and runs
// its event loop. Returns the process's exit code.

namespace qv::shell {

int run();

}  // namespace qv::shell
