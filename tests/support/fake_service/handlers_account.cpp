/*
 * Answers account-level requests, partly with fixed data and partly from one AccountEndpoints
 * object that the handlers share with the test. The routes under v1.0/oauth ask for no token; the
 * others check the bearer token before they touch any state. Handlers that use the shared object
 * hold its mutex from the first access until the answer is built, so a test may rearrange it
 * between requests.
 */
#include "tests/support/fake_service/handlers_account.hpp"

#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::fake {

// Returns none when the request may go on, so a handler starts with this call and returns the
// answer if there is one. A missing token and one the account does not accept give the same 401.
std::optional<FakeResponse> reject_token(const FakeRequest& req, const FakeAccount& account) {
    auto token = req.bearer();
    if (!token || !account.accepts(*token)) return FakeResponse::error(401, 10008, "Access token expired");
    return std::nullopt;
}

// The handlers capture the shared pointer by value, so the state lives as long as either the
// routes or the caller's copy.
std::shared_ptr<AccountEndpoints> install_account_handlers(FakeService& service) {
    auto s = std::make_shared<AccountEndpoints>();
    service.route("GET", "v1.0/oauth/authorize", [](const FakeRequest& req, FakeAccount&) {
        if (req.query_value("client_id") != "quilta-desktop") return FakeResponse::error(400, 1, "unknown client");
        // The state is carried inside the request id, so nothing has to be stored until the
        // sign-in page is opened: state "abc" gives "req-abc", and the page cuts the prefix off
        // again. A missing state gives a bare "req-".
        return FakeResponse::ok({{"auth_request_id", "req-" + req.query_value("state").value_or("")}, {"client_name", "Quilta"}});
    });
    service.route("POST", "v1.0/oauth/token", [s](const FakeRequest& req, FakeAccount&) {
        auto form = req.form();
        // A missing form field reads as an empty string, so the checks below need no separate case
        // for it.
        auto get = [&](const char* k) {
            auto it = form.find(k);
            return it == form.end() ? std::string() : it->second;
        };
        std::lock_guard lock(s->mutex);
        // Only a refresh can be refused here. Any other grant gets the issued pair without a look
        // at its code, and the same pair is handed out until a test changes it.
        if (get("grant_type") == "refresh_token" && s->revoked_refresh.count(get("refresh_token")))
            return FakeResponse::error(400, 10011, "Refresh token revoked");
        return FakeResponse::ok({{"access_token", s->issued_access}, {"token_type", "bearer"}, {"expires_in", 3600},
                                 {"refresh_token", s->issued_refresh}});
    });
    service.route("POST", "v1.0/oauth/revoke", [s](const FakeRequest& req, FakeAccount&) {
        auto form = req.form();
        std::lock_guard lock(s->mutex);
        // A request without a token field is still answered ok, but leaves no entry in the record.
        if (auto token = form.find("token"); token != form.end()) s->revoked.push_back(token->second);
        return FakeResponse::ok();
    });
    service.route("GET", "v1.0/user/me/details", [](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        return FakeResponse::ok({{"user",
                                  {{"id", account.user_id}, {"created", "2024-01-01 00:00:00"}, {"email_address", account.email},
                                   {"first_name", "Ada"}, {"last_name", "Lovelace"}, {"profile_pic", nullptr}, {"sync_profile", true},
                                   {"tos_agree", true}, {"updated", "2024-01-02 00:00:00"}, {"valid_email", true}, {"valid_phone", false}}}});
    });
    // Builds the handler for both organisation listings; the flag is fixed at registration and
    // picks the array to answer with. It is captured by value because the handler outlives this
    // function.
    auto orgs = [s](bool external) {
        return [s, external](const FakeRequest& req, FakeAccount& account) {
            if (auto no = reject_token(req, account)) return *no;
            std::lock_guard lock(s->mutex);
            return FakeResponse::ok({{"orgs", external ? s->external_orgs : s->orgs}});
        };
    };
    service.route("GET", "v1.0/workspaces/all", [s](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s->mutex);
        return FakeResponse::ok({{"workspaces", s->workspaces}});
    });
    service.route("GET", "v1.0/user/me/list/shares/", [s](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s->mutex);
        return FakeResponse::ok({{"shares", s->user_shares}});
    });
    service.route("GET", "v1.0/workspace/{}/list/shares/", [s](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s->mutex);
        // A missing, non-numeric or out-of-range value reads as 0, since stoll throws for the last
        // two and the exception is swallowed.
        const auto number = [&](const char* name) -> std::int64_t {
            try {
                return std::stoll(req.query_value(name).value_or("0"));
            } catch (...) {
                return 0;
            }
        };
        const std::int64_t offset = number("offset"), limit = number("limit");
        const auto it = s->workspace_shares.find(req.params.at(0));
        const nlohmann::json rows = it == s->workspace_shares.end() ? nlohmann::json::array() : it->second;
        nlohmann::json page = nlohmann::json::array();
        const auto total = static_cast<std::int64_t>(rows.size());
        // With 5 rows, offset 2 and limit 2 the page holds rows 2 and 3, and has_more is true
        // because 4 < 5. A limit of 0 gives an empty page.
        for (std::int64_t i = offset; i < std::min(total, offset + limit); ++i) page.push_back(rows[static_cast<std::size_t>(i)]);
        const bool more = s->shares_have_more_forever || offset + limit < total;
        // shares_echo_limit changes only the limit that is reported; the page was cut with the
        // limit the client asked for.
        return FakeResponse::ok({{"shares", page},
                                 {"pagination", {{"has_more", more}, {"limit", s->shares_echo_limit.value_or(limit)},
                                                 {"offset", offset}, {"total", total}}}});
    });
    service.route("GET", "v1.0/orgs/list", orgs(false));
    service.route("GET", "v1.0/orgs/list/external", orgs(true));
    service.route("GET", "v1.0/org/{}/billing/usage/limits/credits/", [](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        return FakeResponse::ok({{"credit_limits_enabled", true}, {"plan", "free"},
                                 {"usage", {{"credits_used", 10}, {"free_credit_allowance", 100}, {"credits_remaining", 90}, {"usage_percentage", 10}}},
                                 {"period", {{"start", "2026-12-01"}, {"end", "2026-12-31"}, {"days_total", 31}, {"days_elapsed", 14}, {"days_remaining", 17}}},
                                 {"renewal", {{"interval_days", 30}, {"next_renewal", "2027-01-01"}}}});
    });
    service.route("GET", "v1.0/upload/limits/", [s](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s->mutex);
        // Missing parameters become empty parts of the key, so such a request normally ends at the
        // default limits.
        const auto key = req.query_value("action").value_or("") + "/" + req.query_value("instance_id").value_or("");
        auto it = s->upload_limits.find(key);
        return FakeResponse::ok({{"limits", it == s->upload_limits.end() ? s->default_upload_limits : it->second}});
    });
    service.route("POST", "v1.0/user/apps/install", [s](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s->mutex);
        // No route sets this back to false; a test clears it to make heartbeats fail again.
        s->installed = true;
        return FakeResponse::ok();
    });
    service.route("POST", "v1.0/user/apps/heartbeat", [s](const FakeRequest& req, FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s->mutex);
        if (!s->installed) return FakeResponse::error(404, 245439, "No installation record");
        return FakeResponse::ok();
    });
    service.route("GET", "v1.0/activity/poll/{}/", [](const FakeRequest& req, FakeAccount& account) {
        // This route refuses with a plain {"result": false} body, not the coded error of
        // reject_token. The event search and the acknowledgement below do the same.
        if (!req.bearer() || !account.accepts(*req.bearer())) return FakeResponse::json(401, {{"result", false}});
        return FakeResponse::json(200, {{"result", true}, {"lastactivity", "2026-12-15 05:00:00.000000 UTC"}, {"activity", nlohmann::json::object()}});
    });
    service.route("GET", "v1.0/events/search/", [s](const FakeRequest& req, FakeAccount& account) {
        if (!req.bearer() || !account.accepts(*req.bearer())) return FakeResponse::json(401, {{"result", false}});
        // The service's paging: events created at or after created-min (compared as text), then
        // `offset` and `limit`. A limit of 0, which the client never sends, answers every match.
        const auto min = req.query_value("created-min").value_or("");
        const auto number = [&](const char* name) {
            const auto v = req.query_value(name);
            return v && !v->empty() ? std::stoull(*v) : 0ull;
        };
        const auto limit = number("limit"), offset = number("offset");
        std::lock_guard lock(s->mutex);
        nlohmann::json page = nlohmann::json::array();
        std::size_t matched = 0;
        for (const auto& e : s->events) {
            // Comparing as text matches time order as long as both sides use the same layout. An
            // event without a textual created value is never filtered out by time.
            if (!min.empty() && e.contains("created") && e["created"].is_string() && e["created"].get<std::string>() < min) continue;
            // matched counts only events that passed the time filter, and it must be raised before
            // the page size is tested. With limit 2, offset 1 and events A to D, A is skipped, B
            // and C fill the page and D is dropped. With limit 0 the offset is not applied either.
            if (limit > 0 && (matched++ < offset || page.size() >= limit)) continue;
            page.push_back(e);
        }
        return FakeResponse::ok({{"events", page}});
    });
    service.route("GET", "v1.0/event/{}/ack/", [](const FakeRequest& req, FakeAccount& account) {
        if (!req.bearer() || !account.accepts(*req.bearer())) return FakeResponse::json(401, {{"result", false}});
        return FakeResponse{204, {}, "", "application/json"};
    });
    return s;
}

}  // namespace quilta::fake
