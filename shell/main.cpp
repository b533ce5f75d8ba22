/*
 * Tunes the allocator before the shell runs, then returns its exit code.
 */
#include "platform/runtime/allocator.hpp"
#include "shell/lib/run.hpp"

int main() {
  qv::rt::tune_allocator();
  return qv::shell::run();
}
