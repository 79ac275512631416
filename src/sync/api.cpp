/*
 * Makes the sync's authenticated requests. Each request takes the access token from the current
 * session. A folder listing that is refused goes through the installed refresher, then reads the
 * session again and retries with the new token. A details lookup makes one attempt and reduces the
 * reply to present, gone or unknown. The refresher is process-wide state guarded by a mutex.
 */
#include "sync/api.hpp"

#include <mutex>

#include "base/log.hpp"
#include "json/record.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/response.hpp"
#include "quilta/storage/operations.hpp"
#include "state/app_state.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::api");
const log::Logger details_logger("quilta_desktop_lib::quilta::api::storage_details");

std::mutex refresher_mutex;
// Callers hold refresher_mutex while they use the returned reference, since the slot can be
// replaced at any time.
AuthRefresher& refresher_slot() {
    static AuthRefresher slot;
    return slot;
}

}  // namespace

rt::Task<RefreshOutcome> refresh_sync_auth(state::AppState& app, std::string refused) {
    AuthRefresher refresher;
    {
        // The refresher is copied so that the lock ends before the co_await; holding it across a
        // suspension would block set_auth_refresher meanwhile. The copy lives in the coroutine
        // frame until the refresh is done.
        std::lock_guard lock(refresher_mutex);
        refresher = refresher_slot();
    }
    if (!refresher) co_return RefreshOutcome::Failed;
    co_return co_await refresher(app, std::move(refused));
}

namespace {

storage::FolderListError unauthorized() { return {storage::FolderListError::AuthExpired{}}; }

bool is_unauthorized(const ListingResult& r) {
    return !r && std::holds_alternative<storage::FolderListError::AuthExpired>(r.error().value);
}

struct DetailsNode {
    std::string id;
    std::string type;
    std::string parent;
    // Kept as raw JSON because marker_is_true accepts a marker of any JSON type; a fixed type here
    // would narrow that.
    std::optional<json::Json> deleted;
    std::optional<json::Json> deleted_from;
    static auto describe() {
        using json::field;
        return json::record("DetailsNode", field("id", &DetailsNode::id), field("type", &DetailsNode::type),
                            field("parent", &DetailsNode::parent), field("deleted", &DetailsNode::deleted),
                            field("deleted_from", &DetailsNode::deleted_from));
    }
};

struct DetailsEnvelope {
    DetailsNode node;
    static auto describe() { return json::record("DetailsEnvelope", json::field("node", &DetailsEnvelope::node)); }
};

// Zero and the empty string count as false, but the string "0" is true, and so is an empty array.
bool marker_is_true(const std::optional<json::Json>& marker) {
    if (!marker || marker->is_null()) return false;
    const auto& v = *marker;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return true;  // arrays and objects
}

// Differs from marker_is_true: a marker of false or 0 is present, and so says that the node is not
// in the trash.
bool marker_present(const std::optional<json::Json>& marker) { return marker && !marker->is_null(); }

}  // namespace

AuthRefresher set_auth_refresher(AuthRefresher refresher) {
    std::lock_guard lock(refresher_mutex);
    return std::exchange(refresher_slot(), std::move(refresher));
}

std::optional<std::string> session_access_token(const state::AppState& app) {
    auto session = app.get_auth_session();
    if (!session) return std::nullopt;
    return std::move(session->access_token);
}

Result<std::string> require_sync_auth_token(const state::AppState& app) {
    auto token = session_access_token(app);
    if (!token) return tl::unexpected(Error(std::string(kNotLoggedIn)));
    return std::move(*token);
}

rt::Task<ListingResult> list_folder_with_auth_retry(state::AppState& app, ContainerRef container,
                                                    std::string folder_id, storage::ListingBreaker& breaker) {
    auto token = session_access_token(app);
    if (!token) co_return tl::unexpected(unauthorized());
    ListingResult first = co_await storage::folder_list(container, *token, folder_id, breaker);
    // Every other failure is returned as it is, since a new token would not help with it.
    if (!is_unauthorized(first)) co_return first;

    const RefreshOutcome outcome = co_await refresh_sync_auth(app, *token);
    switch (outcome) {
        case RefreshOutcome::AuthExpired: co_return tl::unexpected(unauthorized());
        case RefreshOutcome::Failed:
            // Reported as an Api error and not as AuthExpired, so the caller can tell a refresh
            // that failed from a login that has ended.
            co_return tl::unexpected(storage::FolderListError{storage::FolderListError::Api{std::string(kRefreshFailedAfter401)}});
        case RefreshOutcome::Refreshed:
        case RefreshOutcome::AlreadyRefreshed: break;
    }
    // The outcome carries no token, so the session is read again; it may also have ended while the
    // refresh was awaited.
    auto fresh = session_access_token(app);
    if (!fresh) co_return tl::unexpected(unauthorized());
    // The service has just refused this very token, so a second listing with it is spared and the
    // login is reported as expired.
    if (*fresh == *token) {
        logger.warn("Token refresh reported success but the token is unchanged",
                    {{"container_id", container.id}, {"folder_id", folder_id}});
        co_return tl::unexpected(unauthorized());
    }
    logger.info("Retrying folder listing with refreshed token", {{"container_id", container.id}, {"folder_id", folder_id}});
    // This result is final: another AuthExpired goes to the caller without a second refresh.
    ListingResult second = co_await storage::folder_list(container, *fresh, folder_id, breaker);
    co_return second;
}

rt::Task<NodeLookup> look_up_node(state::AppState& app, ContainerRef container, std::string node_id) {
    auto token = session_access_token(app);
    if (!token) co_return NodeLookup{};
    const std::string path = storage::storage_endpoint_path(container, node_id, "details/");
    auto builder = api::build_json_api_request(path);
    builder.bearer_auth(*token);
    auto answer = co_await api::send_api_call<DetailsEnvelope>(std::move(builder));
    if (!answer) {
        if (const api::ApiError* refused = answer.error().api()) {
            details_logger.debug("Node details lookup was refused",
                                 {{"endpoint", path}, {"error_code", refused->code}, {"error_text", refused->text}});
            const auto status = answer.error().status();
            // These two statuses are the sole route to Gone. A 403 or 500, for instance, falls
            // through to Unknown, which keeps a sweep from deleting on it.
            if (status == 404 || status == 410) co_return NodeLookup{NodeLookup::Answer::Gone, std::nullopt};
        } else {
            logger.debug("Node details lookup failed \u2014 falling back to a container-wide mark",
                         {{"container_id", container.id}, {"node_id", node_id}, {"error", answer.error().text()}});
        }
        co_return NodeLookup{};
    }
    DetailsNode& node = answer->node;
    NodeDetails out{std::move(node.id), std::move(node.type), std::move(node.parent), std::nullopt};
    // With both markers missing or null, in_trash stays none. Otherwise one true marker is enough:
    // deleted 0 with deleted_from "5" gives true, while deleted false with deleted_from null gives
    // false.
    if (marker_present(node.deleted) || marker_present(node.deleted_from))
        out.in_trash = marker_is_true(node.deleted) || marker_is_true(node.deleted_from);
    co_return NodeLookup{NodeLookup::Answer::Present, std::move(out)};
}

// Gone and Unknown both come out as none here; a caller that must tell them apart needs
// look_up_node.
rt::Task<std::optional<NodeDetails>> fetch_node_details(state::AppState& app, ContainerRef container,
                                                        std::string node_id) {
    auto lookup = look_up_node(app, std::move(container), std::move(node_id));
    NodeLookup found = co_await std::move(lookup);
    co_return std::move(found.details);
}

}  // namespace quilta::sync
