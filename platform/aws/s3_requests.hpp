#pragma once
// The S3 operations as data: each input record becomes an OperationRequest (method, bucket,
// key, query, headers, body) and each answer's headers become a result record. Pure; the client
// (s3_client.hpp) signs, sends, retries and parses the bodies with xml.hpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/s3_model.hpp"
#include "platform/aws/sigv4.hpp"
#include "platform/aws/xml.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/http/types.hpp"

namespace qv::aws::s3 {

// A request body: none, bytes in memory, or `length` bytes of a file from `offset`. Bytes in
// memory are moved in once and shared by every copy of the Body, the request built from it and
// each attempt the client sends: copying a Body never copies its bytes.
struct Body {
  enum class Kind { None, Memory, File };
  Kind kind = Kind::None;
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static Body from_memory(std::string bytes) {
    Body b;
    b.kind = Kind::Memory;
    b.length = bytes.size();
    b.memory_ = http::RequestBody::from_memory(std::move(bytes));
    return b;
  }
  // Bytes shared with their owner (a pooled part buffer), kept alive and unchanged by the body.
  static Body from_shared(std::shared_ptr<const std::string> bytes) {
    Body b;
    b.kind = Kind::Memory;
    b.memory_ = http::RequestBody::from_shared(std::move(bytes));
    b.length = b.memory_.size();
    return b;
  }
  static Body from_file(std::filesystem::path p, std::uint64_t off, std::uint64_t len) {
    Body b;
    b.kind = Kind::File;
    b.path = std::move(p);
    b.offset = off;
    b.length = len;
    return b;
  }

  // Kind::Memory only: the bytes, and the body as the HTTP client sends them (sharing them).
  const std::string& memory() const { return memory_.memory(); }
  const http::RequestBody& memory_body() const { return memory_; }

 private:
  http::RequestBody memory_;
};

struct OperationRequest {
  const char* name = "";  // "PutObject", for logs and failures
  std::string method;
  std::string bucket;  // empty for ListBuckets
  std::string key;     // empty for bucket-level requests
  QueryList query;
  HeaderList headers;
  Body body;
  // The client computes this checksum of the body and sends it in its x-amz-checksum-*
  // header (plus x-amz-sdk-checksum-algorithm).
  std::optional<crypto::ChecksumAlgorithm> checksum;
  // The algorithm of a checksum header already among `headers`, written from a value the
  // caller had (put_object and upload_part with a checksum value).
  std::optional<crypto::ChecksumAlgorithm> checksum_sent;
  // The client computes Content-MD5 of the body (DeleteObjects when no checksum is sent).
  bool content_md5 = false;
  // Each request received makes something new (CreateMultipartUpload): http::Request's
  // fresh_connection, so that no request reaches the service without its caller knowing.
  bool fresh_connection = false;
};

// Conditions of a write or read. ETags are sent as given (quotes included).
struct Conditions {
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;      // "*" for "only if absent"
  std::optional<TimePoint> if_unmodified_since;  // If-Unmodified-Since, an HTTP date
};

struct ListBucketsInput {
  std::optional<int> max_buckets;
  std::optional<std::string> continuation_token;
  std::optional<std::string> prefix;
};
OperationRequest list_buckets(const ListBucketsInput& in);

OperationRequest get_bucket_location(const std::string& bucket);
OperationRequest get_bucket_versioning(const std::string& bucket);

struct ListObjectsV2Input {
  std::string bucket;
  std::string prefix;  // sent also when empty
  std::optional<std::string> delimiter;
  std::optional<int> max_keys;
  std::optional<std::string> continuation_token;
  std::optional<std::string> start_after;
  bool fetch_owner = false;
};
// Asks for EncodingType "url" so that every key survives the XML transport.
OperationRequest list_objects_v2(const ListObjectsV2Input& in);

struct ListObjectVersionsInput {
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<int> max_keys;
  std::optional<std::string> key_marker;
  std::optional<std::string> version_id_marker;
};
OperationRequest list_object_versions(const ListObjectVersionsInput& in);

struct HeadObjectInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  Conditions conditions;
  bool checksum_mode = false;  // x-amz-checksum-mode: ENABLED
  std::optional<int> part_number;
};
OperationRequest head_object(const HeadObjectInput& in);

// A byte range: [first, last] inclusive, or the last `suffix_length` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last{};  // none: to the end
  std::string header() const;           // "bytes=first-last" / "bytes=first-"
};

struct GetObjectInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<ByteRange> range;
  Conditions conditions;
  bool checksum_mode = false;
};
OperationRequest get_object(const GetObjectInput& in);

struct PutObjectInput {
  std::string bucket;
  std::string key;
  Body body;
  std::optional<crypto::ChecksumAlgorithm> checksum;
  // A checksum value the caller already has (base64); sent instead of computing one.
  std::optional<std::string> checksum_value;
  Conditions conditions;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> metadata;  // x-amz-meta-*
  HeaderList extra_headers;                     // content headers a copy carries over
};
OperationRequest put_object(const PutObjectInput& in);

// `encode_copy_source`-style text: "bucket/key" with the key percent-encoded except '/'.
std::string copy_source(const std::string& bucket, const std::string& key,
                        const std::optional<std::string>& version_id = std::nullopt);

struct CopyObjectInput {
  std::string bucket;  // destination
  std::string key;
  std::string copy_source;  // from copy_source()
  std::optional<std::string> copy_source_if_match;
  Conditions conditions;                                        // on the destination
  std::optional<std::string> metadata_directive;                // "COPY" / "REPLACE"
  std::optional<std::string> tagging_directive;                 // "COPY" / "REPLACE"
  std::optional<std::string> tagging;                           // sent (also empty) when present
  std::optional<crypto::ChecksumAlgorithm> checksum_algorithm;  // x-amz-checksum-algorithm
  HeaderList extra_headers;
  std::optional<TimePoint> copy_source_if_unmodified_since;  // an HTTP date
};
OperationRequest copy_object(const CopyObjectInput& in);

struct CreateMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::optional<crypto::ChecksumAlgorithm> checksum_algorithm;
  std::optional<std::string> checksum_type;  // "FULL_OBJECT" / "COMPOSITE"
  std::optional<std::string> content_type;
  std::map<std::string, std::string> metadata;
  HeaderList extra_headers;
};
OperationRequest create_multipart_upload(const CreateMultipartUploadInput& in);

struct UploadPartInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  int part_number = 0;
  Body body;
  std::optional<crypto::ChecksumAlgorithm> checksum;
  std::optional<std::string> checksum_value;
};
OperationRequest upload_part(const UploadPartInput& in);

struct UploadPartCopyInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  int part_number = 0;
  std::string copy_source;
  std::optional<ByteRange> copy_source_range;
  std::optional<std::string> copy_source_if_match;
  std::optional<TimePoint> copy_source_if_unmodified_since;  // an HTTP date
};
OperationRequest upload_part_copy(const UploadPartCopyInput& in);

struct ListPartsInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::optional<int> part_number_marker;
  std::optional<int> max_parts;
};
OperationRequest list_parts(const ListPartsInput& in);

struct CompleteMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;
  Conditions conditions;
  std::optional<std::string> checksum_type;  // x-amz-checksum-type
  std::optional<crypto::ChecksumAlgorithm> full_object_checksum_algorithm;
  std::optional<std::string> full_object_checksum;  // x-amz-checksum-<algorithm> of the whole object
};
OperationRequest complete_multipart_upload(const CompleteMultipartUploadInput& in);

struct AbortMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string upload_id;
};
OperationRequest abort_multipart_upload(const AbortMultipartUploadInput& in);

struct DeleteObjectInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> if_match;
};
OperationRequest delete_object(const DeleteObjectInput& in);

struct DeleteObjectsInput {
  std::string bucket;
  std::vector<ObjectIdentifier> objects;  // at most 1000
  bool quiet = false;
  // S3 demands an integrity value on this request: Content-MD5 always, and a checksum header
  // as well when an algorithm is given.
  std::optional<crypto::ChecksumAlgorithm> checksum;
};
// Fails with the index of the first object whose key or version cannot be written in XML.
std::expected<OperationRequest, std::size_t> delete_objects(const DeleteObjectsInput& in);

// What HeadObject and GetObject answer in their headers.
struct ObjectHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<TimePoint> last_modified;
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  std::optional<std::string> storage_class;
  std::optional<std::string> restore;
  std::optional<std::string> sse_customer_algorithm;
  std::optional<std::string> server_side_encryption;
  bool delete_marker = false;
  std::optional<int> parts_count;
  Checksums checksums;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_language;
  std::optional<std::string> cache_control;
  std::optional<std::string> expires;
  std::optional<std::string> content_range;
  std::map<std::string, std::string> metadata;  // x-amz-meta-* without the prefix, names lower case
};
ObjectHead read_object_head(int status, const HeaderList& headers);

// "bytes 0-9/443" -> {0, 9, 443}; the total may be "*".
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

struct PutResult {
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  Checksums checksums;
  std::optional<std::string> server_side_encryption;  // x-amz-server-side-encryption
  std::optional<std::string> sse_customer_algorithm;  // x-amz-server-side-encryption-customer-algorithm
};
PutResult read_put_result(const HeaderList& headers);

struct DeleteObjectResult {
  bool delete_marker = false;
  std::optional<std::string> version_id;
};
DeleteObjectResult read_delete_result(const HeaderList& headers);

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name);

}  // namespace qv::aws::s3
