#include "core/transfer/conflict/conflict.hpp"

#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>

#include "core/aws/head.hpp"
#include "core/aws/sdk_failure.hpp"
#include "core/transfer/etag/etag.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::queue";

std::string path_text(const std::filesystem::path& p) { return qv::json::to_valid_utf8(p.native()); }

std::string object_claim_key(std::string_view account, std::string_view bucket, std::string_view key) {
  return fmt::format("s3:{}/{}/{}", account, bucket, key);
}
std::string file_claim_key(const std::filesystem::path& p) { return fmt::format("fs:{}", path_text(p)); }

boost::asio::awaitable<std::optional<LocalFileFacts>> file_facts(std::filesystem::path path) {
  auto job = [path]() -> std::optional<LocalFileFacts> { return local_file_facts_blocking(path); };
  std::optional<LocalFileFacts> out;
  auto running = qv::rt::spawn_blocking(std::move(job));
  out = co_await std::move(running);
  co_return out;
}

// HeadObject of one key: the head, or the classified failure.
boost::asio::awaitable<std::expected<qv::aws::s3::ObjectHead, CoreError>> head(ClientHandle client, std::string bucket,
                                                                               std::string key) {
  qv::aws::s3::HeadObjectInput in;
  in.bucket = bucket;
  in.key = key;
  std::expected<qv::aws::s3::ObjectHead, CoreError> out;
  auto call = head_object_classified(client.client, std::move(in), "HeadObject", client.region);
  out = co_await std::move(call);
  co_return out;
}

// What the existence check found: nothing, an occupant, or a failure.
using Existence = std::expected<std::optional<ExistingDestination>, CoreError>;

boost::asio::awaitable<Existence> find_occupant(const DestinationCheck& c) {
  Existence out;
  if (std::holds_alternative<OwnObject>(c.job)) {
    std::expected<qv::aws::s3::ObjectHead, CoreError> found;
    found = co_await head(c.client, c.transfer.bucket, c.transfer.key);
    if (found) {
      out = existing_object_info(c.transfer.bucket, c.transfer.key, *found);
    } else {
      auto free = existence_from_head_error(found.error(), c.transfer.bucket);
      if (!free) out = std::unexpected(std::move(free.error()));
    }
  } else if (const auto* file = std::get_if<LocalFile>(&c.job)) {
    std::optional<LocalFileFacts> facts;
    if (c.looked) {
      facts = *c.looked;
    } else {
      facts = co_await file_facts(file->destination);
    }
    const bool claimed = claim_in_use(*c.records, file_claim_key(file->destination), c.transfer_id);
    if (facts) {
      out = ExistingDestination{path_text(file->destination), facts->size, facts->modified_ms, std::nullopt};
    } else if (claimed) {
      out = ExistingDestination{path_text(file->destination), std::nullopt, std::nullopt, std::nullopt};
    }
  } else {
    const auto& object = std::get<DestinationObject>(c.job);
    if (!c.destination_client) {
      out = std::unexpected(internal_error("A copy was started without a destination client."));
    } else {
      const bool claimed = claim_in_use(
          *c.records, object_claim_key(object.account_context_id, object.bucket, object.key), c.transfer_id);
      std::expected<qv::aws::s3::ObjectHead, CoreError> found;
      found = co_await head(*c.destination_client, object.bucket, object.key);
      if (found) {
        out = existing_object_info(object.bucket, object.key, *found);
      } else {
        auto free = existence_from_head_error(found.error(), object.bucket);
        if (!free) {
          out = std::unexpected(std::move(free.error()));
        } else if (claimed) {
          out = existing_object_info(object.bucket, object.key, std::nullopt);
        }
      }
    }
  }
  co_return out;
}

// Whether a numbered candidate is free: nothing stored there and no transfer claiming it.
boost::asio::awaitable<bool> candidate_free(const DestinationCheck& c, std::string candidate) {
  bool free = false;
  if (std::holds_alternative<OwnObject>(c.job)) {
    std::expected<qv::aws::s3::ObjectHead, CoreError> found;
    found = co_await head(c.client, c.transfer.bucket, candidate);
    const bool claimed = claim_in_use(
        *c.records, object_claim_key(c.transfer.account_context_id, c.transfer.bucket, candidate), c.transfer_id);
    free = !claimed && !found && found.error().kind() == ErrorKind::NoSuchKey;
  } else if (std::holds_alternative<LocalFile>(c.job)) {
    std::optional<LocalFileFacts> facts;
    const std::filesystem::path path(candidate);
    facts = co_await file_facts(path);
    free = !facts && !claim_in_use(*c.records, file_claim_key(path), c.transfer_id);
  } else {
    const auto& object = std::get<DestinationObject>(c.job);
    if (!claim_in_use(*c.records, object_claim_key(object.account_context_id, object.bucket, candidate),
                      c.transfer_id)) {
      std::expected<qv::aws::s3::ObjectHead, CoreError> found;
      found = co_await head(*c.destination_client, object.bucket, candidate);
      free = !found && found.error().kind() == ErrorKind::NoSuchKey;
    }
  }
  co_return free;
}

// The candidate text for number n: a key, or a path beside the download's destination.
std::string candidate_for(const DestinationCheck& c, std::uint32_t n) {
  if (const auto* file = std::get_if<LocalFile>(&c.job)) {
    const std::string raw = file->destination.filename().native();
    const std::string name = raw.empty() || qv::json::to_valid_utf8(raw) != raw ? std::string("file") : raw;
    return (file->destination.parent_path() / numbered_name(name, n)).native();
  }
  if (const auto* object = std::get_if<DestinationObject>(&c.job)) return numbered_name(object->key, n);
  return numbered_name(c.transfer.key, n);
}

// The name a renamed transfer now uses, as the page learns it: a download saves the same key
// under a new name relative to its folder (which its record keeps as the remapped name); an
// upload writes its file under a new key; a copy or move writes under a new destination key.
KeyRemappedEvent remapped_event(const std::string& transfer_id, const Transfer& transfer, const TransferJob& job) {
  if (const auto* object = std::get_if<DestinationObject>(&job)) return KeyRemappedEvent{transfer_id, object->key, ""};
  if (std::holds_alternative<LocalFile>(job)) {
    return KeyRemappedEvent{transfer_id, transfer.key, transfer.remapped_local_name.value_or("")};
  }
  return KeyRemappedEvent{transfer_id, transfer.key, transfer.local_path};
}

// The download's file relative to its chosen folder, segments joined with "/".
std::string relative_local_name(const LocalFile& file) {
  return qv::json::to_valid_utf8(file.destination.lexically_relative(file.folder).generic_string());
}

// Moves the entry to the free candidate under the lock (its claim, its record and its job) and
// posts KeyRemapped with the move.
// False when another transfer claimed the candidate in the meantime. A missing entry changes
// nothing and counts as moved.
bool remap_to(const DestinationCheck& c, const std::string& candidate, Transfer& transfer, TransferJob& job) {
  if (auto* file = std::get_if<LocalFile>(&job)) {
    file->destination = std::filesystem::path(candidate);
    transfer.local_path = path_text(file->destination);
    transfer.remapped_local_name = relative_local_name(*file);
  } else if (auto* object = std::get_if<DestinationObject>(&job)) {
    object->key = candidate;
    transfer.destination = TransferDestination{object->account_context_id, object->bucket, object->key};
  } else {
    transfer.key = candidate;
  }
  const std::string new_key = destination_claim_key(transfer, job);
  return c.records->locked([&](TransferRecords::State& s) {
    if (claim_in_use_locked(s, new_key, c.transfer_id)) return false;
    auto it = s.entries.find(c.transfer_id);
    if (it == s.entries.end()) return true;
    QueueEntry& e = it->second;
    release_name_use(s, destination_claim_key(e.transfer, e.job), c.transfer_id);
    count_name_use(s, new_key, c.transfer_id);
    e.transfer.key = transfer.key;
    e.transfer.local_path = transfer.local_path;
    e.transfer.remapped_local_name = transfer.remapped_local_name;
    e.transfer.destination = transfer.destination;
    e.job = job;
    post_event(s, remapped_event(c.transfer_id, transfer, job));
    return true;
  });
}

boost::asio::awaitable<std::expected<DestinationOutcome, CoreError>> rename_to_free(const DestinationCheck& c) {
  std::optional<DestinationOutcome> found;
  for (std::uint32_t n = 1; n <= kFreeNameCandidates && !found; ++n) {
    const std::string candidate = candidate_for(c, n);
    bool free = false;
    free = co_await candidate_free(c, candidate);
    if (!free) continue;
    Transfer transfer = c.transfer;
    TransferJob job = c.job;
    if (remap_to(c, candidate, transfer, job)) {
      found = ProceedOutcome{std::nullopt, std::move(transfer), std::move(job), false};
    }
  }
  std::expected<DestinationOutcome, CoreError> out;
  if (found) {
    out = std::move(*found);
  } else if (const auto* file = std::get_if<LocalFile>(&c.job)) {
    out = std::unexpected(CoreError(errors::Conflict{.target = path_text(file->destination),
                                                     .message = "Could not find a free file name next to that one."}));
  } else {
    const auto* object = std::get_if<DestinationObject>(&c.job);
    const std::string target = object ? fmt::format("{}/{}", object->bucket, object->key)
                                      : fmt::format("{}/{}", c.transfer.bucket, c.transfer.key);
    out = std::unexpected(CoreError(
        errors::Conflict{.target = target, .message = "Could not find a free object name next to that one."}));
  }
  co_return out;
}

std::expected<DestinationOutcome, CoreError> overwrite(const DestinationCheck& c, ExistingDestination existing) {
  const bool confirmed = c.records->locked([&](TransferRecords::State& s) {
    auto it = s.entries.find(c.transfer_id);
    return it != s.entries.end() && it->second.overwrite_confirmed;
  });
  if (!confirmed)
    return std::unexpected(invalid_input("overwriteConfirmed", "Overwriting requires explicit confirmation."));
  return ProceedOutcome{std::move(existing), c.transfer, c.job, true};
}

// NeedsDecision, ConflictDetected, permits given back, then the wait for a decision or a cancel.
// Returns the decision byte.
boost::asio::awaitable<std::expected<std::uint8_t, CoreError>> ask(const DestinationCheck& c,
                                                                   const ExistingDestination& existing,
                                                                   TransferPermits& permits) {
  set_transfer_state(*c.records, c.transfer_id, TransferState::NeedsDecision);
  publish_transfer_event(*c.records, ConflictDetectedEvent{c.transfer_id, existing.target, existing.existing_size,
                                                           existing.existing_modified});
  permits.release();

  // A cancel wakes the wait at once, whoever sets the flag.
  std::shared_ptr<qv::rt::Notify> decision = c.decision;
  const std::uint64_t ticket = c.control->cancel_signal()->on_cancel([decision] { decision->notify_all(); });
  struct Forget {
    qv::rt::CancelSignalPtr signal;
    std::uint64_t ticket;
    ~Forget() { signal->forget(ticket); }
  } forget{c.control->cancel_signal(), ticket};

  std::expected<std::uint8_t, CoreError> out = kNoDecision;
  for (;;) {
    qv::rt::Notified armed = decision->arm();
    const std::uint8_t byte = c.records->locked([&](TransferRecords::State& s) {
      auto it = s.entries.find(c.transfer_id);
      return it == s.entries.end() ? kNoDecision : it->second.pending_decision;
    });
    // Looked at after the decision: a cancel set by the time the decision is seen wins over it.
    if (c.control->is_cancelled()) {
      out = std::unexpected(transfer_cancelled());
      break;
    }
    if (byte != kNoDecision) {
      out = byte;
      break;
    }
    co_await armed.wait();
  }
  if (out) {
    bool again = false;
    again = co_await acquire_transfer_permit(permits);
    if (!again) out = std::unexpected(transfer_cancelled());
  }
  co_return out;
}

}  // namespace

std::string numbered_name(std::string_view name, std::uint32_t n) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name.substr(dot + 1).find('/') == std::string_view::npos) {
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
  }
  return fmt::format("{} ({})", name, n);
}

bool claim_in_use_locked(const TransferRecords::State& state, const std::string& claim_key,
                         std::string_view own_transfer_id) {
  auto holders = state.claim_holders.find(claim_key);
  if (holders == state.claim_holders.end()) return false;
  for (const std::string& id : holders->second) {
    if (id == own_transfer_id) continue;
    auto entry = state.entries.find(id);
    if (entry != state.entries.end() && !is_final(entry->second.transfer.state)) return true;
  }
  return false;
}

bool claim_in_use(TransferRecords& records, const std::string& claim_key, std::string_view own_transfer_id) {
  return records.locked([&](TransferRecords::State& s) { return claim_in_use_locked(s, claim_key, own_transfer_id); });
}

ExistingDestination existing_object_info(std::string_view bucket, std::string_view key,
                                         const std::optional<qv::aws::s3::ObjectHead>& head) {
  ExistingDestination out{fmt::format("{}/{}", bucket, key), std::nullopt, std::nullopt, std::nullopt};
  if (head) {
    out.existing_size = head->content_length;
    if (head->last_modified) out.existing_modified = qv::fs::epoch_millis(*head->last_modified);
    out.etag = head->etag;
  }
  return out;
}

std::optional<LocalFileFacts> local_file_facts_blocking(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return LocalFileFacts{static_cast<std::uint64_t>(st.st_size), qv::fs::file_time_millis(st.st_mtim)};
}

std::expected<bool, CoreError> existence_from_head_error(const CoreError& error, std::string_view bucket) {
  if (error.kind() == ErrorKind::AccessDenied) {
    QV_INFO(kTarget, "cannot check whether the object exists; uploading, conditionally on nothing being there",
            {"bucket", bucket});
    return true;
  }
  if (error.kind() == ErrorKind::NoSuchKey) return true;
  return std::unexpected(error);
}

boost::asio::awaitable<bool> destination_free_ahead(ClientHandle client, std::string bucket, std::string key) {
  std::expected<qv::aws::s3::ObjectHead, CoreError> found;
  found = co_await head(std::move(client), std::move(bucket), std::move(key));
  co_return !found && found.error().kind() == ErrorKind::NoSuchKey;
}

boost::asio::awaitable<std::expected<DestinationOutcome, CoreError>> check_destination(DestinationCheck check,
                                                                                       TransferPermits& permits) {
  std::expected<DestinationOutcome, CoreError> out;
  Existence occupant;  // nothing there
  // An upload's key found free ahead of the turn is not asked about again: its create-only write
  // keeps that answer honest, and a refusal brings the transfer back for a check of its own.
  if (!check.free_ahead || !std::holds_alternative<OwnObject>(check.job)) occupant = co_await find_occupant(check);
  if (!occupant) {
    out = std::unexpected(std::move(occupant.error()));
    co_return out;
  }
  if (!*occupant) {
    out = ProceedOutcome{std::nullopt, check.transfer, check.job, false};
    co_return out;
  }
  ExistingDestination existing = std::move(**occupant);
  const bool move_copy = etag::same_present(check.move_destination_etag, existing.etag);

  std::optional<ConflictDecision> decision;
  switch (check.policy) {
    case ConflictPolicy::Skip:
      decision = ConflictDecision::Skip;
      break;
    case ConflictPolicy::Rename:
      decision = ConflictDecision::Rename;
      break;
    case ConflictPolicy::Overwrite:
      if (check.overwrite_confirmed && !move_copy) decision = ConflictDecision::Overwrite;
      break;
    case ConflictPolicy::Ask:
      break;
  }
  if (!decision) {
    if (move_copy) {
      QV_INFO(kTarget,
              "asking about the destination of a move: the object there is a copy another move wrote, which the "
              "confirmation was not about",
              {"bucket", check.transfer.bucket});
    }
    std::expected<std::uint8_t, CoreError> answered;
    answered = co_await ask(check, existing, permits);
    if (!answered) {
      out = std::unexpected(std::move(answered.error()));
      co_return out;
    }
    // Any byte outside the table counts as Overwrite.
    decision = *answered <= static_cast<std::uint8_t>(ConflictDecision::Overwrite)
                   ? static_cast<ConflictDecision>(*answered)
                   : ConflictDecision::Overwrite;
  }
  switch (*decision) {
    case ConflictDecision::Skip:
      out = SkipOutcome{};
      break;
    case ConflictDecision::Rename:
      out = co_await rename_to_free(check);
      break;
    case ConflictDecision::Overwrite:
      out = overwrite(check, std::move(existing));
      break;
  }
  co_return out;
}

}  // namespace qv::core::transfer
