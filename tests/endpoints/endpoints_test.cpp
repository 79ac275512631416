/*
 * Drives the sign-in, account, upload-limit, heartbeat and activity-poll calls against a fake HTTP
 * service and checks both the requests and the decoded answers. In the fixture tests, run carries
 * a call to its end, a Script replaces the fake's usual answer on one path, and the request log
 * shows the traffic. That log, the scripts and the captured log lines outlast a single step, so
 * the steps of a test depend on their order and on clear_requests and clear_scripts. The authorise
 * and token calls give a variant of success, refusal or failure; the later tests expect a value or
 * an error.
 */
#include <gmock/gmock.h>

#include <variant>

#include "quilta/api/endpoints/account.hpp"
#include "quilta/api/endpoints/activity_poll.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "quilta/api/endpoints/oauth.hpp"
#include "state/app_state.hpp"
#include "tests/endpoints/account_fixture.hpp"

namespace quilta::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using fake::Script;

using EndpointsTest = AccountFixture;

TEST(OAuthAuthorize, QueryByteForByte) {
    // The query is form-encoded: a space becomes +, a literal + becomes %2B, and the tilde is
    // escaped as %7E, though many URL encoders leave it alone. Parameter order is part of the
    // expected text.
    EXPECT_EQ(oauth_authorize_query("ch~a l/enge", "st+ate"),
              "client_id=quilta-desktop&code_challenge=ch%7Ea+l%2Fenge&code_challenge_method=S256&state=st%2Bate"
              "&redirect_uri=quilta%3A%2F%2Fcallback&scope=user&response_format=json");
}

TEST_F(EndpointsTest, AuthorizeSendsTheSevenParametersAndDecodes) {
    auto got = run(oauth_authorize("chal", "nonce"));
    ASSERT_TRUE(std::holds_alternative<OAuthAuthorizeApiResponse>(got));
    const auto& ok = std::get<OAuthAuthorizeApiResponse>(got);
    EXPECT_EQ(ok.auth_request_id, "req-nonce");
    EXPECT_EQ(ok.client_name, "Quilta");
    EXPECT_FALSE(ok.agent_name);
    auto sent = fake->requests_to("v1.0/oauth/authorize");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query.size(), 7u);
    EXPECT_EQ(sent[0].query_value("redirect_uri"), "quilta://callback");
    EXPECT_FALSE(sent[0].header("authorization"));

    fake->script("v1.0/oauth/authorize", Script::status(200, R"({"result":true})"));
    EXPECT_TRUE(std::holds_alternative<GeneralError>(run(oauth_authorize("c", "s"))));  // missing id: failure, not refusal
}

TEST_F(EndpointsTest, TokenAnswerExpiresInVariants) {
    struct Case {
        std::string expires_in;  // JSON text of the member
        std::optional<std::int64_t> seconds;  // none: the answer is a failure
        std::string error;
    };
    // A number and a string of digits, even with a leading plus, are both accepted; a fraction,
    // null and a negative string are not. Times 1000, 9223372036854775 lies just 807 below the
    // largest signed 64-bit value, so a count in milliseconds leaves no room to add a present
    // time.
    const Case cases[] = {
        {"3600", 3600, ""},
        {R"("3600")", 3600, ""},
        {R"("+3600")", 3600, ""},
        {"0", 0, ""},
        {R"("-1")", std::nullopt, "invalid digit found in string"},
        {R"("")", std::nullopt, "cannot parse integer from empty string"},
        {"3600.5", std::nullopt, ""},
        {"null", std::nullopt, ""},
        // Within u64 but beyond what an instant can hold: a decode failure, not an overflow.
        {"18446744073709551615", std::nullopt, "out of range"},
        {"9223372036854775", std::nullopt, "out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in);
        fake->script("v1.0/oauth/token", Script::status(200, R"({"result":true,"user_id":"u","access_token":"a","token_type":"bearer","refresh_token":"r","expires_in":)" +
                                                                 c.expires_in + "}"));
        // The comparison below is exact, so it relies on the test clock standing still during the
        // call. For 3600, expires_at must be this reading plus 3600 seconds.
        const auto before = clock->wall_now();
        auto got = run(oauth_exchange_code("code", "verifier", kOAuthRedirectUri));
        if (c.seconds) {
            ASSERT_TRUE(std::holds_alternative<OAuthTokens>(got));
            EXPECT_EQ(std::get<OAuthTokens>(got).refresh_token, "r");
            EXPECT_EQ(std::get<OAuthTokens>(got).expires_at - before, std::chrono::seconds(*c.seconds));
        } else {
            ASSERT_TRUE(std::holds_alternative<GeneralError>(got));
            // An empty expected text matches any message, so those cases check only that the
            // answer is a failure.
            EXPECT_THAT(std::get<GeneralError>(got).text(), HasSubstr(c.error));
        }
    }
    // A refresh answer without a new refresh token is a failure; the token passed in, r, is not
    // carried over.
    fake->script("v1.0/oauth/token", Script::status(200, R"({"result":true,"access_token":"a","token_type":"b","expires_in":1})"));
    auto missing = run(oauth_refresh_token("r"));
    ASSERT_TRUE(std::holds_alternative<GeneralError>(missing));
    EXPECT_THAT(std::get<GeneralError>(missing).text(), HasSubstr("missing field `refresh_token`"));
}

TEST_F(EndpointsTest, RefreshRefusalIsTransientUnlessStatus400) {
    // The fake now turns this token away. That refusal is final, so transient is false and the
    // service's own text is passed on.
    account->revoked_refresh.insert("dead");
    auto rejected = run(oauth_refresh_token("dead"));
    ASSERT_TRUE(std::holds_alternative<OAuthRefusal>(rejected));
    EXPECT_FALSE(std::get<OAuthRefusal>(rejected).transient);
    EXPECT_EQ(std::get<OAuthRefusal>(rejected).text, "Refresh token revoked");

    // The body is the same for the three statuses, so it cannot be what settles transience. Even a
    // 200 whose result is false counts as a refusal, not as a success or a decoding failure.
    for (int status : {401, 200, 503}) {
        // The answer is repeated to cover retries the call may make; clear_scripts then drops the
        // unused ones, or they would answer the next call.
        fake->script("v1.0/oauth/token", Script::status(status, R"({"result":false,"error":{"code":10011,"text":"nope"}})").repeat(5));
        auto got = run(oauth_refresh_token("r"));
        fake->clear_scripts();
        ASSERT_TRUE(std::holds_alternative<OAuthRefusal>(got)) << status;
        EXPECT_TRUE(std::get<OAuthRefusal>(got).transient) << status;
    }
    auto fine = run(oauth_refresh_token("live"));
    ASSERT_TRUE(std::holds_alternative<OAuthTokens>(fine));
    EXPECT_EQ(std::get<OAuthTokens>(fine).access_token, "access-1");
    auto form = fake->requests_to("v1.0/oauth/token").back().form();
    EXPECT_EQ(form.find("grant_type")->second, "refresh_token");
    EXPECT_EQ(form.find("client_id")->second, "quilta-desktop");
}

TEST_F(EndpointsTest, RevokeSendsTheTokenOnceAndIgnoresFailures) {
    run(oauth_revoke("tok"));
    auto sent = fake->requests_to("v1.0/oauth/revoke");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].form().find("token")->second, "tok");
    // From here the client points at a port where nothing listens, so the second revoke cannot
    // reach the fake and its count stays at 1.
    install([](ApiConfig& c) { c.api_base_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"; });
    run(oauth_revoke("tok"));  // unreachable: completes without a retry or an error
    EXPECT_EQ(fake->count("v1.0/oauth/revoke"), 1u);
}

TEST_F(EndpointsTest, UserDetailsStrictTypes) {
    auto ok = run(get_user_details("t"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->id, "user-1");
    EXPECT_FALSE(ok->profile_pic);
    EXPECT_FALSE(ok->owner_defined);

    // These members are all well formed, so the failure can come only from valid_email being the
    // string "true" instead of a boolean.
    const std::string user = R"("id":"u","created":"c","email_address":"e","first_name":"f","last_name":"l","sync_profile":true,"tos_agree":true,"updated":"u","valid_phone":false)";
    fake->script("v1.0/user/me/details", Script::status(200, R"({"result":true,"user":{)" + user + R"(,"valid_email":"true"}})"));
    auto bad = run(get_user_details("t"));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().is_api());
    // A decoding failure does not write this log line. The check has to come before the 401 step,
    // which does write it.
    EXPECT_FALSE(capture.contains("Failed to get user details"));

    fake->script("v1.0/user/me/details", Script::status(401, R"({"result":false,"error":{"code":10008,"text":"expired"}})"));
    auto refused = run(get_user_details("t"));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is_api());
    EXPECT_EQ(refused.error().api()->code, 10008);
    EXPECT_TRUE(capture.contains("Failed to get user details"));
}

TEST_F(EndpointsTest, OrganisationsKeepGoodRowsAndReportDroppedOnes) {
    const std::string long_name(5000, 'x');
    // Of eight rows, o1 and o5 are kept and six are dropped without failing the call. Storage
    // given as digits in a string is read as a number, while 4294967296, one more than 32 unsigned
    // bits hold, drops o6. An accent colour is taken from a color member or turned into text, so 5
    // becomes "5".
    account->orgs = nlohmann::json::parse(R"([
        {"id":"o1","domain":"acme","name":"Acme","storage":"1024","accent_color":{"color":"#fff"},"extra":1},
        {"id":"o2","name":"No domain"},
        {"id":"o3","domain":"d","name":"Bad type","closed":"yes"},
        "bare string",
        {"id":"o4","domain":"d4","name":"Trial","subscriber_trial_until":true},
        {"id":"o5","domain":"d5","name":"Plus","storage":"+7","accent_color":5},
        {"id":"o6","domain":"d6","name":"Big","storage":4294967296}
    ])");
    account->orgs.push_back({{"id", "o7"}, {"name", long_name}});
    auto got = run(get_orgs_list("t"));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->items.size(), 2u);
    EXPECT_EQ(got->items[0].storage, 1024u);
    EXPECT_EQ(got->items[0].accent_color, "#fff");
    EXPECT_EQ(got->items[1].storage, 7u);
    EXPECT_EQ(got->items[1].accent_color, "5");

    ASSERT_EQ(got->dropped.size(), 6u);
    EXPECT_EQ(got->dropped[0].error, "missing field `domain`");
    EXPECT_EQ(got->dropped[0].id, "o2");
    EXPECT_EQ(got->dropped[0].name, "No domain");
    EXPECT_THAT(got->dropped[1].error, HasSubstr("invalid type"));
    EXPECT_EQ(got->dropped[2].row, R"("bare string")");
    EXPECT_FALSE(got->dropped[2].id);
    EXPECT_EQ(got->dropped[3].error, "expected number, string, or null, got: true");
    // The long name makes the row's text exceed 5000 characters; it is cut to 4096, while the id
    // is still reported.
    EXPECT_EQ(got->dropped[5].row.size(), 4096u);
    EXPECT_EQ(got->dropped[5].id, "o7");
    EXPECT_TRUE(capture.contains("Organizations retrieved"));

    // A null list is a decoding failure, not an empty list, and the success line is not logged.
    fake->script("v1.0/orgs/list/external", Script::status(200, R"({"result":true,"orgs":null})"));
    auto null_orgs = run(get_orgs_list_external("t"));
    ASSERT_FALSE(null_orgs);
    EXPECT_FALSE(null_orgs.error().is_api());
    EXPECT_FALSE(capture.contains("External organizations retrieved"));
}

TEST_F(EndpointsTest, CreditUsageDecodesAndEscapesTheOrganisationId) {
    // Unescaped, "?" and "#" would end the path; the fake decodes the path it receives.
    auto ok = run(get_credit_usage("t", "o 1?x=2#y"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_FALSE(ok->over_limit);  // absent
    EXPECT_EQ(ok->usage.usage_percentage, 10.0);
    EXPECT_EQ(ok->period.days_remaining, 17);
    auto sent = fake->requests().back();
    EXPECT_EQ(sent.path, "v1.0/org/o 1?x=2#y/billing/usage/limits/credits/");
    EXPECT_TRUE(sent.query.empty());
    // In a path a space becomes %20, not the + used in queries, and é becomes its two UTF-8 bytes,
    // C3 and A9.
    EXPECT_EQ(encode_path_segment("a/b?c d#é"), "a%2Fb%3Fc%20d%23%C3%A9");

    // Dot segments would be collapsed on the way out and reach another endpoint.
    for (const auto& [id, encoded] : std::vector<std::pair<std::string, std::string>>{
             {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {".a", ".a"}, {"a..", "a.."}}) {
        // Only a segment that is exactly one or two dots is escaped; longer runs and names that
        // merely contain dots are plain text to a URL parser.
        EXPECT_EQ(encode_path_segment(id), encoded) << id;
        (void)run(get_credit_usage("t", id));
        EXPECT_EQ(fake->requests().back().path, "v1.0/org/" + id + "/billing/usage/limits/credits/") << id;
    }

    const std::string rest = R"("renewal":{"interval_days":30,"next_renewal":"n"},"credit_limits_enabled":true)";
    auto period = [](const std::string& days) {
        return R"("period":{"start":"s","end":"e","days_total":1,"days_elapsed":1,"days_remaining":)" + days + "}";
    };
    const std::string usage = R"("usage":{"credits_used":1,"free_credit_allowance":2,"credits_remaining":3,"usage_percentage":4})";
    // A failing body differs from a good one in a single member: days_remaining may be negative,
    // but 2147483648 is one past the signed 32-bit maximum; plan may not be null; credits_used may
    // not be a fraction.
    const std::pair<std::string, bool> cases[] = {
        {R"({"result":true,"plan":"p",)" + usage + "," + period("-1") + "," + rest + "}", true},
        {R"({"result":true,"plan":"p",)" + usage + "," + period("2147483648") + "," + rest + "}", false},
        {R"({"result":true,"plan":null,)" + usage + "," + period("1") + "," + rest + "}", false},
        {R"({"result":true,"plan":"p","usage":{"credits_used":12.5,"free_credit_allowance":2,"credits_remaining":3,"usage_percentage":4},)" + period("1") + "," + rest + "}", false},
    };
    for (const auto& [body, decodes] : cases) {
        fake->script("v1.0/org/o1/billing/usage/limits/credits/", Script::status(200, body));
        auto got = run(get_credit_usage("t", "o1"));
        EXPECT_EQ(static_cast<bool>(got), decodes) << body;
    }
}

TEST_F(EndpointsTest, UploadLimitsPathsAndDecoding) {
    using K = UploadTarget::Kind;
    // Replacing sends action=update with the file id; adding sends action=create and leaves the
    // folder id out. Values are form-encoded, so a&b=c cannot add parameters of its own.
    EXPECT_EQ(upload_limits_path({K::ReplaceInWorkspace, "12", "77"}), "v1.0/upload/limits/?action=update&instance_id=12&file_id=77");
    EXPECT_EQ(upload_limits_path({K::AddToShare, "5", "folder"}), "v1.0/upload/limits/?action=create&instance_id=5");
    EXPECT_EQ(upload_limits_path({K::ReplaceInShare, "a&b=c", "x y"}), "v1.0/upload/limits/?action=update&instance_id=a%26b%3Dc&file_id=x+y");

    state::AppState state;
    auto signed_out = run(get_upload_limits(state, {K::AddToWorkspace, "w", "f"}));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().text(), "No auth token available");
    EXPECT_EQ(fake->count("v1.0/upload/limits/"), 0u);

    // A fresh state has no session, which the nullopt argument matches; from here on the calls
    // find a token.
    state.replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "u", "e", "r"});
    auto ok = run(get_upload_limits(state, {K::ReplaceInWorkspace, "w&1", "f"}));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->chunk_size, 5242880u);
    EXPECT_EQ(fake->requests().back().query_value("instance_id"), "w&1");

    const std::pair<const char*, bool> cases[] = {
        {R"({"chunk_size":1,"size":2,"chunks":3,"sessions":4,"sessions_size_max":100})", true},
        {R"({"chunk_size":1,"size":2,"chunks":3,"sessions":4})", false},
        {R"({"chunk_size":-1,"size":2,"chunks":3,"sessions":4,"sessions_size_max":1.5})", false},
        {R"({"chunk_size":1,"size":1.5,"chunks":3,"sessions":4,"sessions_size_max":1.5})", false},
    };
    for (const auto& [limits, decodes] : cases) {
        fake->script("v1.0/upload/limits/", Script::status(200, std::string(R"({"result":true,"limits":)") + limits + "}"));
        EXPECT_EQ(static_cast<bool>(run(get_upload_limits(state, {K::AddToWorkspace, "w", "f"}))), decodes) << limits;
    }
    fake->script("v1.0/upload/limits/", Script::status(403, R"({"result":false,"error":{"code":1696,"text":"over"}})"));
    auto refused = run(get_upload_limits(state, {K::AddToWorkspace, "w", "f"}));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().api_error());
    EXPECT_EQ(refused.error().api_error()->api_error.code, 1696);
    EXPECT_EQ(refused.error().api_error()->http_status, 403);
}

TEST_F(EndpointsTest, HeartbeatWithoutInstallRecordRegistersOnce) {
    auto paths = [&] {
        std::vector<std::string> out;
        for (const auto& r : fake->requests()) out.push_back(r.path);
        return out;
    };
    ASSERT_TRUE(run(send_heartbeat_or_register("t", "0.6.1")));
    // The first heartbeat is refused for want of an install record; the call then registers and
    // sends the heartbeat once more.
    EXPECT_EQ(paths(), (std::vector<std::string>{"v1.0/user/apps/heartbeat", "v1.0/user/apps/install", "v1.0/user/apps/heartbeat"}));
    auto install = fake->requests_to("v1.0/user/apps/install")[0].form();
    EXPECT_EQ(install.find("platform")->second, "linux");
    EXPECT_EQ(install.find("app_id")->second, "desktop1");
    EXPECT_EQ(fake->requests_to("v1.0/user/apps/heartbeat")[0].form().count("platform"), 0u);

    fake->clear_requests();
    ASSERT_TRUE(run(send_heartbeat_or_register("t", "0.6.1")));
    EXPECT_EQ(paths(), (std::vector<std::string>{"v1.0/user/apps/heartbeat"}));

    // Install failing: heartbeat, install, and the install's error.
    fake->clear_requests();
    // Resetting the flag brings back the unregistered case. The failed install ends the call: its
    // code 7 is returned and no second heartbeat follows.
    account->installed = false;
    fake->script("v1.0/user/apps/install", Script::status(500, R"({"result":false,"error":{"code":7,"text":"down"}})").repeat(5));
    auto failed = run(send_heartbeat_or_register("t", "0.6.1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().api_error()->api_error.code, 7);
    EXPECT_EQ(paths(), (std::vector<std::string>{"v1.0/user/apps/heartbeat", "v1.0/user/apps/install"}));

    // Another code: no install.
    fake->clear_requests();
    // Code 8 is not the one that means a missing install, so the error is returned without
    // registering.
    fake->script("v1.0/user/apps/heartbeat", Script::status(400, R"({"result":false,"error":{"code":8,"text":"x"}})"));
    EXPECT_FALSE(run(send_heartbeat_or_register("t", "0.6.1")));
    EXPECT_EQ(paths(), (std::vector<std::string>{"v1.0/user/apps/heartbeat"}));
}

TEST(ActivityPoll, CursorSentForms) {
    // A full timestamp is converted to UTC with six fraction digits: 10:00 at +02:00 is 08:00. One
    // already ending in UTC goes unchanged. Other text is rewritten as text: the first T becomes a
    // space, trailing Zs go and UTC is appended, so aTbTc gives "a bTc UTC".
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-01T10:00:00+02:00", "2025-03-01 08:00:00.000000 UTC"},
        {"2025-03-01 08:00:00.5 UTC", "2025-03-01 08:00:00.5 UTC"},
        {"abcTdefZZ", "abc def UTC"},
        {"aTbTc", "a bTc UTC"},
    };
    for (const auto& [cursor, sent] : cases) EXPECT_EQ(activity_cursor_sent_form(cursor), sent) << cursor;
}

TEST(ActivityPoll, DecodingRules) {
    const char* kNoVariant = "data did not match any variant of untagged enum ActivityField";
    struct Case {
        const char* body;
        std::string error;  // empty: decodes
        std::size_t entries = 0;
    };
    // activity may be absent, an array, whose contents are ignored, or an object of strings, whose
    // members are counted. null, a plain string or an object holding a number matches none of
    // these. result must be present once and be a boolean, but false still decodes.
    const Case cases[] = {
        {R"({"result":true})", ""},
        {R"({"result":true,"activity":[]})", ""},
        {R"({"result":true,"activity":[1,"x"]})", ""},
        {R"({"result":false,"lastactivity":null,"activity":{"storage":"a","storage:x":"b"}})", "", 2},
        {R"({"result":"true"})", "invalid type"},
        {R"({"activity":{}})", "missing field `result`"},
        {R"({"result":true,"activity":null})", kNoVariant},
        {R"({"result":true,"activity":"s"})", kNoVariant},
        {R"({"result":true,"activity":{"a":1}})", kNoVariant},
        {R"({"result":true,"result":true})", "duplicate field `result`"},
        {R"({"result":true} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto got = decode_activity_poll_response(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.body << ": " << got.error();
            EXPECT_EQ(got->activity.size(), c.entries);
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_THAT(got.error(), HasSubstr(c.error));
        }
    }
}

TEST_F(EndpointsTest, ActivityPollRequestAndStatuses) {
    auto ok = run(poll_activity("t", "w?1", std::string("2025-03-01T10:00:00+02:00"), 60, "storage"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->lastactivity, "2026-12-15 05:00:00.000000 UTC");
    auto sent = fake->requests().back();
    EXPECT_EQ(sent.path, "v1.0/activity/poll/w?1/");
    EXPECT_EQ(sent.query_value("wait"), "60");
    EXPECT_EQ(sent.query_value("updated"), "1");
    EXPECT_EQ(sent.query_value("lastactivity"), "2025-03-01 08:00:00.000000 UTC");
    // The client waits 30 seconds longer than the 60 the service is asked to hold the poll, so a
    // poll that runs its full time is not cut off.
    EXPECT_EQ(activity_poll_time_limit(60), std::chrono::milliseconds(90'000));

    ASSERT_TRUE(run(poll_activity("t", "w1", std::nullopt, 60, "storage")));
    EXPECT_FALSE(fake->requests().back().query_value("lastactivity"));

    // Only good is accepted now, so bad gets a 401, which is reported as an authentication error
    // and not as a failed poll.
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"good"}; });
    auto auth = run(poll_activity("bad", "w1", std::nullopt, 60, "storage"));
    ASSERT_FALSE(auth);
    EXPECT_TRUE(auth.error().is_auth());
    EXPECT_EQ(auth.error().text(), "Authentication failed (401 Unauthorized)");

    fake->script("v1.0/activity/poll/w1/", Script::status(503, "down"));
    auto down = run(poll_activity("good", "w1", std::nullopt, 60, "storage"));
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().is_auth());
    // The message gives the address without its query, and the body is not quoted.
    EXPECT_EQ(down.error().text(), "Activity poll failed with status 503 Service Unavailable (url=" + fake->base_url() + "v1.0/activity/poll/w1/)");
}

TEST_F(EndpointsTest, ActivityPollTransportFailureNamesTheLimit) {
    install([](ApiConfig& c) { c.api_base_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/"; });
    auto got = run(poll_activity("t", "w1", std::nullopt, 60, "storage"));
    ASSERT_FALSE(got);
    // The elapsed time varies, so a pattern is used. 90000ms is the limit for a wait of 60, and a
    // refused connection must not be reported as a timeout.
    EXPECT_THAT(got.error().text(), ::testing::MatchesRegex("activity poll failed after [0-9]+ms of 90000ms \\(timed_out=false, refused=true\\): .*"));
}

}  // namespace
}  // namespace quilta::api::testing
