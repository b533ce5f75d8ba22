/*
 * Reports once how long the process took to reach the page's first frame. The age is the boot
 * clock's time minus the start time the kernel records for the process; if either cannot be had,
 * the event is still logged, without the figure.
 */
#include "shell/lib/first_frame.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "platform/log/log.hpp"

namespace qv::shell {

std::optional<long long> milliseconds_since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; fields count from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After ')': state is field 3 of the file, starttime field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  timespec now{};
  // The start time counts from boot with suspended time included, so CLOCK_BOOTTIME matches it;
  // CLOCK_MONOTONIC would fall short after a suspend.
  if (ticks_per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  long long start_ticks = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc{}) return std::nullopt;
  // Multiplied before dividing, to keep the fraction of a second: 12345 ticks at 100 per second
  // give 123450 ms.
  const long long start_ms = start_ticks * 1000 / ticks_per_second;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - start_ms;
}

std::function<void()> first_frame_notice() {
  // Shared, so that copies of the returned function see the same flag.
  auto logged = std::make_shared<bool>(false);
  return [logged] {
    if (*logged) return;
    *logged = true;
    if (auto ms = milliseconds_since_process_start()) {
      QV_INFO("quorvane_lib", "the page drew its first frame", {"since_start_ms", *ms});
    } else {
      QV_INFO("quorvane_lib", "the page drew its first frame");
    }
  };
}

}  // namespace qv::shell
