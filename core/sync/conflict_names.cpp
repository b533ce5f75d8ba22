/*
 * Makes the names for conflict copies, recognises such names again, and maps sync keys to local
 * paths. conflict_copy_name splits a name into parts, and next_conflict_name draws numbered
 * candidates from them, advancing the shared state with each call. The local search tries
 * candidates until one is free, while the key version takes the first. is_conflict_copy_name reads
 * the same pattern backwards, so a change to the format has to be made on both sides.
 */
#include "core/sync/conflict_names.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error/io_error.hpp"
#include "core/transfer/paths/paths.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kConflictTarget = "quorvane_core::sync::conflict";
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr std::int64_t kEarliestSeconds = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kLatestSeconds = 253402300800;     // 10000-01-01T00:00:00Z

// Integer division in C++ rounds toward zero, which would put times before 1970 in the wrong
// second or day. This rounds down: -1 / 1000 gives 0, the remainder is not zero and the signs
// differ, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The shift makes years start on 1 March, so a leap day comes last in its year. For z = 0 this
  // gives 719468, era 4, day 135080 of the era, year 369 in it and day 306 of that year.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so 10 and 11 are January and February and belong to the next calendar
  // year. Day 306 gives mp 10, d 1, m 1, and 1969 becomes 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string_view side_word(ConflictSide side) { return side == ConflictSide::Remote ? "remote" : "local"; }

}  // namespace

// UTC, with no colons in the time. -1 ms is second -1, day -1 and second 86399 of that day, so
// "1969-12-31 235959".
std::string conflict_stamp(std::int64_t at_ms) {
  const std::int64_t seconds = floor_div(at_ms, 1000);
  // The upper bound is exclusive, so the year never needs a fifth digit. Outside the range a fixed
  // stamp is used, so a conflict copy still gets a name.
  if (seconds < kEarliestSeconds || seconds >= kLatestSeconds) {
    QV_WARN(kConflictTarget, "a sync conflict was stamped from an implausible clock", {"at", at_ms});
    return "1970-01-01 000000";
  }
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t in_day = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  return fmt::format("{:04}-{:02}-{:02} {:02}{:02}{:02}", year, month, day, in_day / 3600, (in_day / 60) % 60,
                     in_day % 60);
}

ConflictNameCandidates conflict_copy_name(std::string_view name, ConflictSide side, std::int64_t at_ms) {
  ConflictNameCandidates c;
  c.suffix = fmt::format("(conflict {} {})", conflict_stamp(at_ms), side_word(side));
  // Only the last component is searched for a dot: "v1.2/readme" has no extension. Neither has
  // ".profile", whose only dot comes first.
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string_view ext;
  if (last != "..") {
    const std::size_t dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) ext = last.substr(dot + 1);
  }
  // An extension that is empty, too long or not valid UTF-8 stays in the stem, the only part that
  // may be shortened later. "a.txt" splits into "a" and ".txt".
  if (!ext.empty() && ext.size() <= kMaxExtensionBytes && qv::json::is_valid_utf8(ext)) {
    c.stem = std::string(name.substr(0, name.size() - ext.size() - 1));
    c.ext = "." + std::string(ext);
  } else {
    c.stem = std::string(name);
  }
  return c;
}

std::optional<std::string> next_conflict_name(ConflictNameCandidates& c) {
  if (c.exhausted || c.next > c.last) return std::nullopt;
  const std::uint32_t n = c.next;
  ++c.next;
  // If the counter wraps to 0, the range test above would let it start again; the flag ends the
  // sequence instead.
  if (c.next == 0) c.exhausted = true;
  const std::string number = n == 1 ? std::string() : fmt::format("-{}", n);
  std::string_view stem = c.stem;
  if (transfer::is_reserved_partial_name(c.stem + c.ext) && stem.starts_with('.')) stem.remove_prefix(1);
  // The 1 is the space before the suffix. A remote suffix has 35 bytes, so with ".txt" fixed is 40
  // and 215 bytes remain for the stem; with "-2" it is 213.
  const std::size_t fixed = 1 + c.suffix.size() + number.size() + c.ext.size();
  const std::size_t room = fixed >= kMaxNameBytes ? 0 : kMaxNameBytes - fixed;
  if (stem.size() > room) {
    // Steps back from a UTF-8 continuation byte, so a character is dropped whole rather than
    // split.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  std::string out;
  out.reserve(stem.size() + fixed);
  out += stem;
  out += ' ';
  out += c.suffix;
  out += number;
  out += c.ext;
  return out;
}

// The folder part is kept unchanged, and only the last component is held to the length limit.
// Whether the resulting key is already taken is not checked here.
std::string conflict_copy_key(std::string_view key, std::int64_t at_ms) {
  const std::size_t slash = key.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : key.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  ConflictNameCandidates c = conflict_copy_name(name, ConflictSide::Local, at_ms);
  return std::string(dir) + next_conflict_name(c).value_or(std::string());
}

// Peels the candidate from its end: extension, number, side, stamp, opening. What is left must be
// the stem. Time 0 will do for the sample name, since only its stem and the lengths are used.
bool is_conflict_copy_name(std::string_view name, std::string_view candidate, ConflictSide side) {
  ConflictNameCandidates c = conflict_copy_name(name, side, 0);
  const std::optional<std::string> first = next_conflict_name(c);
  if (!first) return false;
  // The stem as the names write it: a reserved partial name's dot dropped, cut to fit 255 bytes.
  const std::string_view written =
      std::string_view(*first).substr(0, first->size() - 1 - c.suffix.size() - c.ext.size());
  std::string_view rest = candidate;
  if (!rest.ends_with(c.ext)) return false;
  rest.remove_suffix(c.ext.size());
  if (!rest.ends_with(')')) {
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 4 && rest[rest.size() - 1 - digits] >= '0' &&
           rest[rest.size() - 1 - digits] <= '9')
      ++digits;
    if (digits == 0 || digits == rest.size() || rest[rest.size() - 1 - digits] != '-') return false;
    // Numbers are written without leading zeros, so "-02" cannot be one of these names.
    if (rest[rest.size() - digits] == '0') return false;
    rest.remove_suffix(digits + 1);
  }
  const std::string tail = fmt::format(" {})", side_word(side));
  if (!rest.ends_with(tail)) return false;
  rest.remove_suffix(tail.size());
  constexpr std::string_view kStampForm = "0000-00-00 000000";
  if (rest.size() < kStampForm.size()) return false;
  const std::string_view stamp = rest.substr(rest.size() - kStampForm.size());
  // Only the shape counts: a 0 in the form stands for any digit, and other characters must match
  // exactly.
  for (std::size_t i = 0; i < kStampForm.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kStampForm[i] == '0' ? !digit : stamp[i] != kStampForm[i]) return false;
  }
  rest.remove_suffix(kStampForm.size());
  constexpr std::string_view kOpening = " (conflict ";
  if (!rest.ends_with(kOpening)) return false;
  rest.remove_suffix(kOpening.size());
  // The last test accepts a shorter stem only if the original was cut at all and the candidate has
  // at least 248 bytes.
  if (rest == written) return true;
  // A longer number cut the stem a few bytes shorter.
  return written.size() < c.stem.size() && !rest.empty() && rest.size() < written.size() &&
         std::string_view(c.stem).starts_with(rest) && candidate.size() + 8 > kMaxNameBytes;
}

boost::asio::awaitable<std::expected<std::filesystem::path, CoreError>> find_free_conflict_path(
    std::filesystem::path path, ConflictSide side, std::int64_t at_ms) {
  using Result = std::expected<std::filesystem::path, CoreError>;
  const std::string base = path.filename().native();
  if (base.empty() || !qv::json::is_valid_utf8(base))
    co_return Result(std::unexpected(internal_error(kUnreadableFileNameMessage)));
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
  ConflictNameCandidates candidates = conflict_copy_name(base, side, at_ms);
  while (auto name = next_conflict_name(candidates)) {
    std::filesystem::path candidate = folder / *name;
    // 0: something is there; ENOENT: the name is free; any other answer (a file where the folder
    // should be, a folder that cannot be read) is the same for every candidate beside it.
    int answer = 0;
    try {
      // errno belongs to the thread, so it is read on the pool thread that made the call. lstat
      // also reports a dangling link as present, so that name counts as taken.
      auto probe = qv::rt::spawn_blocking([candidate]() {
        struct stat st {};
        return ::lstat(candidate.c_str(), &st) == 0 ? 0 : errno;
      });
      answer = co_await std::move(probe);
    } catch (const std::exception& e) {
      qv::rt::rethrow_if_cancelled(e);
      // A probe that failed counts as a taken name, so the search moves on to the next one.
      answer = 0;
    }
    if (answer == ENOENT) co_return Result(std::move(candidate));
    if (answer != 0) {
      co_return Result(std::unexpected(
          io_error_message(qv::fs::IoError::from_errno(answer), qv::json::to_valid_utf8(folder.native()))));
    }
  }
  co_return Result(
      std::unexpected(CoreError(errors::Conflict{.target = base, .message = std::string(kNoFreeConflictNameMessage)})));
}

std::expected<std::filesystem::path, CoreError> local_path_for_sync_key(const std::filesystem::path& folder,
                                                                        std::string_view sync_key) {
  auto mapped = transfer::local_path_for_key(folder, sync_key);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  // A key whose local name would have to differ from it is refused rather than stored under the
  // altered name.
  if (mapped->mapped_name)
    return std::unexpected(
        transfer::path_rejected_error(sync_key, PathRejectReason::InvalidCharacter, kNotExactLocalNameMessage));
  return std::move(mapped->path);
}

}  // namespace qv::core::sync
