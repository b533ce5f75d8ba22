#include "platform/aws/call.hpp"

#include <algorithm>
#include <random>

#include "platform/runtime/runtime.hpp"
#include "platform/aws/s3_requests.hpp"

namespace qv::aws {

std::string_view failure_class_name(FailureClass c) {
    switch (c) {
        case FailureClass::Construction: return "construction";
        case FailureClass::Timeout: return "timeout";
        case FailureClass::Dispatch: return "dispatch";
        case FailureClass::Response: return "response";
        case FailureClass::Service: return "service";
    }
    return "unknown";
}

std::optional<std::string> CallFailure::header(std::string_view name) const { return s3::header_value(headers, name); }

bool RetryQuota::take(unsigned cost) {
    unsigned cur = tokens_.load();
    while (cur >= cost)
        if (tokens_.compare_exchange_weak(cur, cur - cost)) return true;
    return false;
}

void RetryQuota::give(unsigned amount) {
    unsigned cur = tokens_.load();
    while (!tokens_.compare_exchange_weak(cur, std::min(kCapacity, cur + amount))) {
    }
}

bool is_throttling_code(std::string_view code) {
    static constexpr std::string_view codes[] = {
        "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
        "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
        "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
        "PriorRequestNotComplete", "EC2ThrottledException"};
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

bool is_transient(const CallFailure& f, bool body_started) {
    switch (f.failure_class) {
        case FailureClass::Construction: return false;
        case FailureClass::Timeout: return !body_started;
        case FailureClass::Dispatch: return !f.user_error;
        case FailureClass::Response: return !body_started;
        case FailureClass::Service: break;
    }
    if (f.status == 500 || f.status == 502 || f.status == 503 || f.status == 504 || f.status == 429) return true;
    if (is_throttling_code(f.code)) return true;
    return f.code == "RequestTimeout" || f.code == "RequestTimeoutException" || f.code == "InternalError";
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, unsigned attempt) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const double base = static_cast<double>(policy.initial_backoff.count()) *
                        static_cast<double>(std::uint64_t{1} << std::min(attempt - 1, 30u));
    const double cap = std::min(base, static_cast<double>(policy.max_backoff.count()));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(cap * unit(rng)));
}

namespace {

CallFailure from_transport(const std::string& op, const TransportFailure& t) {
    CallFailure f;
    f.operation = op;
    f.message = t.message;
    f.status = t.status;
    f.headers = t.headers;
    f.user_error = t.user_error;
    switch (t.kind) {
        case TransportFailure::Kind::Construction: f.failure_class = FailureClass::Construction; break;
        case TransportFailure::Kind::Timeout: f.failure_class = FailureClass::Timeout; break;
        case TransportFailure::Kind::Dispatch: f.failure_class = FailureClass::Dispatch; break;
        case TransportFailure::Kind::Response:
        case TransportFailure::Kind::HeadRefused: f.failure_class = FailureClass::Response; break;
        case TransportFailure::Kind::Body:
            // A local body that could not be read, or a sink that refused a chunk: the request
            // as given cannot succeed.
            f.failure_class = FailureClass::Construction;
            break;
    }
    return f;
}

bool credentials_refused(const CallFailure& f) {
    return f.code == "ExpiredToken" || f.code == "ExpiredTokenException" || f.code == "TokenRefreshRequired" ||
           f.code == "InvalidToken" || f.code == "RequestExpired";
}

}  // namespace

boost::asio::awaitable<Outcome<TransportResponse>> call_with_retry(Transport& transport, RetryPolicy policy,
                                                                   RetryQuota& quota, CallSpec spec) {
    unsigned spent = 0;
    const unsigned max_attempts = std::max(1u, policy.max_attempts);
    for (unsigned attempt = 1;; ++attempt) {
        std::optional<Outcome<TransportRequest>> prepared;
        prepared = co_await spec.prepare();
        if (!*prepared) {
            CallFailure f = std::move(prepared->error());
            f.attempts = attempt;
            co_return std::unexpected(std::move(f));
        }
        std::optional<std::expected<TransportResponse, TransportFailure>> sent;
        sent = co_await transport.send(std::move(**prepared));

        CallFailure failure;
        bool body_started = false;
        if (!*sent) {
            failure = from_transport(spec.operation, sent->error());
            body_started = sent->error().body_started;
        } else {
            TransportResponse& r = **sent;
            if (r.status >= 200 && r.status < 300) {
                CallFailure embedded;
                if (!spec.error_in_success || !spec.error_in_success(r, embedded)) {
                    quota.give(spent > 0 ? spent : 1);
                    co_return std::move(r);
                }
                failure = std::move(embedded);
                failure.failure_class = FailureClass::Service;
                failure.operation = spec.operation;
                failure.status = r.status;
                failure.headers = r.headers;
                if (failure.message.empty()) failure.message = "the service answered with an error document";
            } else {
                failure.failure_class = FailureClass::Service;
                failure.operation = spec.operation;
                failure.status = r.status;
                failure.headers = r.headers;
                failure.message = "the service answered with status " + std::to_string(r.status);
                if (spec.read_error) spec.read_error(failure, r);
            }
        }
        failure.attempts = attempt;
        if (failure.failure_class == FailureClass::Service && credentials_refused(failure) && spec.on_credentials_refused)
            spec.on_credentials_refused();

        const unsigned cost = failure.failure_class == FailureClass::Timeout ? 10 : 5;
        if (attempt >= max_attempts || !is_transient(failure, body_started) || !quota.take(cost))
            co_return std::unexpected(std::move(failure));
        spent += cost;
        co_await rt::sleep_for(backoff_delay(policy, attempt));
    }
}

}  // namespace qv::aws
