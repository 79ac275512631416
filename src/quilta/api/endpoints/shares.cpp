/*
 * Lists shares, either the user's own in one request or a workspace's by walking pages and joining
 * them into one result. Items that were dropped from a listing travel along with the good ones, so
 * callers can see that a list is partial. API errors are logged here, and errors of either kind
 * are returned to the caller.
 */
#include "quilta/api/endpoints/shares.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "quilta/api/endpoints/encode.hpp"

namespace quilta::api {
namespace {
const log::Logger logger("quilta_desktop_lib::api::share");
}  // namespace

rt::Task<ApiResult<PartialList<records::ShareDetails>>> user_shares(std::string access_token) {
    constexpr const char* kPath = "v1.0/user/me/list/shares/";
    log::Span span("user_shares", {{"endpoint", kPath}});
    auto builder = build_json_api_request(kPath);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<records::UserSharesResponse>(std::move(builder));
    if (!answer) {
        if (const auto* e = answer.error().api())
            logger.warn(span, "Failed to get shares", {{"error_code", e->code}, {"error_text", e->text}});
        co_return tl::unexpected(std::move(answer.error()));
    }
    logger.debug(span, "Shares retrieved", {{"share_count", answer->shares.items.size()}});
    co_return std::move(answer->shares);
}

// A failure on a later page discards the pages already gathered, so a caller gets either the
// joined list or an error. The token is kept, not moved, because each page's request needs it.
rt::Task<ApiResult<WorkspaceShares>> workspace_shares(std::string access_token, std::string workspace_id) {
    const auto path = fmt::format("v1.0/workspace/{}/list/shares/", encode_path_segment(workspace_id));
    log::Span span("workspace_shares", {{"workspace_id", workspace_id}});
    WorkspaceShares out;
    std::int64_t offset = 0;
    for (int request = 1;; ++request) {
        auto builder = build_json_api_request(path);
        builder.bearer_auth(access_token);
        builder.query("offset", std::to_string(offset));
        builder.query("limit", std::to_string(kWorkspaceSharesPageSize));
        auto page = co_await send_api_call<records::WorkspaceSharesResponse>(std::move(builder));
        if (!page) {
            if (const auto* e = page.error().api())
                logger.warn(span, "Failed to get workspace shares",
                            {{"workspace_id", workspace_id}, {"error_code", e->code}, {"error_text", e->text}});
            co_return tl::unexpected(std::move(page.error()));
        }
        for (auto& s : page->shares.items) out.shares.items.push_back(std::move(s));
        for (auto& d : page->shares.dropped) out.shares.dropped.push_back(std::move(d));
        if (!page->pagination.has_more) break;
        // If page 100 still reports more, the shares gathered so far are returned with cut_short
        // set, which is not an error. The cap also ends the loop if the server keeps claiming
        // more.
        if (request >= kWorkspaceSharesMaxRequests) {
            out.cut_short = true;
            break;
        }
        // Follows the limit the server applied, not the one asked for: if 100 is asked and 50 is
        // echoed, the next offset is 50, so no shares are skipped.
        offset += page->pagination.limit;
    }
    logger.debug(span, "Workspace shares retrieved",
                 {{"workspace_id", workspace_id}, {"share_count", out.shares.items.size()}});
    co_return out;
}

}  // namespace quilta::api
