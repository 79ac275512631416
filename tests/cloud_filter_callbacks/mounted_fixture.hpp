// The callbacks fixture with its root as the default sync root of a temporary home, for the tests
// that mount it with FUSE and run real programs on it. Skipped where /dev/fuse is missing.
#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"

namespace quilta::cloud_filter::testing {

class MountedRootTest : public CallbacksTest {
protected:
    // A derived SetUp returns at once when this one skipped or failed.
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
        CallbacksTest::SetUp();
        // The root of the layer's fixture is <tmp>/Quilta, which is the default sync root of this home.
        for (auto& [name, value] : std::vector<std::pair<const char*, std::filesystem::path>>{
                 {"HOME", tmp.path()}, {"XDG_DATA_HOME", tmp.path() / "xdg"}, {"XDG_CONFIG_HOME", tmp.path() / "config"}})
            env.emplace_back(name, value.string());
        ASSERT_EQ(base::default_sync_root_path(), root);
        // Every wait on the provider is bounded, so a fault fails the test instead of hanging it.
        layer->set_ticket_timeout(std::chrono::seconds(30));
    }

    std::deque<EnvVar> env;
};

}  // namespace quilta::cloud_filter::testing
