/*
 * Fetches account data and reports the app install by building a bearer-authorised request,
 * awaiting a send helper and unwrapping the answer. Reads decode into a small envelope struct or
 * straight into the result, while the form posts take the untyped path and drop the answer's
 * value. Errors answered by the service are logged here with their code and text; other kinds of
 * failure go back to the caller without a log line from this code. Upload limits and the install
 * calls convert their failures to the general error type, and the other reads keep the API result
 * type.
 */
#include "quilta/api/endpoints/account.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "quilta/api/endpoints/encode.hpp"

namespace quilta::api {
namespace {

log::Logger logger("quilta_desktop_lib::api::account");

// Envelope for an answer that holds the profile under "user"; get_user_details moves the inner
// value out, so callers don't see this type.
struct ApiResponseUserMeDetails {
    UserDetails user;
    static auto describe() { return json::record("ApiResponseUserMeDetails", json::field("user", &ApiResponseUserMeDetails::user)); }
};

struct ApiResponseOrgsList {
    PartialList<Organization> orgs;
    static auto describe() {
        // The list is decoded by decode_partial_list instead of the field's default decoding, to
        // give the PartialList the callers receive.
        return json::record("ApiResponseOrgsList", json::field("orgs", &ApiResponseOrgsList::orgs).with(&decode_partial_list<Organization>));
    }
};

struct UploadLimitsResponse {
    UploadLimitsData limits;
    static auto describe() { return json::record("UploadLimitsResponse", json::field("limits", &UploadLimitsResponse::limits)); }
};

// Callers check is_api() first, because the error's api() is dereferenced to make the argument.
void warn_api_error(const log::Span& span, const char* message, const ApiError& e) {
    logger.warn(span, message, {{"error_code", e.code}, {"error_text", e.text}});
}

// The body of both organisation listings, which differ only in path and log texts. The text
// arguments are kept as bare pointers across the suspension, so pass string literals or other text
// that outlives the task; the token is taken by value and lives in the coroutine itself.
rt::Task<ApiResult<PartialList<Organization>>> list_orgs(const char* span_name, const char* path, const char* ok_message,
                                                         const char* fail_message, std::string access_token) {
    log::Span span(span_name, {{"endpoint", path}});
    auto builder = build_json_api_request(path);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<ApiResponseOrgsList>(std::move(builder));
    if (!answer) {
        if (answer.error().is_api()) warn_api_error(span, fail_message, *answer.error().api());
        // The error is moved out whole, so this must stay after the log line that reads it.
        co_return tl::unexpected(std::move(answer.error()));
    }
    logger.debug(span, ok_message, {{"org_count", answer->orgs.items.size()}});
    co_return std::move(answer->orgs);
}

// The form post of the install record's two calls, on the untyped path.
rt::Task<tl::expected<void, GeneralError>> post_app_call(const char* span_name, const char* path, const char* fail_message,
                                                         std::string access_token, std::string app_version, bool with_platform) {
    log::Span span(span_name, {{"endpoint", path}, {"app_version", app_version}});
    // app_version is copied into the form, and the span has its own use of it above, so nothing is
    // moved here.
    std::vector<std::pair<std::string, std::string>> fields{{"app_id", "desktop1"}, {"app_version", app_version}};
    // Only the install registration names the platform; the heartbeat posts just app_id and
    // app_version.
    if (with_platform) fields.emplace_back("platform", "linux");
    auto builder = post_form_api_request(path, fields);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call_value(std::move(builder));
    if (!answer) {
        if (answer.error().is_api()) warn_api_error(span, fail_message, *answer.error().api());
        co_return tl::unexpected(answer.error().into_general());
    }
    // Success carries no data: whatever value the service answered with is ignored.
    co_return tl::expected<void, GeneralError>();
}

}  // namespace

rt::Task<ApiResult<UserDetails>> get_user_details(std::string access_token) {
    constexpr const char* kPath = "v1.0/user/me/details";
    log::Span span("get_user_details", {{"endpoint", kPath}});
    auto builder = build_json_api_request(kPath);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<ApiResponseUserMeDetails>(std::move(builder));
    if (!answer) {
        if (answer.error().is_api()) warn_api_error(span, "Failed to get user details", *answer.error().api());
        co_return tl::unexpected(std::move(answer.error()));
    }
    logger.debug(span, "User details retrieved", {{"user_id", answer->user.id}, {"email", answer->user.email_address}});
    co_return std::move(answer->user);
}

rt::Task<ApiResult<PartialList<Organization>>> get_orgs_list(std::string access_token) {
    // Not a coroutine: it hands back the task of list_orgs, and the token is moved into that
    // task's own parameter.
    return list_orgs("get_orgs_list", "v1.0/orgs/list", "Organizations retrieved", "Failed to get organizations", std::move(access_token));
}

rt::Task<ApiResult<PartialList<Organization>>> get_orgs_list_external(std::string access_token) {
    return list_orgs("get_orgs_list_external", "v1.0/orgs/list/external", "External organizations retrieved",
                     "Failed to get external organizations", std::move(access_token));
}

rt::Task<ApiResult<CreditUsageResponse>> get_credit_usage(std::string access_token, std::string org_id) {
    // The id becomes one path segment, so it is encoded to keep a character such as "/" from
    // changing the route. For id "12" the path is "v1.0/org/12/billing/usage/limits/credits/".
    const auto path = fmt::format("v1.0/org/{}/billing/usage/limits/credits/", encode_path_segment(org_id));
    log::Span span("get_credit_usage", {{"endpoint", path}, {"org_id", org_id}});
    auto builder = build_json_api_request(path);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<CreditUsageResponse>(std::move(builder));
    if (!answer) {
        // Logged at debug, where the other calls here warn about an API error.
        if (const auto* e = answer.error().api())
            logger.debug(span, "Failed to get credit usage", {{"org_id", org_id}, {"error_code", e->code}, {"error_text", e->text}});
        co_return tl::unexpected(std::move(answer.error()));
    }
    logger.debug(span, "Credit usage retrieved",
                 {{"org_id", org_id}, {"over_limit", answer->over_limit}, {"usage_pct", answer->usage.usage_percentage}});
    // The answer is the result itself, with no envelope to take it out of.
    co_return std::move(*answer);
}

std::string upload_limits_path(const UploadTarget& target) {
    using K = UploadTarget::Kind;
    // The same test stands in get_upload_limits for the log span; change both together, or the
    // logged action will differ from the one sent.
    const bool replace = target.kind == K::ReplaceInWorkspace || target.kind == K::ReplaceInShare;
    // A target of kind AddToShare with container "12" gives "action=create&instance_id=12";
    // workspace and share ids travel under the same key.
    std::vector<std::pair<std::string, std::string>> query{{"action", replace ? "update" : "create"}, {"instance_id", target.container_id}};
    if (replace) query.emplace_back("file_id", target.folder_or_file_id);
    return "v1.0/upload/limits/?" + form_urlencode(query);
}

rt::Task<tl::expected<UploadLimitsData, GeneralError>> get_upload_limits(const AccessTokenSource& tokens, UploadTarget target) {
    // Without a token the call ends here with the source's message and no request is sent. The
    // source is held by reference, so it must stay alive until this line has run.
    auto token = tokens.require_access_token();
    if (!token) co_return tl::unexpected(GeneralError(token.error().message));
    using K = UploadTarget::Kind;
    const bool replace = target.kind == K::ReplaceInWorkspace || target.kind == K::ReplaceInShare;
    const auto path = upload_limits_path(target);
    log::Span span("get_upload_limits", {{"endpoint", path}, {"instance_id", target.container_id}, {"action", replace ? "update" : "create"}});
    auto builder = build_json_api_request(path);
    builder.bearer_auth(*token);
    auto answer = co_await send_api_call<UploadLimitsResponse>(std::move(builder));
    if (!answer) {
        if (answer.error().is_api()) warn_api_error(span, "Failed to get upload limits", *answer.error().api());
        co_return tl::unexpected(answer.error().into_general());
    }
    const auto& l = answer->limits;
    logger.debug(span, "Upload limits retrieved", {{"max_file_size", l.size}, {"max_chunk_size", l.chunk_size}, {"max_sessions", l.sessions}});
    co_return l;
}

rt::Task<tl::expected<void, GeneralError>> register_install(std::string access_token, std::string app_version) {
    return post_app_call("register_install", "v1.0/user/apps/install", "Failed to register app install", std::move(access_token),
                         std::move(app_version), true);
}

rt::Task<tl::expected<void, GeneralError>> send_heartbeat(std::string access_token, std::string app_version) {
    return post_app_call("send_heartbeat", "v1.0/user/apps/heartbeat", "Failed to send app heartbeat", std::move(access_token),
                         std::move(app_version), false);
}

rt::Task<tl::expected<void, GeneralError>> send_heartbeat_or_register(std::string access_token, std::string app_version) {
    // Both strings are passed as copies because the registration and the second heartbeat may
    // still need them; only the last use moves them.
    auto beat = co_await send_heartbeat(access_token, app_version);
    if (beat) co_return beat;
    const auto* api = beat.error().api_error();
    // A failure with no API error inside, such as a transport failure, says nothing about the
    // install record, so it is returned as it is.
    if (!api || api->api_error.code != kNoInstallationRecordCode) co_return beat;
    logger.info("No installation record found, re-registering before retry");
    auto registered = co_await register_install(access_token, app_version);
    // The caller gets the registration's error here, not that of the first heartbeat.
    if (!registered) co_return registered;
    // The second heartbeat's result is final, even if it reports the missing record again, so one
    // call makes at most three requests.
    co_return co_await send_heartbeat(std::move(access_token), std::move(app_version));
}

}  // namespace quilta::api
