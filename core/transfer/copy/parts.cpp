// The part workers of a multipart copy (relayed and server-side) and its completion.

#include <algorithm>
#include <mutex>

#include "core/aws/sdk_failure.hpp"
#include "core/transfer/copy/copy.hpp"
#include "core/transfer/etag/etag.hpp"
#include "core/transfer/parts/parts.hpp"
#include "core/transfer/upload/upload.hpp"
#include "platform/crypto/crc.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

using boost::asio::awaitable;
namespace s3 = qv::aws::s3;

constexpr std::string_view kTarget = "quorvane_core::transfer::copy";

CoreError network(std::string_view message) { return CoreError(errors::Network{.message = std::string(message)}); }

// What a refused source condition becomes (the classifier's PreconditionFailed).
CoreError source_condition_refused(std::string_view bucket, std::string_view key) {
  return CoreError(errors::Conflict{std::string(bucket) + "/" + std::string(key),
                                    "The object changed on the server during the operation."});
}

MultipartTarget target_of(const CopyJob& job, std::string upload_id) {
  return MultipartTarget{job.destination.client, job.destination.bucket, job.destination.key, std::move(upload_id)};
}

// Shared by read_relay_part and the body sink it hands to the GET. The sink can refuse a chunk
// only with a string, so the two flags keep the reason, and the caller turns it into the right
// error once the call has ended.
struct RelaySink {
  std::shared_ptr<std::string> data;
  qv::crypto::Crc32 crc;
  std::uint64_t expected = 0;
  bool overflow = false;
  bool cancelled = false;
};

// Reads the part in its turn into a buffer of the copy's pool. The turn is given back as soon as
// the body is in, so the next part's GET runs while this part's UploadPart does; the buffer stays
// with the part (and its request body) until the UploadPart has ended.
awaitable<std::expected<RelayedPart, CoreError>> read_in_turn(std::shared_ptr<const RelayPartArgs> a,
                                                              qv::aws::CallOptions options) {
  std::shared_ptr<std::string> buffer;
  std::optional<qv::rt::Permit> turn;
  // Without stages the buffer stays null and read_relay_part allocates its own. With them the
  // buffer is taken before the turn, so a part still waiting for memory does not hold up the read
  // of another. The permit is a local of this coroutine and is released when it returns, whether
  // the read succeeded or failed.
  if (a->stages) {
    auto taking = a->stages->buffers.take();
    buffer = co_await std::move(taking);
    auto waiting = a->stages->read_turn.acquire();
    turn = co_await std::move(waiting);
    // A cancel that came while this part waited for its turn sends no GET.
    if (a->control->is_cancelled()) co_return std::unexpected(transfer_cancelled());
  }
  std::expected<RelayedPart, CoreError> read;
  auto reading =
      read_relay_part(a->source_client, a->source_bucket, a->source_key, a->range, a->source_etag,
                      a->source_unmodified_since, a->part_length, a->progress, a->control, std::move(buffer), options);
  read = co_await std::move(reading);
  co_return read;
}

// A part an earlier run sent: its source bytes are read again and fed to the digest, nothing is
// sent; the part stays as it was recorded.
awaitable<std::expected<JournalPart, CoreError>> reread_attempt(std::shared_ptr<const RelayPartArgs> a,
                                                                qv::aws::CallOptions options) {
  std::expected<RelayedPart, CoreError> read;
  auto reading = read_in_turn(a, options);
  read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The part as it was sent must be these bytes: by the CRC32 it was sent with, else by its ETag
  // where that is the MD5 of its bytes.
  const JournalPart& sent = *a->sent_before;
  std::optional<qv::crypto::Md5Digest> md5;
  // The CRC32 came with the read, so the MD5 is worked out just for a part whose recorded checksum
  // cannot settle the comparison. It covers a whole part buffer and therefore runs as a blocking
  // job, off the coroutine's thread.
  if (sent_part_needs_md5(sent)) {
    auto hashing = qv::rt::spawn_blocking([data = read->data] { return qv::crypto::md5(qv::crypto::ByteView(*data)); });
    md5 = co_await std::move(hashing);
  }
  const std::optional<SentPartMatch> match = match_sent_part(sent, read->crc32, md5);
  if (match && !match->same) {
    QV_WARN(kTarget, "a part an earlier run sent does not match the source's bytes read again",
            {"bucket", a->source_bucket}, {"part", a->part_number}, {"algorithm", match->by});
    co_return std::unexpected(relayed_read_mismatch_error(a->source_bucket, a->source_key, match->by));
  }
  // With no match to judge by, nothing ties the bytes just read to those the earlier run sent. The
  // digest still takes them, but untie() keeps its verdict from vouching for what lies at the
  // destination.
  if (!match) a->digest->untie();
  // Every failure exit of this attempt lies above this line, so an attempt that is retried has not
  // fed the digest and the part is fed once.
  RelayedDigest::Step step = a->digest->begin(a->part_number, std::move(read->data), read->etag_not_md5);
  // The part counts as finished only after its bytes were hashed; the driver asks for the verdict
  // when all part tasks have ended and needs each of them in the digest by then.
  auto hashed = step.done();
  co_await std::move(hashed);
  co_return sent;
}

// What one relayed part keeps from one attempt to the next: the hash step its first read began
// and that read's CRC32, which every later read must have for its bytes to be sent.
struct PartHashing {
  // Empty until the first complete read of the part. It outlives a failed upload, so a retry finds
  // it set and does not feed the same part to the digest again.
  std::optional<RelayedDigest::Step> step;
  std::uint32_t crc32 = 0;
};

// One attempt at a part: read the range, start hashing it on the first read, upload it, then wait
// for the hash. The read has already kept its bytes in the progress count, so a failure after it
// has to take them back, or the retry would count them twice.
awaitable<std::expected<JournalPart, CoreError>> relay_attempt(std::shared_ptr<const RelayPartArgs> a,
                                                               std::shared_ptr<PartHashing> hashing,
                                                               qv::aws::CallOptions options) {
  if (a->sent_before) {
    auto again = reread_attempt(a, options);
    std::expected<JournalPart, CoreError> out;
    out = co_await std::move(again);
    co_return out;
  }
  std::expected<RelayedPart, CoreError> read;
  auto reading = read_in_turn(a, options);
  read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string sent = crc32_to_base64(read->crc32);
  if (a->digest) {
    // For example, attempt 1 reads the range and starts the step, then its UploadPart fails.
    // Attempt 2 reads the range again, finds the step set and may send its bytes only if their
    // CRC32 equals the one stored by attempt 1.
    if (!hashing->step) {
      // Hashed beside the upload; the step holds the buffer until it has hashed it.
      hashing->crc32 = read->crc32;
      hashing->step.emplace(a->digest->begin(a->part_number, read->data, read->etag_not_md5));
    } else if (hashing->crc32 != read->crc32) {
      // Read again after a failed upload, the range is not the bytes the digest took of it: one
      // of the two reads is wrong, and the digest cannot stand for what would be sent.
      a->progress->take_back(a->part_length);
      QV_WARN(kTarget, "a part read again for a retry differs from its first read", {"bucket", a->source_bucket},
              {"part", a->part_number});
      co_return std::unexpected(relayed_read_mismatch_error(a->source_bucket, a->source_key, "CRC32"));
    }
  }
  s3::UploadPartInput in;
  in.bucket = a->destination_bucket;
  in.key = a->destination_key;
  in.upload_id = a->upload_id;
  in.part_number = static_cast<int>(a->part_number);
  in.body = s3::Body::from_shared(std::move(read->data));
  in.checksum = qv::crypto::ChecksumAlgorithm::Crc32;
  // This is the CRC32 taken while the source was read, not one computed from the request body
  // later, so the service checks what arrives against what was read.
  in.checksum_value = sent;
  std::optional<qv::aws::Outcome<s3::PutResult>> put;
  auto call = a->destination_client.client->upload_part(std::move(in), options);
  put = co_await std::move(call);
  if (!*put) {
    a->progress->take_back(a->part_length);
    co_return std::unexpected(classify("UploadPart(copy)", put->error(), a->destination_bucket, a->destination_key,
                                       a->destination_client.region));
  }
  // The digest takes parts in number order, so this wait can last until the lower-numbered parts
  // have been hashed. If one of those fails for good, end_feed() ends the wait. The bytes are
  // already uploaded at this point.
  if (hashing->step) {
    auto hashed = hashing->step->done();
    co_await std::move(hashed);
  }
  JournalPart out;
  out.part = a->part_number;
  out.bytes = a->part_length;
  if ((*put)->etag && !(*put)->etag->empty()) out.etag = (*put)->etag;
  // The service's own CRC32 is recorded when it reports one, else the one that was sent. Either
  // way the part has a checksum, which combined_journal_crc32 and a later reread of the part
  // depend on.
  out.checksum = (*put)->checksums.crc32 ? (*put)->checksums.crc32 : std::optional<std::string>(sent);
  co_return out;
}

// The service copies the range itself and no bytes pass through here. The checksum and ETag
// recorded are therefore just what it reports, and the byte count is the length that was asked
// for.
awaitable<std::expected<JournalPart, CoreError>> part_copy_attempt(std::shared_ptr<const CopyPartArgs> a,
                                                                   qv::aws::CallOptions options) {
  s3::UploadPartCopyInput in;
  in.bucket = a->destination_bucket;
  in.key = a->destination_key;
  in.upload_id = a->upload_id;
  in.part_number = static_cast<int>(a->part_number);
  in.copy_source = a->copy_source;
  // Both ends are inclusive: first 10 and length 5 give 10 to 14. A length of 0 is raised to 1,
  // since first + 0 - 1 would wrap below zero for a part that starts at 0.
  in.copy_source_range = s3::ByteRange{a->range_first, a->range_first + std::max<std::uint64_t>(a->part_length, 1) - 1};
  // Each part carries the pin of the source, an ETag or else a modification time, so that all
  // parts come from one version. The driver looks at the source again after the last part for
  // services that ignore these conditions.
  in.copy_source_if_match = a->source_etag;
  in.copy_source_if_unmodified_since = a->source_unmodified_since;
  std::optional<qv::aws::Outcome<s3::CopyResult>> copied;
  auto call = a->client.client->upload_part_copy(std::move(in), options);
  copied = co_await std::move(call);
  if (!*copied) {
    co_return std::unexpected(
        classify("UploadPartCopy", copied->error(), a->destination_bucket, a->destination_key, a->client.region));
  }
  JournalPart out;
  out.part = a->part_number;
  out.bytes = a->part_length;
  if (!(*copied)->etag.empty()) out.etag = (*copied)->etag;
  out.checksum = (*copied)->checksums.crc32;
  co_return out;
}

}  // namespace

// Compares a recorded part with the bytes read again, by CRC32 first and by MD5 second. An empty
// result means that neither could be compared, which is not a mismatch; the caller must tell the
// two apart.
std::optional<SentPartMatch> match_sent_part(const JournalPart& sent, std::uint32_t crc32,
                                             const std::optional<qv::crypto::Md5Digest>& md5) {
  if (sent.checksum) {
    // The part is presented as the sole part of a one-part object, whatever its real number: part
    // 7 goes in as part 1 of 1. The combined value is then the part's own CRC32 as a number. A
    // checksum that yields no value falls through to the MD5.
    const PartCrc32 one{1, sent.bytes, *sent.checksum};
    if (auto crc = combined_part_crc32(1, std::span<const PartCrc32>(&one, 1))) {
      return SentPartMatch{*crc == crc32, "CRC32"};
    }
  }
  if (md5 && sent.etag && etag::is_plain_md5(*sent.etag)) {
    return SentPartMatch{etag::same(*sent.etag, etag::of_md5(*md5)), "MD5"};
  }
  return std::nullopt;
}

// Has to follow the same order as match_sent_part: true exactly where that function would get past
// the CRC32 and could use an MD5. If the two drift apart, either a hash is computed for nothing or
// a comparable part is reported as having no match.
bool sent_part_needs_md5(const JournalPart& sent) {
  if (sent.checksum) {
    const PartCrc32 one{1, sent.bytes, *sent.checksum};
    if (combined_part_crc32(1, std::span<const PartCrc32>(&one, 1))) return false;
  }
  return sent.etag && etag::is_plain_md5(*sent.etag);
}

CoreError relayed_read_mismatch_error(std::string_view bucket, std::string_view key, std::string_view by) {
  return CoreError(errors::Conflict{std::string(bucket) + "/" + std::string(key),
                                    "The object did not match its own " + std::string(by) +
                                        " while it was being copied. Nothing was written to the destination."});
}

std::string header_form_etag(std::string_view etag) {
  // An empty or weak ETag is passed through unchanged; putting quotes around W/"abc" would make it
  // a different value.
  if (etag.empty() || etag.starts_with("W/")) return std::string(etag);
  return etag::quoted(etag);
}

std::string encode_copy_source(std::string_view bucket, std::string_view key) {
  // The request layer's form: "/" kept, every other byte outside A-Z a-z 0-9 - . _ ~ as %XX.
  return s3::copy_source(std::string(bucket), std::string(key));
}

// Part numbers start at 1 and the last part may be short. With size 25, part size 10 and 3 parts,
// part 3 starts at 20, has length 5 and reads "bytes=20-24".
std::expected<CopyPartRange, CoreError> copy_part_range(const PartPlan& plan, std::uint32_t number) {
  if (number == 0 || number - 1 >= plan.part_count) {
    return std::unexpected(internal_error("Invalid part number in the copy plan."));
  }
  const std::uint64_t first = static_cast<std::uint64_t>(number - 1) * plan.part_size;
  // Keeps the subtraction below from wrapping when the plan's part count and size do not agree.
  if (first > plan.size) return std::unexpected(internal_error("Invalid part number in the copy plan."));
  const std::uint64_t length = std::min(plan.part_size, plan.size - first);
  // An empty object still needs a well-formed range, so it gets "bytes=0-0" while the returned
  // length stays 0. Callers must go by the length; the relay path in the driver refuses a zero
  // length.
  const std::uint64_t last = first + std::max<std::uint64_t>(length, 1) - 1;
  return CopyPartRange{first, length, "bytes=" + std::to_string(first) + "-" + std::to_string(last)};
}

// Streams one range, or the whole object when no range is given, into a buffer while computing its
// CRC32. It succeeds only with exactly expected_length bytes from an answer that does not
// contradict the pin. The progress shown during the read is kept just on that success.
awaitable<std::expected<RelayedPart, CoreError>> read_relay_part(
    ClientHandle source_client, std::string bucket, std::string key, std::optional<std::string> range,
    std::optional<std::string> source_etag, std::optional<qv::aws::TimePoint> unmodified_since,
    std::uint64_t expected_length, std::shared_ptr<ProgressMeter> progress, std::shared_ptr<TransferControl> control,
    std::shared_ptr<std::string> buffer, qv::aws::CallOptions options) {
  auto st = std::make_shared<RelaySink>();
  st->expected = expected_length;
  st->data = buffer ? std::move(buffer) : std::make_shared<std::string>();
  // A buffer from the pool may still hold the previous part. It has to be empty because its size
  // serves as the count of bytes received.
  st->data->clear();
  st->data->reserve(expected_length);
  auto counted = std::make_shared<ProgressAttempt>(*progress);
  qv::http::BodySink sink = [st, counted,
                             control](qv::http::BodyChunk chunk) -> awaitable<std::expected<void, std::string>> {
    if (control->is_cancelled()) {
      st->cancelled = true;
      co_return std::unexpected(std::string("the transfer was cancelled"));
    }
    if (chunk.empty()) co_return std::expected<void, std::string>{};
    // Compared with the room left, not by adding sizes. With 10 expected and 8 held, a chunk of 3
    // exceeds the 2 left and is refused before it is appended, so the held size never passes the
    // expected one and the subtraction cannot wrap.
    if (chunk.size() > st->expected - st->data->size()) {
      st->overflow = true;
      co_return std::unexpected(std::string("more bytes than the range asked for"));
    }
    st->crc.update(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    st->data->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    counted->add(chunk.size());
    co_return std::expected<void, std::string>{};
  };

  s3::GetObjectInput in;
  in.bucket = bucket;
  in.key = key;
  if (range) {
    // "bytes=first-last", as copy_part_range writes it.
    const std::string_view text = std::string_view(*range).substr(6);
    const std::size_t dash = text.find('-');
    s3::ByteRange r;
    // For "bytes=20-24" the text is "20-24", giving first 20 and last 24. stoull throws on text
    // without digits, so a range has to come in the form copy_part_range writes.
    r.first = std::stoull(std::string(text.substr(0, dash)));
    r.last = std::stoull(std::string(text.substr(dash + 1)));
    in.range = r;
  }
  in.conditions.if_match = source_etag;
  in.conditions.if_unmodified_since = unmodified_since;
  std::optional<qv::aws::Outcome<qv::aws::GetObjectOutput>> got;
  auto call = source_client.client->get_object_stream(std::move(in), sink, options);
  got = co_await std::move(call);
  // Drops this frame's sink and with it the references it captured to the sink state and the
  // progress attempt.
  sink = nullptr;
  // The flags are looked at before the call's own error: a chunk refused by the sink ends the call
  // as a failure too, and would otherwise be reported as a dropped connection.
  if (st->cancelled) co_return std::unexpected(transfer_cancelled());
  if (st->overflow)
    co_return std::unexpected(network("The object being copied returned more bytes than the range asked for."));
  if (!*got) {
    const qv::aws::CallFailure& failure = got->error();
    // Once bytes have arrived, a failure that is not the service's own answer is a broken body, so
    // it becomes a network error and is not classified as a refused request.
    if (!st->data->empty() && failure.failure_class != qv::aws::FailureClass::Service) {
      QV_DEBUG(kTarget, "a copy source body failed mid-stream", {"err", failure.message});
      co_return std::unexpected(network("The connection dropped during the copy. Retrying may succeed."));
    }
    if (range && failure.failure_class == qv::aws::FailureClass::Response) {
      co_return std::unexpected(network("Part of the object being copied arrived incomplete. Retrying may succeed."));
    }
    co_return std::unexpected(classify("GetObject(copy source)", failure, bucket, key, source_client.region));
  }
  // A service that ignores the conditions must not hand us bytes of another version.
  const s3::ObjectHead& head = (*got)->head;
  // An answer without an ETag passes this check, as there is nothing to compare; one with a
  // different ETag is refused even though the GET itself succeeded.
  if (source_etag && head.etag && !etag::same(*head.etag, *source_etag)) {
    QV_WARN(kTarget, "the copy source answered with another version than the one pinned", {"bucket", bucket});
    co_return std::unexpected(source_condition_refused(bucket, key));
  }
  // The date is the pin only when there is no ETag. An equal or earlier modification time is
  // accepted, as with the If-Unmodified-Since condition that was sent.
  if (!source_etag && unmodified_since && head.last_modified && *head.last_modified > *unmodified_since) {
    QV_WARN(kTarget, "the copy source answered with another version than the one pinned", {"bucket", bucket});
    co_return std::unexpected(source_condition_refused(bucket, key));
  }
  // The sink already refused anything longer, so this catches a body that ended early without the
  // call failing.
  if (st->data->size() != expected_length) {
    co_return std::unexpected(network("Part of the object being copied arrived incomplete. Retrying may succeed."));
  }
  // Reached after every check has passed. A caller that fails later has to give the bytes back
  // itself, as relay_attempt does with take_back.
  counted->keep();
  co_return RelayedPart{std::move(st->data), st->crc.value(),
                        etag_not_md5(head.server_side_encryption, head.sse_customer_algorithm)};
}

awaitable<std::expected<JournalPart, CoreError>> retry_relay_part(RelayPartArgs args) {
  auto a = std::make_shared<const RelayPartArgs>(std::move(args));
  std::expected<JournalPart, CoreError> out;
  // Created outside the retry loop and captured by the lambda, so all attempts of this part share
  // one hash step and one first-read CRC32.
  auto hashing = std::make_shared<PartHashing>();
  auto loop = retry_part(
      RetryLabel::RelayPart, a->control, [a, hashing](qv::aws::CallOptions o) { return relay_attempt(a, hashing, o); },
      a->timing);
  out = co_await std::move(loop);
  // This part will never feed the source's MD5: the parts after it must not wait for it.
  if (!out && a->digest) a->digest->end_feed();
  co_return out;
}

// Held by shared_ptr from the digest and from each hashing task, so a task still running keeps it
// alive after the RelayedDigest is gone.
struct RelayedDigest::State {
  State(std::uint32_t n, ObjectEvidence evidence) : part_count(n), digest(std::move(evidence)) {}
  const std::uint32_t part_count;
  // Not guarded by the mutex. A job updates it and then advances next under the lock, and the
  // following part sees that under the same lock, so two updates cannot overlap.
  ReadDigest digest;  // fed by one job at a time: the one of the part whose turn it is
  qv::rt::Notify turned;
  std::mutex mutex;
  struct Synced {
    std::uint32_t next = 1;  // the part whose turn it is
    // Set by end_feed() or verdict(). From then on a part still waiting for its turn leaves
    // without being hashed.
    bool ended = false;
    bool untied = false;
  } synced;
};

RelayedDigest::RelayedDigest(std::uint32_t part_count, ObjectEvidence evidence)
    : state_(std::make_shared<State>(part_count, std::move(evidence))) {}

awaitable<void> RelayedDigest::Step::done() {
  qv::rt::JoinHandle<void> task = task_;
  auto joining = task.join();
  (void)co_await std::move(joining);
}

// Starts the hashing task at once and returns without waiting. The task shares ownership of the
// bytes, so the caller may hand the same buffer to an upload meanwhile.
RelayedDigest::Step RelayedDigest::begin(std::uint32_t number, std::shared_ptr<const std::string> bytes,
                                         bool etag_not_md5) {
  return Step(qv::rt::spawn(hash_in_turn(state_, number, std::move(bytes), etag_not_md5)));
}

// Parts are read concurrently, but the digest runs over the object's bytes in order, so each task
// waits until next equals its number.
awaitable<void> RelayedDigest::hash_in_turn(std::shared_ptr<State> s, std::uint32_t number,
                                            std::shared_ptr<const std::string> bytes, bool etag_not_md5) {
  for (;;) {
    // Armed before the state is read. A notification that comes between the check and the wait
    // would otherwise be missed, and the part could wait for a turn already given.
    qv::rt::Notified armed = s->turned.arm();
    bool ended = false;
    bool turn = false;
    {
      std::lock_guard lock(s->mutex);
      ended = s->synced.ended;
      turn = s->synced.next == number;
    }
    // Tested before the turn, so after the end even the part that is next does not touch the
    // digest, which verdict() may be finishing.
    if (ended) co_return;
    if (turn) break;
    auto waiting = armed.wait();
    co_await std::move(waiting);
  }
  // The job gives the turn on itself, so a step aborted while its job runs still hands it over.
  auto hashing = qv::rt::spawn_blocking([s, bytes, number, etag_not_md5] {
    // The driver builds the evidence as if the ETag were an MD5, since the source's encryption is
    // known only from an answer. Any one part whose answer rules that out withdraws the ETag as
    // evidence.
    if (etag_not_md5) s->digest.forget_etag();
    s->digest.update(std::string_view(*bytes));
    {
      std::lock_guard lock(s->mutex);
      s->synced.next = number + 1;
    }
    // Wakes every waiter because they wait for different numbers. When next goes from 3 to 4,
    // parts 4 and 5 both wake; 4 goes on and 5 arms again.
    s->turned.notify_all();
  });
  co_await std::move(hashing);
}

// Called when a part has failed for good. Later parts could never get their turn, so they are
// released unhashed, and verdict() then has nothing to say.
void RelayedDigest::end_feed() {
  {
    std::lock_guard lock(state_->mutex);
    state_->synced.ended = true;
  }
  state_->turned.notify_all();
}

void RelayedDigest::untie() {
  std::lock_guard lock(state_->mutex);
  state_->synced.untied = true;
}

// Gives a verdict only when every part was fed: with 3 parts, next must have reached 4. Otherwise,
// or on a second call, the result is empty, which the driver leaves as an unproven read.
std::optional<ReadVerdict> RelayedDigest::verdict() {
  bool untied = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->synced.ended || state_->synced.next != state_->part_count + 1) return std::nullopt;
    // Marks the digest as used up, so finish() runs once. No job can be running here, because next
    // has already passed the last part, so finish() needs no lock.
    state_->synced.ended = true;
    untied = state_->synced.untied;
  }
  const ReadVerdict out = state_->digest.finish();
  // A mismatch stands even when untied, since the bytes read contradict the source's evidence. A
  // match is reduced to an empty verdict, because some part sent earlier could not be tied to the
  // bytes that were hashed.
  if (untied && !out.mismatch()) return ReadVerdict{};
  return out;
}

awaitable<std::expected<JournalPart, CoreError>> retry_upload_part_copy(CopyPartArgs args) {
  auto a = std::make_shared<const CopyPartArgs>(std::move(args));
  std::expected<JournalPart, CoreError> out;
  auto loop = retry_part(
      RetryLabel::UploadPartCopy, a->control, [a](qv::aws::CallOptions o) { return part_copy_attempt(a, o); },
      a->timing);
  out = co_await std::move(loop);
  co_return out;
}

std::optional<std::uint32_t> combined_journal_crc32(std::uint32_t part_count, const std::vector<JournalPart>& parts) {
  std::vector<PartCrc32> crcs;
  crcs.reserve(parts.size());
  for (const JournalPart& p : parts) {
    // A part without a checksum is left out, not counted as zero, so the list can be shorter than
    // part_count.
    if (p.checksum) crcs.push_back(PartCrc32{p.part, p.bytes, *p.checksum});
  }
  return combined_part_crc32(part_count, crcs);
}

// Decides what becomes of the upload after a failure. A retryable error leaves it open, so that a
// later run can resume it from the journalled id; any other error aborts it. The abort's own
// result is ignored, since the caller reports the original error.
awaitable<void> keep_multipart_copy_open(const CoreError& error, const CopyJob& job, std::string upload_id) {
  if (is_retryable(error)) {
    QV_INFO(kTarget, "keeping the multipart copy open for a retry", {"bucket", job.destination.bucket},
            {"kind", error_kind_name(error)});
    co_return;
  }
  auto aborting = abort_multipart_upload(target_of(job, std::move(upload_id)));
  (void)co_await std::move(aborting);
}

// Completes the upload, or settles it after a failure. The parts must come in ascending order, as
// S3 requires of a complete request; the driver sorts them first. The caller fills in
// read_unproven on the result.
awaitable<std::expected<CopyOutcome, CoreError>> finish_multipart_copy(
    std::optional<std::uint32_t> combined_crc32, std::optional<CoreError> parts_failure, const CopyJob& job,
    std::shared_ptr<TransferControl> control, std::string upload_id, std::vector<JournalPart> parts,
    std::optional<std::int64_t> journal_created_ms) {
  if (parts_failure) {
    auto keeping = keep_multipart_copy_open(*parts_failure, job, upload_id);
    co_await std::move(keeping);
    // The error is moved out only after the wait above, because keep_multipart_copy_open holds a
    // reference to it while it runs.
    co_return std::unexpected(std::move(*parts_failure));
  }
  std::vector<UploadedPart> completed;
  completed.reserve(parts.size());
  for (const JournalPart& p : parts) completed.push_back(UploadedPart{p.part, p.bytes, p.etag, p.checksum});
  const MultipartTarget target = target_of(job, upload_id);
  std::expected<CompleteOutcome, CoreError> done;
  auto completing = retry_part(
      RetryLabel::CompleteMultipart, control,
      [target, size = job.size, etag = job.destination_etag, replace = job.replace_existing, completed,
       journal_created_ms](qv::aws::CallOptions o) {
        return complete_multipart_upload(target, size, etag, replace, completed, journal_created_ms, o);
      },
      job.timing);
  done = co_await std::move(completing);
  if (!done) {
    auto keeping = keep_multipart_copy_open(done.error(), job, upload_id);
    co_await std::move(keeping);
    co_return std::unexpected(std::move(done.error()));
  }
  // A superseded outcome still counts as success. The upload id is of no further use and is
  // aborted, and a failed abort does not change the result.
  if (done->superseded) {
    auto aborting = abort_multipart_upload(target);
    (void)co_await std::move(aborting);
  }
  std::optional<std::string> etag;
  if (done->etag) etag = header_form_etag(*done->etag);
  co_return CopyOutcome{std::move(etag), combined_crc32};
}

}  // namespace qv::core::transfer
