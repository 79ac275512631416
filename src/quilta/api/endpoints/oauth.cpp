/*
 * Runs the OAuth steps of a public client: starting an authorization, trading a code or refresh
 * token for new tokens, and revoking a token. Code exchange and refresh share token_call and
 * differ in their form fields and in how a refusal is classed. Results are variants, so callers
 * must tell apart success, a refusal by the service and a general failure. Relative token
 * lifetimes are turned into absolute wall-clock times before they leave here.
 */
#include "quilta/api/endpoints/oauth.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/time.hpp"

namespace quilta::api {

// The return type is deduced, so this body and the one below must stand before the send_api_call
// uses that need them.
auto OAuthAuthorizeApiResponse::describe() {
    using json::field;
    using R = OAuthAuthorizeApiResponse;
    return json::record("OAuthAuthorizeApiResponse", field("auth_request_id", &R::auth_request_id), field("client_name", &R::client_name),
                        field("scope", &R::scope), field("agent_name", &R::agent_name));
}

auto OAuthTokenApiResponse::describe() {
    using json::field;
    using R = OAuthTokenApiResponse;
    return json::record("OAuthTokenApiResponse", field("access_token", &R::access_token), field("token_type", &R::token_type),
                        field("expires_in", &R::expires_in).lenient(), field("refresh_token", &R::refresh_token),
                        field("scope", &R::scope), field("scopes", &R::scopes), field("agent_name", &R::agent_name));
}

namespace {

log::Logger logger("quilta_desktop_lib::api::oauth");

constexpr const char* kAuthorizePath = "v1.0/oauth/authorize";
constexpr const char* kTokenPath = "v1.0/oauth/token";
constexpr const char* kRevokePath = "v1.0/oauth/revoke";

// Shared path of exchange and refresh. The fields vector is taken by value so that the coroutine
// owns it; the name and message pointers are not copied, so they must outlive the call, as the
// string literals passed below do.
rt::Task<OAuthResult<OAuthTokens>> token_call(const char* span_name, const char* ok_message, const char* fail_message,
                                              bool refresh, std::vector<std::pair<std::string, std::string>> fields) {
    log::Span span(span_name, {{"endpoint", kTokenPath}});
    auto answer = co_await send_api_call<OAuthTokenApiResponse>(post_form_api_request(kTokenPath, fields));
    if (!answer) {
        const auto& err = answer.error();
        // A failure that is not an API error is handed back as the GeneralError alternative,
        // without a log line here.
        if (!err.is_api()) co_return *err.other();
        // A missing status becomes 0, which is not 400, so such a refresh refusal counts as
        // transient.
        const auto status = err.status().value_or(0);
        // A refresh answered with 400 gives transient=false, one answered with 503 gives true, and
        // a code exchange gives true whatever the status.
        OAuthRefusal refusal{err.api()->text, !refresh || status != 400};
        if (refresh)
            logger.warn(span, fail_message,
                        {{"error_code", err.api()->code}, {"error_text", err.api()->text}, {"status", status}, {"transient", refusal.transient}});
        else logger.warn(span, fail_message, {{"error_code", err.api()->code}, {"error_text", err.api()->text}});
        co_return refusal;
    }
    // Uses the wall clock because expires_at is a calendar time, not an elapsed one. An expiry out
    // of range fails the call even though the service issued tokens.
    auto expires_at = expiry_after(api_context().clock().wall_now(), answer->expires_in);
    if (!expires_at) co_return expires_at.error();
    logger.info(span, ok_message, {{"expires_in", answer->expires_in}, {"expires_at", format_rfc3339(*expires_at)}});
    co_return OAuthTokens{std::move(answer->access_token), std::move(answer->refresh_token), *expires_at};
}

}  // namespace

tl::expected<std::chrono::system_clock::time_point, GeneralError> expiry_after(std::chrono::system_clock::time_point now,
                                                                               std::uint64_t expires_in) {
    using Tp = std::chrono::system_clock::time_point;
    // The room left is measured first, because adding and checking afterwards could already have
    // overflowed. The cast drops the fraction of a second, so the limit errs on the low side. An
    // expires_in of 3600 at 12:00 gives 13:00, while the largest 64-bit value is refused.
    const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Tp::max() - now).count();
    // The sign is tested before the cast, since a negative headroom would turn into a huge
    // unsigned number and let the value through.
    if (headroom < 0 || expires_in > static_cast<std::uint64_t>(headroom))
        return tl::unexpected(GeneralError(fmt::format("Token answer's expires_in {} is out of range", expires_in)));
    return now + std::chrono::seconds(static_cast<std::int64_t>(expires_in));
}

// Carries the same seven parameters as oauth_authorize below; a change to one has to be made in
// the other to keep the two requests alike.
std::string oauth_authorize_query(std::string_view code_challenge, std::string_view state) {
    return form_urlencode({{"client_id", kOAuthClientId},
                           {"code_challenge", std::string(code_challenge)},
                           {"code_challenge_method", "S256"},
                           {"state", std::string(state)},
                           {"redirect_uri", kOAuthRedirectUri},
                           {"scope", "user"},
                           {"response_format", "json"}});
}

// A refusal carries transient=true here, since no status is examined; that flag has meaning for
// the refresh alone.
rt::Task<OAuthResult<OAuthAuthorizeApiResponse>> oauth_authorize(std::string code_challenge, std::string state) {
    log::Span span("oauth_authorize", {{"endpoint", kAuthorizePath}});
    auto builder = build_json_api_request(kAuthorizePath);
    builder.query("client_id", kOAuthClientId)
        .query("code_challenge", code_challenge)
        .query("code_challenge_method", "S256")
        .query("state", state)
        .query("redirect_uri", kOAuthRedirectUri)
        .query("scope", "user")
        .query("response_format", "json");
    auto answer = co_await send_api_call<OAuthAuthorizeApiResponse>(std::move(builder));
    if (!answer) {
        if (!answer.error().is_api()) co_return *answer.error().other();
        const auto* e = answer.error().api();
        logger.warn(span, "OAuth authorize failed", {{"error_code", e->code}, {"error_text", e->text}});
        co_return OAuthRefusal{e->text, true};
    }
    logger.debug(span, "OAuth authorize successful", {{"auth_request_id", answer->auth_request_id}});
    co_return std::move(*answer);
}

// Not a coroutine itself: it moves its arguments into the field list and returns the task of
// token_call.
rt::Task<OAuthResult<OAuthTokens>> oauth_exchange_code(std::string code, std::string code_verifier, std::string redirect_uri) {
    return token_call("oauth_exchange_code", "Token exchange successful", "Token exchange failed", false,
                      {{"grant_type", "authorization_code"},
                       {"code", std::move(code)},
                       {"code_verifier", std::move(code_verifier)},
                       {"redirect_uri", std::move(redirect_uri)},
                       {"client_id", kOAuthClientId}});
}

rt::Task<OAuthResult<OAuthTokens>> oauth_refresh_token(std::string refresh_token) {
    return token_call("oauth_refresh_token", "Token refresh successful", "Token refresh failed", true,
                      {{"grant_type", "refresh_token"}, {"refresh_token", std::move(refresh_token)}, {"client_id", kOAuthClientId}});
}

// Does not go through send_api_call, so a refused revocation is neither logged nor reported. A
// request that could not be built ends the call before sending.
rt::Task<void> oauth_revoke(std::string access_token) {
    auto builder = post_form_api_request(kRevokePath, std::vector<std::pair<std::string, std::string>>{{"token", std::move(access_token)}});
    if (builder.error()) co_return;
    auto client = builder.client();
    auto sent = co_await client->send(builder.request());
    if (sent) (void)co_await sent->text();
}

}  // namespace quilta::api
