/*
 * Keeps a job's failed paths, with their attempts, next attempt time and last error, in retry.json
 * inside the job's state folder. load_retry_table reads the file into a table, callers change that
 * table in memory, and save_retry_table writes it back whole when its `changed` flag is set.
 * Trouble with the file is logged and never returned: loading falls back to an empty table, and a
 * failed save leaves the flag set.
 */
#include "core/sync/retry.hpp"

#include "core/error/read.hpp"
#include "core/sync/json_form.hpp"
#include "platform/fs/read.hpp"
#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::retry";
using qv::json::Value;

std::expected<RetryEntry, std::string> read_entry(const Value& v) {
  auto obj = qv::json::ObjectReader::open(v, "struct RetryEntry", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  RetryEntry e;
  // Keys other than these three go to `extra`, which serialize_retry_table writes back, so fields
  // unknown to this code survive a load and save.
  if (auto split = split_known_keys(v, {"attempts", "nextAttemptAt", "lastError"}, e.extra); !split)
    return std::unexpected(split.error());
  auto attempts = obj->u32("attempts");
  if (!attempts) return std::unexpected(attempts.error().describe());
  auto next = obj->i64("nextAttemptAt");
  if (!next) return std::unexpected(next.error().describe());
  auto last = obj->required("lastError");
  if (!last) return std::unexpected(last.error().describe());
  auto err = deserialize_core_error(**last);
  if (!err) return std::unexpected(err.error().describe());
  e.attempts = *attempts;
  e.next_attempt_at = *next;
  e.last_error = std::move(*err);
  return e;
}

std::expected<void, std::string> read_table(std::string_view bytes, SyncRetryTable& table) {
  auto doc = qv::json::parse(bytes);
  if (!doc) return std::unexpected(doc.error().describe());
  auto obj = qv::json::ObjectReader::open(*doc, "struct RetryFile", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  if (auto split = split_known_keys(*doc, {"version", "files"}, table.retained); !split) return split;
  // The version only has to read as a u32; its number is not used further.
  if (auto version = obj->u32("version"); !version) return std::unexpected(version.error().describe());
  if (const Value* files = obj->find("files")) {
    if (!files->is_object()) return std::unexpected(qv::json::type_error(*files, "a map").describe());
    for (const qv::json::Member& m : files->as_object()) {
      // One bad entry fails the whole table. Entries read before it are already in `table`, so the
      // caller must discard it on error.
      auto entry = read_entry(m.value);
      if (!entry) return std::unexpected(entry.error());
      table.files.insert_or_assign(m.name, std::move(*entry));
    }
  }
  return {};
}

}  // namespace

SyncRetryTable load_retry_table(const std::filesystem::path& state_dir) {
  SyncRetryTable table;
  // Set before reading, so even an empty table knows where to be saved.
  table.path = state_dir / "retry.json";
  auto bytes = qv::fs::read_whole_file(table.path);
  if (!bytes) {
    QV_WARN(kTarget, "cannot read a sync retry table", {"err", bytes.error().describe()},
            {"path", table.path.string()});
    return table;
  }
  // No bytes and no error yields an empty table without a warning.
  if (!*bytes) return table;
  if (auto read = read_table(**bytes, table); !read) {
    QV_WARN(kTarget, "a sync retry table is malformed; starting with no backoffs", {"err", read.error()},
            {"path", table.path.string()});
    // A fresh table, because read_table may have filled some files and retained keys before it
    // failed.
    SyncRetryTable empty;
    empty.path = table.path;
    return empty;
  }
  return table;
}

std::string serialize_retry_table(const SyncRetryTable& table) {
  std::string out;
  qv::json::Writer w(out);
  w.begin_object().member("version", std::uint64_t{1}).key("files").begin_object();
  for (const auto& [path, e] : table.files) {
    w.key(path)
        .begin_object()
        .member("attempts", e.attempts)
        .member("nextAttemptAt", e.next_attempt_at)
        .key("lastError");
    write_json(w, e.last_error);
    // These keys cannot repeat the three above, which were split off on reading; the same holds
    // for `retained` against "version" and "files".
    for (const auto& [k, v] : e.extra) w.key(k).value(v);
    w.end_object();
  }
  w.end_object();
  for (const auto& [k, v] : table.retained) w.key(k).value(v);
  w.end_object();
  out.push_back('\n');
  return out;
}

void save_retry_table(SyncRetryTable& table) {
  if (!table.changed) return;
  const std::string bytes = serialize_retry_table(table);
  std::filesystem::path temp = table.path;
  // `+=` extends the file name, giving "retry.json.new" beside the table, where `/=` would name a
  // child of it.
  temp += ".new";
  if (auto written = qv::fs::write_atomic(table.path, temp, bytes); !written) {
    QV_WARN(kTarget, "could not write a sync retry table", {"err", written.error().describe()},
            {"path", table.path.string()});
    // `changed` stays true here, so the next call tries the write again.
    return;
  }
  table.changed = false;
}

void forget_retry_entry(SyncRetryTable& table, const std::string& path) {
  // Forgetting a path that has no entry leaves the flag alone and causes no write. Code that edits
  // `files` directly must set `changed` itself, or save_retry_table skips the edit.
  if (table.files.erase(path) != 0) table.changed = true;
}

}  // namespace qv::core::sync
