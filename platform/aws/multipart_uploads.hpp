#pragma once
// ListMultipartUploads: the request (one page, by prefix) and the reader of its answer. The
// raw exchange goes through S3Client::send.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/s3_model.hpp"
#include "platform/aws/s3_requests.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/aws/xml.hpp"

namespace qv::aws::s3 {

struct ListMultipartUploadsInput {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> key_marker;
  std::optional<std::string> upload_id_marker;
};
OperationRequest list_multipart_uploads(const ListMultipartUploadsInput& in);

struct MultipartUploadEntry {
  std::string key;
  std::string upload_id;
  std::optional<TimePoint> initiated;
  Owner initiator;  // who created the upload (an IAM user's ARN, or the owner's id)
  Owner owner;
};

struct ListMultipartUploadsResult {
  bool is_truncated = false;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_upload_id_marker;
  std::vector<MultipartUploadEntry> uploads;
};

// Malformed for another root, a key or upload id that is missing or not valid UTF-8.
XmlResult<ListMultipartUploadsResult> parse_list_multipart_uploads(std::string_view body);

}  // namespace qv::aws::s3
