#include "shell/lib/run.hpp"

int main() { return qv::shell::run(); }
