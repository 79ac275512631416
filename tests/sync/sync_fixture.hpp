// A migrated database per test with the sync root under a HOME of its own, and short seeders
// for the rows the tree-difference code reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "stored/notify.hpp"
#include "tests/mutations/mutations_fixture.hpp"

namespace quilta::sync::testing {

namespace fs = std::filesystem;
using cloud_filter::PlaceholderOp;
using mutations::testing::lines_with;

// A SQL text literal.
inline std::string q(const std::string& text) {
    // Doubling is SQL's escape for a quote inside a literal: O'Neil becomes 'O''Neil'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The rows the seeders below write, for fixtures of their own.
inline std::string workspace_row_sql(const std::string& id, const std::string& name, const std::optional<std::string>& domain,
                                     const std::string& refreshed = "r", const std::string& folder_name = "folder-name-unused") {
    // A missing domain becomes a bare NULL, while an empty string would become the literal ''. The
    // name and folder_name differ by default, so a test can tell which of them the code under test
    // used.
    return fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
                       "perm_member_manage, intelligence, user_status, org_domain) "
                       "VALUES ({}, {}, {}, {}, 'p', 'p', 0, 'joined', {})",
                       q(id), q(refreshed), q(folder_name), q(name), domain ? q(*domain) : "NULL");
}
inline std::string folder_row_sql(const std::string& kind, const std::string& id, const std::string& container,
                                  const std::string& parent, const std::string& name, const std::optional<std::string>& share_attr = {}) {
    // The container column and the extra share attribute change places between the tables. For
    // workspaces they are workspace_id and share_id; for shares they are share_id and
    // share_id_field, so container S2 with attribute S1 writes share_id = 'S2' and share_id_field
    // = 'S1'.
    const bool ws = kind == "workspace";
    // The kind is spliced in unquoted as the table prefix, so it must be exactly "workspace" or
    // "share". Callers pass parent before name while the columns list name first; both are
    // strings, so the compiler will not notice a swap.
    return fmt::format("INSERT INTO {}_folders (folder_id, {}, refreshed, name, parent, version, created, modified, "
                       "restricted, dmca, locked, {}) VALUES ({}, {}, 'r', {}, {}, 'v', 'c', 'm', 0, 0, 0, {})",
                       kind, ws ? "workspace_id" : "share_id", ws ? "share_id" : "share_id_field", q(id), q(container), q(name),
                       q(parent), share_attr ? q(*share_attr) : "NULL");
}
inline std::string file_row_sql(const std::string& kind, const std::string& id, const std::string& container,
                                const std::string& parent, const std::string& name, std::int64_t size = 7) {
    // Size and pending_size differ (7 by default against 999), as do the created and modified
    // times, so reading the wrong column of a pair changes the result. As with folders, parent
    // comes before name in the arguments but after it in the columns.
    return fmt::format("INSERT INTO {}_files (file_id, {}, refreshed, name, parent, version, created, modified, size, "
                       "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, pending_size) "
                       "VALUES ({}, {}, 'r', {}, {}, 'v', '2026-01-02T03:04:05Z', '2026-02-03T04:05:06Z', {}, 'h', "
                       "'sha', 'text/plain', 'text', 0, 0, 0, 999)",
                       kind, kind == "workspace" ? "workspace_id" : "share_id", q(id), q(container), q(name), q(parent), size);
}

// Operations in their log form, so a mismatch reads as text.
inline std::vector<std::string> texts(const std::vector<PlaceholderOp>& ops) {
    // Two operations count as equal here when their log forms match, so a field that debug_string
    // leaves out would not be compared.
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(cloud_filter::debug_string(op));
    return out;
}

// Points HOME at the test's own directory for the length of one test, around the base fixture's
// setup and teardown. The seeders run plain INSERTs through the inherited exec, so a container
// must be added before a test expects its rows, and nothing is filled in behind the caller's back.
class SyncDbTest : public mutations::testing::MutationsTest {
protected:
    void SetUp() override {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv changes the variable.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        ::setenv("HOME", dir.path.c_str(), 1);
        // This has to follow the setenv call, since the default root is derived from HOME. The
        // directory in dir is already needed here, before the base SetUp runs.
        root = base::default_sync_root_path();
        MutationsTest::SetUp();
    }
    void TearDown() override {
        // The base is torn down first, while HOME still points at the test's directory; only then
        // does the process get its former value back.
        MutationsTest::TearDown();
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    void org(const std::string& id, const std::string& name, const std::string& domain, bool visible = true) {
        // Workspaces refer to an org by its domain and not by org_id, so a workspace finds this
        // row only if both were seeded with the same domain text. The call takes name before
        // domain, the reverse of the column order.
        exec(fmt::format("INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ({}, 'r', {}, {}, {})", q(id),
                         q(domain), q(name), visible ? 1 : 0));
    }
    void workspace(const std::string& id, const std::string& name, const std::optional<std::string>& domain,
                   const std::string& refreshed = "r", const std::string& folder_name = "folder-name-unused") {
        exec(workspace_row_sql(id, name, domain, refreshed, folder_name));
    }
    void share(const std::string& id, const std::string& title, const std::string& refreshed = "r",
               const std::optional<std::string>& parent_workspace = {}, const std::optional<std::string>& parent_org = {}) {
        // The doubled braces are fmt's escape and reach SQL as '{}', an empty JSON object. Both
        // parents are optional and become NULL when left out.
        exec(fmt::format(
            "INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, "
            "display_type, share_level, share_type, notify, parent_workspace, parent_org, closed, archived, is_orphaned, "
            "download_enabled, workspace_style, guest_chat_enabled, intelligence, background_image, capabilities, "
            "activity_tracking, comments, event_flow, filesystem, invite, member_visibility, multiplayer, user_status) "
            "VALUES ({}, {}, {}, '', 'a', 's', 'c', 'd', 'l', 't', 'n', {}, {}, 0, 0, 0, 1, 0, 0, 0, '', '{{}}', '{{}}', "
            "'{{}}', '{{}}', '{{}}', '{{}}', '{{}}', '{{}}', 'joined')",
            q(id), q(refreshed), q(title), parent_workspace ? q(*parent_workspace) : "NULL",
            parent_org ? q(*parent_org) : "NULL"));
    }
    // `kind` is "workspace" or "share": the table pair and container column.
    void folder(const std::string& kind, const std::string& id, const std::string& container, const std::string& parent,
                const std::string& name, const std::optional<std::string>& share_attr = {}) {
        exec(folder_row_sql(kind, id, container, parent, name, share_attr));
    }
    void file(const std::string& kind, const std::string& id, const std::string& container, const std::string& parent,
              const std::string& name, std::int64_t size = 7) {
        exec(file_row_sql(kind, id, container, parent, name, size));
    }
    // Expected paths in the tests are built from this value, so it is valid only after SetUp has
    // run.
    fs::path root;

private:
    // Empty means that HOME was not set at all, in which case TearDown removes the variable
    // instead of setting it to an empty string.
    std::optional<std::string> saved_home_;
};

}  // namespace quilta::sync::testing
