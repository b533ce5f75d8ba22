/*
 * Decides whether a sync job may take a folder and a bucket prefix, and makes the ids and state
 * paths that jobs are kept under. Folder checks take one route: folder_forms adds the resolved
 * spelling of a path, lowered_components splits each form, and folders_overlap tests the pairs in
 * both directions. No result is kept between calls; links are resolved on the file system each
 * time, so an answer holds for the moment it was asked.
 */
#include "core/sync/preflight.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/crypto/random.hpp"
#include "platform/fs/path_compare.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/unicode/unicode.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kSyncTarget = "quorvane_core::sync";

// Lower-cased text of a path, split into its non-empty components.
std::vector<std::string> lowered_components(const std::filesystem::path& p) {
  // path_text has already replaced invalid sequences, so two folders are compared by their
  // readable text, not by their native bytes.
  const std::string text = path_text(p);
  std::string lowered;
  lowered.reserve(text.size());
  // A byte that starts no well-formed sequence is dropped.
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const std::size_t n = qv::unicode::decode_utf8(std::string_view(text).substr(at), cp);
    if (n == 0) {
      ++at;
      continue;
    }
    at += n;
    qv::unicode::append_utf8(qv::unicode::simple_lower(cp), lowered);
  }
  // Empty pieces from doubled or trailing slashes are skipped: "/Data//Photos/" gives "data" and
  // "photos", and "/" gives no components. A "." or ".." stays a component, as nothing is
  // normalised here.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= lowered.size()) {
    const std::size_t slash = lowered.find('/', start);
    const std::size_t end = slash == std::string::npos ? lowered.size() : slash;
    if (end > start) parts.push_back(lowered.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Comparing whole components keeps "/data/photos2" outside "/data/photos", which a text prefix
// test would not. An empty `outer`, the root, contains every path.
bool inside_or_equal(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

PathRejectReason reserved() { return PathRejectReason::ReservedLocation; }

CoreError folder_refusal(const std::filesystem::path& folder, PathRejectReason reason, std::string message) {
  return errors::PathRejected{.key = path_text(folder), .reason = reason, .message = std::move(message)};
}

}  // namespace

// Lossy for invalid names: different native paths can give the same text, so the result suits
// messages and comparison, not opening the folder.
std::string path_text(const std::filesystem::path& p) { return qv::json::to_valid_utf8(p.native()); }

std::expected<std::string, CoreError> new_sync_job_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!qv::crypto::random_bytes(bytes))
    return std::unexpected(internal_error("Could not make an id for the sync job."));
  // The UUID's fixed bits replace random ones: the high half of byte 6 becomes 4 (0xab turns into
  // 0x4b) and the top two bits of byte 8 become 10 (0xff turns into 0xbf).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string id = "sync-";
  for (std::uint8_t b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

CoreError sync_job_not_found(std::string_view job_id) {
  return invalid_input("jobId", fmt::format("Sync job {} no longer exists. Reload the sync list.", job_id));
}

// Neither a dot nor a slash passes, so an accepted id is a single path component and cannot be
// "..". Ids from new_sync_job_id, 37 characters long, fit these rules.
bool is_usable_job_id(std::string_view job_id) noexcept {
  if (job_id.empty() || job_id.size() > 64) return false;
  for (char c : job_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, CoreError> sync_job_dir(const std::filesystem::path& data_dir,
                                                             std::string_view job_id) {
  // This has to come before the join: `/` with an absolute right side would discard data_dir. The
  // function only builds the path and creates nothing.
  if (!is_usable_job_id(job_id)) {
    QV_WARN(kSyncTarget, "a sync job id is not a usable directory name");
    return std::unexpected(invalid_input("jobId", "That is not a sync job this build can read."));
  }
  return data_dir / "sync" / std::string(job_id);
}

// Climbs from the folder towards the root until canonical succeeds, so a folder that does not
// exist yet still gets a resolved form. With "/link" pointing to "/data" and no "new" in it,
// "/link/new" fails, "/link" resolves, and the forms are "/link/new" and "/data/new". The given
// path is always the first form, and the only one when nothing resolves.
std::vector<std::filesystem::path> folder_forms(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> forms{folder};
  std::filesystem::path candidate = folder;
  for (;;) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
    if (!ec) {
      std::filesystem::path rest = folder.lexically_relative(candidate);
      if (rest.empty()) return forms;
      // A rest of "." means the folder itself resolved; joining it would leave a trailing "." that
      // the component comparison counts as a deeper folder.
      std::filesystem::path resolved = rest == "." ? canonical : canonical / rest;
      if (!qv::fs::same_path(resolved, folder)) forms.push_back(resolved);
      return forms;
    }
    // Ends the climb at a root, or at the empty path that a relative folder runs out to.
    if (!candidate.has_relative_path() || candidate.parent_path() == candidate) return forms;
    candidate = candidate.parent_path();
  }
}

bool folders_overlap(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b) {
  for (const auto& x : a) {
    const auto cx = lowered_components(x);
    for (const auto& y : b) {
      const auto cy = lowered_components(y);
      // Both directions count, since a folder that contains the other clashes as much as one
      // within it. Case is ignored on every file system, so "/data/A" and "/data/a" overlap.
      if (inside_or_equal(cx, cy) || inside_or_equal(cy, cx)) return true;
    }
  }
  return false;
}

std::expected<void, CoreError> validate_sync_folder(const std::filesystem::path& folder,
                                                    const std::vector<std::filesystem::path>& own_folders) {
  if (!qv::json::is_valid_utf8(folder.native())) {
    return std::unexpected(
        folder_refusal(folder, PathRejectReason::InvalidCharacter,
                       "That folder's name cannot be saved. Choose a folder whose path is valid text."));
  }
  const auto forms = folder_forms(folder);
  // Each form is tested, so a link that resolves to the root is refused too. Going before the
  // overlap test gives the root its own message; having no components, it would otherwise overlap
  // every own folder.
  for (const auto& form : forms) {
    if (!form.has_relative_path() || lowered_components(form).empty()) {
      return std::unexpected(
          folder_refusal(folder, reserved(), "Choose a folder inside the drive rather than the whole drive."));
    }
  }
  for (const auto& own : own_folders) {
    if (folders_overlap(forms, folder_forms(own))) {
      return std::unexpected(
          folder_refusal(folder, reserved(), "That folder holds Quorvane's own data. Choose a different folder."));
    }
  }
  return {};
}

std::expected<void, CoreError> check_folder_overlap(const std::filesystem::path& folder,
                                                    const std::vector<StoredJob>& jobs,
                                                    const std::optional<std::string>& excluded_job_id) {
  const auto forms = folder_forms(folder);
  for (const StoredJob& job : jobs) {
    // The job being edited is left out, or it would clash with its own stored folder.
    if (excluded_job_id && job.job_id == *excluded_job_id) continue;
    if (folders_overlap(forms, folder_forms(job.folder))) {
      return std::unexpected(folder_refusal(folder, reserved(),
                                            "Another sync job already covers that folder, or a folder inside it. "
                                            "Choose a folder outside it, or edit that job instead."));
    }
  }
  return {};
}

std::expected<void, CoreError> check_sync_overlap(const OverlapCandidate& candidate, const std::vector<StoredJob>& jobs,
                                                  const AccountIdentityMap& identities) {
  // Local folders must be apart whatever the account or bucket, so this runs before those narrow
  // the comparison.
  if (auto folder = check_folder_overlap(candidate.folder, jobs, candidate.excluded_job_id); !folder) return folder;
  // Two context ids are one account when they are equal or both pinned to the same identity. An id
  // with no entry in the map matches only itself.
  auto same_account = [&](const std::string& other) {
    if (other == candidate.account_context_id) return true;
    auto a = identities.find(candidate.account_context_id);
    auto b = identities.find(other);
    return a != identities.end() && b != identities.end() && a->second == b->second;
  };
  for (const StoredJob& job : jobs) {
    if (candidate.excluded_job_id && job.job_id == *candidate.excluded_job_id) continue;
    if (!same_account(job.account_context_id)) continue;
    if (job.bucket != candidate.bucket) continue;
    // Prefixes are compared as plain text, either way round: "a/" clashes with "a/b/", while
    // "a/b/" and "a/c/" do not. An empty prefix clashes with every prefix in the bucket.
    if (job.prefix.starts_with(candidate.prefix) || candidate.prefix.starts_with(job.prefix)) {
      return std::unexpected(invalid_input("prefix",
                                           "Another sync job already covers that location in the bucket. Choose a "
                                           "different prefix, or edit that job instead."));
    }
  }
  return {};
}

// `reason` lands mid-sentence, so it should be a phrase without a full stop. The text says nothing
// was changed, so it fits only a run that stopped before its first action.
CoreError sync_folder_unavailable(const std::filesystem::path& folder, std::string_view reason) {
  return folder_refusal(folder, reserved(),
                        fmt::format("This sync job's folder is unavailable: {}. Nothing has been changed on either "
                                    "side, and the job will run again once the folder is back.",
                                    reason));
}

}  // namespace qv::core::sync
