/*
 * Sends the session commands through the dispatcher to a real Session on the fake service, and
 * checks the JSON that callers receive. One harness serves the whole sequence: logged out, logged
 * in, a refused completion, then logout, each step building on the state left by the one before.
 */
#include "commands/session.hpp"
#include "tests/authorization/session_fixture.hpp"
#include "tests/ipc/fakes.hpp"

namespace quilta::authorization::testing {
namespace {

class SessionCommandsTest : public SessionFixture {
protected:
    void SetUp() override {
        // Has to run first, because it creates the session that is handed to the harness below.
        SessionFixture::SetUp();
        commands::register_session_commands(h.dispatcher);
        h.state.manage(session->app_state_ptr());
        h.state.manage(session);
    }
    ipc::testing::Harness h;
};

TEST_F(SessionCommandsTest, LoginStateLogoutAndCompletionThroughTheDispatcher) {
    auto a = h.call("get_login_state");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, R"("LoggedOut")");

    ASSERT_TRUE(log_in_directly(session, "secret-access", "secret-refresh"));
    a = h.call("get_login_state");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(nlohmann::json::parse(a->json),
              nlohmann::json::parse(
                  R"({"LoggedIn":{"user_id":"user-1","user_email":"user@example.com","expires_at":"2030-03-17T17:46:40Z"}})"));
    // Both tokens contain "secret", so one search shows that neither reaches the caller.
    EXPECT_EQ(a->json.find("secret"), std::string::npos);

    // A callback of only white space counts as an empty code.
    a = h.call("complete_login", {{"callbackUrl", " \n"}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, R"("Authorization code is empty")");

    a = h.call("logout");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->json, "null");
    EXPECT_FALSE(session->app_state().get_auth_session());
    EXPECT_EQ(fake->requests_to("v1.0/oauth/revoke").at(0).form().find("token")->second, "secret-access");
}

}  // namespace
}  // namespace quilta::authorization::testing
