/*
 * Drives a browser sign-in from the first request to the stored record, against a fake service and
 * a controllable clock. start_login asks the service for a request id and opens a page,
 * fake::follow_sign_in_page turns that page into a callback link, and finish_oauth_login trades
 * the code in the link for tokens. The two halves meet in the session's pending PKCE pair, so
 * start has to run before finish, and several tests look at whether that slot is still filled
 * afterwards. Further tests at the end need no session: they check the callback URL helpers and
 * the xdg-open launcher.
 */
#include <fstream>

#include "authorization/lifecycle_internal.hpp"
#include "db/database.hpp"
#include "tests/authorization/session_fixture.hpp"

namespace quilta::authorization::testing {
namespace {

using fake::Fault;
using fake::Script;

// Without a '?' find returns npos, and npos + 1 wraps to 0, so the whole text comes back instead
// of an exception.
std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

// Returns the decoded value of the first parameter with this name. A missing name and an empty
// value both give an empty string.
std::string param(const std::string& url, const std::string& name) {
    for (auto& [k, v] : detail::parse_form_query(query_of(url)))
        if (k == name) return v;
    return {};
}

class SignInTest : public SessionFixture {};

TEST_F(SignInTest, BrowserSignInInstallsTheLoginWithItsDatabaseTimersAndStoredRecord) {
    std::vector<std::string> steps;
    // Builds hooks that finish at once, for the two places whose calls this test does not follow.
    auto counting = [] { return []() -> rt::Task<void> { co_return; }; };
    // Each step runs while a logout cannot: one landing right after the sign-in finds them all
    // done (and undoes them), or none.
    auto step = [&](std::string name) {
        // The sign-in should hold the lifecycle lock while a step runs, so try_lock has to fail
        // here. If it succeeds, the name gets a suffix and the comparison of steps at the end
        // fails. The name is captured by copy because the parameter is gone once step returns.
        return [&, name] { steps.push_back(session->lifecycle_lock().try_lock() ? name + " (logout could interleave)" : name); };
    };
    session = make_session(SessionHooks{counting(), counting(), step("refresh-timer"), step("mount"), step("processors")});
    ASSERT_TRUE(run(start_login(session)));
    const auto page = last_opened();
    // rfind with position 0 compares at the start only, which makes it a prefix test; the rest of
    // the request id is left open.
    EXPECT_EQ(page.rfind(fake->base_url() + "connect?auth_request_id=req-", 0), 0u) << page;

    auto link = fake::follow_sign_in_page(page);
    ASSERT_TRUE(link);
    auto done = run(finish_oauth_login_and_notify(session, *link));
    ASSERT_TRUE(done) << done.error().message;
    // The exact list shows that one event was sent and that it carried no payload.
    EXPECT_EQ(recorder->all(), (std::vector<std::pair<std::string, std::optional<std::string>>>{{"auth-complete", std::nullopt}}));

    // PKCE: the verifier sent with the code hashes to the challenge sent with the request.
    auto authorize = fake->requests_to("v1.0/oauth/authorize").at(0);
    auto token_form = fake->requests_to("v1.0/oauth/token").at(0).form();
    const auto verifier = token_form.find("code_verifier")->second;
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(code_challenge_s256(verifier), authorize.query_value("code_challenge"));
    // The fake derives the code from the state, so a matching code shows that the state from the
    // first request came back through the page and the link.
    EXPECT_EQ(token_form.find("code")->second, fake::sign_in_code_for(*authorize.query_value("state")));
    EXPECT_EQ(token_form.find("redirect_uri")->second, "quilta://callback");
    // A completed exchange uses up the verifier, so the same link cannot be completed twice.
    EXPECT_FALSE(session->has_pending_pkce());

    auto& state = session->app_state();
    auto current = state.get_auth_session();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->access_token, "access-1");
    EXPECT_EQ(current->user_id, "user-1");
    // The user id names a folder in the database path, so the database can be opened only once the
    // token answer has told who signed in.
    EXPECT_TRUE(fs::exists(dir / "data" / "vfs" / "user-1" / "sync_v1.db"));
    EXPECT_TRUE(state.get_db_connection());
    for (auto kind : {base::TimerKind::SyncTimer, base::TimerKind::Housekeeping, base::TimerKind::CreditUsage, base::TimerKind::HeartbeatTimer,
                      base::TimerKind::FileHistoryCleanup})
        EXPECT_TRUE(state.has_timer(kind)) << base::TimerKind(kind).text();
    auto record = stored();
    ASSERT_TRUE(record);
    // The expected expiry is taken from the live session, which ties the stored record to the
    // login in use rather than to a fixed time.
    EXPECT_EQ(*record, (StoredAuth{"access-1", UtcTime::from(current->expires_at), "user-1", "user@example.com", "refresh-1"}));
    // Comparing vectors also fixes the order: refresh timer, then mount, then processors.
    EXPECT_EQ(steps, (std::vector<std::string>{"refresh-timer", "mount", "processors"}));
    // The one-off install registration runs with the new token.
    EXPECT_TRUE(wait_until([&] { return fake->count("v1.0/user/apps/install") == 1; }));
}

// Unpadded Base64 holds 6 bits per character, so 43 characters fit 32 bytes and 22 fit 16 bytes.
// The loop repeats because the verifier and the nonce differ from call to call, and one round
// could miss a bad character.
TEST_F(SignInTest, PkceValuesAreBase64UrlOfTheRightLength) {
    for (int i = 0; i < 20; ++i) {
        const auto v = generate_code_verifier(), s = generate_state_nonce(), c = code_challenge_s256(v);
        EXPECT_EQ(v.size(), 43u);
        EXPECT_EQ(s.size(), 22u);
        EXPECT_EQ(c.size(), 43u);
        // The alphabet leaves out '+', '/' and '=', so ordinary Base64 or leftover padding fails
        // here.
        for (const auto& text : {v, s, c})
            EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << text;
    }
    // RFC 7636 appendix B.
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Runs each input against its own session. A refused input has to leave the pending pair as it
// was, so the user can try again with the right link, and must not reach the token endpoint. A
// success empties the slot.
TEST_F(SignInTest, CompletionInputsAndThePendingLogin) {
    struct Case {
        const char* name;
        bool pending;
        std::string input;  // "{state}" is replaced by the pending state, "{code}" by a valid code
        std::string error;  // empty: success
        bool pending_after;
    };
    // The rows also fix which check wins. With code, state and error all present, the error
    // parameter is reported. A bare code carries no state to compare but still needs a pending
    // login, and its message for a missing one differs from that of the URL form.
    const std::vector<Case> cases{
        {"bare code with white space", true, " \t{code}\u3000\n", "", false},
        {"only white space", true, " \n\t ", "Authorization code is empty", true},
        {"bare code without a pending login", false, "{code}", "No pending login session found. Please start the login again.", false},
        {"not a URL", true, "not a url://x?code=c&state={state}", "Failed to parse callback URL: relative URL without a base", true},
        {"empty host", true, "https://?code=c&state={state}", "Failed to parse callback URL: empty host", true},
        {"error parameter first", true, "quilta://callback?code=c&state={state}&error=access%20denied",
         "Authorization denied: access denied", true},
        {"no code", true, "quilta://callback?state={state}", "Missing 'code' parameter in callback URL", true},
        {"no state", true, "quilta://callback?code=c", "Missing 'state' parameter in callback URL", true},
        {"forged state", true, "quilta://callback?code=c&state=forged", "State nonce mismatch — possible CSRF attack", true},
        {"no pending login", false, "quilta://callback?code=c&state=x", "No pending PKCE session found", false},
        {"other host and path, encoded code", true, "quilta://elsewhere/path?code={code}&state={state}", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session = make_session();
        std::string state_nonce = "none";
        if (c.pending) {
            state_nonce = generate_state_nonce();
            // Filling the slot directly skips start_login, so no authorization request or page is
            // involved in these rows.
            session->store_pending_pkce(PendingPkce{generate_code_verifier(), state_nonce});
        }
        auto input = c.input;
        auto replace = [&](const std::string& key, const std::string& value) {
            // The search restarts at the beginning after each replacement, so a value must not
            // contain its own key or the loop would not end. The encoded code and the Base64url
            // nonce hold no braces.
            for (auto at = input.find(key); at != std::string::npos; at = input.find(key)) input.replace(at, key.size(), value);
        };
        // %2B is an encoded plus sign, which makes decoding visible: a URL yields my+code, while
        // pasted text keeps my%2Bcode.
        replace("{code}", "my%2Bcode");
        replace("{state}", state_nonce);
        // The fake keeps its requests across rows, so a refusal is shown by an unchanged count,
        // not by a count of zero.
        const auto tokens_before = fake->count("v1.0/oauth/token");
        auto done = run(complete_login(session, input));
        if (c.error.empty()) {
            ASSERT_TRUE(done) << done.error().message;
            auto form = fake->requests_to("v1.0/oauth/token").back().form();
            // The URL form decodes the code; the bare form passes it through unchanged.
            EXPECT_EQ(form.find("code")->second, input.find("://") == std::string::npos ? "my%2Bcode" : "my+code");
            EXPECT_TRUE(session->app_state().get_auth_session());
            // Ends this row's login before the next row builds a new session on the same fixture.
            ASSERT_TRUE(run(perform_logout(session)));
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, c.error);
            EXPECT_EQ(fake->count("v1.0/oauth/token"), tokens_before);
        }
        EXPECT_EQ(session->has_pending_pkce(), c.pending_after);
    }
}

// A callback with the wrong state must not cost the user the sign-in in progress: the real link
// still works after it. Using that link again then fails on the empty slot, before any state can
// be compared.
TEST_F(SignInTest, ForgedCallbackLeavesTheSignInUsableAndASecondCompletionFindsNothing) {
    ASSERT_TRUE(run(start_login(session)));
    auto link = fake::follow_sign_in_page(last_opened());
    ASSERT_TRUE(link);
    EXPECT_EQ(run(finish_oauth_login(session, "quilta://callback?code=evil&state=evil")).error().message,
              "State nonce mismatch — possible CSRF attack");
    ASSERT_TRUE(run(finish_oauth_login(session, *link)));
    EXPECT_EQ(run(finish_oauth_login(session, *link)).error().message, "No pending PKCE session found");
}

// Covers the ways start_login can fail. If the service gives no request id, the pair is dropped.
// If just the browser fails to open, the request has already been accepted and the pair stays.
TEST_F(SignInTest, StartLoginOutcomes) {
    struct Case {
        const char* name;
        std::optional<Script> script;
        std::optional<std::string> opener_error;
        std::string error;
        bool pending_after;
    };
    // The unusable answer is queued ten times so that repeated attempts within one start_login
    // meet it too.
    const std::vector<Case> cases{
        {"refused", Script::answer(fake::FakeResponse::error(400, 1, "client blocked")), std::nullopt, "Authorization failed: client blocked",
         false},
        {"no usable answer", Script::status(200, "not json").repeat(10), std::nullopt, "Authorization request failed: ", false},
        {"browser cannot open", std::nullopt, "no browser", "no browser", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session = make_session();
        // Answers left over from the row before, such as unused repeats, would otherwise be served
        // to this one.
        fake->clear_scripts();
        if (c.script) fake->script("v1.0/oauth/authorize", *c.script);
        // Assigned in each row, also when empty, so an opener error does not carry over.
        opener_error = c.opener_error;
        auto done = run(start_login(session));
        ASSERT_FALSE(done);
        // Tested as a prefix because one expected text ends after the colon, where a varying
        // reason follows.
        EXPECT_EQ(done.error().message.rfind(c.error, 0), 0u) << done.error().message;
        EXPECT_EQ(session->has_pending_pkce(), c.pending_after);
    }
}

// The id holds characters that have a meaning in a URL. Unencoded, the '&' would end the value
// after a, and everything from '#' on would become the fragment. Encoded, '&' is %26, '=' is %3D,
// the space is '+' and '#' is %23, and decoding gives the id back whole.
TEST_F(SignInTest, RequestIdFromTheServiceIsEncodedAsOneQueryValue) {
    fake->script("v1.0/oauth/authorize", Script::answer(fake::FakeResponse::ok({{"auth_request_id", "a&b=c d#e"}})));
    ASSERT_TRUE(run(start_login(session)));
    EXPECT_EQ(last_opened(), fake->base_url() + "connect?auth_request_id=a%26b%3Dc+d%23e");
    EXPECT_EQ(param(last_opened(), "auth_request_id"), "a&b=c d#e");
}

// Two sign-ins overlap on one session. The first hangs and times out after the second has stored
// its own pair, so the clean-up of the first must leave a pair alone that is no longer its own.
TEST_F(SignInTest, DeadlineEndsTheRequestAndAnOlderFailureKeepsTheNewerPendingLogin) {
    Script held = Script::fault_of(Fault::Hold);
    fake->script("v1.0/oauth/authorize", held);
    auto first = start(start_login(session));
    ASSERT_TRUE(wait_until([&] { return fake->held() == 1; }));
    // The clock may be advanced only once the deadline is sleeping on it; an earlier advance would
    // pass before the 60 seconds started to count.
    ASSERT_TRUE(state_clock->wait_sleeping(60s));

    // A second sign-in replaces the pending login while the first still waits.
    ASSERT_TRUE(run(start_login(session)));
    const auto second_page = last_opened();
    state_clock->advance(60s);
    auto failed = first.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "Could not reach Quilta after 60 seconds. Check your internet connection — if you are on a VPN, the app needs to reach "
              "127.0.0.1 through it too — then try again.");
    EXPECT_TRUE(capture.contains("OAuth authorization request timed out"));
    // Released after the result was read, so the failure above can come only from the deadline and
    // not from an answer.
    fake->release_held(true);

    ASSERT_TRUE(session->has_pending_pkce());
    // Completing the second page shows that the pair left in the slot is the one belonging to it,
    // not just that some pair is there.
    auto link = fake::follow_sign_in_page(second_page);
    ASSERT_TRUE(link);
    EXPECT_TRUE(run(finish_oauth_login(session, *link)));
}

// The counterpart to the test above: with no newer sign-in, the timed-out request removes its own
// pair.
TEST_F(SignInTest, DeadlineAloneEmptiesThePendingSlot) {
    fake->script("v1.0/oauth/authorize", Script::fault_of(Fault::Hold));
    auto pending = start(start_login(session));
    ASSERT_TRUE(wait_until([&] { return fake->held() == 1; }));
    ASSERT_TRUE(state_clock->wait_sleeping(60s));
    state_clock->advance(60s);
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(session->has_pending_pkce());
    fake->release_held(true);
}

// The refusal has to come before the token exchange. The unchanged request count shows this, and
// record and session stay equal to the copies taken before.
TEST_F(SignInTest, SecondSignInWhileLoggedInChangesNothingStored) {
    ASSERT_TRUE(sign_in(session));
    const auto before = stored();
    const auto current = session->app_state().get_auth_session();
    const auto exchanges = fake->count("v1.0/oauth/token");
    {
        // The fake's handlers may read the account from another thread, hence the lock. The new
        // token values make an exchange that did happen visible in the comparisons below.
        std::lock_guard lock(account->mutex);
        account->issued_access = "access-2";
        account->issued_refresh = "refresh-2";
    }
    auto again = sign_in(session);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Already logged in.");
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(session->app_state().get_auth_session(), current);
    EXPECT_EQ(fake->count("v1.0/oauth/token"), exchanges);
}

// The tokens arrive but the credential store refuses the write. The login must then be taken back,
// session and timers included, or the app would run with a login that is gone after a restart.
TEST_F(SignInTest, FailedSaveUndoesTheLogin) {
    store.set_faults({.set = "locked"});
    ASSERT_TRUE(run(start_login(session)));
    auto link = fake::follow_sign_in_page(last_opened());
    auto done = run(finish_oauth_login(session, *link));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message.rfind("Failed to save auth: ", 0), 0u) << done.error().message;
    EXPECT_FALSE(session->app_state().get_auth_session());
    EXPECT_FALSE(session->app_state().has_timer(base::TimerKind::CreditUsage));
}

// Trimming covers Unicode spaces such as U+00A0, U+2003 and U+3000 at the ends, but leaves one
// inside the text alone.
TEST(CallbackUrlTest, TrimAndQueryDecoding) {
    EXPECT_EQ(detail::trim_unicode_whitespace("\u00a0\u2003 code \r\n\u3000"), "code");
    EXPECT_EQ(detail::trim_unicode_whitespace("c\u00a0d"), "c\u00a0d");
    // Traced by pair: 1+2 becomes "1 2", the empty pair between the two '&' is skipped, %41
    // becomes A while the invalid %zz stays as written, c without '=' gets an empty value, and the
    // second a is kept in its place.
    EXPECT_EQ(detail::parse_form_query("a=1+2&&b=%41%zz&c&a=3"),
              (std::vector<std::pair<std::string, std::string>>{{"a", "1 2"}, {"b", "A%zz"}, {"c", ""}, {"a", "3"}}));
    EXPECT_EQ(detail::url_host("https://user@api.example.com:8443/v1/"), "api.example.com");
    struct Case {
        std::string url, error;
    };
    for (const auto& c : std::vector<Case>{{"quilta://callback?x", ""},
                                           {"QUILTA:callback", ""},
                                           {"://callback", "relative URL without a base"},
                                           {"1a://x", "relative URL without a base"},
                                           {"http://host:99999/", "invalid port number"},
                                           {"http://ho st/", "invalid domain character"},
                                           {"http://[::1/", "invalid IPv6 address"}}) {
        auto parsed = detail::parse_absolute_url(c.url);
        EXPECT_EQ(parsed ? "" : parsed.error().message, c.error) << c.url;
    }
}

}  // namespace
}  // namespace quilta::authorization::testing

namespace quilta::authorization::testing {
namespace {

// Puts a small script named xdg-open first on PATH, which records the arguments it is given. The
// process id in the folder name keeps parallel runs apart.
TEST(XdgOpenerTest, HandsTheAddressOverAsOneArgument) {
    const auto bin = fs::temp_directory_path() / ("xdg-open-test-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    const auto out = bin / "args";
    {
        std::ofstream script(bin / "xdg-open");
        // Writes the argument count and then each argument, with '|' after each. The output goes
        // to a temporary name and is renamed, so the loop below cannot see the file half written.
        script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
               << out.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // Spaces, ';', $( ) and backticks would be split or run if the address passed through a shell.
    // Arriving as one unchanged argument gives a count of 1.
    const std::string url = "https://app.example/connect?auth_request_id=a;touch x$(id)`id` b";
    // PATH is put back right after this call and before the assertion, so a failure here does not
    // affect later tests.
    auto opened = open_url_with_xdg_open(url);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error().message;
    // The launcher's return does not tell that the script has finished, so this polls up to 5000
    // times with a pause of 1 ms.
    for (int i = 0; i < 5000 && !fs::exists(out); ++i) std::this_thread::sleep_for(1ms);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "1|" + url + "|");
    fs::remove_all(bin);
}

}  // namespace
}  // namespace quilta::authorization::testing
