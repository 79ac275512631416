/*
 * Fetches the workspace list with one bearer-authenticated request and passes the decoded record
 * or the error on to the caller, logging the row count on success.
 */
#include "quilta/api/endpoints/workspaces.hpp"

#include "base/log.hpp"

namespace quilta::api {
namespace {
const log::Logger logger("quilta_desktop_lib::api::workspace");
}  // namespace

rt::Task<ApiResult<records::AllWorkspacesResponse>> all_workspaces(std::string access_token) {
    constexpr const char* kPath = "v1.0/workspaces/all";
    log::Span span("all_workspaces", {{"endpoint", kPath}});
    auto builder = build_json_api_request(kPath);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<records::AllWorkspacesResponse>(std::move(builder));
    if (!answer) {
        // Only an error that carries the service's own record is logged here; with api() null the
        // failure reaches the caller without a log line.
        if (const auto* e = answer.error().api())
            logger.warn(span, "Failed to get workspaces", {{"error_code", e->code}, {"error_text", e->text}});
        co_return tl::unexpected(std::move(answer.error()));
    }
    logger.debug(span, "Workspaces retrieved", {{"workspace_count", answer->workspaces.items.size()}});
    co_return std::move(*answer);
}

}  // namespace quilta::api
