/*
 * Turns sync log entries into JSON lines and back, appends them to a job's file and reads them out
 * again newest first. Opening a log finds the next sequence number from the file's tail; appending
 * then stamps the entry, rotates the file when it would grow too large and writes the line. The
 * SyncLog value carries the number and the expected file size from one append to the next, so
 * appends for a job must go through the same SyncLog, one at a time. Reading works from the path
 * alone and skips lines it cannot parse, which is how a line cut by a crash is tolerated.
 */
#include "core/sync/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/error/read.hpp"
#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::log";
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The position in this table is the SyncLogLevel value, and the same holds for kKinds and
// SyncLogKind. Reordering one side without the other would give stored lines a different meaning.
constexpr std::array<std::string_view, 3> kLevels{"Info", "Warn", "Error"};
constexpr std::array<std::string_view, 12> kKinds{"CycleStarted", "CycleFinished",  "CycleFailed", "Uploaded",
                                                  "Downloaded",   "Conflict",       "Skipped",     "NameCollision",
                                                  "Diverged",     "DeletedLocally", "Failed",      "Retrying"};
// The order is fixed: read_values picks values by these positions, the first five are the required
// ones, and the array form of a line has no names to go by.
constexpr std::array<std::string_view, 12> kKeys{"seq",          "at",    "jobId",   "level",       "kind",  "path",
                                                 "conflictPath", "bytes", "attempt", "nextRetryAt", "error", "counts"};

// Compares against the room left instead of adding first, because an unsigned sum would wrap: with
// b = 10, any a above kMaxU64 - 10 gives kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Closes the descriptor on scope exit, which is what lets the functions below return early from
// any failed step. A failed open leaves -1 and nothing is closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using qv::json::Value;

std::expected<SyncCycleCounts, std::string> read_counts(const Value& v) {
  auto obj = qv::json::ObjectReader::open(v, "struct SyncCycleCounts");
  if (!obj) return std::unexpected(obj.error().describe());
  SyncCycleCounts c;
  auto u32 = [&](std::string_view k, std::uint32_t& out) -> bool {
    auto r = obj->u32(k);
    if (!r) return false;
    out = *r;
    return true;
  };
  auto bytes = obj->u64("bytes");
  // One unreadable counter rejects the whole set, so a half-filled SyncCycleCounts is not handed
  // back.
  if (!u32("uploaded", c.uploaded) || !u32("downloaded", c.downloaded) || !u32("conflicts", c.conflicts) ||
      !u32("skipped", c.skipped) || !u32("failed", c.failed) || !bytes)
    return std::unexpected(std::string("counts are not readable"));
  c.bytes = *bytes;
  return c;
}

// Reads the twelve values, each null pointer for a key that is missing.
std::expected<SyncLogEntry, std::string> read_values(const std::array<const Value*, 12>& v) {
  // A JSON null counts as absent, matching the serializer, which writes unset optional values as
  // null.
  auto present = [&](std::size_t i) { return v[i] != nullptr && !v[i]->is_null(); };
  for (std::size_t i = 0; i < 5; ++i)
    if (!present(i)) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
  SyncLogEntry e;
  auto seq = qv::json::get_u64(*v[0]);
  auto at = qv::json::get_i64(*v[1]);
  auto job = qv::json::get_string(*v[2]);
  if (!seq || !at || !job) return std::unexpected(std::string("a required value has the wrong type"));
  e.seq = *seq;
  e.at = *at;
  e.job_id = std::move(*job);
  // The type is checked first because the lookups below call as_string on both values.
  if (!v[3]->is_string() || !v[4]->is_string()) return std::unexpected(std::string("level and kind must be texts"));
  auto level = std::find(kLevels.begin(), kLevels.end(), v[3]->as_string());
  auto kind = std::find(kKinds.begin(), kKinds.end(), v[4]->as_string());
  if (level == kLevels.end() || kind == kKinds.end()) return std::unexpected(std::string("unknown level or kind"));
  // The distance from the table's start is the enum value: "Warn" is found at index 1, which is
  // SyncLogLevel::Warn.
  e.level = static_cast<SyncLogLevel>(level - kLevels.begin());
  e.kind = static_cast<SyncLogKind>(kind - kKinds.begin());
  // From here on, an absent value leaves its field unset, but a present value of the wrong type
  // rejects the whole entry.
  if (present(5)) {
    auto s = qv::json::get_string(*v[5]);
    if (!s) return std::unexpected(s.error().describe());
    e.path = std::move(*s);
  }
  if (present(6)) {
    auto s = qv::json::get_string(*v[6]);
    if (!s) return std::unexpected(s.error().describe());
    e.conflict_path = std::move(*s);
  }
  if (present(7)) {
    auto n = qv::json::get_u64(*v[7]);
    if (!n) return std::unexpected(n.error().describe());
    e.bytes = *n;
  }
  if (present(8)) {
    auto n = qv::json::get_u32(*v[8]);
    if (!n) return std::unexpected(n.error().describe());
    e.attempt = *n;
  }
  if (present(9)) {
    auto n = qv::json::get_i64(*v[9]);
    if (!n) return std::unexpected(n.error().describe());
    e.next_retry_at = *n;
  }
  if (present(10)) {
    auto err = deserialize_core_error(*v[10]);
    if (!err) return std::unexpected(err.error().describe());
    e.error = std::move(*err);
  }
  if (present(11)) {
    auto c = read_counts(*v[11]);
    if (!c) return std::unexpected(c.error());
    e.counts = *c;
  }
  return e;
}

// Splits at line feeds; a carriage return before a line feed goes with it when `drop_cr`.
std::vector<std::string_view> split_lines(std::string_view text, bool drop_cr) {
  // The result holds views into the caller's text, which must outlive them. "a\n\nb" gives "a", ""
  // and "b", while "a\n" gives just "a": a final line feed does not add an empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (drop_cr && lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::string_view log_level_name(SyncLogLevel l) noexcept { return kLevels[static_cast<std::size_t>(l)]; }
std::string_view log_kind_name(SyncLogKind k) noexcept { return kKinds[static_cast<std::size_t>(k)]; }

// Writes all twelve keys, with null for unset values. The names must match kKeys: a key renamed
// here alone would be ignored as unknown when read back, and if it were a required one the line
// would be refused.
std::string serialize_sync_log_entry(const SyncLogEntry& e) {
  std::string out;
  qv::json::Writer w(out);
  w.begin_object();
  w.member("seq", e.seq).member("at", e.at).member("jobId", e.job_id);
  w.member("level", log_level_name(e.level)).member("kind", log_kind_name(e.kind));
  auto opt_text = [&](std::string_view k, const std::optional<std::string>& s) {
    if (s)
      w.member(k, *s);
    else
      w.member_null(k);
  };
  opt_text("path", e.path);
  opt_text("conflictPath", e.conflict_path);
  if (e.bytes)
    w.member("bytes", *e.bytes);
  else
    w.member_null("bytes");
  if (e.attempt)
    w.member("attempt", *e.attempt);
  else
    w.member_null("attempt");
  if (e.next_retry_at)
    w.member("nextRetryAt", *e.next_retry_at);
  else
    w.member_null("nextRetryAt");
  w.key("error");
  write_json(w, e.error);
  w.key("counts");
  if (e.counts) {
    const SyncCycleCounts& c = *e.counts;
    w.begin_object()
        .member("uploaded", c.uploaded)
        .member("downloaded", c.downloaded)
        .member("conflicts", c.conflicts)
        .member("skipped", c.skipped)
        .member("failed", c.failed)
        .member("bytes", c.bytes)
        .end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::expected<SyncLogEntry, std::string> deserialize_sync_log_entry(std::string_view line) {
  auto doc = qv::json::parse(line);
  if (!doc) return std::unexpected(doc.error().describe());
  // The pointers refer to values inside doc, so doc has to stay alive until read_values has built
  // the entry.
  std::array<const Value*, 12> values{};
  if (doc->is_array()) {
    const auto& items = doc->as_array();
    if (items.size() != 12) return std::unexpected(fmt::format("invalid length {}, expected 12 values", items.size()));
    for (std::size_t i = 0; i < 12; ++i) {
      if (items[i].is_null() && i < 5) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
      values[i] = &items[i];
    }
    return read_values(values);
  }
  if (!doc->is_object()) return std::unexpected(std::string("a log line must be an object"));
  for (const qv::json::Member& m : doc->as_object()) {
    auto key = std::find(kKeys.begin(), kKeys.end(), m.name);
    if (key == kKeys.end()) continue;
    const auto i = static_cast<std::size_t>(key - kKeys.begin());
    // A key seen with a null value has already set its pointer, so {"path":null,"path":"a"} is
    // refused as a duplicate too.
    if (values[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", m.name));
    values[i] = &m.value;
  }
  return read_values(values);
}

std::expected<std::string, qv::fs::IoError> read_file_tail(const std::filesystem::path& path, std::uint64_t max) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return std::unexpected(qv::fs::IoError::last());
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qv::fs::IoError::last());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // With max 65536 and a file of 70000 bytes, reading starts at 4464; a file of up to 65536 bytes
  // is read from 0.
  const std::uint64_t offset = length > max ? length - max : 0;
  std::string data;
  std::array<char, 8192> buffer{};
  off_t at = static_cast<off_t>(offset);
  // Runs until a read returns nothing rather than counting down from length, so a file that has
  // shrunk since fstat still ends the loop.
  for (;;) {
    const ssize_t n = ::pread(f.fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv::fs::IoError::last());
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  // The start offset usually falls inside a line, so everything through the first line feed is
  // dropped. If it happens to fall on a line start, that whole line goes as well.
  if (length > max) {
    const std::size_t lf = data.find('\n');
    if (lf == std::string::npos) return std::string();
    data.erase(0, lf + 1);
  }
  return data;
}

SyncLog open_sync_log(const std::filesystem::path& state_dir, std::string_view job_id) {
  SyncLog log;
  log.job_id = std::string(job_id);
  log.path = state_dir / "log.jsonl";
  struct stat st {};
  log.size = ::stat(log.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto tail = read_file_tail(log.path, kLogOpenTail);
  if (!tail) return log;
  // The lines below are views into this string, so it must stay a named local for as long as they
  // are used.
  const std::string text = qv::json::to_valid_utf8(*tail);
  auto lines = split_lines(text, /*drop_cr=*/true);
  // Goes backwards past damaged lines to the newest readable one: if the last line is cut and the
  // one before has seq 41, next_seq becomes 42. With no readable line it stays at 1.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto entry = deserialize_sync_log_entry(*it);
    if (!entry) continue;
    log.next_seq = entry->seq == kMaxU64 ? kMaxU64 : entry->seq + 1;
    break;
  }
  return log;
}

SyncLogEntry append_sync_log(SyncLog& log, SyncLogEntry entry) {
  // Whatever job id and seq the caller set are overwritten.
  entry.job_id = log.job_id;
  entry.seq = log.next_seq;
  // The number is used up before any file work, so a failed append leaves a gap rather than a
  // repeat: an entry given 7 moves next_seq to 8 even if it is never written. At the maximum the
  // number stays put instead of wrapping to 0.
  if (log.next_seq != kMaxU64) ++log.next_seq;
  std::string line = serialize_sync_log_entry(entry);
  line.push_back('\n');
  const std::string path = log.path.string();
  // The new line counts towards the limit: a size of 2097100 plus a 100-byte line makes 2097200,
  // above 2097152, so the file rotates first. A sum of exactly 2097152 does not rotate.
  if (saturating_add(log.size, line.size()) > kLogRotateAbove) {
    auto kept = read_file_tail(log.path, kLogRotateKeep);
    if (!kept) {
      QV_WARN(kTarget, "could not append to a sync job's log", {"err", kept.error().describe()}, {"path", path});
      return entry;
    }
    // A cut last line (a write ended by a crash) must not swallow the next entry.
    if (!kept->empty() && kept->back() != '\n') kept->push_back('\n');
    std::filesystem::path temp = log.path;
    temp += ".new";
    if (auto written = qv::fs::write_atomic(log.path, temp, *kept); !written) {
      QV_WARN(kTarget, "could not append to a sync job's log", {"err", written.error().describe()}, {"path", path});
      return entry;
    }
    // Counting restarts from the bytes just kept; with the old size left in place, the next append
    // would rotate again.
    log.size = kept->size();
    QV_DEBUG(kTarget, "rotated a sync job's log", {"job_id", log.job_id}, {"bytes", log.size});
  }
  std::error_code ec;
  // O_CREAT below makes the file but not its parent folders. An existing folder is not an error
  // here.
  std::filesystem::create_directories(log.path.parent_path(), ec);
  if (ec) {
    QV_WARN(kTarget, "could not append to a sync job's log",
            {"err", qv::fs::IoError::from_errno(ec.value()).describe()}, {"path", path});
    return entry;
  }
  // Read and write: the last byte is read back before the append.
  Fd f{::open(log.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (f.fd < 0) {
    QV_WARN(kTarget, "could not append to a sync job's log", {"err", qv::fs::IoError::last().describe()},
            {"path", path});
    return entry;
  }
  // A file whose last line lacks its line feed gets one first, so the new entry stays readable.
  struct stat st {};
  // An empty file has no last byte, and the offset st_size - 1 would be negative.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  std::size_t done = 0;
  // A write may take part of the line, so the rest is sent from done onwards. If an error leaves a
  // fragment behind, the next append finds no line feed at the end and starts a fresh line.
  while (done < line.size()) {
    const ssize_t n = ::write(f.fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      QV_WARN(kTarget, "could not append to a sync job's log", {"err", qv::fs::IoError::last().describe()},
              {"path", path});
      return entry;
    }
    done += static_cast<std::size_t>(n);
  }
  // line.size() includes its line feed and any line feed put in front, so the size follows the
  // bytes really added.
  log.size = saturating_add(log.size, line.size());
  return entry;
}

std::vector<SyncLogEntry> read_sync_log(const std::filesystem::path& path, std::optional<std::uint64_t> before_seq,
                                        std::uint32_t limit) {
  std::vector<SyncLogEntry> entries;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      QV_WARN(kTarget, "cannot read a sync job's log", {"err", qv::fs::IoError::last().describe()},
              {"path", path.string()});
    }
    return entries;
  }
  std::string data;
  std::array<char, 8192> buffer{};
  // The cap of 3 MiB lies above the 2 MiB rotation limit, so a file kept under that limit is read
  // whole. The last request is shortened so that data does not pass the cap.
  while (data.size() < kLogQueryBytes) {
    const std::size_t want = std::min<std::size_t>(buffer.size(), kLogQueryBytes - data.size());
    const ssize_t n = ::read(f.fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::uint64_t skipped = 0;
  for (std::string_view line : split_lines(data, /*drop_cr=*/false)) {
    // Empty and overlong lines are passed over before parsing and are not part of the skipped
    // count.
    if (line.empty() || line.size() > kLogQueryLongestLine) continue;
    auto entry = deserialize_sync_log_entry(line);
    if (!entry) {
      ++skipped;
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  if (skipped != 0) {
    QV_WARN(kTarget, "skipped unreadable lines in a sync job's log", {"skipped", skipped}, {"path", path.string()});
  }
  // The bound is exclusive: 40 keeps 39 and below, so a caller can page back by passing the
  // smallest seq it already has.
  if (before_seq) std::erase_if(entries, [&](const SyncLogEntry& e) { return e.seq >= *before_seq; });
  // Entries with equal seq keep their order in the file.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SyncLogEntry& a, const SyncLogEntry& b) { return a.seq > b.seq; });
  // Cut after filtering and sorting, so the newest matching entries are the ones that remain; a
  // limit of 0 gives an empty result.
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

}  // namespace qv::core::sync
