// The sync's requests to the service: the access token of the current login, one folder listing
// with a single retry after a refused token, and one node's details.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "authorization/session.hpp"
#include "quilta/storage/folder_list.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace quilta::state {
class AppState;
}

namespace quilta::sync {

using authorization::RefreshOutcome;
using storage::ContainerRef;

inline constexpr std::string_view kNotLoggedIn = "not logged in \u2014 no auth token available";
inline constexpr std::string_view kRefreshFailedAfter401 = "token refresh failed after a 401";

// The single-flight refresh as the sync reaches it, given the token the service refused. The
// program installs one bound to its login session; none installed answers Failed.
using AuthRefresher = std::function<rt::Task<RefreshOutcome>(state::AppState& app, std::string refused_token)>;
// Returns the refresher it replaces.
AuthRefresher set_auth_refresher(AuthRefresher refresher);

// The installed refresher given the refused token (Failed when none is installed).
rt::Task<RefreshOutcome> refresh_sync_auth(state::AppState& app, std::string refused_token);

// A copy of the current login's access token, or none when nobody is logged in.
std::optional<std::string> session_access_token(const state::AppState& app);
// The same token, or the error "not logged in — no auth token available".
Result<std::string> require_sync_auth_token(const state::AppState& app);

using ListingResult = tl::expected<storage::FolderListing, storage::FolderListError>;

// One folder's whole listing; a refused token is refreshed once and the folder listed once more.
// At most two listings and one refresh per call.
rt::Task<ListingResult> list_folder_with_auth_retry(state::AppState& app, ContainerRef container,
                                                    std::string folder_id, storage::ListingBreaker& breaker);

struct NodeDetails {
    std::string id;
    std::string type;
    std::string parent;
    std::optional<bool> in_trash;  // none: the answer carried no trash marker
    bool operator==(const NodeDetails&) const = default;
};

// What one node's details lookup established: the node, its absence on the service's own word
// (404 or 410), or nothing at all (logged out, transport, undecodable, any other refusal).
struct NodeLookup {
    enum class Answer { Unknown, Present, Gone };
    Answer answer = Answer::Unknown;
    std::optional<NodeDetails> details;  // Present
};
rt::Task<NodeLookup> look_up_node(state::AppState& app, ContainerRef container, std::string node_id);

// One node's details, or none on any failure (logged out, transport, undecodable, refused).
rt::Task<std::optional<NodeDetails>> fetch_node_details(state::AppState& app, ContainerRef container,
                                                        std::string node_id);

}  // namespace quilta::sync
