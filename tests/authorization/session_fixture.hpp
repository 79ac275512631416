// A login world for the session tests: the fake service with the account endpoints and the web
// sign-in page, an AppState on a clock the test moves, a fake credential store and a temporary
// data folder, a recording event sink and a capturing browser opener.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "authorization/session.hpp"
#include "platform/credentials/memory_store.hpp"
#include "state/app_state.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_oauth.hpp"

namespace quilta::authorization::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::testing::StepClock;

// Keeps every emitted event in order. The lock is needed because tests run tasks on other threads
// while they read the counts.
class RecordingEvents : public SessionEvents {
public:
    void emit(std::string_view event, const std::optional<std::string>& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> all() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can walk through it while further
        // events arrive.
        return events_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.first == event;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::optional<std::string>>> events_;
};

class SessionFixture : public api::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        ::unsetenv("USE_FILE_STORE");
        // The process id separates test programs running at once, and the counter separates tests
        // within one: the second test of process 4711 uses "session-test-4711-2". Leftovers under
        // the same name are removed first.
        static int counter = 0;
        dir = fs::temp_directory_path() / ("session-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir);
        fs::create_directories(dir);
        account = fake::install_account_handlers(*fake);
        fake::install_oauth_pages(*fake);
        // Comes last because the session takes the data folder set up above.
        session = make_session();
    }
    void TearDown() override {
        // Stops the timers while the state can still be reached, before the session is let go.
        if (session) session->app_state().cancel_all_timers();
        session.reset();
        ::unsetenv("USE_FILE_STORE");
        // A job run still in flight may close its database connection meanwhile.
        std::error_code ignored;
        // Takes an error code so that a file appearing or vanishing meanwhile does not throw and
        // fail the test.
        fs::remove_all(dir, ignored);
        ApiFixture::TearDown();
    }

    // Each call makes a new state, but clock, store, data folder and event sink are shared, so a
    // second session can find a login stored by the first. The opener captures this, so no session
    // may outlive the fixture.
    std::shared_ptr<Session> make_session(SessionHooks hooks = {}) {
        auto state = std::make_shared<state::AppState>(state_clock, 1);
        UrlOpener opener = [this](const std::string& url) -> VoidResult {
            std::lock_guard lock(opened_mutex);
            // A failing opener records no address, so last_opened keeps its earlier value.
            if (opener_error) return fail(*opener_error);
            opened.push_back(url);
            return {};
        };
        return std::make_shared<Session>(state, AuthStorage{store, dir / "data"}, recorder, opener, SessionConfig{}, std::move(hooks));
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(std::move(task));
    }
    // Runs a task on a thread of its own, so the test can act while it waits.
    template <class T>
    std::future<T> start(rt::Task<T> task) {
        // The task is moved in and out again, which needs the mutable lambda. A future from
        // std::async waits in its destructor, so a test that drops one still blocks until the task
        // ends.
        return std::async(std::launch::async, [t = std::move(task)]() mutable { return rt::block_on(std::move(t)); });
    }

    std::string last_opened() {
        std::lock_guard lock(opened_mutex);
        return opened.empty() ? std::string() : opened.back();
    }

    // Signs in through the page the opener was given; returns the completion's result.
    VoidResult sign_in(const std::shared_ptr<Session>& s) {
        auto started = run(start_login(s));
        if (!started) return started;
        // Relies on start_login having passed its address to the opener already.
        auto link = fake::follow_sign_in_page(last_opened());
        if (!link) return fail("the sign-in page did not redirect");
        return run(finish_oauth_login(s, *link));
    }

    // Skips the web page and goes straight to the transition. The fixed expiry of 1,900,000,000 s
    // is 2030-03-17T17:46:40Z, the value the command test expects.
    VoidResult log_in_directly(const std::shared_ptr<Session>& s, std::string access = "a0", std::string refresh = "r0",
                               std::string user = "user-1") {
        return run(transition_to_logged_in(
            s, LoginTokens{std::move(access), std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)), std::move(user),
                           "user@example.com", std::move(refresh)}));
    }

    std::optional<StoredAuth> stored() {
        auto loaded = load_stored_auth(session->storage());
        // A failed read is reported here, so it cannot pass for an empty store in tests that
        // expect no stored login.
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
        return loaded ? *loaded : std::nullopt;
    }

    // Polls about once a millisecond for at least 4 s, then looks one last time. The condition
    // runs many times, so it must not change anything.
    bool wait_until(const std::function<bool()>& condition) {
        for (int i = 0; i < 4000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return condition();
    }

    fs::path dir;
    std::shared_ptr<StepClock> state_clock = std::make_shared<StepClock>();
    credentials::MemoryCredentialStore store;
    std::shared_ptr<RecordingEvents> recorder = std::make_shared<RecordingEvents>();
    std::shared_ptr<fake::AccountEndpoints> account;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    // While set, the opener fails with this text.
    std::optional<std::string> opener_error;
    std::shared_ptr<Session> session;
};

}  // namespace quilta::authorization::testing
