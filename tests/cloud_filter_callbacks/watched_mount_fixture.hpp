// The mounted root connected the way the program connects it: the local change handler behind the
// FUSE front and the local watch (its quiet period on a manual clock), signed in to the fake
// service. With `ordinary_user` set before SetUp, the mount's threads and the programs run without
// root's bypass of mode bits (the runtime's threads, started before, keep it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "local/watcher.hpp"
#include "placeholders/local_changes.hpp"
#include "placeholders/local_fs.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "runtime/clock.hpp"
#include "tests/cloud_filter_callbacks/mounted_fixture.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::cloud_filter::testing {

class WatchedMountTest : public MountedRootTest {
protected:
    // `seed` runs between the sign-in and the connection, so the first listing shows what it made.
    void SetUp() override {
        using namespace std::chrono_literals;
        if (ordinary_user) {
            bypass_dropped.emplace();
            if (!bypass_dropped->ok()) GTEST_SKIP() << "capabilities cannot be dropped here";
        }
        MountedRootTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        storage = sign_in_to(*fake);
        seed();
        local::set_watcher_timing({200ms, 250ms, clock, 0ms});
        previous_aside = placeholders::set_moved_aside_dispatcher(
            [app = app_state](const std::filesystem::path& copy) { local::spawn_dispatch(ProviderApp{app, nullptr}, copy); });

        ConnectOptions options;
        options.operations = std::make_shared<ProviderCallbacks>(std::make_shared<placeholders::LocalChangeHandler>(),
                                                                 HydrationOptions{{}, &cache});
        options.watcher = local::watcher_pipeline();
        auto connected = connect_provider(ProviderApp{app_state, nullptr}, options);
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
        ASSERT_EQ(run({"ls", "-R", root.string()}).status, 0);
        quiet();
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        // Creates deferred while their folder was being made retry on this clock: let them end.
        if (handle) clock->advance_and_settle(15s);
        handle.reset();
        placeholders::set_moved_aside_dispatcher(previous_aside);
        local::set_watcher_timing({});
        if (fake) fake->release_held(true);
        if (app_state) CallbacksTest::TearDown();
        api::install_api_context(nullptr);
        fake.reset();
        bypass_dropped.reset();
    }
    virtual void seed() {}

    quilta::testing::Run run(std::vector<std::string> argv) {
        return quilta::testing::run_program(ordinary_user ? quilta::testing::as_ordinary_user(std::move(argv)) : argv,
                                            tmp.path());
    }
    quilta::testing::Run sh(const std::string& script) { return run({"sh", "-c", script}); }

    // Lets the watch take what the programs did, then passes the quiet period.
    void quiet(rt::Clock::Duration extra = rt::Clock::Duration::zero()) {
        using namespace std::chrono_literals;
        front->wait_idle();
        clock->settle();
        clock->advance_and_settle(200ms + extra);
        clock->settle();
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Runtime::global().executor());
    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::StorageEndpoints> storage;
    storage::DownloadCacheState cache;
    std::unique_ptr<ProviderHandle> handle;
    placeholders::AsideDispatcher previous_aside;
    bool ordinary_user = false;
    std::optional<quilta::testing::WithoutRootBypass> bypass_dropped;
};

}  // namespace quilta::cloud_filter::testing
