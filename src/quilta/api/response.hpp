// Decoding the service's answers: the body is read and parsed once, logged with tokens masked,
// told apart by the envelope ({"result": true|false, ...}) and turned into the caller's record or
// an ApiCallError.
//
//   auto details = co_await send_api_call<ApiResponseUserMeDetails>(std::move(builder));
//   if (!details && details.error().is_api()) ... details.error().api()->code ...
//
// The typed path (send_api_call / parse_api_response) reads a record T (anything
// quilta::json::decode<T> reads: a struct with describe()) from the whole top-level object; the
// untyped path (send_api_call_value / parse_api_response_value) only checks the envelope.
// A member given twice counts once, with its later value, unless the call asks for
// Members::Unique: then a member of the record given twice fails the decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "quilta/api/error.hpp"
#include "quilta/api/request.hpp"

namespace quilta::api {

using Json = json::Json;

// The lenient integer readers: a JSON integer in range, or a text of an optional sign and digits.
// Records take them as .lenient(); these names serve callers that read one value.
inline json::Decoded<std::int64_t> deserialize_i64_lenient(const Json& value) {
    return json::lenient_integer<std::int64_t>(value);
}
inline json::Decoded<std::uint64_t> deserialize_u64_lenient(const Json& value) {
    return json::lenient_integer<std::uint64_t>(value);
}

// Record readers of the envelopes.
struct ApiResponseResult {
    bool result = false;
    static auto describe() { return json::record("ApiResponseResult", json::field("result", &ApiResponseResult::result)); }
};

// ApiError's members in their order; `code` through the lenient reader.
inline auto describe_json(json::type_tag<ApiError>) {
    using json::field;
    return json::record("ApiError", field("code", &ApiError::code).lenient(),
                        field("text", &ApiError::text), field("documentation_url", &ApiError::documentation_url),
                        field("resource", &ApiError::resource));
}

struct ApiErrorResponse {
    ApiError error;
    static auto describe() { return json::record("ApiErrorResponse", json::field("error", &ApiErrorResponse::error)); }
};

// The outcome of a failed response path.
class ApiCallError {
public:
    struct Api {
        ApiError api_error;
        std::uint16_t status = 0;
    };

    ApiCallError(Api api) : value_(std::move(api)) {}
    ApiCallError(GeneralError other) : value_(std::move(other)) {}

    bool is_api() const { return std::holds_alternative<Api>(value_); }
    const ApiError* api() const { return is_api() ? &std::get<Api>(value_).api_error : nullptr; }
    std::optional<std::uint16_t> status() const {
        if (is_api()) return std::get<Api>(value_).status;
        return std::nullopt;
    }
    const GeneralError* other() const { return is_api() ? nullptr : &std::get<GeneralError>(value_); }

    // For callers that hand on the general error: Api becomes a ZorvApiError with the status.
    GeneralError into_general() const;
    std::string text() const { return into_general().text(); }

private:
    std::variant<Api, GeneralError> value_;
};

template <class T>
using ApiResult = tl::expected<T, ApiCallError>;
using ApiVoidResult = tl::expected<void, ApiCallError>;

// The error record of a failed answer without envelope.
ApiError extract_api_error_from_json(const Json& value, std::uint16_t status);

// The debug log of a parsed answer ("Received API response"), capped at 4096 characters.
void log_api_response(const std::string& url, std::uint16_t status, const Json& value, std::size_t response_bytes);

// Replaces the values of members named access_token, refresh_token or password, at any depth,
// by their fingerprints. Returns whether any was replaced.
bool mask_tokens(Json& value);

namespace detail {

// The common first steps: rate-limit gate, body read, JSON parse.
struct ReadBody {
    std::string url;
    std::uint16_t status = 0;
    std::string text;
    Json value;
};
rt::Task<tl::expected<ReadBody, ApiCallError>> read_api_body(http::Response response);

// Typed path after parsing: either "decode T from the value" (with the log to write when that
// fails) or an ApiCallError.
enum class DecodeLog { NonEnvelope, Successful };
tl::expected<DecodeLog, ApiCallError> typed_envelope(const ReadBody& body, const std::string& sent_access_fp);
ApiCallError typed_decode_failure(const ReadBody& body, DecodeLog which, const std::string& error);

}  // namespace detail

enum class Members { LastWins, Unique };

template <class T, Members M = Members::LastWins>
rt::Task<ApiResult<T>> parse_api_response(http::Response response, std::string sent_access_fp) {
    auto body = co_await detail::read_api_body(std::move(response));
    if (!body) co_return tl::unexpected(std::move(body.error()));
    auto which = detail::typed_envelope(*body, sent_access_fp);
    if (!which) co_return tl::unexpected(std::move(which.error()));
    // Unique: read again from the text, in text order, where a repeated member is still visible.
    auto decoded = M == Members::Unique ? json::decode_text<T>(body->text) : json::decode<T>(body->value);
    if (!decoded) co_return tl::unexpected(detail::typed_decode_failure(*body, *which, decoded.error().message));
    co_return std::move(*decoded);
}

template <class T, Members M = Members::LastWins>
rt::Task<ApiResult<T>> send_api_call(RequestBuilder builder) {
    auto sent = co_await send_api_request(std::move(builder));
    if (!sent) co_return tl::unexpected(ApiCallError(std::move(sent.error())));
    co_return co_await parse_api_response<T, M>(std::move(sent->response), std::move(sent->sent_access_fp));
}

rt::Task<ApiVoidResult> parse_api_response_value(http::Response response, std::string sent_access_fp);
rt::Task<ApiVoidResult> send_api_call_value(RequestBuilder builder);

}  // namespace quilta::api

