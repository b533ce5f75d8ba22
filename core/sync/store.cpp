/*
 * Keeps the list of sync jobs in memory and in one JSON file. Loading turns the file into a store,
 * or into an empty one whose refusal says why changes are not accepted. Saving takes a changed
 * copy of the list, writes it out and only then makes it the current list, so a failed write
 * leaves memory as it was. Keys the code does not know are carried from load to save, both per job
 * and for the whole file.
 */
#include "core/sync/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/sync/json_form.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/read.hpp"
#include "platform/fs/time.hpp"
#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::store";

using qv::json::Value;

std::string refusal_text(const qv::json::Error& e) { return e.describe(); }

// Keys are read in a fixed order and the first bad one ends the read, so the error names a single
// problem.
std::expected<StoredJob, std::string> read_job(const Value& v) {
  auto obj = qv::json::ObjectReader::open(v, "struct StoredJob", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(refusal_text(obj.error()));
  StoredJob job;
  // Keys outside this list land in job.extra, and job_value writes them back. A new field must be
  // added here as well, or it would also count as unknown and be written twice.
  if (auto split = split_known_keys(v,
                                    {"jobId", "accountContextId", "bucket", "prefix", "folder", "direction",
                                     "intervalSecs", "enabled", "createdAt"},
                                    job.extra);
      !split)
    return std::unexpected(split.error());
  auto text = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    auto s = obj->string(key);
    if (!s) return std::unexpected(refusal_text(s.error()));
    out = std::move(*s);
    return {};
  };
  if (auto r = text("jobId", job.job_id); !r) return std::unexpected(r.error());
  if (auto r = text("accountContextId", job.account_context_id); !r) return std::unexpected(r.error());
  if (auto r = text("bucket", job.bucket); !r) return std::unexpected(r.error());
  if (auto r = text("prefix", job.prefix); !r) return std::unexpected(r.error());
  std::string folder;
  if (auto r = text("folder", folder); !r) return std::unexpected(r.error());
  job.folder = std::filesystem::path(folder);
  auto direction = obj->required("direction");
  if (!direction) return std::unexpected(refusal_text(direction.error()));
  // A value of the wrong type and an unknown name are refused separately, each with an error tied
  // to the value's place in the document.
  if (!(*direction)->is_string()) return std::unexpected(refusal_text(qv::json::type_error(**direction, "a string")));
  auto d = direction_from_name((*direction)->as_string());
  if (!d) {
    return std::unexpected(refusal_text(qv::json::error_at(
        **direction, fmt::format("unknown variant `{}`, expected one of `Upload`, `Download`, `TwoWay`",
                                 (*direction)->as_string()))));
  }
  job.direction = *d;
  auto interval = obj->u32("intervalSecs");
  if (!interval) return std::unexpected(refusal_text(interval.error()));
  job.interval_secs = *interval;
  auto enabled = obj->boolean("enabled");
  if (!enabled) return std::unexpected(refusal_text(enabled.error()));
  job.enabled = *enabled;
  auto created = obj->i64("createdAt");
  if (!created) return std::unexpected(refusal_text(created.error()));
  job.created_at = *created;
  return job;
}

Value job_value(const StoredJob& job) {
  Value::Object m;
  auto add = [&](std::string name, Value v) { m.push_back(qv::json::Member{std::move(name), std::move(v), {}}); };
  add("jobId", Value::string(job.job_id));
  add("accountContextId", Value::string(job.account_context_id));
  add("bucket", Value::string(job.bucket));
  add("prefix", Value::string(job.prefix));
  // Relies on the caller having checked that the folder is valid UTF-8, as
  // serialize_sync_jobs_file does.
  add("folder", Value::string(job.folder.string()));
  add("direction", Value::string(std::string(direction_name(job.direction))));
  add("intervalSecs", number_value(static_cast<std::uint64_t>(job.interval_secs)));
  add("enabled", Value::boolean(job.enabled));
  add("createdAt", number_value(job.created_at));
  // Unknown keys follow the nine known ones, whatever their place was in the file that was read.
  for (const auto& [k, v] : job.extra) add(k, v);
  return Value::object(std::move(m));
}

// Step 6 of the load: a document whose top-level "version" is an integer of 2 or more.
std::optional<std::string> newer_version(std::string_view bytes) {
  // Parsed on its own, ahead of the full read, so a newer file whose jobs have another shape is
  // still recognized and not set aside as malformed. Bytes that do not parse give no answer here,
  // which leaves the error to the full read.
  auto doc = qv::json::parse(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Value* version = doc->find("version");
  if (version == nullptr || !version->is_number()) return std::nullopt;
  const qv::json::Number& n = version->as_number();
  if (!n.is_integer() || n.text.starts_with('-')) return std::nullopt;
  auto value = n.to_u64();
  // Versions 0 and 1 are not newer. An integer too large for 64 bits has no value here and so
  // counts as newer.
  if (value && *value < 2) return std::nullopt;
  return n.text;
}

}  // namespace

// All or nothing: one job that cannot be read refuses the whole file, so a later save cannot
// silently lose it.
std::expected<JobsFile, std::string> deserialize_sync_jobs_file(std::string_view bytes) {
  auto doc = qv::json::parse(bytes);
  if (!doc) return std::unexpected(refusal_text(doc.error()));
  auto obj = qv::json::ObjectReader::open(*doc, "struct JobsFile", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(refusal_text(obj.error()));
  JobsFile file;
  if (auto split = split_known_keys(*doc, {"version", "jobs"}, file.extra); !split)
    return std::unexpected(split.error());
  auto version = obj->u32("version");
  if (!version) return std::unexpected(refusal_text(version.error()));
  file.version = *version;
  // A file without "jobs" is a valid empty list, whereas "version" is required.
  if (const Value* jobs = obj->find("jobs")) {
    if (!jobs->is_array()) return std::unexpected(refusal_text(qv::json::type_error(*jobs, "a sequence")));
    for (const Value& item : jobs->as_array()) {
      auto job = read_job(item);
      if (!job) return std::unexpected(job.error());
      file.jobs.push_back(std::move(*job));
    }
  }
  return file;
}

std::expected<std::string, std::string> serialize_sync_jobs_file(const JobsFile& file) {
  Value::Array jobs;
  for (const StoredJob& job : file.jobs) {
    // A path on this platform may hold any bytes, but JSON text must be UTF-8. One such folder
    // refuses the whole save instead of being written in a changed form.
    if (!qv::json::is_valid_utf8(job.folder.native())) {
      return std::unexpected(fmt::format("the folder of sync job {} is not valid UTF-8", job.job_id));
    }
    jobs.push_back(job_value(job));
  }
  Value::Object top;
  top.push_back(qv::json::Member{"version", number_value(static_cast<std::uint64_t>(file.version)), {}});
  top.push_back(qv::json::Member{"jobs", Value::array(std::move(jobs)), {}});
  for (const auto& [k, v] : file.extra) top.push_back(qv::json::Member{k, v, {}});
  std::string out;
  append_pretty(out, Value::object(std::move(top)));
  return out;
}

// The loaded version number is not kept, since every save writes version 1.
SyncJobStore::SyncJobStore(std::optional<std::filesystem::path> path, JobsFile loaded, StoreRefusal refusal)
    : path_(std::move(path)) {
  guarded_.jobs = std::move(loaded.jobs);
  guarded_.extra = std::move(loaded.extra);
  guarded_.refusal = refusal;
}

StoreRefusal SyncJobStore::refusal() const {
  std::lock_guard lock(mutex_);
  return guarded_.refusal;
}

// Returns a copy, so callers can go through the list without the lock; it may be out of date by
// the time they use it.
std::vector<StoredJob> SyncJobStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return guarded_.jobs;
}

// Reads the guarded state without locking, so the caller must already hold mutex_.
std::expected<void, CoreError> SyncJobStore::refusal_locked() const {
  switch (guarded_.refusal) {
    case StoreRefusal::None:
      return {};
    case StoreRefusal::NewerVersion:
      return std::unexpected(internal_error(kNewerVersionMessage));
    case StoreRefusal::Unreadable:
      return std::unexpected(internal_error(kUnreadableMessage));
  }
  return {};
}

// The caller must hold mutex_ here too. The old length is the number of jobs before the change.
std::expected<void, CoreError> SyncJobStore::save_locked(std::vector<StoredJob> copy, std::size_t old_length) {
  // Only growth beyond the limit is refused. A list loaded with more jobs than allowed can still
  // be edited at the same length or shortened.
  if (copy.size() > kMaxSyncJobs && copy.size() > old_length) {
    return std::unexpected(
        invalid_input("jobs", fmt::format("You can have at most {} sync jobs. Remove one first.", kMaxSyncJobs)));
  }
  // Without a path the store lives in memory alone, and the change takes effect at once.
  if (!path_) {
    guarded_.jobs = std::move(copy);
    return {};
  }
  JobsFile file{1, std::move(copy), guarded_.extra};
  auto bytes = serialize_sync_jobs_file(file);
  if (!bytes) {
    QV_ERROR(kTarget, "a sync job could not be encoded", {"err", bytes.error()});
    return std::unexpected(internal_error(kSaveFailedMessage));
  }
  bytes->push_back('\n');
  std::filesystem::path temp = *path_;
  // The temporary file is a sibling, which keeps the final move within one folder. The load
  // removes a leftover under this same suffix, so the two must stay equal.
  temp += ".new";
  if (auto written = qv::fs::write_atomic(*path_, temp, *bytes); !written) {
    QV_ERROR(kTarget, "could not write the sync jobs", {"err", written.error().describe()}, {"path", path_->string()});
    return std::unexpected(internal_error(kSaveFailedMessage));
  }
  // Reached only after the write succeeded, so the list in memory does not run ahead of the file.
  guarded_.jobs = std::move(file.jobs);
  return {};
}

bool set_aside_sync_jobs_file(const std::filesystem::path& path, std::int64_t now_ms) {
  const std::string name = path.has_filename() ? path.filename().string() : std::string(kJobsFileName);
  const std::string base = fmt::format("{}.corrupt-{}", name, now_ms);
  const std::filesystem::path folder = path.parent_path();
  for (int i = 0; i < kSetAsideNames; ++i) {
    // For a file x.json at time 5000 the first name tried is x.json.corrupt-5000, then
    // x.json.corrupt-5000-1, and so on up to the limit.
    const std::filesystem::path candidate = folder / (i == 0 ? base : fmt::format("{}-{}", base, i));
    struct stat st {};
    // A rename replaces an existing target without asking, so a name already taken is skipped to
    // keep the earlier preserved file.
    if (::stat(candidate.c_str(), &st) == 0) continue;
    std::error_code ec;
    std::filesystem::rename(path, candidate, ec);
    if (ec) {
      QV_WARN(kTarget, "could not set the unreadable sync jobs file aside",
              {"err", qv::fs::IoError::from_errno(ec.value()).describe()});
      return false;
    }
    QV_WARN(kTarget, "kept the unreadable sync jobs file and started from none", {"kept_as", candidate.string()});
    return true;
  }
  // The file was not moved, and the false returned here makes the load refuse changes.
  QV_WARN(kTarget, "too many preserved sync job files; left the unreadable one in place");
  return false;
}

// The order of the steps matters: leftover, presence, size, content, version and only then the
// full read. Each stop returns an empty store whose refusal tells whether the file may be written
// over.
std::shared_ptr<SyncJobStore> load_sync_job_store(const std::optional<std::filesystem::path>& folder,
                                                  MillisClock now_ms) {
  if (!folder) return std::make_shared<SyncJobStore>();
  const std::filesystem::path path = *folder / kJobsFileName;
  auto empty = [&](StoreRefusal refusal) { return std::make_shared<SyncJobStore>(path, JobsFile{}, refusal); };
  // A file left in place that could not be understood must never be written over: the store
  // refuses changes until the next start looks again.
  auto set_aside = [&] {
    return empty(set_aside_sync_jobs_file(path, now_ms()) ? StoreRefusal::None : StoreRefusal::Unreadable);
  };

  // A write cut short (a kill between writing the temporary sibling and moving it over the
  // file) leaves the sibling behind; the file itself is whole, the old or the new one.
  std::filesystem::path temp = path;
  temp += ".new";
  // Usually there is nothing to remove, so a failed unlink is passed over in silence.
  if (::unlink(temp.c_str()) == 0)
    QV_DEBUG(kTarget, "removed a sync jobs file left half written", {"path", temp.string()});

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    // No file is the normal first start: an empty store that accepts changes.
    if (err == ENOENT) return empty(StoreRefusal::None);
    QV_WARN(kTarget, "cannot stat the sync jobs file", {"err", qv::fs::IoError::from_errno(err).describe()},
            {"path", path.string()});
    return empty(StoreRefusal::Unreadable);
  }
  // Tested before reading, so an oversized file is not pulled into memory.
  if (static_cast<std::uint64_t>(st.st_size) > kJobsFileSizeCap) {
    QV_WARN(kTarget, "the sync jobs file is implausibly large", {"path", path.string()},
            {"len", static_cast<std::uint64_t>(st.st_size)});
    return set_aside();
  }
  auto bytes = qv::fs::read_whole_file(path);
  // Two cases meet here: a read error, and a file that vanished after the stat, which comes back
  // as an empty optional. Neither says that the content is bad, so nothing is renamed.
  if (!bytes || !*bytes) {
    const std::string err = bytes ? std::string("the file disappeared while it was read") : bytes.error().describe();
    QV_WARN(kTarget, "cannot read the sync jobs file", {"err", err}, {"path", path.string()});
    return empty(StoreRefusal::Unreadable);
  }
  if (auto version = newer_version(**bytes)) {
    QV_WARN(kTarget, "the sync jobs file was written by a newer version; not loading or changing it",
            {"path", path.string()}, {"version", *version});
    // The file stays untouched under its own name, so the newer program finds it again.
    return empty(StoreRefusal::NewerVersion);
  }
  auto file = deserialize_sync_jobs_file(**bytes);
  if (!file) {
    QV_WARN(kTarget, "the sync jobs file is malformed", {"err", file.error()}, {"path", path.string()});
    // Malformed content is moved out of the way. If that works, the store starts empty and accepts
    // changes.
    return set_aside();
  }
  return std::make_shared<SyncJobStore>(path, std::move(*file), StoreRefusal::None);
}

// Edits the list in place and removes each job with this id. When none matches, the list is
// unchanged and the caller gets an error instead of a false.
std::expected<bool, CoreError> remove_job_change(std::vector<StoredJob>& jobs, const std::string& job_id) {
  const auto removed = std::erase_if(jobs, [&](const StoredJob& j) { return j.job_id == job_id; });
  if (removed == 0) {
    return std::unexpected(
        invalid_input("jobId", fmt::format("Sync job {} no longer exists. Reload the sync list.", job_id)));
  }
  return true;
}

}  // namespace qv::core::sync
