#pragma once
// The S3 client: one per (account, region, purpose), shared by many requests at once. It
// resolves its endpoint once (the configured custom endpoint, else AWS_ENDPOINT_URL_S3 /
// AWS_ENDPOINT_URL, else the region's AWS endpoint), signs every attempt with SigV4 for its
// region, caches credentials (IdentityCache), computes request checksums when an operation
// asks for one, and retries transient failures (retry.hpp). It never follows region redirects:
// a 301 or a wrong-region error comes back as a failure with x-amz-bucket-region, for the
// caller to learn the region and ask a client of that region.
//
// Every operation is a coroutine on the runtime; a failure is a CallFailure (failure.hpp).

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/aws/call.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_requests.hpp"
#include "platform/aws/transport.hpp"

namespace qv::aws {

struct S3ClientConfig {
  std::string region;
  SharedCredentialsProvider credentials;
  std::shared_ptr<Transport> transport;
  std::optional<std::string> endpoint_url;  // custom S3-compatible endpoint
  bool force_path_style = false;
  RetryPolicy retry;
  // Connect 10 s, no attempt or idle limit unless set (by purpose).
  http::Timeouts timeouts{std::chrono::seconds(10), std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  EnvLookup env = process_environment();
};

struct GetObjectOutput {
  s3::ObjectHead head;
  std::string body;  // get_object only; empty for get_object_stream
  std::uint64_t body_bytes = 0;
};

// Recognises an error document in a 2xx answer (see CallSpec::error_in_success).
using ErrorInSuccess = std::function<bool(const http::Response&, CallFailure&)>;

class S3Client : public std::enable_shared_from_this<S3Client> {
 public:
  // Fails (Construction) for an invalid endpoint URL or override, an empty region, or a
  // missing transport or provider.
  static Outcome<std::shared_ptr<S3Client>> create(S3ClientConfig config);

  const std::string& region() const { return config_.region; }
  const Endpoint& endpoint() const { return endpoint_; }
  bool custom_endpoint() const { return custom_; }
  bool force_path_style() const { return config_.force_path_style; }
  // The limits every request's attempt runs under.
  const http::Timeouts& timeouts() const { return config_.timeouts; }

  using Awaitable = boost::asio::awaitable<Outcome<void>>;
  template <class T>
  using Call = boost::asio::awaitable<Outcome<T>>;

  // Every operation takes CallOptions last: a transfer call that its own loop retries passes
  // {.client_retry = false} (retry.hpp).
  Call<s3::ListBucketsResult> list_buckets(s3::ListBucketsInput in, CallOptions options = {});
  // The bucket's region ("us-east-1" for an empty constraint).
  Call<std::string> get_bucket_location(std::string bucket, CallOptions options = {});
  Call<s3::BucketVersioning> get_bucket_versioning(std::string bucket, CallOptions options = {});
  Call<s3::ListObjectsV2Result> list_objects_v2(s3::ListObjectsV2Input in, CallOptions options = {});
  Call<s3::ListObjectVersionsResult> list_object_versions(s3::ListObjectVersionsInput in, CallOptions options = {});
  Call<s3::ObjectHead> head_object(s3::HeadObjectInput in, CallOptions options = {});
  // Collects a 2xx body into the output. A ranged request answered with anything but 206
  // and a Content-Range starting at the asked-for byte (ending there, or at the object's
  // end when the range runs past it) fails (Response) before the body is read.
  Call<GetObjectOutput> get_object(s3::GetObjectInput in, CallOptions options = {});
  // Streams a 2xx body into `sink` as it arrives, in chunks of at most the HTTP client's
  // buffer limit; nothing of the body is held in memory. A ranged request must be answered
  // 206 with a Content-Range whose first and last byte are the asked-for ones (and a
  // Content-Length of that range, when given); anything else fails (Response) before a byte
  // reaches the sink, and the sink never gets more bytes than the range holds. A body cut
  // off after bytes reached the sink is not retried (the caller resumes); before that it is.
  Call<GetObjectOutput> get_object_stream(s3::GetObjectInput in, http::BodySink sink, CallOptions options = {});
  Call<s3::PutResult> put_object(s3::PutObjectInput in, CallOptions options = {});
  Call<s3::CopyResult> copy_object(s3::CopyObjectInput in, CallOptions options = {});
  Call<s3::CreateMultipartUploadResult> create_multipart_upload(s3::CreateMultipartUploadInput in,
                                                                CallOptions options = {});
  Call<s3::PutResult> upload_part(s3::UploadPartInput in, CallOptions options = {});
  Call<s3::CopyResult> upload_part_copy(s3::UploadPartCopyInput in, CallOptions options = {});
  Call<s3::ListPartsResult> list_parts(s3::ListPartsInput in, CallOptions options = {});
  Call<s3::CompleteMultipartUploadResult> complete_multipart_upload(s3::CompleteMultipartUploadInput in,
                                                                    CallOptions options = {});
  Awaitable abort_multipart_upload(s3::AbortMultipartUploadInput in, CallOptions options = {});
  Call<s3::DeleteObjectResult> delete_object(s3::DeleteObjectInput in, CallOptions options = {});
  Call<s3::DeleteObjectsResult> delete_objects(s3::DeleteObjectsInput in, CallOptions options = {});

  // A presigned GET link (query-string SigV4, UNSIGNED-PAYLOAD) for this client's region,
  // endpoint, addressing and credentials; nothing is sent. `expires` is 1 s to 7 days.
  Call<std::string> presign_get_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                       std::chrono::seconds expires);

  // The raw exchange behind every operation, for callers with needs the records do not cover:
  // an optional sink and head step for a 2xx answer, and an error-document check.
  Call<http::Response> send(s3::OperationRequest op, http::BodySink sink, http::HeadersStep on_headers,
                            ErrorInSuccess error_in_success, CallOptions options = {});

 private:
  explicit S3Client(S3ClientConfig config, Endpoint endpoint, bool custom);

  S3ClientConfig config_;
  Endpoint endpoint_;
  bool custom_;
  std::shared_ptr<IdentityCache> identity_;
  std::shared_ptr<RetryQuota> quota_;
};

// Turns a credentials refusal into the Construction failure of an operation, keeping the
// provider's attached error as the failure's source.
CallFailure credentials_failure(const std::string& operation, CredentialsError error);

}  // namespace qv::aws
