/*
 * Answers single browsing requests: the bucket list, one object's details, a bucket's versioning
 * state and a presigned download link. The functions share what is known of bucket regions through
 * core.source: listing buckets and reading an object's head record regions there, and the later
 * lookups choose a client from them. A link is signed for one region, so presigning reads the
 * object's head first when the region is still unknown. Errors come back as values, and the
 * to_json_text overloads turn three of the results into text.
 */
#include "core/browse/details.hpp"

#include <algorithm>
#include <chrono>

#include "core/aws/head.hpp"
#include "core/aws/pager.hpp"
#include "core/aws/region.hpp"
#include "core/validate/validate.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/task_set.hpp"

namespace qv::core::browse {

namespace asio = boost::asio;

namespace {

// An absent value is written as an explicit null, so the member is present in the text either way.
void opt_string(json::Writer& w, std::string_view name, const std::optional<std::string>& v) {
  if (v)
    w.member(name, *v);
  else
    w.member_null(name);
}
void opt_i64(json::Writer& w, std::string_view name, const std::optional<std::int64_t>& v) {
  if (v)
    w.member(name, *v);
  else
    w.member_null(name);
}

// Emptiness is tested first so that a missing key gets its own message rather than one from the
// general text check.
std::expected<void, CoreError> check_key(std::string_view key) {
  if (key.empty()) return std::unexpected(invalid_input("key", "An object key is required."));
  return validate_text_field("key", key);
}

asio::awaitable<aws::Outcome<aws::s3::ListBucketsResult>> list_page(std::shared_ptr<aws::S3Client> c,
                                                                    std::optional<std::string> token) {
  aws::s3::ListBucketsInput in;
  in.continuation_token = std::move(token);
  std::optional<aws::Outcome<aws::s3::ListBucketsResult>> r;
  r = co_await c->list_buckets(in);
  co_return std::move(*r);
}

// The entry's position and its region, or none; never fails.
using ProbedRegion = std::pair<std::size_t, std::optional<std::string>>;

// Any failure becomes "no region", so one bucket that refuses the question does not spoil the
// list. The position travels with the answer because probes finish in any order.
asio::awaitable<ProbedRegion> probe_bucket_region(std::shared_ptr<aws::S3Client> c, std::size_t position,
                                                  std::string bucket) {
  std::optional<aws::Outcome<std::string>> r;
  r = co_await c->get_bucket_location(bucket);
  if (!r->has_value()) co_return ProbedRegion{position, std::nullopt};
  // S3 reports an empty location for buckets in us-east-1, so an empty answer is a real region and
  // not a missing one.
  std::string region = r->value().empty() ? std::string("us-east-1") : r->value();
  // The name comes from a response and will later be used to select clients, so a malformed one is
  // dropped here.
  if (!validate_region_name(region)) co_return ProbedRegion{position, std::nullopt};
  co_return ProbedRegion{position, std::move(region)};
}

// Takes the handle and the request by value, so the caller may replace its own handle between two
// attempts without disturbing a call.
asio::awaitable<std::expected<aws::s3::ObjectHead, CoreError>> send_head_object(ClientHandle h, HeadObjectRequest req) {
  aws::s3::HeadObjectInput in;
  in.bucket = req.bucket;
  in.key = req.key;
  in.version_id = req.version_id;
  std::expected<aws::s3::ObjectHead, CoreError> r;
  auto call = head_object_classified(h.client, std::move(in), "HeadObject");
  r = co_await std::move(call);
  co_return r;
}

// Gives none for any other kind of error, which lets the caller tell "wrong region, and here is
// the right one" from an ordinary failure.
std::optional<std::string> redirect_region(const CoreError& e) {
  const auto* r = e.get_if<errors::RegionRedirect>();
  if (r == nullptr) return std::nullopt;
  return r->region;
}

}  // namespace

std::string to_json_text(const std::vector<BucketEntry>& entries) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.member("name", e.name);
    opt_string(w, "region", e.region);
    opt_i64(w, "createdAt", e.created_at);
    w.end_object();
  }
  w.end_array();
  return out;
}

// Works in order: collect all pages, convert them to entries, probe the missing regions, then
// record what is known. An error on any page discards the buckets gathered so far and fails the
// call, whereas a repeated token or the request limit keeps them and returns a shortened list.
asio::awaitable<std::expected<std::vector<BucketEntry>, CoreError>> buckets_list(BrowseState& core,
                                                                                 std::string account_context_id) {
  auto handle = core.source->account_client(account_context_id);
  if (!handle) co_return std::unexpected(handle.error());

  std::vector<aws::s3::Bucket> listed;
  std::optional<std::string> token;
  RepeatGuard<std::string> tokens;
  constexpr int kMaxRequests = 1000;
  for (int requests = 1;; ++requests) {
    std::optional<aws::Outcome<aws::s3::ListBucketsResult>> page;
    page = co_await list_page(handle->client, token);
    if (!page->has_value())
      co_return std::unexpected(classify("ListBuckets", page->error(), std::nullopt, std::nullopt));
    auto& result = **page;
    for (auto& b : result.buckets) listed.push_back(std::move(b));
    // No token means the last page. This is tested before the two guards, so a list that ends
    // exactly on request 1000 is complete and logs no warning.
    if (!result.continuation_token) break;
    // The answer stands, but a cut-short list must leave a trace.
    if (tokens.repeats(token, *result.continuation_token)) {
      QV_WARN(kBrowseTarget, "bucket list ended early: the service repeated its page token",
              {"account_context_id", account_context_id}, {"buckets", listed.size()});
      break;
    }
    if (requests == kMaxRequests) {
      QV_WARN(kBrowseTarget, "bucket list ended early: request limit reached",
              {"account_context_id", account_context_id}, {"buckets", listed.size()}, {"requests", requests});
      break;
    }
    token = std::move(result.continuation_token);
  }

  std::vector<BucketEntry> entries;
  for (auto& b : listed) {
    // An entry without a name could be neither probed nor opened, so it is left out.
    if (b.name.empty()) continue;
    BucketEntry e;
    e.name = std::move(b.name);
    e.region = std::move(b.region);
    if (b.creation_date) e.created_at = qv::fs::epoch_millis(*b.creation_date);
    entries.push_back(std::move(e));
  }

  // Indexes are kept rather than copies, so entries must not be resized or reordered until the
  // probes have been written back. Buckets past the 500th without a region keep none.
  std::vector<std::size_t> to_probe;
  for (std::size_t i = 0; i < entries.size() && to_probe.size() < 500; ++i)
    if (!entries[i].region) to_probe.push_back(i);
  // With 20 buckets to probe the batches cover positions 0 to 7, 8 to 15 and 16 to 19. A batch is
  // drained completely before the next one starts, which is what holds the number of simultaneous
  // requests to 8.
  for (std::size_t start = 0; start < to_probe.size(); start += 8) {
    const std::size_t end = std::min(start + 8, to_probe.size());
    // The set belongs to this call: when the call is dropped, the set goes with its frame and
    // aborts every probe still running.
    rt::TaskSet<ProbedRegion> batch(core.runtime);
    for (std::size_t j = start; j < end; ++j)
      batch.spawn(probe_bucket_region(handle->client, to_probe[j], entries[to_probe[j]].name));
    for (;;) {
      std::optional<rt::JoinResult<ProbedRegion>> r;
      r = co_await batch.next();
      // An empty result means the set has no probes left.
      if (!r) break;
      // A probe task that ended without a value is passed over like one that found no region, and
      // the bucket's region stays null.
      if (r->has_value() && (*r)->second) entries[(*r)->first].region = std::move(*(*r)->second);
    }
  }

  // Covers regions that came with the list as well as probed ones, so later calls on these buckets
  // can start in the right place.
  for (const auto& e : entries)
    if (e.region) core.source->remember_bucket_region(account_context_id, e.name, *e.region);
  QV_INFO(kBrowseTarget, "listed buckets", {"account_context_id", account_context_id}, {"buckets", entries.size()});
  co_return entries;
}

std::string to_json_text(const ObjectHead& h) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("bucket", h.bucket);
  w.member("key", h.key);
  w.member("size", h.size);
  opt_i64(w, "lastModified", h.last_modified);
  opt_string(w, "etag", h.etag);
  opt_string(w, "versionId", h.version_id);
  opt_string(w, "contentType", h.content_type);
  opt_string(w, "storageClass", h.storage_class);
  if (h.checksum) {
    w.key("checksum").begin_object();
    w.member("algorithm", h.checksum->algorithm);
    w.member("value", h.checksum->value);
    w.end_object();
  } else {
    w.member_null("checksum");
  }
  opt_string(w, "serverSideEncryption", h.server_side_encryption);
  w.end_object();
  return out;
}

// Validates, asks once with the client chosen for the bucket, and on a redirect asks once more in
// the region named. There is no third attempt: a second error is returned as it is, even if it is
// another redirect.
asio::awaitable<std::expected<ObjectHead, CoreError>> objects_head(BrowseState& core, HeadObjectRequest req) {
  if (auto v = validate_bucket_name(req.bucket); !v) co_return std::unexpected(v.error());
  if (auto v = check_key(req.key); !v) co_return std::unexpected(v.error());
  // Null and empty differ: null asks for the current version, while an empty id is refused before
  // any request is made.
  if (req.version_id) {
    if (req.version_id->empty())
      co_return std::unexpected(
          invalid_input("versionId", "A version id must not be empty; use null for the current version."));
    if (auto v = validate_text_field("versionId", *req.version_id); !v) co_return std::unexpected(v.error());
  }
  auto handle = core.source->account_client_lookup(req.account_context_id, req.bucket);
  if (!handle) co_return std::unexpected(handle.error());
  std::optional<std::expected<aws::s3::ObjectHead, CoreError>> r;
  r = co_await send_head_object(*handle, req);
  if (!r->has_value()) {
    // The region just used is passed along with the error. If no target comes back, the first
    // error is the final answer.
    const auto to = redirect_target(r->error(), handle->region);
    if (!to) co_return std::unexpected(r->error());
    auto other = follow_bucket_region(*core.source, req.account_context_id, req.bucket, handle->region, *to, {}, {});
    if (!other) co_return std::unexpected(other.error());
    // The handle is replaced, not just used for the retry, because the region recorded below is
    // read from it.
    handle = std::move(other);
    r = co_await send_head_object(*handle, req);
    if (!r->has_value()) co_return std::unexpected(r->error());
  }
  // Reached only after a successful answer, so the recorded region is one that has really served
  // this bucket.
  core.source->remember_bucket_region(req.account_context_id, req.bucket, handle->region);
  const auto& in = **r;
  ObjectHead out;
  out.bucket = req.bucket;
  out.key = req.key;
  // A response without a length is reported as size 0, which cannot be told apart from an empty
  // object.
  out.size = in.content_length.value_or(0);
  if (in.last_modified) out.last_modified = qv::fs::epoch_millis(*in.last_modified);
  out.etag = in.etag;
  out.version_id = in.version_id;
  out.content_type = in.content_type;
  out.storage_class = in.storage_class;
  // The order is the preference, as the result has room for one checksum. An object that has both
  // CRC32 and SHA256 values is reported with CRC32, because the loop stops at the first one
  // present.
  const std::pair<const char*, const std::optional<std::string>*> order[] = {{"CRC64NVME", &in.checksums.crc64nvme},
                                                                             {"CRC32C", &in.checksums.crc32c},
                                                                             {"CRC32", &in.checksums.crc32},
                                                                             {"SHA256", &in.checksums.sha256},
                                                                             {"SHA1", &in.checksums.sha1}};
  for (const auto& [name, value] : order) {
    if (*value) {
      out.checksum = ObjectChecksum{name, **value};
      break;
    }
  }
  out.server_side_encryption = in.server_side_encryption;
  co_return out;
}

asio::awaitable<std::expected<BucketVersioning, CoreError>> buckets_get_versioning(BrowseState& core,
                                                                                   std::string account_context_id,
                                                                                   std::string bucket) {
  if (auto v = validate_bucket_name(bucket); !v) co_return std::unexpected(v.error());
  auto handle = core.source->account_client_lookup(account_context_id, bucket);
  if (!handle) co_return std::unexpected(handle.error());
  std::expected<BucketVersioning, CoreError> state;
  // The handle is moved into the read and must not be used afterwards.
  auto reading = read_bucket_versioning(core.source, std::move(*handle), bucket);
  state = co_await std::move(reading);
  if (!state) co_return std::unexpected(std::move(state.error()));
  QV_INFO(kVersioningTarget, "read a bucket's versioning state", {"account_context_id", account_context_id},
          {"bucket", bucket}, {"versioning", std::string(bucket_versioning_name(*state))});
  co_return *state;
}

std::string to_json_text(const PresignedGetUrl& link) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("url", link.url);
  w.member("expiresAt", link.expires_at);
  w.end_object();
  return out;
}

// Checks its input, tries to learn the region, signs, then works out when the link stops working.
// Failing to learn the region does not fail the call, so a link can be issued for a key that could
// not be read.
asio::awaitable<std::expected<PresignedGetUrl, CoreError>> objects_presign_get(BrowseState& core,
                                                                               PresignGetRequest req) {
  constexpr std::uint32_t kMaxValidity = 604800;
  // A missing validity becomes 900 seconds. An explicit 0 is not treated as missing and is refused
  // by the range check.
  const std::uint32_t validity = req.expires_in_secs.value_or(900);
  if (validity < 1 || validity > kMaxValidity)
    co_return std::unexpected(
        invalid_input("expiresInSecs", "Expiry must be between 1 second and 604800 seconds (7 days)."));
  if (auto v = validate_bucket_name(req.bucket); !v) co_return std::unexpected(v.error());
  if (auto v = check_key(req.key); !v) co_return std::unexpected(v.error());

  // A known region skips the extra request. When the probe succeeds, objects_head has already
  // recorded the region, so only its failure needs handling here.
  if (!core.source->learned_region(req.account_context_id, req.bucket)) {
    HeadObjectRequest head_request{req.account_context_id, req.bucket, req.key, std::nullopt};
    std::optional<std::expected<ObjectHead, CoreError>> probe;
    probe = co_await objects_head(core, std::move(head_request));
    if (!probe->has_value()) {
      // A redirect that objects_head could not follow still names the bucket's region, and that is
      // all signing needs.
      if (auto to = redirect_region(probe->error())) {
        core.source->remember_bucket_region(req.account_context_id, req.bucket, *to);
      } else {
        QV_DEBUG(kBrowseTarget,
                 "could not learn the bucket's region before presigning; signing for the account's region",
                 {"account_context_id", req.account_context_id}, {"bucket", req.bucket},
                 {"kind", std::string(error_kind_name(probe->error()))});
      }
    }
  }
  // Looked up after the probe on purpose: a handle taken earlier would not reflect a region
  // learned just now, and the link would be signed for the wrong one.
  auto handle = core.source->account_client_lookup(req.account_context_id, req.bucket);
  if (!handle) co_return std::unexpected(handle.error());

  // Read before signing: the link's own clock is not earlier, so the promise never outlasts it.
  // The link carries its signing time in whole seconds and expires counted from there, so the
  // promise starts at the whole second too.
  std::int64_t signed_at = qv::fs::now_unix_millis();
  // For example 1700000000999 becomes 1700000000000; with a validity of 900 the promised end is
  // then 1700000900000.
  signed_at -= signed_at % 1000;
  std::optional<aws::Outcome<std::string>> url;
  url = co_await handle->client->presign_get_object(req.bucket, req.key, std::nullopt, std::chrono::seconds(validity));
  if (!url->has_value())
    co_return std::unexpected(classify("GetObject(presign)", url->error(), req.bucket, std::nullopt));

  PresignedGetUrl out;
  out.url = std::move(**url);
  out.expires_at = signed_at + std::int64_t{validity} * 1000;
  // Temporary credentials end the link's life when they expire.
  if (auto creds_end = core.source->credentials_expire_at_ms(req.account_context_id))
    out.expires_at = std::min(out.expires_at, *creds_end);
  // The query string carries the signature, and whoever holds it can use the link, so the log gets
  // just the part before the question mark. Without one, find returns npos and substr yields the
  // whole text.
  const auto q = out.url.find('?');
  QV_INFO(kBrowseTarget, "issued a presigned GET URL", {"account_context_id", req.account_context_id},
          {"bucket", req.bucket}, {"region", handle->region}, {"expires_in_secs", validity},
          {"url", out.url.substr(0, q)});
  co_return out;
}

}  // namespace qv::core::browse
