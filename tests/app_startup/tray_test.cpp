/*
 * Drives the tray's icon, menu and registration code against a fake shell and a fake tray
 * platform, and checks the window calls, log messages and exit codes that come out. Each case gets
 * a fresh TrayHarness, which joins an Application to the fake shell, a new state and a recording
 * sync-root hook. The handler tests pass events straight to the handlers. The building test
 * instead lets build_tray hand over its spec and then fires the callbacks held in it, which shows
 * that they are bound to the same application.
 */
#include <gtest/gtest.h>

#include "app/tray_handlers.hpp"
#include "state/app_state.hpp"
#include "tests/app_startup/fake_shell.hpp"

namespace quilta::app::testing {
namespace {

// Makes the release of a provider visible: the destructor adds one to the test's counter, so a
// count of 1 after quitting means it was destroyed exactly once.
class CountingProvider : public state::ProviderHandle {
public:
    explicit CountingProvider(int& released) : released_(released) {}
    ~CountingProvider() override { ++released_; }

private:
    // Refers to the test's own counter, so the count can still be read after the provider is gone.
    int& released_;
};

// The application points at the shell member and the hook captures this, so a harness must stay
// where it was built and not be copied or moved. The shell is declared before the application and
// is therefore destroyed after it.
struct TrayHarness {
    FakeShell shell;
    Application app;
    std::vector<std::pair<std::string, std::string>> unregistered;
    VoidResult unregister_result;

    TrayHarness() {
        app.shell = &shell;
        app.state = std::make_shared<state::AppState>();
        app.services->unregister_sync_root = [this](const std::string& id, const std::string& email) {
            // Recorded before the result is returned, so an attempt that fails is counted too.
            unregistered.emplace_back(id, email);
            return unregister_result;
        };
    }
    void log_in() {
        app.state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "u1", "a@b.c", "r"});
    }
};

TEST(TrayIconHandler, OnlyALeftButtonReleaseShowsTheWindow) {
    using E = TrayIconEvent;
    struct Case {
        E event;
        bool shows;
    };
    // The first row is the one that shows the window. Each other row changes a single field of it,
    // so a failure names the condition that was dropped.
    const Case cases[] = {
        {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
        {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
        {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
        {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
        {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
        {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
        {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
        {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
    };
    for (const auto& c : cases) {
        // Captures from Debug up, so the empty expectation for ignored events covers debug lines
        // as well.
        log::Capture capture(log::Level::Debug);
        TrayHarness h;
        handle_tray_icon_event(h.app, c.event);
        using Texts = std::vector<std::string>;
        const Texts shown{"show", "focus"}, logged{"Tray icon: Left click"};
        EXPECT_EQ(h.shell.window.calls(), c.shows ? shown : Texts());
        EXPECT_EQ(capture.messages(), c.shows ? logged : Texts());
    }
}

TEST(TrayMenuHandler, ShowLogsFailuresAndFocusesEvenWhenShowingFailed) {
    log::Capture capture(log::Level::Debug);
    TrayHarness h;
    // Showing now fails, yet the fake still records the call. The "focus" after it proves that the
    // handler carries on past the error.
    h.shell.window.show_error = "gone";
    handle_tray_menu_event(h.app, "show");
    EXPECT_EQ(h.shell.window.calls(), (std::vector<std::string>{"show", "focus"}));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Tray menu: Show clicked", "Failed to show window from tray"}));

    capture.clear();
    // Without a window the click is still logged, but there is no failure line, because nothing
    // was tried.
    h.shell.has_window = false;
    handle_tray_menu_event(h.app, "show");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Tray menu: Show clicked"});

    capture.clear();
    // Menu ids are compared with case: "Quit" is not "quit", so it lands in the unhandled branch
    // and no exit is requested.
    handle_tray_menu_event(h.app, "Quit");
    auto unhandled = events(capture);
    ASSERT_EQ(unhandled.size(), 1u);
    EXPECT_EQ(unhandled[0].message, "Unhandled tray menu item");
    EXPECT_EQ(unhandled[0].fields["menu_id"], "Quit");
    EXPECT_TRUE(h.shell.exit_codes().empty());
}

TEST(TrayMenuHandler, QuitDisconnectsUnregistersCancelsTimersAndExitsZero) {
    struct Case {
        bool logged_in, mounted, unregister_fails;
        std::vector<std::string> messages;
    };
    // The rows add one condition at a time. A login without a mounted provider adds no message, a
    // provider adds the disconnect line, and a failing hook adds one more line after it.
    const Case cases[] = {
        {false, false, false, {"Tray menu: Quit clicked, shutting down"}},
        {true, false, false, {"Tray menu: Quit clicked, shutting down"}},
        {true, true, false, {"Tray menu: Quit clicked, shutting down", "quit: cloud filter provider disconnected"}},
        {true, true, true,
         {"Tray menu: Quit clicked, shutting down", "quit: cloud filter provider disconnected",
          "quit: failed to unregister sync root"}},
    };
    for (const auto& c : cases) {
        log::Capture capture(log::Level::Debug);
        TrayHarness h;
        int released = 0;
        if (c.logged_in) h.log_in();
        // Ownership moves to the state, so only the state can trigger the count checked below.
        if (c.mounted) h.app.state->set_provider(std::make_unique<CountingProvider>(released));
        if (c.unregister_fails) h.unregister_result = fail("Failed to unregister sync root: denied");
        // One built-in kind and one custom kind, so cancelling just the built-in ones would not
        // pass.
        h.app.state->timers().insert_timer(base::TimerKind::SyncTimer);
        h.app.state->timers().insert_timer(base::TimerKind::custom("token_refresh"));

        handle_tray_menu_event(h.app, "quit");

        EXPECT_EQ(capture.messages(), c.messages);
        EXPECT_EQ(released, c.mounted ? 1 : 0);
        EXPECT_FALSE(h.app.state->is_provider_connected());
        // Unregistering depends on the login alone: the second row has no provider and still
        // expects one call.
        EXPECT_EQ(h.unregistered.size(), c.logged_in ? 1u : 0u);
        if (c.logged_in) { EXPECT_EQ(h.unregistered[0], std::make_pair(std::string("u1"), std::string("a@b.c"))); }
        EXPECT_FALSE(h.app.state->has_timer(base::TimerKind::SyncTimer));
        EXPECT_FALSE(h.app.state->has_timer(base::TimerKind::custom("token_refresh")));
        // Exactly one exit with code 0, also in the row where unregistering failed, so that error
        // must not stop the shutdown.
        EXPECT_EQ(h.shell.exit_codes(), std::vector<int>{0});
    }
}

// Stands in for the desktop's tray. An empty spec means register_tray was never reached, and a
// filled one gives the test the callbacks to fire.
class FakeTrayPlatform : public TrayPlatform {
public:
    std::optional<IconSize> default_window_icon() override { return icon; }
    VoidResult register_tray(const TraySpec& s) override {
        // Kept even when the result is a failure, so a refused registration can be told from one
        // never tried.
        spec = s;
        return result;
    }
    void set_status(const std::string& text) override { statuses.push_back(text); }
    std::optional<IconSize> icon = IconSize{32, 32};
    VoidResult result;
    std::optional<TraySpec> spec;
    std::vector<std::string> statuses;
};

TEST(TrayBuilding, RegistersTheMenuWithHandlersOrEndsStartUp) {
    log::Capture capture;
    TrayHarness h;
    FakeTrayPlatform platform;
    ASSERT_TRUE(build_tray(h.app, platform));
    ASSERT_TRUE(platform.spec);
    EXPECT_EQ(platform.spec->id, "main-tray");
    EXPECT_EQ(platform.spec->tooltip, "Quilta");
    ASSERT_EQ(platform.spec->menu.size(), 3u);
    EXPECT_EQ(platform.spec->menu[0].id, "show");
    EXPECT_EQ(platform.spec->menu[0].label, "Show");
    EXPECT_TRUE(platform.spec->menu[1].separator());
    EXPECT_EQ(platform.spec->menu[2].id, "quit");
    EXPECT_EQ(platform.spec->menu[2].label, "Quit");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Loaded default window icon for tray", "Tray icon registered"}));
    // The registered handlers reach this application's window and exit.
    platform.spec->on_menu("show");
    // A default event acts as a left-button release: it accounts for the second "show", "focus"
    // pair expected below.
    platform.spec->on_icon(TrayIconEvent{});
    platform.spec->on_menu("quit");
    EXPECT_EQ(h.shell.window.calls(), (std::vector<std::string>{"show", "focus", "show", "focus"}));
    EXPECT_EQ(h.shell.exit_codes(), std::vector<int>{0});
    // What the program tells the user outside the window reaches the registered tray.
    ASSERT_TRUE(h.app.services->show_tray_status);
    h.app.services->show_tray_status("The Quilta folder could not be mounted");
    EXPECT_EQ(platform.statuses, std::vector<std::string>{"The Quilta folder could not be mounted"});

    FakeTrayPlatform no_icon;
    // With no icon the build ends before registration, which the empty spec confirms afterwards.
    no_icon.icon.reset();
    auto missing = build_tray(h.app, no_icon);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing default window icon for tray");
    EXPECT_FALSE(no_icon.spec);

    // The first build logged "Tray icon registered"; without clearing, the last check of this test
    // would find that line.
    capture.clear();
    FakeTrayPlatform refused;
    refused.result = fail("StatusNotifier refused");
    auto error = build_tray(h.app, refused);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message, "StatusNotifier refused");
    auto logged = events(capture, "Failed to register tray icon");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields["error"], "StatusNotifier refused");
    EXPECT_FALSE(capture.contains("Tray icon registered"));
}

}  // namespace
}  // namespace quilta::app::testing
