#pragma once
// The page's report that it has drawn its first frame: a command without arguments that the
// page sends once, in the first animation frame after its shell was first committed (so that
// frame holds the page's content, not the empty document). Answered here with null and logged
// with the time since the process started, so the time from exec to a usable window can be read
// from the log. Every other command goes on to the wrapped handler.

#include <optional>
#include <string_view>

#include "platform/desktop/ipc.hpp"

namespace qv::shell {

inline constexpr std::string_view kFirstFrameCommand = "app_first_frame";

// Milliseconds since this process was started by the kernel (exec included), from
// /proc/self/stat; none when that cannot be read. Resolution: one clock tick (usually 10 ms).
std::optional<long long> milliseconds_since_process_start();

// `inner` with the first-frame command taken in front of it. Only the first report is logged;
// a page loaded again reports again and is answered without a second event. Main thread only.
desktop::InvokeHandler with_first_frame_notice(desktop::InvokeHandler inner);

}  // namespace qv::shell
