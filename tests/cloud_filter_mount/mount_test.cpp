// The automatic mount and the mount operations, with a connect of the test's own.
#include "cloud_filter/mount.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "cloud_filter/connection.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/dead_mount.hpp"

namespace quilta::cloud_filter {
namespace {

using testing::messages_at;

// Records its own release, which is what disconnecting means here.
class FakeHandle : public state::ProviderHandle {
public:
    // The id is the number of the connect attempt that made the handle, so `dropped` tells which
    // connection was released and in what order. The vector is held by reference and must outlive
    // the handle.
    explicit FakeHandle(int id, std::vector<int>& dropped) : id_(id), dropped_(dropped) {}
    ~FakeHandle() override { dropped_.push_back(id_); }

private:
    int id_;
    std::vector<int>& dropped_;
};

// Mount operations run against the real registration code of the layer but a scripted connect. The
// counters and lists record what the operations asked of their services: connects tried, syncs
// started, problems reported and handles released.
class Mounting : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        services.app = app;
        services.icons = icons();
        services.connect = [this]() -> Result<std::unique_ptr<state::ProviderHandle>> {
            // Counted before the outcome is chosen, so failed attempts count too. After one failed
            // connect, the next handle has the id 2.
            ++connects;
            if (!connect_results.empty()) {
                // Copied out, since the erase on the next line destroys the front element.
                auto next = connect_results.front();
                connect_results.erase(connect_results.begin());
                if (!next.empty()) return fail(next);
            }
            return std::make_unique<FakeHandle>(connects, dropped);
        };
        services.start_sync = [this] { ++syncs; };
        services.report_problem = [this](const std::string& text) { problems.push_back(text); };
    }
    // The provider records its release into `dropped`, which dies before the base's state does.
    void TearDown() override {
        app->take_provider().reset();
        HomeTest::TearDown();
    }
    // Passes nullopt as the session to be replaced, so it fits only a logged-out state; a test
    // that logs in again clears the session first.
    void log_in() {
        state::AuthSession s;
        s.user_id = user_id;
        s.user_email = email;
        ASSERT_TRUE(app->replace_auth_session_if_unchanged(std::nullopt, s));
    }
    // Asks the layer itself and not the app state. The id joins the application name, the user's
    // security id and the email with "!", so it must match what registration builds.
    bool registered() {
        return cf::sync_root_manager::GetSyncRootInformationForId("com.quilta.desk!" + cf::user_security_id() + "!" + email)
            .has_value();
    }
    // The manual clock stands still unless a test advances it, so this equals a state stamped by
    // the mount code at the same reading.
    state::MountState mounted() const { return state::MountState::mounted(root().string(), clock->wall_now()); }

    // Declared before `clock`, which is built from its executor and must not outlive it.
    boost::asio::io_context io;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(io.get_executor());
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(clock);
    MountServices services;
    // One entry per connect: empty succeeds, else the error text; succeeds when exhausted.
    std::vector<std::string> connect_results;
    int connects = 0, syncs = 0;
    std::vector<int> dropped;
    std::vector<std::string> problems;
};

TEST_F(Mounting, AutoMountRecoversFromAFailedConnectByRegisteringAgain) {
    log_in();
    // One scripted failure only: the retry finds the list empty and succeeds.
    connect_results = {"CfConnectSyncRoot failed: the root is gone"};
    auto_mount_cloud_filter(services);

    EXPECT_EQ(connects, 2);
    EXPECT_TRUE(app->is_provider_connected());
    EXPECT_EQ(app->read_mount_state(), mounted());
    EXPECT_EQ(messages_at(capture, "WARN"),
              std::vector<std::string>{"auto_mount_cloud_filter: connect failed, forcing re-register and retrying"});
    EXPECT_TRUE(messages_at(capture, "ERROR").empty());
    // After the warning: unregistered, then registered afresh (the version marker was cleared).
    auto all = capture.messages();
    // The order matters here, so the test finds the warning and then compares every message after
    // it.
    auto warn = std::find(all.begin(), all.end(), "auto_mount_cloud_filter: connect failed, forcing re-register and retrying");
    ASSERT_NE(warn, all.end());
    // The skipped unregister comes from the registration step: with the version marker gone it
    // tries to unregister once more, and the root was already removed one line earlier.
    EXPECT_EQ(std::vector<std::string>(warn + 1, all.end()),
              (std::vector<std::string>{"Unregistered Quilta sync root",
                                        "Sync root registration version changed \u2014 forcing re-register",
                                        "Quilta sync root not registered, skipping unregister",
                                        "Registered Quilta sync root"}));
    EXPECT_TRUE(registered());
    EXPECT_EQ(syncs, 0);  // the login transition runs the sync timers
}

// A failed automatic mount is said where the user looks, the window's mount state and the tray,
// with what to do; one that did not try says nothing.
TEST_F(Mounting, AutoMountGivesUpWithOneErrorLineAndTellsTheUserWhatToDo) {
    // The text carries the error of the retry, "second"; the first connect's error does not reach
    // the user.
    const auto told = mount_problem_text(root().string(), "second");
    struct Case {
        std::vector<std::string> connect_results;
        bool logged_in, connected_before;
        std::vector<std::string> errors;
        std::string debug;
        std::vector<std::string> problems;
    };
    // The rows are a connect that fails twice, a start without a login, and a start with a
    // provider already in place. An empty `debug` means that no such line is looked for.
    const Case cases[] = {
        {{"first", "second"}, true, false, {"auto_mount_cloud_filter: retry connect failed"}, "", {told}},
        {{}, false, false, {}, "auto_mount_cloud_filter: not logged in, skipping", {}},
        {{}, true, true, {}, "auto_mount_cloud_filter: already connected, skipping", {}},
    };
    for (const auto& c : cases) {
        // Each row first undoes the one before. The session has to go before log_in, which expects
        // none, and an old provider would make the automatic mount skip.
        app->clear_auth_session();
        if (c.logged_in) log_in();
        app->take_provider().reset();
        if (c.connected_before) app->set_provider(std::make_unique<FakeHandle>(99, dropped));
        app->set_mount_state(state::MountState::unmounted());
        connect_results = c.connect_results;
        capture.clear();
        problems.clear();

        auto_mount_cloud_filter(services);
        EXPECT_EQ(messages_at(capture, "ERROR"), c.errors);
        if (!c.debug.empty()) { EXPECT_TRUE(capture.contains(c.debug)) << c.debug; }
        // In the two skipped rows the state stays as set above, even where a provider is
        // connected, because the automatic mount returns without touching it.
        EXPECT_EQ(app->read_mount_state(), c.problems.empty() ? state::MountState::unmounted() : state::MountState::error(told));
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(app->is_provider_connected(), c.connected_before);
    }
    // Spells the text out in full, since the checks in the loop only compare it with the
    // function's own result.
    EXPECT_EQ(told, "The Quilta folder " + root().string() + " could not be mounted: second. If " + root().string() +
                        " answers \"Transport endpoint is not connected\", run \"fusermount3 -u -z " + root().string() +
                        "\" in a terminal. Then quit Quilta from its tray menu and start it again.");

    // A mount that holds takes the tray's line away again.
    problems.clear();
    // The last row left handle 99 in place and the user logged in. With the handle gone, the
    // automatic mount tries again instead of skipping.
    app->take_provider().reset();
    connect_results.clear();
    auto_mount_cloud_filter(services);
    EXPECT_EQ(app->read_mount_state(), mounted());
    // Success is reported too, as one empty text.
    EXPECT_EQ(problems, std::vector<std::string>{""});
}

// A run killed with SIGKILL leaves ~/Quilta a mount nobody serves: the next start detaches it
// before anything looks at the folder, and mounts.
TEST_F(Mounting, AutoMountDetachesAMountLeftByAKilledRunAndMounts) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "needs /dev/fuse and root";
    quilta::testing::DetachDeadMount detach{root()};
    // The folder has to exist before anything can be mounted on it.
    std::filesystem::create_directories(root());
    ASSERT_TRUE(quilta::testing::leave_dead_mount(root()));
    log_in();
    auto real = provider_mount_services(ProviderApp{app, nullptr}, icons(), {});
    // Only the report is replaced; connect stays the real one, so this test goes through an actual
    // mount.
    real.report_problem = [this](const std::string& text) { problems.push_back(text); };
    auto_mount_cloud_filter(real);
    EXPECT_EQ(messages_at(capture, "ERROR"), std::vector<std::string>{});
    EXPECT_EQ(app->read_mount_state(), mounted());
    EXPECT_FALSE(cf::is_dead_mount(root()));
    EXPECT_EQ(problems, std::vector<std::string>{""});
    // The error_code overload turns a failing stat, which a dead mount would give, into a readable
    // test failure instead of an exception.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_directory(root(), ec)) << ec.message();
    // Unmounts while the layer and the temp folder still exist; both go away in the fixture's
    // clean-up.
    ASSERT_TRUE(unmount_filesystem(real));
}

TEST_F(Mounting, MountFilesystemConnectsOnceAndStartsOneSync) {
    auto r = mount_filesystem(services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not logged in");

    log_in();
    connect_results = {"CfConnectSyncRoot failed: nope"};
    r = mount_filesystem(services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CfConnectSyncRoot failed: nope");  // no recovery here
    // The call without a login never reached connect, and the failed one was not repeated.
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(app->read_mount_state(), state::MountState::unmounted());
    EXPECT_EQ(syncs, 0);

    // The scripted failure is used up, so this is attempt 2 and it succeeds.
    ASSERT_TRUE(mount_filesystem(services));
    EXPECT_EQ(app->read_mount_state(), mounted());
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(capture.contains("mount_filesystem: provider connected and initial sync triggered"));

    capture.clear();
    ASSERT_TRUE(mount_filesystem(services));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"mount_filesystem: provider already connected, skipping"});
    // Still one failure and one success: a call that finds a provider connected neither connects
    // nor starts a sync.
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(syncs, 1);
}

TEST_F(Mounting, UnmountDropsTheHandleAndKeepsTheRegistration) {
    // Unmounting with nothing mounted is a success and not an error.
    ASSERT_TRUE(unmount_filesystem(services));
    EXPECT_TRUE(capture.contains("unmount_filesystem: no active provider, skipping"));
    EXPECT_EQ(app->read_mount_state(), state::MountState::unmounted());

    log_in();
    ASSERT_TRUE(mount_filesystem(services));
    capture.clear();
    ASSERT_TRUE(unmount_filesystem(services));
    EXPECT_EQ(dropped, std::vector<int>{1});
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"unmount_filesystem: provider disconnected"});
    EXPECT_EQ(app->read_mount_state(), state::MountState::unmounted());
    EXPECT_FALSE(app->is_provider_connected());
    // Unmount gives up the connection only; the registration and the login both stay. Removing the
    // registration is left to the reset.
    EXPECT_TRUE(registered());
    EXPECT_TRUE(app->get_auth_session().has_value());
}

TEST_F(Mounting, ResetRegistersAfreshAndAFailureLeavesItDisconnected) {
    EXPECT_EQ(reset_file_provider_domain(services).error().message, "Not logged in");

    log_in();
    ASSERT_TRUE(mount_filesystem(services));
    const auto first_mount = app->read_mount_state();
    // Without this step the new mount would carry the same time as the first, and the EXPECT_NE
    // below would fail.
    clock->advance(std::chrono::seconds(30));
    capture.clear();
    ASSERT_TRUE(reset_file_provider_domain(services));
    // Reset released the first handle; the connection it made in its place has the id 2.
    EXPECT_EQ(dropped, std::vector<int>{1});
    EXPECT_TRUE(capture.contains("Unregistered Quilta sync root"));
    EXPECT_TRUE(capture.contains("Registered Quilta sync root"));
    EXPECT_EQ(app->read_mount_state(), mounted());
    EXPECT_NE(app->read_mount_state(), first_mount);
    // One sync from the mount and one from the reset.
    EXPECT_EQ(syncs, 2);

    const auto before = app->read_mount_state();
    connect_results = {"CfConnectSyncRoot failed: later"};
    auto r = reset_file_provider_domain(services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CfConnectSyncRoot failed: later");
    // The reset releases handle 2 before it connects. Attempt 3 then fails, so no handle takes its
    // place.
    EXPECT_EQ(dropped, (std::vector<int>{1, 2}));
    EXPECT_FALSE(app->is_provider_connected());
    EXPECT_EQ(app->read_mount_state(), before);
}

TEST_F(Mounting, AutoMountRecoversFromARefusedConnectOfTheRealProvider) {
    // The default connect options are shared beyond this test. `saved` is read before they are
    // changed, and the destructor puts them back even when an ASSERT leaves the test early.
    struct RestoreOptions {
        ConnectOptions saved = default_connect_options();
        ~RestoreOptions() { set_default_connect_options(saved); }
    } restore;
    ConnectOptions options;
    options.serve_with_fuse = false;  // reached through the layer's calls only
    set_default_connect_options(options);
    // The fault is armed for the next connect only, so the retry goes through.
    layer->faults().fail_next(cf::FaultPoint::ConnectSyncRoot);
    log_in();

    auto_mount_cloud_filter(provider_mount_services(ProviderApp{app, nullptr}, icons(), {}));
    EXPECT_EQ(app->read_mount_state(), mounted());
    EXPECT_TRUE(app->is_provider_connected());
    auto seen = testing::events(capture);
    std::vector<testing::Event> warnings;
    for (auto& e : seen) {
        // Prints the message of an unexpected error event, while warnings are gathered to be
        // counted below.
        EXPECT_NE(e.level, "ERROR") << e.message;
        if (e.level == "WARN") warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "auto_mount_cloud_filter: connect failed, forcing re-register and retrying");
    EXPECT_EQ(warnings[0].fields["error"], "CfConnectSyncRoot failed: injected fault (0x80004005)");
    // Released while the options set above still hold, since `restore` resets them only at the end
    // of the scope.
    app->take_provider().reset();
}

// The whole road with the real connect: the root served through the FUSE front.
TEST_F(Mounting, AMountedRootListedByAProgramAsksTheProviderForItsChildren) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
    log_in();
    auto real = provider_mount_services(ProviderApp{app, nullptr}, icons(), [this] { ++syncs; });
    auto r = mount_filesystem(real);
    // An ordinary user may lack the right to mount, so a failure skips the test; for root the same
    // failure is a real one and is caught by the next line.
    if (!r && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << r.error().message;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(app->read_mount_state(), mounted());

    // What `ls` does: open the folder and read it to the end.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root())) names.push_back(e.path().filename().string());
    EXPECT_TRUE(names.empty());  // the provider answers an empty listing for now
    // An empty listing could also come from a plain empty folder. The recorded callback is what
    // proves that the provider was asked for this path.
    auto listings = layer->recorder().callbacks_of(cf::CallbackType::FetchPlaceholders);
    ASSERT_FALSE(listings.empty());
    EXPECT_EQ(listings[0].full_path, root().string());

    ASSERT_TRUE(unmount_filesystem(real));
    EXPECT_FALSE(app->is_provider_connected());
    EXPECT_TRUE(capture.contains("Dropping Cloud Filter ProviderHandle"));
}

TEST(MountStateRecord, MatchesTheFrontEndsShape) {
    // 1,700,000,000 seconds are 19,675 days and 80,000 seconds, and 80,000 seconds are 22:13:20,
    // the time expected in the text below.
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    EXPECT_EQ(ipc::encode(mount_state_record(state::MountState::mounted("/home/u/Quilta", at))).dump(),
              R"({"Mounted":{"mount_path":"/home/u/Quilta","mounted_at":"2023-11-14T22:13:20Z"}})");
    // The unmounted state is encoded as a bare string and not as an object, so a reader has to
    // accept both shapes.
    EXPECT_EQ(ipc::encode(mount_state_record(state::MountState::unmounted())).dump(), R"("Unmounted")");
}

}  // namespace
}  // namespace quilta::cloud_filter
