// The world of the history and activity command tests: the dispatcher harness with a real
// AppState (a signed-in session, a pool on a temporary SQLite file, a clock the test sets), a log
// capture, and short writers for the rows the commands read.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/database.hpp"
#include "history/records.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/ipc/fakes.hpp"

namespace quilta::history::testing {

using Json = nlohmann::json;
using Opt = std::optional<std::string>;

// 2027-01-15T08:00:00Z
inline const db::WallTime kStart = db::WallTime(std::chrono::seconds(1'800'000'000));

// A fresh folder on tmpfs where there is one: the database stays a real file, without a disk
// flush at each of the thousands of commits some tests make.
struct FastTempDir {
    std::filesystem::path path;
    FastTempDir() {
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "quilta-history-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~FastTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

class HistoryWorld : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = db::init_database(dir.path / "sync_v1.db", pool_config());
        ASSERT_TRUE(pool) << pool.error().message;
        app->set_db_pool(std::move(*pool));
        log_in();
        h.state.manage(app);
    }
    void TearDown() override { app->clear_db_pool(); }
    virtual db::PoolConfig pool_config() { return db::testing::fast_config(); }
    // One connection in the pool: whatever the code under test runs, runs on it.
    static db::PoolConfig one_connection() {
        auto c = db::testing::fast_config();
        c.max_size = 1;
        c.min_idle = 1;
        return c;
    }

    void log_in() {
        app->replace_auth_session_if_unchanged(app->get_auth_session(),
                                               state::AuthSession{"access-1", kStart + std::chrono::hours(1), "user-1", "u@example.com", "r"});
    }

    void sql(const std::string& text) {
        auto conn = app->get_db_connection();
        ASSERT_TRUE(conn);
        auto ok = conn->exec(text);
        ASSERT_TRUE(ok) << text << ": " << ok.error().message;
    }
    static std::string q(const Opt& s) {
        if (!s) return "NULL";
        std::string out = "'";
        for (char c : *s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

    void org(const std::string& id, const std::string& name, const std::string& domain) {
        sql(fmt::format("INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ({}, 'r', {}, {})", q(id), q(domain), q(name)));
    }
    void workspace(const std::string& id, const std::string& name, const std::string& folder_name, const Opt& org_domain) {
        sql(fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                        "intelligence, user_status, org_domain) VALUES ({}, 'r', {}, {}, 'x', 'x', 0, 'joined', {})",
                        q(id), q(folder_name), q(name), q(org_domain)));
    }
    void share(const std::string& id, const std::string& title, const std::string& custom_name, const Opt& parent_workspace,
               const Opt& parent_org) {
        sql(fmt::format(
            "INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, "
            "display_type, share_level, share_type, notify, parent_workspace, parent_org, closed, archived, is_orphaned, "
            "download_enabled, workspace_style, guest_chat_enabled, intelligence, background_image, capabilities, "
            "activity_tracking, comments, event_flow, filesystem, invite, member_visibility, multiplayer, user_status) "
            "VALUES ({}, 'r', {}, {}, 'a', 's', 'c', 'd', 'l', 't', 'n', {}, {}, 0, 0, 0, 1, 0, 0, 0, '', '', '', '', '', "
            "'', '', '', '', 'joined')",
            q(id), q(title), q(custom_name), q(parent_workspace), q(parent_org)));
    }
    // `table` is "workspace" or "share"; `container` the workspace or share id.
    void folder(const std::string& table, const std::string& id, const std::string& container, const std::string& parent,
                const std::string& name, const Opt& server_id) {
        sql(fmt::format("INSERT INTO {0}_folders (folder_id, {0}_id, refreshed, name, parent, version, created, modified, "
                        "restricted, dmca, locked, server_folder_id) VALUES ({1}, {2}, 'r', {3}, {4}, 'v', 'c', 'm', 0, 0, 0, {5})",
                        table, q(id), q(container), q(name), q(parent), q(server_id)));
    }
    void file(const std::string& table, const std::string& id, const std::string& container, const std::string& parent,
              const std::string& name) {
        sql(fmt::format("INSERT INTO {0}_files (file_id, {0}_id, refreshed, name, parent, version, created, modified, size, "
                        "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ({1}, {2}, 'r', {3}, {4}, "
                        "'v', 'c', 'm', 1, 'h', 'md5', 'text/plain', 'text', 0, 0, 0)",
                        table, q(id), q(container), q(name), q(parent)));
    }
    // Records through the recorders' entry point, `at` after kStart.
    void record(const HistoryTarget& target, const ChangeData& change, std::chrono::seconds at,
                Origin origin = Origin::Remote) {
        auto conn = app->get_db_connection();
        ASSERT_TRUE(conn);
        record_file_history(*conn, target, origin, change, kStart + at);
    }
    // A row written as is, for texts no recorder writes.
    void raw_history(const std::string& local_id, const std::string& node_kind, int change_type, const std::string& data,
                     const std::string& created, const Opt& workspace_id, const Opt& share_id = std::nullopt) {
        sql(fmt::format("INSERT INTO file_history (node_kind, local_id, workspace_id, share_id, change_type, origin, "
                        "change_data, created) VALUES ({}, {}, {}, {}, {}, 2, {}, {})",
                        q(node_kind), q(local_id), q(workspace_id), q(share_id), change_type, q(data), q(created)));
    }

    // The answer of a call: ok with its value, or the rejection's text.
    struct Reply {
        bool ok = false;
        Json value;
        std::string text;  // as answered, keys in their order
        std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
    };
    Reply call(const std::string& command, Json args = Json::object()) {
        auto a = h.call(command, std::move(args));
        EXPECT_TRUE(a) << command << " is not a catalogue command";
        if (!a) return {};
        EXPECT_EQ(a->count, 1) << command;
        return {a->ok, Json::parse(a->json), a->json};
    }

    FastTempDir dir;
    ipc::testing::Harness h;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(h.io.get_executor(), kStart);
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(clock);
    log::Capture capture{log::Level::Trace};
};

}  // namespace quilta::history::testing
