// Local folder paths from the stored rows and the mount path, and showing items in the file manager.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/commands/commands_world.hpp"

namespace quilta::commands::testing {
namespace {

namespace fs = std::filesystem;

// Seeds organisations, workspaces, shares and folders as rows, asks the commands for the local
// path of an item and compares it with the layout expected under the mount path. The path tests
// use /mnt/Q, which is never created here, so they check how names are joined and not what is on
// disk. The reveal tests derive from the same fixture but move the mount to a real temporary tree,
// because revealing needs an existing path. There the recording revealer inherited from the
// command world shows which paths got through.
class FileCommandsTest : public CommandsWorld {
protected:
    void SetUp() override {
        CommandsWorld::SetUp();
        app->set_mount_state(state::MountState::mounted("/mnt/Q", kStart));
        org("O1", "Acme", "acme.example");
        workspace("W1", "Plans", "plans", "acme.example");
        workspace("W2", "Loose", "loose", Opt(""));
        folder("workspace", "F1", "W1", "W1", "Top", std::nullopt);
        folder("workspace", "F2", "W1", "F1", "Inner", std::nullopt);
        folder("workspace", "G1", "W2", "W2", "Only", std::nullopt);
        share("S1", "Deck", "deck", std::nullopt, std::nullopt);
        folder("share", "SF1", "S1", "S1", "Slides", std::nullopt);
        share("S2", "Mounted", "mounted", Opt("W1"), Opt("O1"));
        folder("share", "SF2", "S2", "S2", "Part", std::nullopt);
        // This row places share S2 inside W1 under F1. The folder name "Mounted here" is what
        // appears in the path, not the share's title "Mounted".
        sql("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
            "restricted, dmca, locked, share_id) VALUES ('R2', 'W1', 'r', 'Mounted here', 'F1', 'v', 'c', 'm', 0, 0, 0, 'S2')");
    }
    // A parent equal to the container id stands for the container's own root, so no folder name is
    // added.
    Reply open(const std::string& type, const std::string& id, const std::string& parent) {
        return call("open_local_folder", {{"containerType", type}, {"containerId", id}, {"parentId", parent}});
    }
};

// A folder's path is built by following parents up to the container: F2 leads to F1, then to W1,
// giving Top/Inner. S2 goes through its row in W1, while S1 has no such place and lands in "Shared
// with me".
TEST_F(FileCommandsTest, FoldersResolveAsTheMountLaysThemOut) {
    struct Case {
        std::string type, id, parent, path;
    } cases[] = {
        {"workspace", "W1", "W1", "/mnt/Q/Acme/Plans"},
        {"workspace", "W1", "F2", "/mnt/Q/Acme/Plans/Top/Inner"},
        {"workspace", "W2", "G1", "/mnt/Q/Loose/Only"},
        {"share", "S1", "S1", "/mnt/Q/Shared with me/Deck"},
        {"share", "S1", "SF1", "/mnt/Q/Shared with me/Deck/Slides"},
        {"share", "S2", "SF2", "/mnt/Q/Acme/Plans/Top/Mounted here/Part"},
    };
    for (const auto& c : cases) {
        auto r = open(c.type, c.id, c.parent);
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value, c.path) << c.type << " " << c.parent;
    }
    EXPECT_TRUE(capture.contains("open_local_folder: resolved path"));
}

// Two shares titled "Deck" would otherwise claim one path. Only the difference and the common
// prefix are checked, not the form of the tag.
TEST_F(FileCommandsTest, SharesWithEqualTitlesTakeTheMountsTaggedNames) {
    share("S3", "Deck", "other", std::nullopt, std::nullopt);
    auto a = open("share", "S1", "S1");
    auto b = open("share", "S3", "S3");
    ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
    EXPECT_NE(a.value, b.value);
    EXPECT_TRUE(b.value.get<std::string>().starts_with("/mnt/Q/Shared with me/Deck")) << b.text;
}

// F3 names a parent without a row, so only its own name follows the workspace. L1 and L2 are each
// other's parent: the walk takes Loop1, puts Loop2 before it and stops on meeting L1 again.
TEST_F(FileCommandsTest, GapsAndLoopsEndTheWalkWithTheNamesBelow) {
    folder("workspace", "F3", "W1", "missing", "Orphaned", std::nullopt);
    folder("workspace", "L1", "W1", "L2", "Loop1", std::nullopt);
    folder("workspace", "L2", "W1", "L1", "Loop2", std::nullopt);
    EXPECT_EQ(open("workspace", "W1", "F3").value, "/mnt/Q/Acme/Plans/Orphaned");
    EXPECT_EQ(open("workspace", "W1", "L1").value, "/mnt/Q/Acme/Plans/Loop2/Loop1");
    EXPECT_TRUE(capture.contains("walk_workspace_folders: folder lookup ended"));
}

TEST_F(FileCommandsTest, AnUnknownOrganisationDomainGivesNoOrganisationLevel) {
    workspace("W3", "Solo", "solo", Opt("nowhere.example"));
    EXPECT_EQ(open("workspace", "W3", "W3").value, "/mnt/Q/Solo");
}

// The preconditions are removed one after another to show their order. The type "org" is reported
// as unknown only while both mount and pool are there; without the pool the connection error wins,
// and without the mount the mount error wins over both.
TEST_F(FileCommandsTest, ErrorsComeAfterTheMountAndConnectionChecks) {
    struct Case {
        std::string type, id, error;
    } cases[] = {
        {"workspace", "nope", "Workspace not found: Record not found"},
        {"share", "nope", "Share not found: Record not found"},
        {"org", "O1", "Unknown container type: org"},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.type, c.id, c.id).error(), c.error);
    EXPECT_TRUE(capture.contains("resolve path: workspace not found"));
    EXPECT_TRUE(capture.contains("resolve path: share not found"));
    // S2's path runs through W1, so losing the workspace row breaks the share as well. The delete
    // must come before the pool is cleared, since it needs a connection.
    sql("DELETE FROM workspaces WHERE workspace_id = 'W1'");
    EXPECT_EQ(open("share", "S2", "S2").error(), "Workspace not found: Record not found");
    app->clear_db_pool();
    EXPECT_EQ(open("org", "O1", "O1").error(), "No database connection");
    EXPECT_TRUE(capture.contains("open_local_folder: no database connection"));
    app->set_mount_state(state::MountState::unmounted());
    EXPECT_EQ(open("org", "O1", "O1").error(), "Filesystem is not mounted");
    EXPECT_EQ(call("reveal_node", {{"localId", "x"}, {"nodeKind", "file"}}).error(), "Filesystem is not mounted");
}

// Stored names are refused when they are "..", or contain a slash, because joining them would add
// or climb levels. The error quotes the joined path as it stands, and the revealer is not called.
TEST_F(FileCommandsTest, NamesThatAreNotOneComponentNeverLeaveTheMount) {
    workspace("W4", "..", "dots", std::nullopt);
    folder("workspace", "E1", "W1", "W1", "a/b", std::nullopt);
    file("workspace", "FX", "W1", "W1", "../../etc/passwd");
    EXPECT_EQ(open("workspace", "W4", "W4").error(), "Path does not exist: /mnt/Q/..");
    EXPECT_EQ(open("workspace", "W1", "E1").error(), "Path does not exist: /mnt/Q/Acme/Plans/a/b");
    EXPECT_EQ(call("reveal_node", {{"localId", "FX"}, {"nodeKind", "file"}}).error(),
              "Path does not exist: /mnt/Q/Acme/Plans/../../etc/passwd");
    EXPECT_TRUE(revealed.empty());
}

class RevealTest : public FileCommandsTest {
protected:
    // Only Top and the two files exist on disk; "Shared with me" is left out so that one lookup
    // can succeed and still fail on the missing path.
    void SetUp() override {
        FileCommandsTest::SetUp();
        mount = dir.path / "mnt";
        fs::create_directories(mount / "Acme" / "Plans" / "Top");
        std::ofstream(mount / "Acme" / "Plans" / "Top" / "n.txt") << "x";
        std::ofstream(mount / "Acme" / "Plans" / "both.txt") << "x";
        app->set_mount_state(state::MountState::mounted(mount.string(), kStart));
        // Copied into a string because the pointer from getenv may not survive a later setenv.
        if (const char* h = std::getenv("HOME")) home = h;
    }
    void TearDown() override {
        // A HOME that was unset at the start needs no restoring, as the test that sets it also
        // unsets it.
        if (home) ::setenv("HOME", home->c_str(), 1);
        FileCommandsTest::TearDown();
    }
    fs::path mount;
    std::optional<std::string> home;
};

TEST_F(RevealTest, NodesAreRevealedWhereTheyLiveWorkspaceRowsFirst) {
    file("workspace", "N1", "W1", "F1", "n.txt");
    file("workspace", "B1", "W1", "W1", "both.txt");
    // The same id exists as a workspace file and a share file; the expected path is the workspace
    // one.
    file("share", "B1", "S1", "S1", "both.txt");
    EXPECT_EQ(call("reveal_node", {{"localId", "N1"}, {"nodeKind", "file"}}).text, "null");
    EXPECT_EQ(call("reveal_node", {{"localId", "B1"}, {"nodeKind", "file"}}).text, "null");
    EXPECT_EQ(call("reveal_node", {{"localId", "F1"}, {"nodeKind", "folder"}}).text, "null");
    EXPECT_EQ(revealed, (std::vector<std::string>{(mount / "Acme/Plans/Top/n.txt").string(), (mount / "Acme/Plans/both.txt").string(),
                                                  (mount / "Acme/Plans/Top").string()}));
    // The kind is case-sensitive, and SF1 is found as a share folder but its directory was not
    // created.
    struct Case {
        std::string id, kind, error;
    } cases[] = {
        {"N1", "File", "Unknown node kind: File"},
        {"nope", "file", "File not found"},
        {"nope", "folder", "Folder not found"},
        {"SF1", "folder", fmt::format("Path does not exist: {}", (mount / "Shared with me/Deck/Slides").string())},
    };
    for (const auto& c : cases) EXPECT_EQ(call("reveal_node", {{"localId", c.id}, {"nodeKind", c.kind}}).error(), c.error);
    // An id missing from the workspace files goes on to the share table, so a database failure
    // there must surface instead of turning into "File not found".
    sql("DROP TABLE share_files");
    EXPECT_EQ(call("reveal_node", {{"localId", "nope"}, {"nodeKind", "file"}}).error(),
              "Failed to look up share file: no such table: share_files");
    EXPECT_EQ(revealed.size(), 3u);
}

TEST_F(RevealTest, PathsExpandHomeAndResolveLinks) {
    // With HOME at the temporary directory, "~/link/both.txt" becomes link/both.txt there, and the
    // link leads to Acme/Plans/both.txt under the mount.
    fs::create_symlink(mount / "Acme" / "Plans", dir.path / "link");
    ::setenv("HOME", dir.path.c_str(), 1);
    EXPECT_EQ(call("reveal_path", {{"path", "~/link/both.txt"}}).text, "null");
    EXPECT_EQ(call("reveal_path", {{"path", (dir.path / "link").string()}}).text, "null");
    ::unsetenv("HOME");
    // Without HOME the tilde stays unexpanded, also in the message.
    EXPECT_EQ(call("reveal_path", {{"path", "~/link/both.txt"}}).error(), "Path does not exist: ~/link/both.txt");
    EXPECT_EQ(call("reveal_path", {{"path", (dir.path / "none").string()}}).error(),
              fmt::format("Path does not exist: {}", (dir.path / "none").string()));
    // The revealer receives the link's target, not the path that was asked for.
    EXPECT_EQ(revealed, (std::vector<std::string>{(mount / "Acme/Plans/both.txt").string(), (mount / "Acme/Plans").string()}));
    // Registering another revealer replaces the recording one; its error reaches the caller
    // unchanged.
    h.state.manage(std::make_shared<FileRevealer>(FileRevealer{[](const std::string& p) -> VoidResult { return fail("no bus for " + p); }}));
    EXPECT_EQ(call("reveal_path", {{"path", mount.string()}}).error(), "no bus for " + mount.string());
}

}  // namespace
}  // namespace quilta::commands::testing
