#pragma once
// The S3 client: one per (account, region, purpose), shared by many requests at once. It
// resolves its endpoint once (the configured custom endpoint, else AWS_ENDPOINT_URL_S3 /
// AWS_ENDPOINT_URL, else the region's AWS endpoint), signs every attempt with SigV4 for its
// region, caches credentials (IdentityCache), computes request checksums when an operation
// asks for one, and retries transient failures (call.hpp). It never follows region redirects:
// a 301 or a wrong-region error comes back as a failure with x-amz-bucket-region, for the
// caller to learn the region and ask a client of that region.
//
// Every operation is a coroutine on the runtime; a failure is a CallFailure (failure.hpp).

#include <boost/asio/awaitable.hpp>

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
    TransportTimeouts timeouts;  // connect 10 s; set attempt or idle by purpose
    EnvLookup env = process_environment();
};

struct GetObjectOutput {
    s3::ObjectHead head;
    std::string body;  // when no sink was given
    std::uint64_t body_bytes = 0;
};

class S3Client : public std::enable_shared_from_this<S3Client> {
public:
    // Fails (Construction) for an invalid endpoint URL or override, an empty region, or a
    // missing transport or provider.
    static Outcome<std::shared_ptr<S3Client>> create(S3ClientConfig config);

    const std::string& region() const { return config_.region; }
    const Endpoint& endpoint() const { return endpoint_; }
    bool custom_endpoint() const { return custom_; }
    bool force_path_style() const { return config_.force_path_style; }

    using Awaitable = boost::asio::awaitable<Outcome<void>>;
    template <class T>
    using Call = boost::asio::awaitable<Outcome<T>>;

    Call<s3::ListBucketsResult> list_buckets(s3::ListBucketsInput in);
    // The bucket's region ("us-east-1" for an empty constraint).
    Call<std::string> get_bucket_location(std::string bucket);
    Call<s3::BucketVersioning> get_bucket_versioning(std::string bucket);
    Call<s3::ListObjectsV2Result> list_objects_v2(s3::ListObjectsV2Input in);
    Call<s3::ListObjectVersionsResult> list_object_versions(s3::ListObjectVersionsInput in);
    Call<s3::ObjectHead> head_object(s3::HeadObjectInput in);
    // Streams a 2xx body into `sink` (collects it into the output when `sink` is empty). A
    // ranged request answered with anything but 206 and the asked-for Content-Range fails
    // (Response) before a byte reaches the sink. A body cut off after bytes reached the sink is
    // not retried (the caller resumes); before that it is.
    Call<GetObjectOutput> get_object(s3::GetObjectInput in, BodySink sink);
    Call<s3::PutResult> put_object(s3::PutObjectInput in);
    Call<s3::CopyResult> copy_object(s3::CopyObjectInput in);
    Call<s3::CreateMultipartUploadResult> create_multipart_upload(s3::CreateMultipartUploadInput in);
    Call<s3::PutResult> upload_part(s3::UploadPartInput in);
    Call<s3::CopyResult> upload_part_copy(s3::UploadPartCopyInput in);
    Call<s3::ListPartsResult> list_parts(s3::ListPartsInput in);
    Call<s3::CompleteMultipartUploadResult> complete_multipart_upload(s3::CompleteMultipartUploadInput in);
    Awaitable abort_multipart_upload(s3::AbortMultipartUploadInput in);
    Call<s3::DeleteObjectResult> delete_object(s3::DeleteObjectInput in);
    Call<s3::DeleteObjectsResult> delete_objects(s3::DeleteObjectsInput in);

    // A presigned GET link (query-string SigV4, UNSIGNED-PAYLOAD) for this client's region,
    // endpoint, addressing and credentials; nothing is sent. `expires` is 1 s to 7 days.
    Call<std::string> presign_get_object(std::string bucket, std::string key, std::optional<std::string> version_id,
                                         std::chrono::seconds expires);

    // The raw exchange behind every operation, for callers with needs the records do not cover.
    Call<TransportResponse> send(s3::OperationRequest op, BodySink sink, HeadCheck head_check,
                                 std::function<bool(const TransportResponse&, CallFailure&)> error_in_success);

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
