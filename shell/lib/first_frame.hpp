#pragma once
// The page's report that it has drawn its first frame: a message the page posts once, beside
// the command channel, in the first animation frame after its shell was first committed (so
// that frame holds the page's content, not the empty document). Logged with the time since the
// process started, so the time from exec to a usable window can be read from the log.

#include <functional>
#include <optional>
#include <string_view>

namespace qv::shell {

// Milliseconds since this process was started by the kernel (exec included), from
// /proc/self/stat; none when that cannot be read. Resolution: one clock tick (usually 10 ms).
std::optional<long long> milliseconds_since_process_start();

// The handler of the report. Only the first report of the process is logged; a page loaded
// again reports again without a second event. Main thread only.
std::function<void()> first_frame_notice();

}  // namespace qv::shell
