/*
 * Checks the lookups that turn a workspace, share, file or folder id into its name and place in
 * the tree. One test seeds a small linked set of rows, runs each lookup on a known id, then on an
 * unknown one, and finally against a dropped table. The results have two layers, so a missing row
 * and a failed statement stay distinct outcomes.
 */
#include <gtest/gtest.h>

#include "db/helpers/node_locations.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db {
namespace {

// Inside quilta::db the name testing means quilta::db::testing, where the database fixture lives,
// not GoogleTest's namespace.
class NodeLocations : public testing::DbTest {};

TEST_F(NodeLocations, LookupsReturnTheRowOrNothing) {
    // The two workspaces differ in org_domain, so the name lookup is tried both with a value and
    // with NULL.
    exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, intelligence, org_domain) "
         "VALUES ('w1', 'r', 'f', 'Team', 'p', 'p', 0, 'acme'), ('w2', 'r', 'f', 'Solo', 'p', 'p', 0, NULL)");
    // The title and custom_name differ, so a lookup that picked the wrong column would be noticed.
    exec("INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, "
         "display_type, share_level, share_type, notify, closed, archived, is_orphaned, download_enabled, workspace_style, "
         "guest_chat_enabled, intelligence, background_image, capabilities, activity_tracking, comments, event_flow, "
         "filesystem, invite, member_visibility, multiplayer, parent_workspace) VALUES "
         "('s1', 'r', 'Shared', 'c', 'a', 's', 'c', 'd', 'l', 't', 'n', 0, 0, 0, 1, 0, 0, 0, 'b', 'c', 'a', 'c', 'e', 'f', 'i', 'm', 'm', NULL)");
    // share_id comes last: NULL for the plain folder fo1, and 's1' for the two folders below it
    // that stand for the share.
    const std::string folder_cols = "(folder_id, workspace_id, refreshed, name, parent, version, created, modified, restricted, dmca, locked, share_id)";
    exec("INSERT INTO workspace_folders " + folder_cols + " VALUES "
         "('fo1', 'w1', 'r', 'Docs', 'root', 'v', 'c', 'm', 0, 0, 0, NULL), "
         "('fo2', 'w1', 'r', 'Share root A', 'fo1', 'v', 'c', 'm', 0, 0, 0, 's1'), "
         "('fo3', 'w1', 'r', 'Share root B', 'fo1', 'v', 'c', 'm', 0, 0, 0, 's1')");
    exec("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, "
         "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES "
         "('fi1', 'w1', 'r', 'a.txt', 'fo1', 'v', 'c', 'm', 1, 'h', 'sha384', 't', 'c', 0, 0, 0)");
    exec("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, restricted, "
         "dmca, locked) VALUES ('sf1', 's1', 'r', 'Inner', 'root', 'v', 'c', 'm', 0, 0, 0)");
    exec("INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created, modified, size, hash, "
         "hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES "
         "('sfi1', 's1', 'r', 'b.txt', 'sf1', 'v', 'c', 'm', 1, 'h', 'sha384', 't', 'c', 0, 0, 0)");
    using T3 = std::tuple<std::string, std::string, std::string>;
    auto& c = conn();

    // Comparing the inner optional with a tuple fails the check when no row was found, instead of
    // reading an empty value.
    EXPECT_EQ(*lookup_workspace_name(c, "w1"), std::make_tuple(OptText("acme"), std::string("Team")));
    EXPECT_EQ(*lookup_workspace_name(c, "w2"), std::make_tuple(OptText(), std::string("Solo")));
    EXPECT_EQ(*lookup_share_title(c, "s1"), std::make_tuple(std::string("Shared"), OptText()));
    EXPECT_EQ(*lookup_workspace_file(c, "fi1"), (T3{"w1", "fo1", "a.txt"}));
    EXPECT_EQ(*lookup_workspace_folder(c, "fo1"), (T3{"w1", "root", "Docs"}));
    EXPECT_EQ(*lookup_share_file(c, "sfi1"), (T3{"s1", "sf1", "b.txt"}));
    EXPECT_EQ(*lookup_share_folder(c, "sf1"), (T3{"s1", "root", "Inner"}));
    // The order is name, then parent here, while the three-part lookups above give the owner, the
    // parent and then the name.
    EXPECT_EQ(*lookup_share_folder_name(c, "sf1"), std::make_tuple(std::string("Inner"), std::string("root")));

    // Two workspace folders carry the share: one of them answers.
    auto root = lookup_share_root_folder(c, "s1");
    ASSERT_TRUE(root && *root);
    EXPECT_TRUE(std::get<0>(**root) == "fo2" || std::get<0>(**root) == "fo3");
    // Both candidate folders sit under fo1, so this holds whichever of them answers.
    EXPECT_EQ(std::get<1>(**root), "fo1");
    auto root_name = lookup_share_root_folder_name(c, "s1");
    ASSERT_TRUE(root_name && *root_name);
    // Matches the shared prefix only, as the lookup may pick either folder.
    EXPECT_TRUE(std::get<0>(**root_name).starts_with("Share root"));

    // Absent ids are nothing, not an error.
    for (auto absent : {lookup_workspace_file(c, "nope"), lookup_workspace_folder(c, "nope"), lookup_share_file(c, "nope"),
                        lookup_share_folder(c, "nope"), lookup_share_root_folder(c, "nope")}) {
        // The outer result must hold, as the query ran; only the inner one is empty. The five
        // lookups in the loop share one result type, which a braced list needs.
        ASSERT_TRUE(absent);
        EXPECT_FALSE(*absent);
    }
    EXPECT_FALSE(*lookup_workspace_name(c, "nope"));
    EXPECT_FALSE(*lookup_share_title(c, "nope"));
    EXPECT_FALSE(*lookup_share_root_folder_name(c, "nope"));
    EXPECT_FALSE(*lookup_share_folder_name(c, "nope"));

    // A failed statement is the database's error.
    exec("DROP TABLE share_folders");
    // Tests the outer result without dereferencing it, unlike the checks for absent ids.
    EXPECT_FALSE(lookup_share_folder_name(c, "sf1"));
}

}  // namespace
}  // namespace quilta::db
