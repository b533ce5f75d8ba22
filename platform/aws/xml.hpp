#pragma once
// Readers of the XML answers of S3 and STS, and writers of S3's XML request bodies. Pure: text
// in, records out. Keys and other texts are kept byte for byte (no end-of-line or white-space
// normalisation); a listing answered with EncodingType "url" is decoded. A text that is not
// valid UTF-8 fails the whole answer with a reason naming the element, rather than passing on
// bytes that cannot be shown, stored or sent back.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/s3_model.hpp"

namespace qv::aws {

struct XmlFailure {
  enum class Kind {
    Malformed,      // not XML, wrong root element, missing or invalid field
    ErrorDocument,  // the body is an <Error> document (e.g. inside a 200 answer)
  };
  Kind kind = Kind::Malformed;
  std::string detail;                  // "ListBucketResult/Contents/Key is not valid UTF-8", ...
  std::optional<s3::ErrorBody> error;  // for ErrorDocument
};

template <class T>
using XmlResult = std::expected<T, XmlFailure>;

namespace s3 {

XmlResult<ListBucketsResult> parse_list_buckets(std::string_view body);
// The LocationConstraint text: empty means us-east-1, "EU" means eu-west-1 (both mapped here).
XmlResult<std::string> parse_bucket_location(std::string_view body);
XmlResult<BucketVersioning> parse_bucket_versioning(std::string_view body);
XmlResult<ListObjectsV2Result> parse_list_objects_v2(std::string_view body);
XmlResult<ListObjectVersionsResult> parse_list_object_versions(std::string_view body);
XmlResult<CreateMultipartUploadResult> parse_create_multipart_upload(std::string_view body);
XmlResult<ListPartsResult> parse_list_parts(std::string_view body);
// An <Error> body gives Kind::ErrorDocument: the answer failed although its status was 200.
XmlResult<CompleteMultipartUploadResult> parse_complete_multipart_upload(std::string_view body);
XmlResult<CopyResult> parse_copy_object(std::string_view body);       // CopyObjectResult
XmlResult<CopyResult> parse_upload_part_copy(std::string_view body);  // CopyPartResult
XmlResult<DeleteObjectsResult> parse_delete_objects(std::string_view body);
// The error document of a failed answer; nothing when the body is not one (empty, HTML, ...).
std::optional<ErrorBody> parse_error(std::string_view body);

// Escapes text for an XML element: & < > " ' and, so that servers cannot normalise them away,
// CR, LF, TAB and the other C0 controls as character references. Fails (nothing) for a text
// that cannot be carried at all (NUL, U+FFFE, U+FFFF, invalid UTF-8).
std::optional<std::string> xml_escape(std::string_view text);

struct ObjectIdentifier {
  std::string key;
  std::optional<std::string> version_id{};
  std::optional<std::string> etag{};  // conditional delete of this entry
};
// <Delete><Quiet>..</Quiet><Object><Key>..</Key><VersionId>..</VersionId></Object>...</Delete>.
// Fails with the index of the first entry whose key cannot be written.
std::expected<std::string, std::size_t> delete_objects_body(const std::vector<ObjectIdentifier>& objects, bool quiet);

struct CompletedPart {
  int part_number = 0;
  std::string etag;
  Checksums checksums;  // the part's checksum values to send back, when the upload has them
};
std::string complete_multipart_upload_body(const std::vector<CompletedPart>& parts);

}  // namespace s3

namespace sts {

struct AssumeRoleResult {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::optional<TimePoint> expiration;
  std::optional<std::string> assumed_role_arn;
  std::optional<std::string> assumed_role_id;
  bool has_credentials = false;  // false when the answer had no Credentials element
};

struct CallerIdentity {
  std::string account;
  std::string arn;
  std::string user_id;
};

struct ErrorBody {
  std::string type;  // "Sender" / "Receiver"
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
};

XmlResult<AssumeRoleResult> parse_assume_role(std::string_view body);
XmlResult<CallerIdentity> parse_get_caller_identity(std::string_view body);
std::optional<ErrorBody> parse_error(std::string_view body);

}  // namespace sts

}  // namespace qv::aws
