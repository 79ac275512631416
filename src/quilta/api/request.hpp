// Building and sending service requests: the request builder against the API base URL, the send
// with its retry and backoff policy, failure classes, fault-burst folding, the send outcome record
// that the connectivity monitor reads, and the token fingerprint used in log events.
//
//   auto b = build_json_api_request("v1.0/user/me/details");
//   b.bearer_auth(access_token);
//   auto sent = co_await send_api_request(std::move(b));   // any HTTP status is an answer
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quilta/api/context.hpp"
#include "quilta/api/error.hpp"
#include "quilta/api/http_client.hpp"

namespace quilta::api {

// A request under construction, with the client it will go out on. A URL the client cannot
// accept leaves an error in the builder that `send_api_request` reports.
class RequestBuilder {
public:
    RequestBuilder(std::shared_ptr<ApiContext> context, http::ClientHandle client, http::Request request,
                   std::optional<std::string> error = std::nullopt);

    RequestBuilder& header(std::string name, std::string value);
    // "authorization: Bearer {token}", marked sensitive.
    RequestBuilder& bearer_auth(std::string_view token);
    // Appends name=value to the URL's query, both form-encoded.
    RequestBuilder& query(std::string_view name, std::string_view value);
    RequestBuilder& body(std::string body, std::optional<std::string> content_type = std::nullopt);
    // One buffer for every attempt of the request, never copied.
    RequestBuilder& shared_body(http::SharedBody body, std::optional<std::string> content_type = std::nullopt);
    RequestBuilder& json_body(std::string json) { return body(std::move(json), "application/json"); }
    RequestBuilder& stream_body(std::shared_ptr<http::BodyStream> stream, std::optional<std::string> content_type = std::nullopt);
    RequestBuilder& timeout(std::chrono::milliseconds t);

    const http::Request& request() const { return request_; }
    const http::ClientHandle& client() const { return client_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::shared_ptr<ApiContext>& context() const { return context_; }

private:
    std::shared_ptr<ApiContext> context_;
    http::ClientHandle client_;
    http::Request request_;
    std::optional<std::string> error_;
};

// An answer of the service (any status; body not read yet) and the fingerprint of the bearer
// token that went out with it ("none" when there was none).
struct SentResponse {
    http::Response response;
    std::string sent_access_fp;
};

using SendResult = tl::expected<SentResponse, GeneralError>;
using HttpResult = tl::expected<http::Response, GeneralError>;

// The shared client of the current context.
http::ClientHandle get_shared_http_client();
// A fresh client with the configured settings (falls back to the defaults).
http::ClientHandle build_api_http_client();

RequestBuilder build_api_request(std::string_view path, std::string_view method);
RequestBuilder build_json_api_request(std::string_view path);  // GET, accept: application/json
// POST, accept: application/json, form-encoded body of `fields` in order.
RequestBuilder post_form_api_request(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields);
RequestBuilder post_form_api_request(std::string_view path, const std::map<std::string, std::string>& fields);

// Sends with the retries of the backoff table; any answer is a success.
rt::Task<SendResult> send_api_request(RequestBuilder builder);

// Notes an attempt's outcome for the connectivity monitor; returns it unchanged.
template <class R>
const R& record_send_outcome(const R& result) {
    auto& ctx = api_context();
    if (result) ctx.last_api_success_ms.store(ctx.monotonic_millis());
    else {
        ctx.last_api_failure_ms.store(ctx.monotonic_millis());
        ctx.api_failure_signal.notify();
    }
    return result;
}

std::uint64_t monotonic_millis();

// The failure class text ("connect", "deadline", "refused", ...).
std::string classify_send_failure(const GeneralError& error);

// "sha256:" + first four digest bytes in lower hex, or "empty".
std::string token_fingerprint(std::string_view token);
// The fingerprint of the bearer token in an authorization header value, or "none".
std::string sent_token_fingerprint(const std::optional<std::string>& authorization);

// The URL with userinfo dropped and every query value replaced, for log fields.
inline std::string redact_url(std::string_view url) { return http::redact_url(url); }

// "a=b&c=d", spaces as '+', bytes outside A-Z a-z 0-9 * - . _ percent-encoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string form_encode_component(std::string_view text);

void log_fault_burst_summary(const std::string& cls, std::uint32_t folded, std::uint64_t window_ms);

}  // namespace quilta::api
