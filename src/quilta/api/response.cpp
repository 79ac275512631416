/*
 * Reads an answer's body, parses it as JSON and judges it by the envelope's `result` flag; the
 * HTTP status decides only on the typed path, when there is no envelope. Both paths start in
 * detail::read_api_body, which shows the answer to the rate-limit gate first. The header's typed
 * templates go on to typed_envelope and, if the record cannot be decoded, to typed_decode_failure.
 * An error stated by the service becomes ApiCallError::Api with its status, while transport, parse
 * and decode failures become a GeneralError. Masking for logs works on copies, so the parsed value
 * stays intact for decoding.
 */
#include "quilta/api/response.hpp"

#include "base/log.hpp"
#include "json/parse.hpp"
#include "quilta/api/rate_limit.hpp"

namespace quilta::api {

namespace {

const log::Logger logger("quilta_desktop_lib::quilta::api::response");
constexpr std::size_t kLoggedBodyLimit = 4096;

std::string where(const std::string& url, std::uint16_t status) {
    return "(url=" + url + ", status=" + std::to_string(status) + ")";
}

// The body as it may appear in a log field: unchanged, unless it holds tokens.
std::string body_for_log(const detail::ReadBody& body) {
    // The original text is preferred because it shows the body exactly as received, spacing
    // included. Once something is masked, the copy has to be written out anew in compact form. No
    // length limit applies here.
    Json copy = body.value;
    if (mask_tokens(copy)) return json::compact_text(copy);
    return body.text;
}

// The first `limit` Unicode characters of a UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character.
        // Cutting only at such a start never splits one: for "aéb" with limit 2 the cut falls at
        // byte 3 and gives "aé".
        if ((c & 0xC0) != 0x80) {
            if (chars == limit) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// The cause becomes the inner error and the message its context, the same layering that transport
// failures get in read_api_body.
GeneralError with_cause(std::string message, std::string cause) {
    return GeneralError(std::move(cause)).context(std::move(message));
}

void log_auth_failure(const detail::ReadBody& b, std::int64_t code, const std::string& fp) {
    logger.warn("Authentication failure detected in API response",
                {{"url", redact_url(b.url)}, {"status", b.status}, {"error_code", code}, {"sent_access_fp", fp}});
}

// `result` false: the error envelope, or why it could not be read.
tl::expected<ApiError, ApiCallError> read_error_envelope(const detail::ReadBody& b) {
    // Callers come here only after `result` was read as false. An error member that does not
    // decode yields a general error, so the caller sees no service code in that case.
    auto env = json::decode<ApiErrorResponse>(b.value);
    if (env) return std::move(env->error);
    logger.error("Failed to parse error JSON response", {{"error", env.error().message}, {"url", redact_url(b.url)},
                                                         {"status", b.status}, {"response", body_for_log(b)}});
    return tl::unexpected(ApiCallError(with_cause("Failed to parse error JSON response " + where(b.url, b.status), env.error().message)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

GeneralError ApiCallError::into_general() const {
    // Copies out of the variant, so this object stays usable afterwards; text() relies on that.
    if (const auto* a = std::get_if<Api>(&value_)) return GeneralError::from_api(ZorvApiError{a->api_error, a->status});
    return std::get<GeneralError>(value_);
}

// Tries the full error record first, then "error_description", then a plain "error" string, and
// last the status. {"error":"invalid_grant","error_description":"Expired"} gives code 0 and text
// "Expired"; an array at status 502 gives "HTTP 502". In these fallbacks code 0 means that no code
// could be read.
ApiError extract_api_error_from_json(const Json& value, std::uint16_t status) {
    // This needs no `result` member, so an error object that typed_envelope could not take as an
    // envelope still keeps its code.
    if (auto env = json::decode<ApiErrorResponse>(value)) return std::move(env->error);
    ApiError e;
    e.code = 0;
    auto string_member = [&](const char* name) -> std::optional<std::string> {
        if (!value.is_object()) return std::nullopt;
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto d = string_member("error_description")) e.text = *d;
    else if (auto m = string_member("error")) e.text = *m;
    else e.text = "HTTP " + std::to_string(status);
    return e;
}

// Changes the value in place, so callers pass a copy whenever the value is still to be decoded.
bool mask_tokens(Json& value) {
    bool masked = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Share listings carry each share's password; it never reaches a log as it stands.
            if (it.key() == "access_token" || it.key() == "refresh_token" || it.key() == "password") {
                auto& v = it.value();
                // A value that is not a string is hashed by its compact JSON text, so an object
                // under "password" is replaced as a whole and nothing inside it is left to visit.
                v = token_fingerprint(v.is_string() ? v.get<std::string>() : json::compact_text(v));
                masked = true;
            } else {
                // The recursive call must stand left of ||. The other way round, the first hit
                // would short-circuit it and leave tokens in later members unmasked; the array
                // loop below follows the same rule.
                masked = mask_tokens(it.value()) || masked;
            }
        }
    } else if (value.is_array()) {
        for (auto& v : value) masked = mask_tokens(v) || masked;
    }
    return masked;
}

void log_api_response(const std::string& url, std::uint16_t status, const Json& value, std::size_t response_bytes) {
    // Checked first to spare the copy and the masking of a large body when debug logging is off.
    if (!logger.enabled(log::Level::Debug)) return;
    Json copy = value;
    mask_tokens(copy);
    auto text = json::compact_text(copy);
    // The choice goes by the size of the received body in bytes, while the cut below counts
    // characters of the masked text.
    if (response_bytes <= kLoggedBodyLimit) {
        logger.debug("Received API response", {{"url", redact_url(url)}, {"status", status},
                                               {"response_bytes", response_bytes}, {"response", log::Raw{std::move(text)}}});
    } else {
        // Text that has been cut is no longer whole JSON, so it goes in as an ordinary string and
        // not as log::Raw.
        logger.debug("Received API response", {{"url", redact_url(url)}, {"status", status}, {"response_bytes", response_bytes},
                                               {"truncated", true}, {"response", cut_characters(text, kLoggedBodyLimit)}});
    }
}

namespace detail {

rt::Task<tl::expected<ReadBody, ApiCallError>> read_api_body(http::Response response) {
    ReadBody b;
    b.url = response.url();
    b.status = response.status();
    // Comes before the body is read, so a 429 closes the gate even if the read then fails or the
    // body is not JSON.
    handle_rate_limited_response(response);
    auto text = co_await response.text();
    if (!text) {
        co_return tl::unexpected(ApiCallError(
            GeneralError::from_transport(std::move(text.error())).context("Failed to convert response to text " + where(b.url, b.status))));
    }
    b.text = std::move(*text);
    auto parsed = json::parse(b.text);
    // Applies at any status: an HTML page sent with a 502 ends as a general error, not as an Api
    // error.
    if (!parsed) co_return tl::unexpected(ApiCallError(with_cause("Failed to parse response as JSON " + where(b.url, b.status), parsed.error().message)));
    // b.text is kept beside the value: Members::Unique decodes from it, and the failure logs may
    // quote it.
    b.value = std::move(*parsed);
    co_return b;
}

// Returning a DecodeLog means the caller should now decode its record; the value only picks the
// message typed_decode_failure logs. Without an envelope, a 200 goes on to decoding, while a 401
// with {"error":"x"} becomes an Api error with code 0 and text "x".
tl::expected<DecodeLog, ApiCallError> typed_envelope(const ReadBody& b, const std::string& fp) {
    log_api_response(b.url, b.status, b.value, b.text.size());
    auto env = json::decode<ApiResponseResult>(b.value);
    if (!env) {
        if (b.status < 200 || b.status > 299) {
            auto err = extract_api_error_from_json(b.value, b.status);
            logger.warn("Non-enveloped API error response", {{"url", redact_url(b.url)}, {"status", b.status},
                                                             {"error_code", err.code}, {"error_text", err.text},
                                                             {"sent_access_fp", fp}});
            return tl::unexpected(ApiCallError(ApiCallError::Api{std::move(err), b.status}));
        }
        return DecodeLog::NonEnvelope;
    }
    // With an envelope present the flag alone decides, so `result` true counts as success even
    // outside 200 to 299.
    if (env->result) return DecodeLog::Successful;
    auto err = read_error_envelope(b);
    if (!err) return tl::unexpected(std::move(err.error()));
    if (is_auth_failure_code(err->code)) log_auth_failure(b, err->code, fp);
    return tl::unexpected(ApiCallError(ApiCallError::Api{std::move(*err), b.status}));
}

// The returned error holds only the decoder's message; the URL, status and body go to the log.
ApiCallError typed_decode_failure(const ReadBody& b, DecodeLog which, const std::string& error) {
    logger.error(which == DecodeLog::NonEnvelope ? "Failed to deserialize API response (non-envelope)"
                                                 : "Failed to deserialize successful API response",
                 {{"error", error}, {"url", redact_url(b.url)}, {"status", b.status}, {"input", body_for_log(b)}});
    return ApiCallError(GeneralError(error));
}

}  // namespace detail

// Stricter than the typed path: an answer without an envelope is an error even at status 200, as
// there is no record that could be read instead. Both parameters are taken by value because the
// coroutine suspends while reading the body.
rt::Task<ApiVoidResult> parse_api_response_value(http::Response response, std::string fp) {
    auto read = co_await detail::read_api_body(std::move(response));
    if (!read) co_return tl::unexpected(std::move(read.error()));
    const auto& b = *read;
    if (logger.enabled(log::Level::Trace)) {
        Json copy = b.value;
        mask_tokens(copy);
        logger.trace("Received empty API response",
                     {{"url", redact_url(b.url)}, {"status", b.status}, {"response", log::Raw{json::compact_text(copy)}}});
    }
    auto env = json::decode<ApiResponseResult>(b.value);
    if (!env) {
        logger.error("Failed to parse response as JSON", {{"error", env.error().message}, {"url", redact_url(b.url)},
                                                          {"status", b.status}, {"response", body_for_log(b)}});
        co_return tl::unexpected(ApiCallError(with_cause("Failed to parse JSON response " + where(b.url, b.status), env.error().message)));
    }
    if (env->result) {
        logger.debug("API call successful", {{"url", redact_url(b.url)}});
        co_return ApiVoidResult{};
    }
    auto err = read_error_envelope(b);
    if (!err) co_return tl::unexpected(std::move(err.error()));
    // Written out before err is moved into the returned error; the log calls below read err too
    // and must stay ahead of that move.
    auto written = json::to_text(ApiErrorResponse{*err});
    logger.warn("API call returned error", {{"url", redact_url(b.url)}, {"status", b.status}, {"error_code", err->code},
                                            {"error_text", err->text}, {"api_response", written}});
    if (is_auth_failure_code(err->code)) log_auth_failure(b, err->code, fp);
    co_return tl::unexpected(ApiCallError(ApiCallError::Api{std::move(*err), b.status}));
}

// A request that got no answer ends as a general error, so is_api() is true only when the service
// itself reported the failure.
rt::Task<ApiVoidResult> send_api_call_value(RequestBuilder builder) {
    auto sent = co_await send_api_request(std::move(builder));
    if (!sent) co_return tl::unexpected(ApiCallError(std::move(sent.error())));
    co_return co_await parse_api_response_value(std::move(sent->response), std::move(sent->sent_access_fp));
}

}  // namespace quilta::api
