// The organisations page: the stored organisations with their counts, credits, billing errors and
// pause switches; credit refreshes against the fake service; the over-limit list.
#include "tests/commands/commands_world.hpp"

namespace quilta::commands::testing {
namespace {

using state::ContainerKey;

// The tests run organisation commands by name through call() and compare the JSON answer, then
// look behind it: rows through scalar(), pause flags in container_state, requests counted by the
// fake service. Organisations and workspaces are seeded as rows, while credit figures go straight
// into app->credits, so a listing test needs no refresh first.
class OrgCommandsTest : public ServiceCommandsWorld {
protected:
    // Both flags are plain bools, and the aggregate takes enabled before over, the reverse of the
    // parameters, so a swap would still compile. The over flag is given, not worked out:
    // usage("O2", false) is not over its limit although it has used 120 of 100.
    state::CreditUsage usage(const std::string& org, bool over, bool enabled = true) {
        return {org, enabled, over, "free", 120, 100, 0, 120.0, "2027-01-31", 16};
    }
    std::vector<std::string> names(const Json& list, const char* key) {
        std::vector<std::string> out;
        for (const auto& o : list) out.push_back(o[key]);
        return out;
    }
    // The workspace is inserted first and its status set by a second statement, because the count
    // of an organisation's workspaces depends on user_status. The domain must equal the
    // organisation's for the two to be linked.
    void joined(const std::string& id, const std::string& domain, const std::string& status = "joined") {
        workspace(id, id, id, Opt(domain));
        sql(fmt::format("UPDATE workspaces SET user_status = {} WHERE workspace_id = {}", q(status), q(id)));
    }
};

// Byte order puts 'A' (0x41) before 'a' (0x61), giving Alpha, alpha, beta. The rows go in with
// beta first, so insertion order would fail.
TEST_F(OrgCommandsTest, OrganisationsAreListedByNameBytesWithEveryKey) {
    EXPECT_EQ(call("get_organizations").text, "[]");
    org("O1", "beta", "beta.example");
    org("O2", "Alpha", "alpha.example");
    org("O3", "alpha", "lower.example");
    // O3 must still be listed with visible = 0: the expected names include it.
    sql("UPDATE orgs SET visible = 0, paused = 1 WHERE org_id = 'O3'");
    joined("W1", "alpha.example");
    joined("W2", "alpha.example");
    // Three workspaces share alpha.example, but this one is merely invited, so the count expected
    // below is 2.
    joined("W3", "alpha.example", "invited");
    app->credits.store_org_credit_usage("O2", usage("O2", false));
    auto r = call("get_organizations");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(names(r.value, "name"), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    EXPECT_EQ(r.value[0]["workspace_count"], 2);
    EXPECT_EQ(r.value[1]["workspace_count"], 0);
    EXPECT_EQ(r.value[1]["paused"], false);  // the column seeds the flag only when the state is rebuilt
    EXPECT_EQ(r.value[0]["credit_usage"]["credits_used"], 120);
    EXPECT_TRUE(r.value[1]["credit_usage"].is_null());
    EXPECT_TRUE(r.value[1]["billing_error"].is_null());
    // Pins the number of keys, so adding or dropping one in the answer has to be matched here. An
    // unset description must be present as null, not left out.
    EXPECT_EQ(r.value[2].size(), 24u);
    EXPECT_TRUE(r.value[2].contains("description") && r.value[2]["description"].is_null());
}

// Errors are set from the lowest rank to the highest, so each step must displace the answer before
// it: share, then workspace, then organisation.
TEST_F(OrgCommandsTest, BillingErrorsComeFromTheOrganisationThenItsWorkspacesThenItsShares) {
    org("O1", "Acme", "acme.example");
    joined("W2", "acme.example");
    joined("W1", "acme.example");
    share("S1", "Deck", "deck", std::nullopt, Opt("O1"));
    auto& containers = app->container_state;
    const auto error = [](const std::string& m) { return api::BillingError{api::BillingErrorKind::CreditLimitExceeded, m}; };
    // Runs the command anew at each use, so every check sees the errors held at that moment.
    const auto billing = [&] { return call("get_organizations").value[0]["billing_error"]; };
    EXPECT_TRUE(billing().is_null());
    containers.set_container_billing_error(ContainerKey::share("S1"), error("share"));
    EXPECT_EQ(billing(), (Json{{"kind", "CreditLimitExceeded"}, {"message", "share"}}));
    // W2 is both created and given its error before W1, so picking the first created or the first
    // reported would answer w2 instead of w1.
    containers.set_container_billing_error(ContainerKey::workspace("W2"), error("w2"));
    containers.set_container_billing_error(ContainerKey::workspace("W1"), error("w1"));
    EXPECT_EQ(billing()["message"], "w1");
    containers.set_container_billing_error(ContainerKey::org("O1"), error("org"));
    EXPECT_EQ(billing()["message"], "org");
}

TEST_F(OrgCommandsTest, PauseSwitchesAtOnceAndWakesOnlyOnResume) {
    org("O1", "Acme", "acme.example");
    EXPECT_EQ(call("set_org_paused", {{"orgId", "O1"}, {"paused", true}}).text, "null");
    EXPECT_EQ(scalar("SELECT paused FROM orgs WHERE org_id = 'O1'"), 1);
    EXPECT_EQ(call("get_organizations").value[0]["paused"], true);
    // Reading wakes() also drains it: the 1 read after the resume below is gone when the count is
    // read again near the end.
    EXPECT_EQ(wakes(), 0);
    EXPECT_EQ(call("set_org_paused", {{"orgId", "O1"}, {"paused", false}}).text, "null");
    EXPECT_EQ(scalar("SELECT paused FROM orgs WHERE org_id = 'O1'"), 0);
    EXPECT_EQ(wakes(), 1);
    // An UPDATE that matches no row is no error, so an unknown id answers null and still gets a
    // paused entry in memory.
    EXPECT_EQ(call("set_org_paused", {{"orgId", "nobody"}, {"paused", true}}).text, "null");
    auto nobody = app->container_state.get_container_state(ContainerKey::org("nobody"));
    ASSERT_TRUE(nobody);
    EXPECT_TRUE(nobody->paused);

    // Without the table the command fails at its update. The flag in memory must have changed all
    // the same, but the failed resume must not wake anything.
    sql("DROP TABLE orgs");
    for (bool paused : {true, false}) {
        auto r = call("set_org_paused", {{"orgId", "O2"}, {"paused", paused}});
        EXPECT_EQ(r.error(), "no such table: orgs");
        auto entry = app->container_state.get_container_state(ContainerKey::org("O2"));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->paused, paused);  // in force although the update failed
    }
    EXPECT_EQ(wakes(), 0);
    EXPECT_EQ(call("get_organizations").error(), "no such table: orgs");
    // Position 0 means the error starts with this text. The orgs table is gone by now, so the
    // refusal also shows that arguments are checked before the database is used.
    EXPECT_EQ(call("set_org_paused", {{"orgId", "O1"}, {"paused", "yes"}}).error().find("invalid args `paused`"), 0u);
}

TEST_F(OrgCommandsTest, OverLimitListsOnlyOrganisationsOverTheirLimitByName) {
    org("O1", "Zeta", "z.example");
    org("O2", "Acme", "a.example");
    // Over the limit with enabled false: the organisation is listed all the same.
    app->credits.store_org_credit_usage("O1", usage("O1", true, false));
    app->credits.store_org_credit_usage("O2", usage("O2", false));
    // O9 has no row in orgs, so its id stands in for the name and is what it is sorted by, ahead
    // of Zeta.
    app->credits.store_org_credit_usage("O9", usage("O9", true));
    EXPECT_EQ(call("get_over_limit_orgs").text,
              R"([{"org_name":"O9","org_id":"O9","credits_used":120,"free_credit_allowance":100,"days_remaining":16},)"
              R"({"org_name":"Zeta","org_id":"O1","credits_used":120,"free_credit_allowance":100,"days_remaining":16}])");
}

TEST_F(OrgCommandsTest, LoggedOutTheDatabaseCommandsRefuseAndRefreshFetchesNothing) {
    app->clear_db_pool();
    app->clear_auth_session();
    for (const char* command : {"get_organizations", "get_over_limit_orgs"})
        EXPECT_EQ(call(command).error(), "No database connection") << command;
    EXPECT_EQ(call("set_org_paused", {{"orgId", "O1"}, {"paused", true}}).error(), "No database connection");
    // The command answered an error, yet the pause is in force: the flag does not wait for a
    // connection.
    auto entry = app->container_state.get_container_state(ContainerKey::org("O1"));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->paused);
    EXPECT_EQ(call("refresh_org_credits", {{"orgId", "O1"}}).text, "null");
    EXPECT_EQ(fake->count("v1.0/org/O1/billing/usage/limits/credits/"), 0u);
}

TEST_F(OrgCommandsTest, RefreshTwiceWithinTwoMinutesAsksTheServiceOnce) {
    org("O1", "Acme", "acme.example");
    auto first = call("refresh_org_credits", {{"orgId", "O1"}});
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value["credits_remaining"], 90);
    EXPECT_EQ(first.value["org_id"], "O1");
    // One second short of two minutes, the last whole second at which the stored answer must still
    // serve.
    clock->advance(std::chrono::seconds(119));
    auto second = call("refresh_org_credits", {{"orgId", "O1"}});
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(fake->count("v1.0/org/O1/billing/usage/limits/credits/"), 1u);
    // A single event for two calls: the answer served from memory announces no change.
    EXPECT_EQ(events(), std::vector<std::string>{"credit-usage-changed null"});
}

}  // namespace
}  // namespace quilta::commands::testing
