/*
 * Keeps a sync job's identity.json: the account id the job was first confirmed against, the record
 * of the folder it last synced, and the keys this build does not know. load_sync_identity fills a
 * SyncJobIdentity from the file; the recording functions change that object and write the whole
 * file anew through save_identity, so the object has to be loaded before it is changed or the
 * file's other content is lost. Failed reads and writes of the file are logged and not returned;
 * the one error a caller gets is an account mismatch.
 */
#include "core/sync/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sync/folder_check.hpp"
#include "core/sync/json_form.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/read.hpp"
#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {
constexpr std::string_view kTarget = "quorvane_core::sync::identity";
// Used for splitting, finding and writing alike: a key not listed as known would land in the
// retained keys and be written a second time.
constexpr std::string_view kFolderKey = "folderIdentity";

// The folder's record, or none when the key holds something this build cannot read (a later
// build's form, a hand edit): the folder is then recorded afresh by the next confirmed cycle.
std::optional<DriveIdentity> read_drive(const qv::json::Value& value) {
  // A member may be absent, as write_drive leaves out a missing uuid and an empty label, but one
  // that fails to read discards the whole drive.
  auto obj = qv::json::ObjectReader::open(value, "struct DriveIdentity");
  if (!obj) return std::nullopt;
  auto uuid = obj->optional_string("uuid");
  auto label = obj->optional_string("label");
  auto source = obj->optional_string("source");
  auto type = obj->optional_string("type");
  auto within = obj->optional_string("within");
  if (!uuid || !label || !source || !type || !within) return std::nullopt;
  // Only the uuid stays optional, so a drive without one remains distinct from a drive whose uuid
  // is an empty string.
  return DriveIdentity{std::move(*uuid), label->value_or(""), source->value_or(""), type->value_or(""),
                       within->value_or("")};
}

// What is left out here reads back as the same value, so a record survives saving and loading
// unchanged; record_sync_folder's comparison depends on that.
void write_drive(qv::json::Writer& w, const DriveIdentity& d) {
  w.begin_object();
  if (d.uuid) w.member("uuid", *d.uuid);
  if (!d.label.empty()) w.member("label", d.label);
  w.member("source", d.source).member("type", d.fs_type).member("within", d.within);
  w.end_object();
}

// All or nothing: a record with a drive or mount silently dropped would look like a folder that
// never had it.
std::optional<SyncFolderRecord> read_folder_record(const qv::json::Value& value) {
  auto obj = qv::json::ObjectReader::open(value, "struct FolderIdentity");
  if (!obj) return std::nullopt;
  auto path = obj->string("path");
  auto device = obj->u64("device");
  auto inode = obj->u64("inode");
  auto marker = obj->optional_string("marker");
  if (!path || !device || !inode || !marker) return std::nullopt;
  SyncFolderRecord record{std::filesystem::path(*path), FileIdentity{*device, *inode}, std::move(*marker)};
  // Keys of later records, each left out by a record that has nothing to say in it.
  auto volume = obj->optional_u64("volume");
  // Two levels: the outer one is a failed read, the inner one an absent key, which leaves the
  // record without a volume.
  if (!volume) return std::nullopt;
  record.volume = *volume;
  if (const qv::json::Value* drives = obj->find("drives")) {
    if (!drives->is_array()) return std::nullopt;
    for (const qv::json::Value& d : drives->as_array()) {
      if (!d.is_string()) return std::nullopt;
      record.drives.push_back(d.as_string());
    }
  }
  // The drive and the mounts inside, recorded since the folder has been known by its file
  // system's identity; a record without them is judged by its other evidence.
  if (const qv::json::Value* drive = obj->find("drive")) {
    record.drive = read_drive(*drive);
    if (!record.drive) return std::nullopt;
  }
  if (const qv::json::Value* mounts = obj->find("mounts")) {
    if (!mounts->is_object()) return std::nullopt;
    for (const auto& member : mounts->as_object()) {
      auto d = read_drive(member.value);
      if (!d) return std::nullopt;
      record.mounts.emplace(member.name, std::move(*d));
    }
  }
  return record;
}

// Fills `identity` as it goes, so after an error it may be half filled and the caller must discard
// it.
std::expected<void, std::string> read_identity(std::string_view bytes, SyncJobIdentity& identity) {
  auto doc = qv::json::parse(bytes);
  if (!doc) return std::unexpected(doc.error().describe());
  auto obj = qv::json::ObjectReader::open(*doc, "struct IdentityFile", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  if (auto split = split_known_keys(*doc, {"version", "confirmedAccountId", kFolderKey}, identity.retained); !split)
    return split;
  // The version only has to read as a u32; its value is not compared with anything.
  if (auto version = obj->u32("version"); !version) return std::unexpected(version.error().describe());
  auto id = obj->optional_string("confirmedAccountId");
  if (!id) return std::unexpected(id.error().describe());
  identity.recorded = std::move(*id);
  // An unreadable folder record does not fail the file: the account id still loads, and the folder
  // is simply none.
  if (const qv::json::Value* folder = obj->find(kFolderKey)) identity.folder = read_folder_record(*folder);
  return {};
}

// version 1, the account id (null while none is recorded), the folder's record when there is
// one, then the retained keys; compact, one line.
void save_identity(const SyncJobIdentity& identity, std::string_view failure) {
  // `failure` is the log message for a write that fails; the object in memory keeps its new values
  // either way.
  std::string out;
  qv::json::Writer w(out);
  w.begin_object().member("version", std::uint64_t{1});
  if (identity.recorded)
    w.member("confirmedAccountId", *identity.recorded);
  else
    w.member_null("confirmedAccountId");
  if (identity.folder) {
    w.key(kFolderKey).begin_object();
    w.member("path", identity.folder->folder.string())
        .member("device", identity.folder->identity.device)
        .member("inode", identity.folder->identity.inode);
    if (identity.folder->marker) w.member("marker", *identity.folder->marker);
    if (identity.folder->volume) w.member("volume", *identity.folder->volume);
    if (!identity.folder->drives.empty()) {
      w.key("drives").begin_array();
      for (const std::string& d : identity.folder->drives) w.string(d);
      w.end_array();
    }
    if (identity.folder->drive) {
      w.key("drive");
      write_drive(w, *identity.folder->drive);
    }
    if (!identity.folder->mounts.empty()) {
      w.key("mounts").begin_object();
      for (const auto& [key, d] : identity.folder->mounts) {
        w.key(key);
        write_drive(w, d);
      }
      w.end_object();
    }
    w.end_object();
  }
  for (const auto& [k, v] : identity.retained) w.key(k).value(v);
  w.end_object();
  out.push_back('\n');
  // The temporary file sits beside the target (identity.json.new next to identity.json), hence on
  // the same file system, which a rename requires.
  std::filesystem::path temp = identity.path;
  temp += ".new";
  if (auto written = qv::fs::write_atomic(identity.path, temp, out); !written) {
    QV_WARN(kTarget, failure, {"err", written.error().describe()}, {"path", identity.path.string()});
  }
}

// Creates the marker when it is missing; true when the folder holds it afterwards.
bool ensure_marker(const std::filesystem::path& folder, const std::string& name, std::string_view job_id) {
  const std::filesystem::path marker = folder / name;
  // O_EXCL makes the open fail with EEXIST when anything has this name, even a dangling link, so
  // existing content is never written over.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Any other failure, such as a read-only file system, leaves the folder without a marker; the
    // caller still records it.
    if (errno != EEXIST) {
      QV_DEBUG(kTarget, "could not mark a sync job's folder; it is known by its identity alone",
               {"err", qv::fs::IoError::last().describe()});
      return false;
    }
    struct stat st {};
    // lstat does not follow links, so a link or a directory of this name does not count as the
    // marker. The file's text is not compared.
    return ::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  const std::string text = "Quorvane keeps this file to recognise the folder of sync job " + std::string(job_id) +
                           ". Sync never sends it.\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // A partly written marker is removed, or the next call would meet EEXIST and accept it.
  if (!written) (void)::unlink(marker.c_str());
  return written;
}
}  // namespace

SyncJobIdentity load_sync_identity(const std::filesystem::path& state_dir) {
  SyncJobIdentity identity;
  // Set before anything can fail, so every returned object can be saved.
  identity.path = state_dir / "identity.json";
  auto bytes = qv::fs::read_whole_file(identity.path);
  if (!bytes) {
    QV_WARN(kTarget, "cannot read a sync job's identity", {"err", bytes.error().describe()},
            {"path", identity.path.string()});
    return identity;
  }
  if (!*bytes) return identity;
  if (auto read = read_identity(**bytes, identity); !read) {
    QV_WARN(kTarget, "a sync job's identity file is malformed; nothing is recorded", {"err", read.error()},
            {"path", identity.path.string()});
    // Starts from a new object because read_identity may have filled in some fields before it
    // failed.
    SyncJobIdentity empty;
    empty.path = identity.path;
    return empty;
  }
  return identity;
}

// The first confirmed id is kept for good: with A recorded, a later A passes and B gives
// AccountMismatch, leaving A in place. Without a confirmed id nothing is checked or written.
std::expected<void, CoreError> record_sync_identity(SyncJobIdentity& identity,
                                                    const std::optional<std::string>& confirmed) {
  if (!confirmed) return {};
  if (!identity.recorded) {
    identity.recorded = *confirmed;
    save_identity(identity, "could not record which AWS account a sync job ran against");
    return {};
  }
  if (*identity.recorded == *confirmed) return {};
  return std::unexpected(errors::AccountMismatch{
      .expected_account_id = *identity.recorded,
      .actual_account_id = *confirmed,
      .message = "This sync job was set up for a different AWS account than the one its account now signs in to. "
                 "Check the account's credentials, or remove the job and create it again for the account you want."});
}

std::string sync_folder_marker_name(std::string_view job_id) { return ".qv-sync-folder-" + std::string(job_id); }

void record_sync_folder(SyncJobIdentity& identity, SyncFolderRecord seen, std::string_view job_id) {
  // The marker goes only into the folder the cycle walked: a drive unmounted since has left
  // another folder under the path.
  struct stat st {};
  // lstat again, so a link now standing at the path is refused too. Returning here leaves
  // identity.folder untouched, which record_sync_folder_afresh relies on.
  if (::lstat(seen.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != seen.identity) {
    QV_DEBUG(kTarget, "a sync job's folder changed after its cycle; not recording it");
    return;
  }
  const std::string name = sync_folder_marker_name(job_id);
  SyncFolderRecord record = std::move(seen);
  // Whatever marker `seen` carried is dropped; the name is set only once ensure_marker has found
  // or made the file.
  record.marker.reset();
  if (ensure_marker(record.folder, name, job_id)) record.marker = name;
  // Compared after the marker is settled, so a cycle that finds the same folder writes nothing.
  if (identity.folder == record) return;
  identity.folder = std::move(record);
  save_identity(identity, "could not record which folder a sync job synced");
}

void record_sync_folder_afresh(const std::filesystem::path& state_dir, const std::filesystem::path& folder,
                               std::string_view job_id) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  SyncJobIdentity identity = load_sync_identity(state_dir);
  // Remembers whether the file may hold an old record, which then has to be erased even if no new
  // one can be made.
  const bool had = identity.folder.has_value();
  // Cleared first, so an early return in record_sync_folder cannot leave the old folder in place,
  // and a new record always differs and is saved.
  identity.folder.reset();
  auto now = sync_folder_record_now(folder);
  if (!now) {
    QV_DEBUG(kTarget, "could not look at a sync job's folder to record it");
    // Saving without a folder removes the old record while keeping the account id and the retained
    // keys.
    if (had) save_identity(identity, "could not record which folder a sync job synced");
    return;
  }
  record_sync_folder(identity, std::move(*now), job_id);
  // A folder that moved since its look is not recorded; the earlier record goes all the same.
  if (had && !identity.folder) save_identity(identity, "could not record which folder a sync job synced");
}

}  // namespace qv::core::sync
