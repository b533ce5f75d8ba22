/*
 * Builds one OperationRequest for each S3 operation and reads response headers back into result
 * records, with no I/O and no state kept between calls. Builders start from base() and then append
 * query pairs and headers; an optional input left unset adds nothing. Body checksums are either
 * written here from a value the caller holds or left as a wish on the request for the client to
 * fulfil. The readers look headers up through header_value(), so a header that did not arrive
 * shows as an empty optional or a false flag rather than an error.
 */
#include "platform/aws/s3_requests.hpp"

#include <charconv>

#include "platform/aws/time_format.hpp"

namespace qv::aws::s3 {
namespace {

// Folds A-Z by arithmetic instead of tolower(), so the result does not depend on the locale and
// bytes outside ASCII pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void add_conditions(HeaderList& h, const Conditions& c) {
  if (c.if_match) h.emplace_back("If-Match", *c.if_match);
  if (c.if_none_match) h.emplace_back("If-None-Match", *c.if_none_match);
  if (c.if_unmodified_since) h.emplace_back("If-Unmodified-Since", format_http_date(*c.if_unmodified_since));
}

// Entries are appended, not merged: a Content-Type belongs either in content_type or in extra, not
// in both. The map yields metadata in key order, so equal inputs give equal header lists.
void add_metadata(HeaderList& h, const std::optional<std::string>& content_type,
                  const std::map<std::string, std::string>& metadata, const HeaderList& extra) {
  if (content_type) h.emplace_back("Content-Type", *content_type);
  for (const auto& [k, v] : metadata) h.emplace_back("x-amz-meta-" + k, v);
  for (const auto& e : extra) h.push_back(e);
}

// The checksum of a body: its headers from the caller's value, else the algorithm for the
// client to compute.
void add_body_checksum(OperationRequest& r, const std::optional<crypto::ChecksumAlgorithm>& algorithm,
                       const std::optional<std::string>& value) {
  // Both are needed, because the algorithm names the header that carries the value. With both set,
  // checksum stays empty and the client does not compute a second one; with only the algorithm
  // set, the client computes it; with neither, no checksum is asked for.
  if (algorithm && value) {
    r.headers.emplace_back("x-amz-sdk-checksum-algorithm", std::string(crypto::checksum_algorithm_name(*algorithm)));
    r.headers.emplace_back(std::string(crypto::checksum_header_name(*algorithm)), *value);
    r.checksum_sent = algorithm;
  } else {
    r.checksum = algorithm;
  }
}

// Bucket-level requests leave out key and get an empty one. The name is kept as a bare pointer, so
// it must outlive the request; the string literals passed here do.
OperationRequest base(const char* name, std::string method, std::string bucket, std::string key = {}) {
  OperationRequest r;
  r.name = name;
  r.method = std::move(method);
  r.bucket = std::move(bucket);
  r.key = std::move(key);
  return r;
}

// Accepts a plain decimal number filling the whole text. "12 " leaves p short of the end, "+5" is
// no number to from_chars, and 18446744073709551616 is one past the range: each gives nullopt, as
// does empty text.
std::optional<std::uint64_t> to_u64(std::string_view v) {
  std::uint64_t out = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// Returns a copy, so the result does not depend on the list's lifetime. A header present with an
// empty value gives an empty string, which differs from nullopt for an absent one.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

// Since last is inclusive, the first 100 bytes are first 0 and last 99, giving "bytes=0-99"; first
// 500 without last gives "bytes=500-".
std::string ByteRange::header() const {
  std::string s = "bytes=" + std::to_string(first) + "-";
  if (last) s += std::to_string(*last);
  return s;
}

OperationRequest list_buckets(const ListBucketsInput& in) {
  OperationRequest r = base("ListBuckets", "GET", "");
  if (in.max_buckets) r.query.emplace_back("max-buckets", std::to_string(*in.max_buckets));
  if (in.continuation_token) r.query.emplace_back("continuation-token", *in.continuation_token);
  if (in.prefix) r.query.emplace_back("prefix", *in.prefix);
  return r;
}

OperationRequest get_bucket_location(const std::string& bucket) {
  OperationRequest r = base("GetBucketLocation", "GET", bucket);
  // The query key alone selects this subresource. A plain GET on the bucket would list its objects
  // instead.
  r.query.emplace_back("location", "");
  return r;
}

OperationRequest get_bucket_versioning(const std::string& bucket) {
  OperationRequest r = base("GetBucketVersioning", "GET", bucket);
  r.query.emplace_back("versioning", "");
  return r;
}

OperationRequest list_objects_v2(const ListObjectsV2Input& in) {
  OperationRequest r = base("ListObjectsV2", "GET", in.bucket);
  // Selects version 2 of the listing; without it S3 answers in the older ListObjects form, which
  // pages with markers instead of continuation tokens.
  r.query.emplace_back("list-type", "2");
  r.query.emplace_back("encoding-type", "url");
  r.query.emplace_back("prefix", in.prefix);
  if (in.delimiter) r.query.emplace_back("delimiter", *in.delimiter);
  if (in.max_keys) r.query.emplace_back("max-keys", std::to_string(*in.max_keys));
  if (in.continuation_token) r.query.emplace_back("continuation-token", *in.continuation_token);
  if (in.start_after) r.query.emplace_back("start-after", *in.start_after);
  if (in.fetch_owner) r.query.emplace_back("fetch-owner", "true");
  return r;
}

OperationRequest list_object_versions(const ListObjectVersionsInput& in) {
  OperationRequest r = base("ListObjectVersions", "GET", in.bucket);
  r.query.emplace_back("versions", "");
  // Keys and prefixes in the answer arrive percent-encoded and must be decoded before they are
  // used as keys in other requests.
  r.query.emplace_back("encoding-type", "url");
  r.query.emplace_back("prefix", in.prefix);
  if (in.delimiter) r.query.emplace_back("delimiter", *in.delimiter);
  if (in.max_keys) r.query.emplace_back("max-keys", std::to_string(*in.max_keys));
  if (in.key_marker) r.query.emplace_back("key-marker", *in.key_marker);
  // Both markers come from the previous page. S3 takes version-id-marker only together with
  // key-marker, so callers set the two as a pair.
  if (in.version_id_marker) r.query.emplace_back("version-id-marker", *in.version_id_marker);
  return r;
}

OperationRequest head_object(const HeadObjectInput& in) {
  OperationRequest r = base("HeadObject", "HEAD", in.bucket, in.key);
  if (in.version_id) r.query.emplace_back("versionId", *in.version_id);
  // Asking for a part makes S3 report that part's size and, for a multipart object, the number of
  // parts, which read_object_head() puts in parts_count.
  if (in.part_number) r.query.emplace_back("partNumber", std::to_string(*in.part_number));
  add_conditions(r.headers, in.conditions);
  // S3 leaves the x-amz-checksum-* headers out of its answer unless asked, and header_checksums()
  // would then find none.
  if (in.checksum_mode) r.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
  return r;
}

OperationRequest get_object(const GetObjectInput& in) {
  OperationRequest r = base("GetObject", "GET", in.bucket, in.key);
  if (in.version_id) r.query.emplace_back("versionId", *in.version_id);
  if (in.range) r.headers.emplace_back("Range", in.range->header());
  add_conditions(r.headers, in.conditions);
  if (in.checksum_mode) r.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
  return r;
}

OperationRequest put_object(const PutObjectInput& in) {
  OperationRequest r = base("PutObject", "PUT", in.bucket, in.key);
  r.body = in.body;
  add_conditions(r.headers, in.conditions);
  add_metadata(r.headers, in.content_type, in.metadata, in.extra_headers);
  add_body_checksum(r, in.checksum, in.checksum_value);
  return r;
}

std::string copy_source(const std::string& bucket, const std::string& key,
                        const std::optional<std::string>& version_id) {
  // A '?' inside the key must be encoded, or S3 would take it as the start of the version suffix.
  // Bucket "bkt", key "a/b?c" and version "v1" give "bkt/a/b%3Fc?versionId=v1".
  std::string s = bucket + "/" + uri_encode(key, true);
  if (version_id) s += "?versionId=" + uri_encode(*version_id, false);
  return s;
}

OperationRequest copy_object(const CopyObjectInput& in) {
  OperationRequest r = base("CopyObject", "PUT", in.bucket, in.key);
  r.headers.emplace_back("x-amz-copy-source", in.copy_source);
  // The copy-source conditions guard the object being read; the ones added by add_conditions()
  // below guard the destination key. They are independent, and both sets may be present.
  if (in.copy_source_if_match) r.headers.emplace_back("x-amz-copy-source-if-match", *in.copy_source_if_match);
  if (in.copy_source_if_unmodified_since)
    r.headers.emplace_back("x-amz-copy-source-if-unmodified-since",
                           format_http_date(*in.copy_source_if_unmodified_since));
  add_conditions(r.headers, in.conditions);
  if (in.metadata_directive) r.headers.emplace_back("x-amz-metadata-directive", *in.metadata_directive);
  if (in.tagging_directive) r.headers.emplace_back("x-amz-tagging-directive", *in.tagging_directive);
  if (in.tagging) r.headers.emplace_back("x-amz-tagging", *in.tagging);
  // A copy has no request body for the client to hash, so the algorithm goes to S3 as a header and
  // r.checksum stays empty.
  if (in.checksum_algorithm)
    r.headers.emplace_back("x-amz-checksum-algorithm",
                           std::string(crypto::checksum_algorithm_name(*in.checksum_algorithm)));
  for (const auto& e : in.extra_headers) r.headers.push_back(e);
  return r;
}

OperationRequest create_multipart_upload(const CreateMultipartUploadInput& in) {
  OperationRequest r = base("CreateMultipartUpload", "POST", in.bucket, in.key);
  // If the answer to this request is lost, the new upload has an id that no caller knows, so
  // nobody could complete or abort it.
  r.fresh_connection = true;
  r.query.emplace_back("uploads", "");
  if (in.checksum_algorithm)
    r.headers.emplace_back("x-amz-checksum-algorithm",
                           std::string(crypto::checksum_algorithm_name(*in.checksum_algorithm)));
  if (in.checksum_type) r.headers.emplace_back("x-amz-checksum-type", *in.checksum_type);
  add_metadata(r.headers, in.content_type, in.metadata, in.extra_headers);
  return r;
}

OperationRequest upload_part(const UploadPartInput& in) {
  OperationRequest r = base("UploadPart", "PUT", in.bucket, in.key);
  // Part number and upload id together identify the part. Sending the same number again replaces
  // the earlier part, so a part can be repeated without leaving a duplicate.
  r.query.emplace_back("partNumber", std::to_string(in.part_number));
  r.query.emplace_back("uploadId", in.upload_id);
  r.body = in.body;
  add_body_checksum(r, in.checksum, in.checksum_value);
  return r;
}

OperationRequest upload_part_copy(const UploadPartCopyInput& in) {
  OperationRequest r = base("UploadPartCopy", "PUT", in.bucket, in.key);
  r.query.emplace_back("partNumber", std::to_string(in.part_number));
  r.query.emplace_back("uploadId", in.upload_id);
  r.headers.emplace_back("x-amz-copy-source", in.copy_source);
  // S3 expects both ends in this header, so callers set last. The second 5 MiB of a source is
  // first 5242880 and last 10485759, sent as "bytes=5242880-10485759".
  if (in.copy_source_range) r.headers.emplace_back("x-amz-copy-source-range", in.copy_source_range->header());
  if (in.copy_source_if_match) r.headers.emplace_back("x-amz-copy-source-if-match", *in.copy_source_if_match);
  if (in.copy_source_if_unmodified_since)
    r.headers.emplace_back("x-amz-copy-source-if-unmodified-since",
                           format_http_date(*in.copy_source_if_unmodified_since));
  return r;
}

OperationRequest list_parts(const ListPartsInput& in) {
  OperationRequest r = base("ListParts", "GET", in.bucket, in.key);
  r.query.emplace_back("uploadId", in.upload_id);
  if (in.part_number_marker) r.query.emplace_back("part-number-marker", std::to_string(*in.part_number_marker));
  if (in.max_parts) r.query.emplace_back("max-parts", std::to_string(*in.max_parts));
  return r;
}

OperationRequest complete_multipart_upload(const CompleteMultipartUploadInput& in) {
  OperationRequest r = base("CompleteMultipartUpload", "POST", in.bucket, in.key);
  r.query.emplace_back("uploadId", in.upload_id);
  // The parts go to the XML writer in the order given, without sorting here; S3 wants them in
  // ascending part number.
  r.body = Body::from_memory(complete_multipart_upload_body(in.parts));
  r.headers.emplace_back("Content-Type", "application/xml");
  // The object comes into being only at completion, so write conditions such as "If-None-Match: *"
  // are sent here and the create request has none.
  add_conditions(r.headers, in.conditions);
  if (in.checksum_type) r.headers.emplace_back("x-amz-checksum-type", *in.checksum_type);
  // This value covers the assembled object, not the XML body of this request. It is therefore
  // written directly instead of through add_body_checksum(), whose values describe the body being
  // sent.
  if (in.full_object_checksum_algorithm && in.full_object_checksum)
    r.headers.emplace_back(std::string(crypto::checksum_header_name(*in.full_object_checksum_algorithm)),
                           *in.full_object_checksum);
  return r;
}

OperationRequest abort_multipart_upload(const AbortMultipartUploadInput& in) {
  OperationRequest r = base("AbortMultipartUpload", "DELETE", in.bucket, in.key);
  r.query.emplace_back("uploadId", in.upload_id);
  return r;
}

OperationRequest delete_object(const DeleteObjectInput& in) {
  OperationRequest r = base("DeleteObject", "DELETE", in.bucket, in.key);
  // With a version id S3 removes that very version for good. Without one, a versioned bucket gets
  // a delete marker and keeps the older data.
  if (in.version_id) r.query.emplace_back("versionId", *in.version_id);
  if (in.if_match) r.headers.emplace_back("If-Match", *in.if_match);
  return r;
}

std::expected<OperationRequest, std::size_t> delete_objects(const DeleteObjectsInput& in) {
  // The body is built first because it alone can fail; the index of the offending object is handed
  // on unchanged and no request is made.
  auto body = delete_objects_body(in.objects, in.quiet);
  if (!body) return std::unexpected(body.error());
  OperationRequest r = base("DeleteObjects", "POST", in.bucket);
  r.query.emplace_back("delete", "");
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = Body::from_memory(std::move(*body));
  // Content-MD5 always: several S3-compatible services accept no other integrity value here.
  r.checksum = in.checksum;
  r.content_md5 = true;
  return r;
}

// For "bytes 0-9/443", dropping the 6-character unit leaves "0-9/443" with the dash at 1 and the
// slash at 3. That gives first "0", last "9" (one character from position 2) and total "443".
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = to_u64(v.substr(0, dash));
  auto last = to_u64(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange r{*first, *last, std::nullopt};
  const auto total = v.substr(slash + 1);
  if (total != "*") {
    auto t = to_u64(total);
    // The last position is inclusive, so the total must be at least last + 1: "bytes 0-9/10" is
    // accepted and "bytes 0-9/9" is not.
    if (!t || *t <= *last) return std::nullopt;
    r.total = t;
  }
  return r;
}

namespace {
// The type matters when comparing values: a COMPOSITE checksum is made from the checksums of the
// parts and does not equal a hash of the whole body.
Checksums header_checksums(const HeaderList& h) {
  Checksums c;
  c.crc32 = header_value(h, "x-amz-checksum-crc32");
  c.crc32c = header_value(h, "x-amz-checksum-crc32c");
  c.crc64nvme = header_value(h, "x-amz-checksum-crc64nvme");
  c.sha256 = header_value(h, "x-amz-checksum-sha256");
  c.sha1 = header_value(h, "x-amz-checksum-sha1");
  c.type = header_value(h, "x-amz-checksum-type");
  return c;
}
}  // namespace

ObjectHead read_object_head(int status, const HeaderList& h) {
  ObjectHead o;
  o.status = status;
  // A malformed length gives nullopt, so callers see it just as they see a missing one.
  if (auto v = header_value(h, "Content-Length")) o.content_length = to_u64(*v);
  if (auto v = header_value(h, "Last-Modified")) o.last_modified = parse_http_date(*v);
  o.etag = header_value(h, "ETag");
  o.version_id = header_value(h, "x-amz-version-id");
  o.storage_class = header_value(h, "x-amz-storage-class");
  o.restore = header_value(h, "x-amz-restore");
  o.sse_customer_algorithm = header_value(h, "x-amz-server-side-encryption-customer-algorithm");
  o.server_side_encryption = header_value(h, "x-amz-server-side-encryption");
  // Only the exact text "true" counts; an absent header or other text gives false.
  o.delete_marker = header_value(h, "x-amz-delete-marker").value_or("") == "true";
  if (auto v = header_value(h, "x-amz-mp-parts-count")) {
    // The upper bound keeps the cast to int in range. A larger or unreadable count leaves
    // parts_count unset.
    if (auto n = to_u64(*v); n && *n <= 100000) o.parts_count = static_cast<int>(*n);
  }
  o.checksums = header_checksums(h);
  o.content_type = header_value(h, "Content-Type");
  o.content_encoding = header_value(h, "Content-Encoding");
  o.content_disposition = header_value(h, "Content-Disposition");
  o.content_language = header_value(h, "Content-Language");
  o.cache_control = header_value(h, "Cache-Control");
  o.expires = header_value(h, "Expires");
  o.content_range = header_value(h, "Content-Range");
  for (const auto& [n, v] : h) {
    const std::string ln = lower(n);
    // The prefix is 11 characters long, so "X-Amz-Meta-Owner" is stored under "owner". If a name
    // repeats, the last value stays, whereas header_value() returns the first.
    if (ln.starts_with("x-amz-meta-")) o.metadata[ln.substr(11)] = v;
  }
  return o;
}

// Takes no status, so the caller must already know that the request succeeded; the headers of an
// error answer would just give a mostly empty result.
PutResult read_put_result(const HeaderList& h) {
  PutResult r;
  r.etag = header_value(h, "ETag");
  r.version_id = header_value(h, "x-amz-version-id");
  r.checksums = header_checksums(h);
  r.server_side_encryption = header_value(h, "x-amz-server-side-encryption");
  r.sse_customer_algorithm = header_value(h, "x-amz-server-side-encryption-customer-algorithm");
  return r;
}

// When delete_marker is true, version_id is that of the marker, whether the request created it or
// removed it.
DeleteObjectResult read_delete_result(const HeaderList& h) {
  DeleteObjectResult r;
  r.delete_marker = header_value(h, "x-amz-delete-marker").value_or("") == "true";
  r.version_id = header_value(h, "x-amz-version-id");
  return r;
}

}  // namespace qv::aws::s3
