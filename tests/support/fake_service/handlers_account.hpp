// Account-level endpoints of the fake service: OAuth, user details, organisations listings,
// credit usage, upload limits, app install and heartbeat, activity poll, the workspace and share listings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace quilta::fake {

class FakeService;
struct FakeAccount;
struct FakeRequest;
struct FakeResponse;

// The answer 401 with code 10008 when the request carries no token the account accepts.
std::optional<FakeResponse> reject_token(const FakeRequest& req, const FakeAccount& account);

// What these endpoints keep between requests; tests arrange it under `mutex`.
struct AccountEndpoints {
    std::mutex mutex;
    bool installed = false;            // a heartbeat without an install record fails with 245439
    std::string issued_access = "access-1";
    std::string issued_refresh = "refresh-1";
    nlohmann::json orgs = nlohmann::json::array();
    nlohmann::json external_orgs = nlohmann::json::array();
    std::set<std::string> revoked_refresh;  // refresh tokens answered 400
    std::vector<std::string> revoked;       // the tokens "v1.0/oauth/revoke" was sent, in order
    nlohmann::json events = nlohmann::json::array();  // what the search pages through, in this order
    // "v1.0/workspaces/all" answers these rows as they stand (bad, positional or repeated rows
    // included); errors and 429 come from scripts.
    nlohmann::json workspaces = nlohmann::json::array();
    // "v1.0/user/me/list/shares/" answers `user_shares`; "v1.0/workspace/{}/list/shares/" pages
    // through `workspace_shares[id]` by offset and limit (an unknown workspace has none).
    nlohmann::json user_shares = nlohmann::json::array();
    std::map<std::string, nlohmann::json> workspace_shares;
    bool shares_have_more_forever = false;         // every page says has_more
    std::optional<std::int64_t> shares_echo_limit;  // the `limit` each page reports (none: the one asked)
    // "v1.0/upload/limits/" answers the limits of "{action}/{instance_id}" ("create/W1") when
    // set, else `default_upload_limits`.
    std::map<std::string, nlohmann::json> upload_limits;
    nlohmann::json default_upload_limits = {{"chunk_size", 5242880}, {"size", 1073741824}, {"chunks", 200},
                                            {"sessions", 4}, {"sessions_size_max", 1.5e10}};
};

// Registers the routes and returns their shared state.
std::shared_ptr<AccountEndpoints> install_account_handlers(FakeService& service);

}  // namespace quilta::fake
