// The listing with its one retry after a refused token, and the node details lookup, against
// the fake service.
#include <future>

#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

// Checks what a folder listing and a node details lookup do when the service refuses them. Each
// RetryCase sets the tokens the fake accepts and what a scripted refresher does; the test runs one
// listing and compares its outcome, the number of listing requests and the log. The test with ten
// listings keeps the real refresh, to show that refusals arriving together share one token
// request. The details cases cover how trash markers are read, and that a refused lookup ends
// there without a refresh.
struct RetryCase {
    const char* name;
    bool logged_in;
    // An empty set refuses nothing: "accepted_at_once" has one and lists with "old" at the first
    // try.
    std::set<std::string> accepted;  // tokens the service takes
    std::optional<RefreshOutcome> refresh;  // none: the real refresh of the session
    std::string token_after_refresh;        // what a scripted refresh installs ("" leaves it)
    // 0 when logged out, 1 when the first answer settles the matter or no new token comes of the
    // refresh, 2 when the folder is listed again.
    std::size_t expected_listings;
    // "billing_first" has a refresher that would succeed, so false there proves it was left alone.
    bool asks_refresh;
    const char* expected;  // "listing", "unauthorized", "billing" or an error text
    const char* logged;    // message expected once, or ""
};

class ListingRetryTest : public SyncWorld, public ::testing::WithParamInterface<RetryCase> {};

// Reduces a result to the words used in the table. The two errors a caller must tell apart are
// recognised by type; others go by their text, as in "token refresh failed after a 401".
std::string describe(const ListingResult& r) {
    if (r) return "listing";
    if (std::holds_alternative<storage::FolderListError::AuthExpired>(r.error().value)) return "unauthorized";
    if (std::holds_alternative<state::BillingError>(r.error().value)) return "billing";
    return r.error().text();
}

TEST_P(ListingRetryTest, RefusedTokenIsRefreshedOnceAndTheFolderListedOnceMore) {
    const auto& c = GetParam();
    add_folder("W1", "root", "F1", "Docs");
    if (c.logged_in) log_in("old", c.accepted);
    if (std::string(c.expected) == "billing") {
        std::lock_guard lock(storage->mutex);
        // A billing refusal is not a token refusal, so it must come back as it is, after one
        // listing and without a refresh.
        storage->errors["W1"] = fake::ForcedError{402, 1688, "Subscription required"};
    }
    std::vector<std::string> refused;
    AuthRefresher scripted;
    if (c.refresh) {
        // The coroutine uses `refused` and `c` by reference while the listing runs, so both must
        // outlive the run() below.
        scripted = [&](state::AppState& app, std::string token) -> rt::Task<RefreshOutcome> {
            refused.push_back(token);
            if (!c.token_after_refresh.empty()) {
                auto s = app.get_auth_session();
                auto next = s;
                next->access_token = c.token_after_refresh;
                // The swap takes the session it expects to find along with the new one, so `s` is
                // kept beside the changed `next`.
                app.replace_auth_session_if_unchanged(s, next);
            }
            co_return *c.refresh;
        };
        set_auth_refresher(scripted);
    }
    storage::ListingBreaker breaker;
    auto result = run(list_folder_with_auth_retry(app(), ContainerRef::workspace("W1"), "root", breaker));

    EXPECT_EQ(describe(result), c.expected);
    EXPECT_EQ(listings("W1"), c.expected_listings);
    if (result) {
        ASSERT_EQ(result->folders.size(), 1u);
        EXPECT_EQ(result->folders[0].name, "Docs");
    }
    // The whole list is compared, so a second refresh would fail as well: in "refused_twice" the
    // refresher is asked about "old" and not again about "new".
    if (c.refresh) { EXPECT_EQ(refused, c.asks_refresh ? std::vector<std::string>{"old"} : std::vector<std::string>{}); }
    if (*c.logged) { EXPECT_EQ(events(capture, c.logged).size(), 1u) << c.logged; }
    // The quotes matter: without them "old" would match inside the word "folder", which the log
    // messages contain.
    for (const auto& line : capture.lines()) { EXPECT_EQ(line.find("\"old\""), std::string::npos) << "token in the log"; }
}

// "refreshed_but_unchanged" reports success but leaves "old" installed, so a second listing would
// be refused again and is not sent. In "refused_twice" the service takes just "other": the retry
// with "new" fails too, and the second refusal is final after two listings.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ListingRetryTest,
    ::testing::Values(
        RetryCase{"logged_out", false, {}, RefreshOutcome::Refreshed, "", 0, false, "unauthorized", ""},
        RetryCase{"accepted_at_once", true, {}, RefreshOutcome::Failed, "", 1, false, "listing", ""},
        RetryCase{"refreshed", true, {"new"}, RefreshOutcome::Refreshed, "new", 2, true, "listing",
                  "Retrying folder listing with refreshed token"},
        RetryCase{"already_refreshed", true, {"new"}, RefreshOutcome::AlreadyRefreshed, "new", 2, true, "listing",
                  "Retrying folder listing with refreshed token"},
        RetryCase{"refreshed_but_unchanged", true, {"new"}, RefreshOutcome::Refreshed, "", 1, true, "unauthorized",
                  "Token refresh reported success but the token is unchanged"},
        RetryCase{"refresh_failed", true, {"new"}, RefreshOutcome::Failed, "", 1, true, "token refresh failed after a 401", ""},
        RetryCase{"auth_expired", true, {"new"}, RefreshOutcome::AuthExpired, "", 1, true, "unauthorized", ""},
        RetryCase{"refused_twice", true, {"other"}, RefreshOutcome::Refreshed, "new", 2, true, "unauthorized",
                  "Retrying folder listing with refreshed token"},
        RetryCase{"billing_first", true, {}, RefreshOutcome::Refreshed, "new", 1, false, "billing", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncWorld, TenListingsRefusedAtOnceShareOneTokenRequest) {
    for (int i = 0; i < 10; ++i) add_folder("W" + std::to_string(i), "root", "F" + std::to_string(i), "Docs");
    log_in("old", {"access-1"});  // the fake issues access-1 on refresh
    std::vector<std::future<ListingResult>> running;
    std::vector<std::unique_ptr<storage::ListingBreaker>> breakers;
    for (int i = 0; i < 10; ++i) {
        // The listing holds a reference to its breaker while it runs. Keeping each behind a
        // pointer means its address stays put when the vector grows.
        breakers.push_back(std::make_unique<storage::ListingBreaker>());
        running.push_back(start(list_folder_with_auth_retry(app(), ContainerRef::workspace("W" + std::to_string(i)),
                                                            "root", *breakers.back())));
    }
    // get() waits for each listing to end, so the token count below is read when no request can
    // still be on its way.
    for (auto& r : running) { EXPECT_EQ(describe(r.get()), "listing"); }
    EXPECT_EQ(fake->count("v1.0/oauth/token"), 1u);
    EXPECT_EQ(app().get_auth_session()->access_token, "access-1");
}

struct DetailsCase {
    const char* name;
    const char* node;  // the "node" member of the answer, or "" for an error answer
    // Two levels of none. `std::nullopt` in the table empties the outer one: no details at all.
    // `std::optional<bool>()` fills the outer and leaves the inner empty: details came, but the
    // trash state is unknown.
    std::optional<std::optional<bool>> expected;  // none: no details
    const char* logged;
};

class NodeDetailsTest : public SyncWorld, public ::testing::WithParamInterface<DetailsCase> {};

TEST_P(NodeDetailsTest, TrashMarkerAndFailures) {
    const auto& c = GetParam();
    log_in("tok");
    const std::string path = "v1.0/workspace/W1/storage/N1/details/";
    if (*c.node) {
        fake->script(path, fake::Script::status(200, std::string(R"({"result":true,"node":)") + c.node + "}"));
    } else {
        fake->script(path, fake::Script::answer(fake::FakeResponse::error(404, 132102, "Not found")));
    }
    capture.clear();
    auto details = run(fetch_node_details(app(), ContainerRef::workspace("W1"), "N1"));
    // Must hold before going on, because the block below reads *c.expected whenever details came
    // back.
    ASSERT_EQ(details.has_value(), c.expected.has_value());
    if (details) {
        EXPECT_EQ(details->id, "N1");
        EXPECT_EQ(details->parent, "P1");
        EXPECT_EQ(details->in_trash, *c.expected);
    }
    if (*c.logged) { EXPECT_EQ(events(capture, c.logged).size(), 1u); }
    // Holds for the failing cases as well: a refused or undecodable answer is not asked for again.
    EXPECT_EQ(fake->count(path), 1u);
}

// Works by joining neighbouring string literals, so `extra` must itself be a literal, either empty
// or starting with a comma.
#define NODE(extra) R"({"id":"N1","type":"file","parent":"P1")" extra "}"
// A null marker counts as absent. Of those left, false, 0 and "" say "not trashed", while
// non-empty text, 0.5 and even {} say "trashed". One that says trashed is enough; with no marker
// left the state is unknown.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NodeDetailsTest,
    ::testing::Values(
        DetailsCase{"no_markers", NODE(""), std::optional<bool>(), ""},
        DetailsCase{"deleted_false", NODE(R"(,"deleted":false)"), std::optional<bool>(false), ""},
        DetailsCase{"null_and_text", NODE(R"(,"deleted":null,"deleted_from":"root")"), std::optional<bool>(true), ""},
        DetailsCase{"zero_and_empty", NODE(R"(,"deleted":0,"deleted_from":"")"), std::optional<bool>(false), ""},
        DetailsCase{"empty_object", NODE(R"(,"deleted":{})"), std::optional<bool>(true), ""},
        DetailsCase{"both_null", NODE(R"(,"deleted":null,"deleted_from":null)"), std::optional<bool>(), ""},
        DetailsCase{"number", NODE(R"(,"deleted":0.5)"), std::optional<bool>(true), ""},
        DetailsCase{"no_parent", R"({"id":"N1","type":"file"})", std::nullopt,
                    "Node details lookup failed \u2014 falling back to a container-wide mark"},
        DetailsCase{"refused", "", std::nullopt, "Node details lookup was refused"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef NODE

TEST_F(SyncWorld, DetailsLookupAsksNothingWhenLoggedOutAndNeverRefreshes) {
    auto none = run(fetch_node_details(app(), ContainerRef::workspace("W1"), "N1"));
    EXPECT_FALSE(none);
    EXPECT_EQ(fake->requests().size(), 0u);

    log_in("old", {"new"});
    // "old" is not among the accepted tokens, so the service refuses it. Unlike the listing, this
    // lookup gives up at once, and the session keeps its token.
    auto refused = run(fetch_node_details(app(), ContainerRef::share("S1"), "N1"));
    EXPECT_FALSE(refused);
    EXPECT_EQ(events(capture, "Authentication failure detected in API response").size(), 1u);
    EXPECT_EQ(events(capture, "Node details lookup was refused").size(), 1u);
    EXPECT_EQ(fake->count("v1.0/oauth/token"), 0u);
    EXPECT_EQ(app().get_auth_session()->access_token, "old");
}

TEST_F(SyncWorld, RequiredTokenNamesTheMissingLogin) {
    auto missing = require_sync_auth_token(app());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not logged in \u2014 no auth token available");
    log_in("tok");
    EXPECT_EQ(require_sync_auth_token(app()).value(), "tok");
}

}  // namespace
}  // namespace quilta::sync::testing
