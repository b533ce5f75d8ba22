/*
 * Turns typed S3 calls into signed HTTP exchanges and their answers into typed results. The
 * operations build an OperationRequest and pass it to send, which computes the body's integrity
 * values once, then hands call_with_retry a prepare step that fetches credentials, signs and
 * builds the HTTP request. The answer is read from XML through parsed, or from the headers alone.
 * All calls of one client share its identity cache and retry quota. Presigning is the exception:
 * it uses the same credentials and addressing but sends nothing.
 */
#include "platform/aws/s3_client.hpp"

#include <fstream>

#include "platform/aws/xml.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::aws {

using boost::asio::awaitable;

// Construction is the class that is_transient never repeats, so a failed lookup ends the call
// instead of being tried again with the same provider.
CallFailure credentials_failure(const std::string& operation, CredentialsError error) {
  CallFailure f;
  f.failure_class = FailureClass::Construction;
  f.operation = operation;
  f.message = "could not get credentials: " + error.message;
  f.source = std::move(error.source);
  return f;
}

namespace {

CallFailure construction(const std::string& op, std::string message) {
  CallFailure f;
  f.failure_class = FailureClass::Construction;
  f.operation = op;
  f.message = std::move(message);
  return f;
}

// For answers that arrived but make no sense. Status and headers are kept, so the caller can still
// see what the service sent along with the unreadable body.
CallFailure unreadable(const std::string& op, const http::Response& r, std::string detail) {
  CallFailure f;
  f.failure_class = FailureClass::Response;
  f.operation = op;
  f.status = r.status;
  f.headers = r.headers;
  f.message = "the answer could not be read: " + detail;
  return f;
}

// The request id is taken from the header first and replaced only if the error document has one.
// An answer without a readable document, such as the one to a HEAD request, therefore still yields
// an id when the header is there.
void read_s3_error(CallFailure& f, std::string_view body) {
  f.request_id = f.header("x-amz-request-id");
  if (auto e = s3::parse_error(body)) {
    f.code = e->code;
    f.service_message = e->message;
    if (e->request_id) f.request_id = e->request_id;
  }
}

// Fills f and returns true only if the XML was a well-formed error document under a success
// status. Any other parse failure returns false and leaves f untouched, so that parsed can report
// it later as unreadable.
bool error_document(const XmlFailure& x, CallFailure& f) {
  if (x.kind != XmlFailure::Kind::ErrorDocument || !x.error) return false;
  f.code = x.error->code;
  f.service_message = x.error->message;
  f.request_id = x.error->request_id;
  return true;
}

// Reads the checksum (and, for SHA-256, the payload hash) of a file range. Blocking.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> checksum_file(
    const s3::Body& body, crypto::ChecksumAlgorithm algorithm) {
  std::ifstream in(body.path, std::ios::binary);
  if (!in) return std::unexpected("could not open the body file");
  in.seekg(static_cast<std::streamoff>(body.offset));
  crypto::Checksum sum(algorithm);
  std::vector<char> buf(1 << 20);
  std::uint64_t left = body.length;
  // Reads the range in pieces of at most 1 MiB, so a range of 2.5 MiB takes two full reads and one
  // of half a MiB. A short read means that the file ends inside the range and fails the whole
  // checksum. A length of 0 skips the loop and gives the checksum of no bytes.
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    if (static_cast<std::size_t>(in.gcount()) != n) return std::unexpected("the body file is shorter than the range");
    sum.update(crypto::ByteView(buf.data(), n));
    left -= n;
  }
  std::string value = sum.finish_base64();
  std::optional<std::string> payload;
  // The signature needs the same digest in hex, so the base64 text is decoded instead of reading
  // the file a second time. The decoding is not tested because the text was produced just above.
  if (algorithm == crypto::ChecksumAlgorithm::Sha256) payload = crypto::hex_encode(*crypto::base64_decode(value));
  return std::pair{std::move(value), std::move(payload)};
}

using FileChecksum = std::expected<std::pair<std::string, std::optional<std::string>>, std::string>;

// A plain function (not a coroutine) so that the job's captures live in the job, not in a
// coroutine frame's nested scope.
boost::asio::awaitable<FileChecksum> checksum_file_async(s3::Body body, crypto::ChecksumAlgorithm algorithm) {
  return rt::spawn_blocking([body = std::move(body), algorithm] { return checksum_file(body, algorithm); });
}

http::RequestBody to_http(const s3::Body& body) {
  switch (body.kind) {
    case s3::Body::Kind::None:
      break;
    case s3::Body::Kind::Memory:
      return body.memory_body();
    case s3::Body::Kind::File:
      return http::RequestBody::from_file(body.path, body.offset, body.length);
  }
  return {};
}

// Largest 2xx body an operation collects into memory.
constexpr std::size_t kMaxCollectedBody = 256u << 20;

}  // namespace

// Checks everything that can be wrong with the configuration before a client exists, so send can
// use the transport, provider and endpoint without testing them.
Outcome<std::shared_ptr<S3Client>> S3Client::create(S3ClientConfig config) {
  if (config.region.empty()) return std::unexpected(construction("S3", "no region is set"));
  if (!config.transport || !config.credentials)
    return std::unexpected(construction("S3", "a transport and a credentials provider are required"));
  std::optional<Endpoint> configured;
  if (config.endpoint_url) {
    auto e = parse_endpoint_url(*config.endpoint_url);
    if (!e) return std::unexpected(construction("S3", std::string(endpoint_problem_text(e.error()))));
    configured = std::move(*e);
  }
  // An endpoint from the configuration has already been parsed at this point, which is why a
  // failure here is reported under the names of the environment variables.
  auto resolved = resolve_service_endpoint(Service::S3, config.region, configured, config.env);
  if (!resolved)
    return std::unexpected(construction(
        "S3", "AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL: " + std::string(endpoint_problem_text(resolved.error()))));
  return std::shared_ptr<S3Client>(new S3Client(std::move(config), resolved->endpoint, resolved->custom));
}

// The credentials are read from the member config_ because the parameter has been moved from by
// then. This relies on config_ being declared before identity_, as members are initialised in
// declaration order.
S3Client::S3Client(S3ClientConfig config, Endpoint endpoint, bool custom)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      custom_(custom),
      identity_(std::make_shared<IdentityCache>(config_.credentials)),
      quota_(std::make_shared<RetryQuota>()) {}

awaitable<Outcome<http::Response>> S3Client::send(s3::OperationRequest op, http::BodySink sink,
                                                  http::HeadersStep on_headers, ErrorInSuccess eis,
                                                  CallOptions options) {
  // Keeps the client alive until the exchange has ended, even if the caller drops its last
  // reference. It needs a client that is owned by a shared_ptr, which is what create returns.
  auto self = shared_from_this();
  const std::string name = op.name;
  // Integrity values of the body are computed once, before the first attempt. A body with a
  // checksum header is sent UNSIGNED-PAYLOAD (the service checks the bytes against that
  // header), a file body always; only a memory body without a checksum is signed with its
  // SHA-256. Plain http reaches loopback endpoints only (endpoint.hpp).
  std::string payload_hash(kEmptyPayloadHash);
  std::optional<FileChecksum> file_sum;
  if (op.body.kind == s3::Body::Kind::Memory) {
    const std::string& bytes = op.body.memory();
    if (op.content_md5) op.headers.emplace_back("Content-MD5", crypto::base64_encode(crypto::md5(bytes)));
    if (op.checksum) {
      std::string value = crypto::checksum_base64(*op.checksum, bytes);
      // For SHA-256 the checksum is the payload hash too, so its hex form is signed and the bytes
      // are hashed once. Another algorithm cannot stand in for it, and the signature then says
      // UNSIGNED-PAYLOAD.
      payload_hash = *op.checksum == crypto::ChecksumAlgorithm::Sha256
                         ? crypto::hex_encode(*crypto::base64_decode(value))
                         : std::string(kUnsignedPayload);
      op.headers.emplace_back("x-amz-sdk-checksum-algorithm",
                              std::string(crypto::checksum_algorithm_name(*op.checksum)));
      op.headers.emplace_back(std::string(crypto::checksum_header_name(*op.checksum)), std::move(value));
    } else if (op.checksum_sent) {
      payload_hash = std::string(kUnsignedPayload);
    } else {
      payload_hash = crypto::hex_encode(crypto::sha256(bytes));
    }
  } else if (op.body.kind == s3::Body::Kind::File) {
    payload_hash = std::string(kUnsignedPayload);
    if (op.checksum) {
      // Reads the whole range from disk before the first byte is sent, on the blocking pool. A
      // missing or shortened file ends the call here, with no attempt made.
      file_sum = co_await checksum_file_async(op.body, *op.checksum);
      if (!*file_sum) co_return std::unexpected(construction(name, file_sum->error()));
      op.headers.emplace_back("x-amz-sdk-checksum-algorithm",
                              std::string(crypto::checksum_algorithm_name(*op.checksum)));
      op.headers.emplace_back(std::string(crypto::checksum_header_name(*op.checksum)), (*file_sum)->first);
      // Set only for SHA-256; the digest then replaces UNSIGNED-PAYLOAD, as for a memory body.
      if ((*file_sum)->second) payload_hash = *(*file_sum)->second;
    }
  }
  const S3Target target = s3_target(endpoint_, config_.force_path_style, op.bucket, op.key);
  // The URL and the signature are both derived from op.query, so the two must not be changed
  // separately: a parameter added to just one of them would make the signature fail.
  const std::string url = target.url(canonical_query_string(op.query));

  CallSpec spec;
  spec.operation = name;
  spec.read_error = read_s3_error;
  spec.error_in_success = std::move(eis);
  // Empties the cache, so the next call to get asks the provider again instead of returning the
  // refused credentials.
  spec.on_credentials_refused = [self] { self->identity_->invalidate(); };
  spec.options = options;
  // Builds a complete request on each call and leaves op as it was, so one call does not inherit
  // signature headers from another. The lambda is a coroutine: its captures live in the lambda
  // object, which must exist until the awaitable has finished. It moves into spec and from there
  // into the retry call.
  spec.prepare = [self, op, target, url, payload_hash, sink, on_headers,
                  on_body_read = options.on_body_read]() -> awaitable<Outcome<http::Request>> {
    std::optional<CredentialsOutcome> creds;
    // Asked for here and not once at the start of send, so that a request prepared after an
    // invalidation or an expiry gets new credentials.
    creds = co_await self->identity_->get();
    if (!*creds) co_return std::unexpected(credentials_failure(op.name, std::move(creds->error())));
    SignableRequest sr{op.method, target.authority, target.encoded_path, op.query, op.headers, payload_hash};
    // Signed with the current time, because S3 refuses signatures whose time is too far from its
    // own.
    sign_request(sr, **creds, {self->config_.region, "s3", std::chrono::system_clock::now()}, true);
    http::Request t;
    t.method = op.method;
    t.url = url;
    t.headers = std::move(sr.headers);
    t.body = to_http(op.body);
    t.sink = sink;
    t.on_headers = on_headers;
    t.on_body_read = on_body_read;
    t.timeouts = self->config_.timeouts;
    t.max_memory_body = kMaxCollectedBody;
    t.fresh_connection = op.fresh_connection;
    co_return t;
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await call_with_retry(*config_.transport, config_.retry, *quota_, std::move(spec));
  co_return std::move(*r);
}

namespace {

// Takes r by reference and leaves a successful response in place, so callers such as
// create_multipart_upload can still read its headers afterwards. A transport or service failure is
// passed on before the parser sees any body.
template <class T, class F>
Outcome<T> parsed(const std::string& op, Outcome<http::Response>& r, F parse) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto v = parse(r->body);
  if (!v) return std::unexpected(unreadable(op, *r, v.error().detail));
  return std::move(*v);
}

}  // namespace

S3Client::Call<s3::ListBucketsResult> S3Client::list_buckets(s3::ListBucketsInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::list_buckets(in), {}, {}, {}, options);
  co_return parsed<s3::ListBucketsResult>("ListBuckets", *r, s3::parse_list_buckets);
}

S3Client::Call<std::string> S3Client::get_bucket_location(std::string bucket, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::get_bucket_location(bucket), {}, {}, {}, options);
  co_return parsed<std::string>("GetBucketLocation", *r, s3::parse_bucket_location);
}

S3Client::Call<s3::BucketVersioning> S3Client::get_bucket_versioning(std::string bucket, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::get_bucket_versioning(bucket), {}, {}, {}, options);
  co_return parsed<s3::BucketVersioning>("GetBucketVersioning", *r, s3::parse_bucket_versioning);
}

S3Client::Call<s3::ListObjectsV2Result> S3Client::list_objects_v2(s3::ListObjectsV2Input in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::list_objects_v2(in), {}, {}, {}, options);
  co_return parsed<s3::ListObjectsV2Result>("ListObjectsV2", *r, s3::parse_list_objects_v2);
}

S3Client::Call<s3::ListObjectVersionsResult> S3Client::list_object_versions(s3::ListObjectVersionsInput in,
                                                                            CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::list_object_versions(in), {}, {}, {}, options);
  co_return parsed<s3::ListObjectVersionsResult>("ListObjectVersions", *r, s3::parse_list_object_versions);
}

S3Client::Call<s3::ObjectHead> S3Client::head_object(s3::HeadObjectInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::head_object(in), {}, {}, {}, options);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  // A HEAD answer has no body, so everything comes from the status and the headers.
  co_return s3::read_object_head((*r)->status, (*r)->headers);
}

namespace {

// A ranged read must be answered 206 with the range asked for; a 200 carries the whole object
// from its first byte and must never be taken for the range. `exact`: the last byte must be the
// asked-for one (a streamed read fills a part of known size); otherwise a range running past the
// object's end may end at its last byte. Answers outside 200-299 pass: they are failures anyway.
std::expected<void, std::string> check_range(const s3::ByteRange& range, bool exact, int status,
                                             const HeaderList& headers) {
  if (status < 200 || status > 299) return {};
  if (status != 206)
    return std::unexpected("a ranged read was answered with status " + std::to_string(status) +
                           " instead of 206 (the whole object?)");
  auto cr = s3::parse_content_range(s3::header_value(headers, "Content-Range").value_or(""));
  if (!cr || cr->first != range.first) return std::unexpected("a ranged read was answered with another Content-Range");
  // If bytes 0-99 are asked of an object of 50 bytes, the answer is 0-49/50: its last byte is the
  // object's last one and lies before 99, so it is accepted unless exact is set. An unknown total
  // cannot prove that the object ended, and a last byte beyond the one asked for is refused as
  // well. A range without a last byte skips this test.
  if (range.last && cr->last != *range.last) {
    const bool object_ends_first = cr->total && cr->last + 1 == *cr->total && cr->last < *range.last;
    if (exact || !object_ends_first) return std::unexpected("a ranged read was answered with another Content-Range");
  }
  if (exact) {
    // Both ends are inclusive, so 100-199 must come with a Content-Length of 100. A missing
    // Content-Length is accepted.
    const std::uint64_t length = cr->last - cr->first + 1;
    auto declared = s3::header_value(headers, "Content-Length");
    if (declared && *declared != std::to_string(length))
      return std::unexpected("a ranged read was answered with a body of another length");
  }
  return {};
}

// The bytes a streamed read may deliver, learned from the head of each attempt.
struct StreamLimit {
  std::optional<std::uint64_t> expected;  // none: the answer does not say
  std::uint64_t delivered = 0;
  bool exceeded = false;
};

// A ranged answer is measured by its Content-Range, a whole object by its Content-Length. An empty
// result means that the length is unknown, and get_object_stream then checks neither for too many
// bytes nor for too few.
std::optional<std::uint64_t> expected_length(const std::optional<s3::ByteRange>& range, const HeaderList& headers) {
  if (range) {
    if (auto cr = s3::parse_content_range(s3::header_value(headers, "Content-Range").value_or("")))
      return cr->last - cr->first + 1;
    return std::nullopt;
  }
  auto declared = s3::header_value(headers, "Content-Length");
  if (!declared || declared->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *declared) {
    // Tested before multiplying: n may be at most 1844674407370955160, so that ten times n plus a
    // digit of 9 still fits in 64 bits. Longer numbers, signs and spaces make the length unknown
    // instead of wrong.
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

S3Client::Call<GetObjectOutput> S3Client::get_object(s3::GetObjectInput in, CallOptions options) {
  const std::optional<s3::ByteRange> range = in.range;
  http::HeadersStep check;
  // Not exact, as the caller learns the real size from body_bytes. Checking at the headers refuses
  // a wrong answer before its body is collected into memory.
  if (range) check = [range](int status, const HeaderList& h) { return check_range(*range, false, status, h); };
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::get_object(in), {}, check, {}, options);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  GetObjectOutput out;
  out.head = s3::read_object_head((*r)->status, (*r)->headers);
  out.body = std::move((*r)->body);
  out.body_bytes = (*r)->body_bytes;
  co_return out;
}

S3Client::Call<GetObjectOutput> S3Client::get_object_stream(s3::GetObjectInput in, http::BodySink sink,
                                                            CallOptions options) {
  if (!sink) co_return std::unexpected(construction("GetObject", "a streamed read needs a sink"));
  const std::optional<s3::ByteRange> range = in.range;
  // Shared by the header check, the sink and this coroutine: the first sets the expected length,
  // the second counts, and the last reads both after the exchange.
  auto limit = std::make_shared<StreamLimit>();
  // Runs once per attempt, before its first body byte: every attempt starts the count over.
  http::HeadersStep check = [range, limit](int status, const HeaderList& h) -> std::expected<void, std::string> {
    *limit = StreamLimit{};
    if (range) {
      if (auto ok = check_range(*range, true, status, h); !ok) return ok;
    }
    limit->expected = expected_length(range, h);
    return {};
  };
  http::BodySink guarded = [sink, limit](http::BodyChunk chunk) -> awaitable<std::expected<void, std::string>> {
    // Tested before the chunk is handed on, so the caller's sink never gets a byte past the limit.
    // With 100 expected and 80 delivered, a chunk of 30 is refused as a whole, including the 20
    // bytes that would have fitted.
    if (limit->expected && limit->delivered + chunk.size() > *limit->expected) {
      limit->exceeded = true;
      co_return std::unexpected(std::string("the answer holds more bytes than it announced"));
    }
    // Counted before the call because the chunk is moved into the sink.
    limit->delivered += chunk.size();
    std::optional<std::expected<void, std::string>> stored;
    stored = co_await sink(std::move(chunk));
    co_return std::move(*stored);
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::get_object(in), guarded, check, {}, options);
  if (!*r) {
    CallFailure f = std::move(r->error());
    // The exchange failed because guarded refused a chunk, not because the caller's sink did. The
    // flag tells the two apart, and the failure is rewritten as a bad answer from the service.
    if (limit->exceeded) {
      f.failure_class = FailureClass::Response;
      f.message = "the answer could not be read: it holds more bytes than the range asked for";
    }
    co_return std::unexpected(std::move(f));
  }
  // The opposite case: the exchange succeeded but brought fewer bytes than announced. Without this
  // test a truncated object would be reported as complete, with its bytes already in the sink.
  if (limit->expected && (*r)->body_bytes != *limit->expected)
    co_return std::unexpected(unreadable("GetObject", **r, "the body ended before the announced length"));
  GetObjectOutput out;
  out.head = s3::read_object_head((*r)->status, (*r)->headers);
  out.body_bytes = (*r)->body_bytes;
  co_return out;
}

S3Client::Call<s3::PutResult> S3Client::put_object(s3::PutObjectInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::put_object(in), {}, {}, {}, options);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return s3::read_put_result((*r)->headers);
}

S3Client::Call<s3::CopyResult> S3Client::copy_object(s3::CopyObjectInput in, CallOptions options) {
  // S3 can answer a copy with status 200 and put an error document in the body. This step finds it
  // and fills in the code, so the answer can be treated as a service failure. Other unreadable
  // bodies return false here and are reported by parsed below.
  auto eis = [](const http::Response& r, CallFailure& f) {
    auto p = s3::parse_copy_object(r.body);
    return !p && error_document(p.error(), f);
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::copy_object(in), {}, {}, eis, options);
  co_return parsed<s3::CopyResult>("CopyObject", *r, s3::parse_copy_object);
}

S3Client::Call<s3::CreateMultipartUploadResult> S3Client::create_multipart_upload(s3::CreateMultipartUploadInput in,
                                                                                  CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::create_multipart_upload(in), {}, {}, {}, options);
  auto out = parsed<s3::CreateMultipartUploadResult>("CreateMultipartUpload", *r, s3::parse_create_multipart_upload);
  if (out) {
    // The service's own clock at the time of the answer, available only as a header. A missing
    // Date leaves the field as the parser set it.
    if (auto date = (*r)->header("Date")) out->date = parse_http_date(*date);
  }
  co_return out;
}

S3Client::Call<s3::PutResult> S3Client::upload_part(s3::UploadPartInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::upload_part(in), {}, {}, {}, options);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return s3::read_put_result((*r)->headers);
}

S3Client::Call<s3::CopyResult> S3Client::upload_part_copy(s3::UploadPartCopyInput in, CallOptions options) {
  // Parts are copied under the same rule as whole objects: a 200 may still carry an error
  // document.
  auto eis = [](const http::Response& r, CallFailure& f) {
    auto p = s3::parse_upload_part_copy(r.body);
    return !p && error_document(p.error(), f);
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::upload_part_copy(in), {}, {}, eis, options);
  co_return parsed<s3::CopyResult>("UploadPartCopy", *r, s3::parse_upload_part_copy);
}

S3Client::Call<s3::ListPartsResult> S3Client::list_parts(s3::ListPartsInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::list_parts(in), {}, {}, {}, options);
  co_return parsed<s3::ListPartsResult>("ListParts", *r, s3::parse_list_parts);
}

S3Client::Call<s3::CompleteMultipartUploadResult> S3Client::complete_multipart_upload(
    s3::CompleteMultipartUploadInput in, CallOptions options) {
  // Completion can fail after the 200 status has been sent, so the body decides here too.
  auto eis = [](const http::Response& r, CallFailure& f) {
    auto p = s3::parse_complete_multipart_upload(r.body);
    return !p && error_document(p.error(), f);
  };
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::complete_multipart_upload(in), {}, {}, eis, options);
  auto out =
      parsed<s3::CompleteMultipartUploadResult>("CompleteMultipartUpload", *r, s3::parse_complete_multipart_upload);
  if (out) {
    // The version id and the encryption settings are sent as headers, not in the XML, so they are
    // added to the parsed result. This runs only when out holds a value, which also means that r
    // holds a response.
    const s3::PutResult headers = s3::read_put_result((*r)->headers);
    out->version_id = headers.version_id;
    out->server_side_encryption = headers.server_side_encryption;
    out->sse_customer_algorithm = headers.sse_customer_algorithm;
  }
  co_return out;
}

S3Client::Awaitable S3Client::abort_multipart_upload(s3::AbortMultipartUploadInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::abort_multipart_upload(in), {}, {}, {}, options);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return Outcome<void>{};
}

S3Client::Call<s3::DeleteObjectResult> S3Client::delete_object(s3::DeleteObjectInput in, CallOptions options) {
  std::optional<Outcome<http::Response>> r;
  r = co_await send(s3::delete_object(in), {}, {}, {}, options);
  if (!*r) co_return std::unexpected(std::move(r->error()));
  co_return s3::read_delete_result((*r)->headers);
}

S3Client::Call<s3::DeleteObjectsResult> S3Client::delete_objects(s3::DeleteObjectsInput in, CallOptions options) {
  auto op = s3::delete_objects(in);
  // A key that XML cannot express stops the whole batch before anything is sent; the number in the
  // message is the one list entry that failed.
  if (!op)
    co_return std::unexpected(construction(
        "DeleteObjects", "the key of entry " + std::to_string(op.error()) + " cannot be written in an XML request"));
  std::optional<Outcome<http::Response>> r;
  r = co_await send(std::move(*op), {}, {}, {}, options);
  // A success here means that the batch was answered, not that each key was deleted: S3 reports
  // failures of single keys inside the result.
  co_return parsed<s3::DeleteObjectsResult>("DeleteObjects", *r, s3::parse_delete_objects);
}

S3Client::Call<std::string> S3Client::presign_get_object(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         std::chrono::seconds expires) {
  // The upper bound is 7 * 24 * 3600 = 604800 seconds, the longest life that Signature Version 4
  // allows for a link. Zero and negative values are refused too.
  if (expires.count() < 1 || expires.count() > 604800)
    co_return std::unexpected(construction("GetObject", "a presigned link lasts 1 second to 7 days"));
  std::optional<CredentialsOutcome> creds;
  // A link signed with temporary credentials stops working when they expire, even if expires
  // reaches further.
  creds = co_await identity_->get();
  if (!*creds) co_return std::unexpected(credentials_failure("GetObject", std::move(creds->error())));
  const S3Target target = s3_target(endpoint_, config_.force_path_style, bucket, key);
  SignableRequest sr{"GET", target.authority, target.encoded_path, {}, {}, std::string(kUnsignedPayload)};
  // Added before signing because the signature covers the query; a version id appended to the
  // finished link would invalidate it.
  if (version_id) sr.query.emplace_back("versionId", *version_id);
  presign_request(sr, **creds, {config_.region, "s3", std::chrono::system_clock::now()}, expires);
  // Built from sr.query after signing, so that the link has the same parameters that
  // presign_request worked on.
  co_return target.url(canonical_query_string(sr.query));
}

}  // namespace qv::aws
