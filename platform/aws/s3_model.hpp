#pragma once
// What the S3 operations return, as plain records. Texts are exactly as the service sent them
// (keys are never trimmed or normalised); ETags keep their quotes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/time_format.hpp"

namespace qv::aws::s3 {

// Stored checksums as returned in headers or bodies (base64 texts) and the checksum type
// ("FULL_OBJECT" or "COMPOSITE").
struct Checksums {
  std::optional<std::string> crc32;
  std::optional<std::string> crc32c;
  std::optional<std::string> crc64nvme;
  std::optional<std::string> sha256;
  std::optional<std::string> sha1;
  std::optional<std::string> type;
  bool operator==(const Checksums&) const = default;
};

struct Owner {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
};

struct Bucket {
  std::string name;
  std::optional<TimePoint> creation_date;
  std::optional<std::string> region;  // BucketRegion, when the service sends it
};

struct ListBucketsResult {
  std::vector<Bucket> buckets;
  Owner owner;
  std::optional<std::string> continuation_token;
};

struct RestoreStatus {
  bool in_progress = false;
  std::optional<TimePoint> expiry_date;
};

struct Object {
  std::string key;
  std::optional<TimePoint> last_modified;
  std::optional<std::string> etag;  // absent when the listing gave none; may be empty
  std::uint64_t size = 0;
  std::optional<std::string> storage_class;
  std::vector<std::string> checksum_algorithms;
  std::optional<std::string> checksum_type;
  Owner owner;
  std::optional<RestoreStatus> restore_status;
};

struct ListObjectsV2Result {
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<int> max_keys;
  std::optional<int> key_count;
  bool is_truncated = false;
  std::optional<std::string> continuation_token;
  std::optional<std::string> next_continuation_token;
  std::optional<std::string> start_after;
  std::vector<Object> contents;
  std::vector<std::string> common_prefixes;
};

// One row of a version listing: an object version or a delete marker, in the service's order.
struct ObjectVersion {
  bool is_delete_marker = false;
  std::string key;
  std::string version_id;  // "null" for the null version; a listed row without one is left out
  bool is_latest = false;
  std::optional<TimePoint> last_modified;
  std::string etag;        // empty for delete markers
  std::uint64_t size = 0;  // 0 for delete markers
  std::optional<std::string> storage_class;
  std::vector<std::string> checksum_algorithms;
  std::optional<std::string> checksum_type;
  Owner owner;
};

struct ListObjectVersionsResult {
  std::string bucket;
  std::string prefix;
  std::optional<std::string> delimiter;
  std::optional<int> max_keys;
  bool is_truncated = false;
  std::optional<std::string> key_marker;
  std::optional<std::string> version_id_marker;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_version_id_marker;
  std::vector<ObjectVersion> versions;
  std::vector<std::string> common_prefixes;
};

struct BucketVersioning {
  std::optional<std::string> status;      // "Enabled", "Suspended"; none when never enabled
  std::optional<std::string> mfa_delete;  // "Enabled", "Disabled"
};

struct CreateMultipartUploadResult {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::optional<TimePoint> date;  // the answer's Date header: the service's clock when it answered
};

struct Part {
  int part_number = 0;
  std::optional<TimePoint> last_modified;
  std::string etag;
  std::uint64_t size = 0;
  Checksums checksums;
};

struct ListPartsResult {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::optional<int> part_number_marker;
  std::optional<int> next_part_number_marker;
  std::optional<int> max_parts;
  bool is_truncated = false;
  std::vector<Part> parts;
  std::optional<std::string> checksum_algorithm;
  std::optional<std::string> checksum_type;
};

struct CompleteMultipartUploadResult {
  std::optional<std::string> location;
  std::string bucket;
  std::string key;
  std::string etag;  // may be empty (some servers); fall back to HeadObject
  Checksums checksums;
  // From the answer's headers.
  std::optional<std::string> version_id;              // x-amz-version-id
  std::optional<std::string> server_side_encryption;  // x-amz-server-side-encryption
  std::optional<std::string> sse_customer_algorithm;  // x-amz-server-side-encryption-customer-algorithm
};

// CopyObject's CopyObjectResult and UploadPartCopy's CopyPartResult.
struct CopyResult {
  std::string etag;
  std::optional<TimePoint> last_modified;
  Checksums checksums;
};

struct DeletedObject {
  std::string key;
  std::optional<std::string> version_id;
  bool delete_marker = false;
  std::optional<std::string> delete_marker_version_id;
};

struct DeleteObjectError {
  std::string key;
  std::optional<std::string> version_id;
  std::string code;
  std::string message;
};

struct DeleteObjectsResult {
  std::vector<DeletedObject> deleted;
  std::vector<DeleteObjectError> errors;
};

// The body of an S3 error answer (<Error>...</Error>), also found in a 200 answer of
// CompleteMultipartUpload, CopyObject and UploadPartCopy.
struct ErrorBody {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  std::optional<std::string> host_id;
  std::optional<std::string> region;    // AuthorizationHeaderMalformed
  std::optional<std::string> endpoint;  // PermanentRedirect
  std::optional<std::string> bucket;
  std::optional<std::string> key;
};

}  // namespace qv::aws::s3
