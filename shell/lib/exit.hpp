#pragma once
// Exit handling: stop synchronisation once, in order, however the program ends; release the
// data directory before a relaunch.

#include <functional>
#include <string_view>

#include "platform/desktop/app.hpp"
#include "shell/lib/state.hpp"

namespace qv::shell {

// The run-event handler. Exit requested: the first path owns the shutdown; a quit is prevented,
// synchronisation stopped, and the exit requested again with the same code (0 without one); a
// relaunch (code 2147483647) stops synchronisation, releases the instance lock and goes ahead.
// Exit: stops synchronisation with "the event loop ended" unless an earlier path did.
// `request_exit` asks the event loop for an exit with a code (App::request_exit).
void on_run_event(const desktop::RunEvent& event, ShellState& state, const std::function<void(int code)>& request_exit);

// With a registered core: logs "stopping sync" with the reason and blocks until the core
// shutdown has finished. Without one: nothing.
void stop_sync_for_exit(ShellState& state, std::string_view reason);

}  // namespace qv::shell
