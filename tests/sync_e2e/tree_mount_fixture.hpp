// The tree syncs against real parts: the fake service over HTTP, the real database file, and the
// FUSE front over the provider once the rows are stored, so `find` on the mount shows what a
// user would see.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::sync::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds both ends of a sync test and the means to compare them: a fake service that the API
// context points at, and the database whose rows are later shown through FUSE. SetUp fixes the
// environment, installs the context, creates the signed-in app state and ends with arrange(),
// where a derived class seeds its data. SetUp does not mount, so the test runs its sync first and
// then calls mount(). insert_fake_tree and mounted_tree bring the two sides to the same form, a
// set of text lines, for expect_same_tree.
class TreeOnTheMount : public cloud_filter::testing::CallbacksTest {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
        CallbacksTest::SetUp();
        // These must be in place before default_sync_root_path() is asked below; the assertion
        // stops the test if the default root is not the directory the fixture works in.
        for (auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"HOME", tmp.path()}, {"XDG_DATA_HOME", tmp.path() / "xdg"}, {"XDG_CONFIG_HOME", tmp.path() / "config"}})
            env.emplace_back(name, value.string());
        ASSERT_EQ(base::default_sync_root_path(), root);
        layer->set_ticket_timeout(30s);
        sql("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1')");

        fake = std::make_unique<fake::FakeService>();
        storage = fake::install_storage_handlers(*fake);
        account = fake::install_account_handlers(*fake);
        api::ApiConfig config;
        config.api_base_url = fake->base_url();
        config.web_base_url = fake->base_url();
        ctx = std::make_shared<api::ApiContext>(config);
        api::install_api_context(ctx);
        app_state = std::make_shared<state::AppState>(clock, 1);
        app_state->set_db_pool(*pool);
        state::AuthSession session{"tok", std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)),
                                   "user-1", "user@example.com", "r0"};
        ASSERT_TRUE(app_state->replace_auth_session_if_unchanged(std::nullopt, session));
        // Runs last, so an override can already use the database, the fake's endpoints and the app
        // state.
        arrange();
    }
    // The fake's and the database's starting state.
    virtual void arrange() {}
    void TearDown() override {
        // The provider goes first because its callbacks hold a pointer to `cache` and it was
        // connected with app_state. The global context is then uninstalled before the fake whose
        // URL it carries is destroyed.
        handle.reset();
        api::install_api_context(nullptr);
        ctx.reset();
        fake.reset();
        // TearDown runs even when SetUp skipped. The /dev/fuse skip returns before the base SetUp,
        // which leaves no app state and nothing for the base to take down.
        if (app_state) CallbacksTest::TearDown();
    }

    // `word` is "workspace" or "share".
    void add(const std::string& word, const std::string& container, const std::string& parent, const std::string& id,
             const std::string& name, std::uint64_t size) {
        std::lock_guard lock(storage->mutex);
        storage->add_file(word, container, parent, id, name, size, "h-" + id);
    }
    void add_dir(const std::string& word, const std::string& container, const std::string& parent, const std::string& id,
                 const std::string& name) {
        std::lock_guard lock(storage->mutex);
        storage->add_folder(word, container, parent, id, name);
    }

    // The fake's tree of one container as `find` prints it under `top`: "path" for folders,
    // "path size" for files.
    void insert_fake_tree(std::set<std::string>& out, const std::string& key, const std::string& top) {
        std::lock_guard lock(storage->mutex);
        out.insert(top);
        // `key` joins word and container, as in "workspace/WB"; at() throws for a container that
        // was not set up.
        const auto& nodes = storage->containers.at(key).nodes;
        for (const auto& [id, node] : nodes) {
            // The root node stands for the container itself, which is already in the set as `top`.
            if (id == "root") continue;
            std::string path = node.name;
            // Climbs the parents and puts each name in front: a file "a.txt" in "Sub" in "Top"
            // grows from "a.txt" to "Sub/a.txt" to "Top/Sub/a.txt". It ends at "root" or an empty
            // parent, and an unknown parent id throws.
            for (auto p = node.parent; !p.empty() && p != "root"; p = nodes.at(p).parent) path = nodes.at(p).name + "/" + path;
            out.insert(node.type == "folder" ? top + "/" + path : fmt::format("{}/{} {}", top, path, node.size));
        }
    }
    // Everything below the mount's root (or below `under`, relative to it) as `find` prints it.
    std::set<std::string> mounted_tree(const std::string& under = "") {
        std::set<std::string> out;
        const fs::path start = under.empty() ? root : root / under;
        // Folders and files need separate runs of `find` because their lines differ in form. %P
        // leaves out the starting point, so with `under` set the paths are relative to that folder
        // and not to the mount's root.
        for (const char* type : {"d", "f"}) {
            auto found = quilta::testing::run_program(
                {"find", start.string(), "-mindepth", "1", "-type", type, "-printf", type == std::string("d") ? "%P\\n" : "%P %s\\n"},
                tmp.path());
            EXPECT_EQ(found.status, 0) << found.err;
            std::istringstream lines(found.out);
            for (std::string line; std::getline(lines, line);) out.insert(line);
        }
        return out;
    }
    // Both sets equal, the first few differences named when not.
    static void expect_same_tree(const std::set<std::string>& expected, const std::set<std::string>& mounted) {
        std::vector<std::string> missing, extra;
        // set_difference needs sorted input, which std::set gives.
        std::set_difference(expected.begin(), expected.end(), mounted.begin(), mounted.end(), std::back_inserter(missing));
        std::set_difference(mounted.begin(), mounted.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        // The message is evaluated just when the check fails, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first: " << missing.front();
        EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first: " << extra.front();
    }
    std::string sql_text(const std::string& query) {
        SQLite::Statement q(conn->db(), query);
        EXPECT_TRUE(q.executeStep()) << query;
        return q.getColumn(0).getString();
    }
    // GTEST_SKIP and ASSERT_TRUE return from this method alone, so a caller must test `handle`
    // before going on.
    void mount() {
        cloud_filter::ConnectOptions options;
        options.operations =
            std::make_shared<cloud_filter::ProviderCallbacks>(nullptr, cloud_filter::HydrationOptions{{}, &cache});
        options.serve_with_fuse = true;
        auto connected = cloud_filter::connect_provider(cloud_filter::ProviderApp{app_state, nullptr}, options);
        // A failed mount is a skip for an ordinary user but a test failure for root.
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
    }

    std::shared_ptr<api::testing::StepClock> clock = std::make_shared<api::testing::StepClock>();
    std::unique_ptr<fake::FakeService> fake;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<api::ApiContext> ctx;
    storage::DownloadCacheState cache;
    // A deque builds its elements in place and does not move them when it grows, so EnvVar need
    // not be movable.
    std::deque<cloud_filter::testing::EnvVar> env;
    // Declared after `cache`, so it is also destroyed before the cache its callbacks point to.
    std::unique_ptr<cloud_filter::ProviderHandle> handle;
};

}  // namespace quilta::sync::testing
