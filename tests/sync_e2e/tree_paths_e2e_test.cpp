// Every stored item's resolved path is where the mount shows it, and a stale workspace's Delete
// names the folder `ls` lists. Skipped, with the reason, where /dev/fuse is absent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "quilta/storage/download_cache.hpp"
#include "stored/local_path.hpp"
#include "sync/workspace/stale_cascade.hpp"
#include "tests/cloud_filter_callbacks/mounted_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::sync::testing {
namespace {

using cloud_filter::PlaceholderOp;
using stored::resolve_node_local_path;

namespace fs = std::filesystem;
using cloud_filter::PlaceholderIdentity;
using namespace std::chrono_literals;

// Fills the database by hand, with no service and no sync, and mounts it, so that path resolution
// and the stale sweep can be checked against what ordinary programs see. SetUp inserts the rows
// first and connects the provider afterwards. The tests then ask the code under test for a path
// and give that path to `stat`, or compare the collected paths with `find` and `ls`.
class TreePathsOnTheMount : public cloud_filter::testing::MountedRootTest {
protected:
    void SetUp() override {
        cloud_filter::testing::MountedRootTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that method alone, so it has to
        // be checked here before its database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        sql("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1')");

        org("o1", "Acme", "acme.example");
        // This organisation is not visible, so its workspace W3 must not appear on the mount. The
        // first test leaves it out of its query for that reason.
        org("o2", "Hidden", "hidden.example", /*visible=*/false);
        workspace("W1", "Design", "acme.example");
        workspace("W2", "Research", "acme.example");
        workspace("W3", "Secret", "hidden.example");
        // The third argument is the parent, and an item at the top level names its workspace or
        // share there. Thus f3 in d2 in d1 in W1 lies at "Acme/Design/Drafts/Old & new/v1
        // (copy).txt".
        folder("d1", "W1", "W1", "Drafts");
        folder("d2", "W1", "d1", "Old & new");
        file("f1", "W1", "W1", "plan.txt", 12);
        file("f2", "W1", "d1", "notes.md", 3);
        file("f3", "W1", "d2", "v1 (copy).txt", 4);
        file("f4", "W2", "W2", "runbook.md", 40);
        share("s1", "Plans", "shared");
        share_folder("sf1", "s1", "s1", "Q1");
        share_file("sh1", "s1", "sf1", "budget.xlsx", 7);
        share_file("sh2", "s1", "s1", "readme.txt", 5);

        cloud_filter::ConnectOptions options;
        options.operations = std::make_shared<cloud_filter::ProviderCallbacks>(
            nullptr, cloud_filter::HydrationOptions{{}, &cache});
        options.serve_with_fuse = true;
        auto connected = cloud_filter::connect_provider(cloud_filter::ProviderApp{app_state, nullptr}, options);
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
    }
    void TearDown() override {
        // The provider is dropped before the base takes down the state it was connected with.
        handle.reset();
        if (app_state) CallbacksTest::TearDown();
    }

    quilta::testing::Run run(std::vector<std::string> argv) { return quilta::testing::run_program(std::move(argv), tmp.path()); }

    storage::DownloadCacheState cache;
    std::unique_ptr<cloud_filter::ProviderHandle> handle;
};

TEST_F(TreePathsOnTheMount, EveryStoredRowResolvesToWhatStatFindsOnTheMount) {
    // Pairs each table with the function that turns its ids into an identity and with the word
    // `stat` prints for it. The seeded rows give 12 paths: 2 workspaces, 2 folders, 4 files, 1
    // share, 1 share folder and 2 share files.
    const struct {
        const char* sql;
        PlaceholderIdentity (*identity)(std::string);
        const char* kind;
    } tables[] = {
        {"SELECT workspace_id FROM workspaces WHERE org_domain != 'hidden.example'", &PlaceholderIdentity::workspace, "directory"},
        {"SELECT folder_id FROM workspace_folders", &PlaceholderIdentity::workspace_folder, "directory"},
        {"SELECT file_id FROM workspace_files", &PlaceholderIdentity::workspace_file, "regular file"},
        {"SELECT share_id FROM shares", &PlaceholderIdentity::share, "directory"},
        {"SELECT folder_id FROM share_folders", &PlaceholderIdentity::share_folder, "directory"},
        {"SELECT file_id FROM share_files", &PlaceholderIdentity::share_file, "regular file"},
    };
    std::vector<std::string> resolved;
    for (const auto& t : tables) {
        SQLite::Statement rows(conn->db(), t.sql);
        while (rows.executeStep()) {
            const auto identity = t.identity(rows.getColumn(0).getString());
            auto path = resolve_node_local_path(*conn, identity);
            ASSERT_TRUE(path) << cloud_filter::fmt_placeholder_identity(identity) << ": " << path.error().message();
            // GNU stat prints "regular empty file" for a file of size 0, so the seeded files need
            // a size above zero to match "regular file".
            auto kind = run(std::vector<std::string>{"stat", "-c", "%F", path->string()});
            EXPECT_EQ(kind.status, 0) << kind.err;
            EXPECT_EQ(kind.out, std::string(t.kind) + "\n") << path->string();
            // Made relative to the root to match the %P form that `find` prints below.
            resolved.push_back(fs::relative(*path, root).string());
        }
    }
    // The resolved set is the mount's whole tree below the organisation and shares folders.
    auto found = run({"find", root.string(), "-mindepth", "2", "-printf", "%P\\n"});
    // Depth 1 holds the organisation and shares folders, which have no row in the tables above,
    // hence -mindepth 2.
    ASSERT_EQ(found.status, 0) << found.err;
    std::vector<std::string> listed;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    std::sort(listed.begin(), listed.end());
    std::sort(resolved.begin(), resolved.end());
    // Comparing sorted vectors and not sets also catches two rows that resolve to one path. A
    // hidden workspace on the mount would fail here as an extra line.
    EXPECT_EQ(resolved, listed);
}

TEST_F(TreePathsOnTheMount, AStaleWorkspacesDeleteNamesTheFolderLsShows) {
    auto before = run({"ls", (root / "Acme").string()});
    ASSERT_EQ(before.status, 0) << before.err;
    // `ls` writes one name per line when its output is not a terminal.
    EXPECT_EQ(before.out, "Design\nResearch\n");

    std::vector<PlaceholderOp> ops;
    sweep_stale_workspaces_with_cascade(*conn, std::vector<std::string>{"W2"}, ops);
    // Research still holds runbook.md, yet one op is expected: the delete of the folder stands for
    // its contents.
    ASSERT_EQ(ops.size(), 1u);
    const auto& del = std::get<cloud_filter::DeleteOp>(ops[0]);
    EXPECT_EQ(del.path, root / "Acme" / "Research");
    // The sweep has just put the op in the list and nothing here carries it out, so the folder
    // must still be found at the path the op names.
    auto kind = run({"stat", "-c", "%F", del.path.string()});
    EXPECT_EQ(kind.out, "directory\n") << kind.err;
}

}  // namespace
}  // namespace quilta::sync::testing
