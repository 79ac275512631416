// A registered harness root plus a real, migrated database in the same temp folder, with small
// helpers to seed container and node rows and to lay out placeholders under the root.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fmt/format.h>

#include "db/database.hpp"
#include "tests/support/db_rows.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cloud_filter::testing {

// Gives a test both halves of the state that cloud filter operations work on: rows in a migrated
// database and placeholders under a registered root. The seeding helpers each build one INSERT and
// send it through sql(), so they share the single connection that SetUp opens. The placeholder
// helpers go through create() and write no rows, so a test that needs the two sides to agree has
// to call both with matching names and identities.
class OpsTest : public cf::testing::LayerTest {
protected:
    // The base runs first because the database path is built from tmp. A failed ASSERT here leaves
    // only SetUp, but gtest then skips the test body, so tests may use conn unchecked.
    void SetUp() override {
        LayerTest::SetUp();
        auto built = db::init_database(tmp.path() / "sync_v1.db");
        ASSERT_TRUE(built) << built.error().message;
        pool.emplace(std::move(*built));
        auto c = pool->get();
        ASSERT_TRUE(c) << c.error().message;
        conn.emplace(std::move(*c));
        sql("PRAGMA synchronous = OFF");  // seeding speed; nothing here needs durability
    }
    // The connection goes before the pool it came from, and both go before the base teardown.
    // After a SetUp that failed early the optionals are empty and reset() does nothing.
    void TearDown() override {
        conn.reset();
        pool.reset();
        LayerTest::TearDown();
    }

    // ASSERT returns from this helper only: a failed statement fails the test, yet the caller
    // still goes on to its next line.
    void sql(const std::string& text) {
        auto ok = conn->exec(text);
        ASSERT_TRUE(ok) << text << ": " << ok.error().message;
    }
    // One line per row of a query's result, columns joined by '|', NULL as "<null>".
    std::vector<std::string> rows(const std::string& query) { return quilta::testing::rows_of(conn->db(), query); }
    // Makes an SQL text literal by doubling single quotes, so O'Brien becomes 'O''Brien'.
    static std::string q(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    void org(const std::string& id, const std::string& name, const std::string& domain, bool visible = true) {
        sql(fmt::format("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ({}, 'r', {}, {}, {})", q(id),
                        q(domain), q(name), visible ? 1 : 0));
    }
    // The one name fills both folder_name and name, so rows seeded here cannot show which of the
    // two columns a query reads.
    void workspace(const std::string& id, const std::string& name, const std::string& domain,
                   const std::string& status = "joined") {
        sql(fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
                        "perm_member_manage, intelligence, user_status, org_domain) VALUES ({}, 'r', {}, {}, 'x', 'x', 0, "
                        "{}, {})",
                        q(id), q(name), q(name), q(status), q(domain)));
    }
    // Without a share_id the statement gets a bare NULL, not the quoted text 'NULL'.
    void folder(const std::string& id, const std::string& ws, const std::string& parent, const std::string& name,
                std::optional<std::string> share_id = std::nullopt) {
        sql(fmt::format("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
                        "created, modified, restricted, dmca, locked, share_id) VALUES ({}, {}, 'r', {}, {}, 'v', 'c', "
                        "'m', 0, 0, 0, {})",
                        q(id), q(ws), q(name), q(parent), share_id ? q(*share_id) : "NULL"));
    }
    // Only ids, name, parent and size vary; version, hash and times are the same in every seeded
    // file.
    void file(const std::string& id, const std::string& ws, const std::string& parent, const std::string& name,
              std::int64_t size) {
        sql(fmt::format("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, "
                        "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ({}, "
                        "{}, 'r', {}, {}, 'v', 'c', 'm', {}, 'h', 'md5', 'text/plain', 'text', 0, 0, 0)",
                        q(id), q(ws), q(name), q(parent), size));
    }
    void share(const std::string& id, const std::string& title, const std::string& category) {
        sql(fmt::format(
            "INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, "
            "display_type, share_level, share_type, notify, closed, archived, is_orphaned, download_enabled, "
            "workspace_style, guest_chat_enabled, intelligence, background_image, capabilities, activity_tracking, "
            "comments, event_flow, filesystem, invite, member_visibility, multiplayer, user_status) VALUES ({}, 'r', "
            "{}, '', 'a', 's', {}, 'd', 'l', 't', 'n', 0, 0, 0, 1, 0, 0, 0, '', '', '', '', '', '', '', '', '', "
            "'joined')",
            q(id), q(title), q(category)));
    }

    // Placeholders below the root; `rel` names the parent ("" for the root itself).
    void dir_placeholder(const std::string& rel_parent, const std::string& name, const std::string& identity) {
        create(rel_parent, {cf::testing::dir_record(name, identity, cf::create_flags::kMarkInSync)});
    }
    // The size is fixed at 1, whatever size file() gave the matching row.
    void file_placeholder(const std::string& rel_parent, const std::string& name, const std::string& identity) {
        create(rel_parent, {cf::testing::file_record(name, 1, identity)});
    }

    // Declared before conn so that, with members destroyed in reverse order, the connection still
    // goes first.
    std::optional<db::DbPool> pool;
    std::optional<db::DbConnection> conn;
};

}  // namespace quilta::cloud_filter::testing
