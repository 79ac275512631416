// What a sweep may remove, end to end: the fake service over HTTP holds one small workspace, the
// passes and sweeps run as the cycle runs them on the stepped clock, their operations are
// committed to the FUSE mount, and `find` and `cat` on the mount show what a user keeps.
#include <SQLiteCpp/SQLiteCpp.h>

#include "json/time.hpp"
#include "placeholders/commit.hpp"
#include "quilta/api/context.hpp"
#include "stored/notify.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/mod.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/support/quick_fast_path.hpp"
#include "tests/sync_e2e/tree_mount_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using cloud_filter::PlaceholderOp;
using stored::set_diff_applier;

class SweepEvidenceOnTheMount : public TreeOnTheMount {
protected:
    void arrange() override {
        org("o1", "Acme", "acme.example");
        {
            std::lock_guard lock(account->mutex);
            account->workspaces = nlohmann::json::array(
                {{{"id", "W1"}, {"folder_name", "f-W1"}, {"name", "Design"}, {"perm_join", "member"},
                  {"perm_member_manage", "admin"}, {"intelligence", false}, {"user_status", "joined"},
                  {"org_domain", "acme.example"}}});
        }
        std::lock_guard lock(storage->mutex);
        storage->container("workspace", "W1");
    }
    void add(const std::string& parent, const std::string& id, const std::string& name, std::uint64_t size) {
        TreeOnTheMount::add("workspace", "W1", parent, id, name, size);
    }
    void add_dir(const std::string& parent, const std::string& id, const std::string& name) {
        TreeOnTheMount::add_dir("workspace", "W1", parent, id, name);
    }

    // One round as the cycle runs it: the list, the pass, its sweep and stamp; the operations
    // go to the mount.
    std::size_t sync_round() {
        auto c = app_state->get_db_connection();
        EXPECT_TRUE(c);
        EXPECT_TRUE(rt::block_on(sync_all_workspaces(*app_state, *c)));
        const std::string walk_start = format_rfc3339(clock->wall_now());
        auto outcome = rt::block_on(sync_workspace_nodes(*app_state, *c, "W1"));
        EXPECT_TRUE(outcome.complete);
        rt::block_on(sweep_stale_workspace_nodes(*app_state, *c, "W1", walk_start, outcome.pending_set,
                                                 outcome.listed_parents, outcome.placeholder_ops));
        const auto ops = outcome.placeholder_ops.size();
        if (handle) placeholders::commit_diff(*app_state, std::move(outcome.placeholder_ops));
        return ops;
    }
    std::int64_t count(const std::string& query) { return std::stoll(sql_text(query)); }
    std::size_t requests_to(const std::string& node, const std::string& action) {
        return fake->count("v1.0/workspace/W1/storage/" + node + "/" + action);
    }
    // The single-folder sync as the dirty worker runs it, its operations committed to the mount.
    void sync_folder(const std::string& folder) {
        sync::SyncApp sapp;
        sapp.state = app_state;
        sapp.services = make_sync_services();
        sapp.fast_path = quilta::testing::quick_fast_path();
        auto previous = set_diff_applier(
            [](state::AppState& app, std::vector<PlaceholderOp> ops) { placeholders::commit_diff(app, std::move(ops)); });
        rt::block_on(run_targeted_folder_sync(sapp, state::workspace_key("W1"), folder));
        set_diff_applier(std::move(previous));
    }
    // A 429 closes the program-wide pause on the real clock; the walks here wait on the stepped one.
    void open_rate_limit_gate() {
        auto& gate = api::api_context().rate_limit;
        std::lock_guard lock(gate.mutex);
        gate.paused_until.reset();
    }

    fs::path design() const { return root / "Acme" / "Design"; }
};

// An empty file made at the service and one this client made and uploaded stay empty files, at
// the service and in the mount, however long they stay empty.
TEST_F(SweepEvidenceOnTheMount, EmptyFilesStayAtTheServiceAndOnTheMount) {
    add("root", "init", "__init__.py", 0);
    add("root", "keep", ".gitkeep", 0);
    sync_round();
    ASSERT_EQ(count("SELECT COUNT(*) FROM workspace_files"), 2);
    // .gitkeep as a settled upload of this client leaves it: the local id stays, the server's beside it.
    sql("UPDATE workspace_files SET file_id = 'temp_gitkeep' WHERE file_id = 'keep'");
    mount();
    if (!handle) return;
    for (auto step : {301s, 3600s}) {
        clock->advance(step);
        EXPECT_EQ(sync_round(), 0u);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM mutation_jobs"), 0) << "nothing is queued to delete at the service";
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files WHERE size = 0"), 2);
    expect_same_tree({"Acme", "Acme/Design", "Acme/Design/.gitkeep 0", "Acme/Design/__init__.py 0", "Shared with me"},
                     mounted_tree());
    std::lock_guard lock(storage->mutex);
    EXPECT_EQ(storage->containers.at("workspace/W1").nodes.size(), 3u);
}

// The service's listing of Docs leaves out three files its own details endpoint still has, and
// that endpoint answers 503 or 429: the files stay, in the rows and on the mount, sweep after sweep.
TEST_F(SweepEvidenceOnTheMount, FilesALaggingListingOmitsStayWhileTheirDetailsFail) {
    add_dir("root", "docs", "Docs");
    for (const auto* id : {"flaky", "keep", "limited", "third"}) add("docs", id, std::string(id) + ".txt", 5);
    sync_round();
    mount();
    if (!handle) return;
    const auto before = mounted_tree();
    {
        std::lock_guard lock(storage->mutex);
        storage->unlisted = {"flaky", "limited", "third"};
    }
    const struct {
        const char* name;
        std::map<std::string, fake::ForcedError> errors;
    } rounds[] = {
        {"503 first", {{"flaky", {503, 1, "Service unavailable"}}, {"limited", {429, 1667, "Too many requests"}}}},
        {"429 first", {{"limited", {429, 1667, "Too many requests"}}, {"third", {503, 1, "Service unavailable"}}}},
        {"both again", {{"flaky", {503, 1, "Service unavailable"}}, {"limited", {429, 1667, "Too many requests"}}}},
        {"503 on the last asked", {{"third", {503, 1, "Service unavailable"}}}},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard lock(storage->mutex);
            storage->errors = r.errors;
        }
        clock->advance(61s);
        EXPECT_EQ(sync_round(), 0u);
        open_rate_limit_gate();
        EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files"), 4);
        expect_same_tree(before, mounted_tree());
    }
    EXPECT_GE(requests_to("flaky", "details/"), 1u);
    EXPECT_GE(requests_to("limited", "details/"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_history WHERE operation_type = 'delete'"), 0);
}

// A folder moved at the service out of a folder that is listed again (twice, a strike apart)
// before its new parent is: it keeps its place and its hydrated file until the new parent's
// listing moves it there, and the file is not downloaded again.
TEST_F(SweepEvidenceOnTheMount, AFolderMovedOutOfAReListedFolderKeepsItsHydratedFiles) {
    add_dir("root", "A", "Alpha");
    add_dir("root", "B", "Bravo");
    add_dir("A", "X", "Xray");
    add("X", "one", "one.txt", 300);
    sync_round();
    mount();
    if (!handle) return;
    const auto one = design() / "Alpha" / "Xray" / "one.txt";
    auto cat = quilta::testing::run_program({"cat", one.string()}, tmp.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    ASSERT_EQ(cat.out, fake::generated_content("one", 0, 300));
    const auto reads = requests_to("one", "read");
    {
        std::lock_guard lock(storage->mutex);
        storage->move_node("workspace", "W1", "X", "B");
    }
    clock->advance(5s);
    sync_folder("A");
    clock->advance(61s);
    sync_folder("A");
    EXPECT_TRUE(fs::exists(one)) << "the moved folder stays until its new parent is listed";
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files WHERE file_id = 'one'"), 1);
    sync_folder("B");
    const auto moved = design() / "Bravo" / "Xray" / "one.txt";
    EXPECT_FALSE(fs::exists(design() / "Alpha" / "Xray"));
    cat = quilta::testing::run_program({"cat", moved.string()}, tmp.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, fake::generated_content("one", 0, 300));
    EXPECT_EQ(requests_to("one", "read"), reads) << "the hydrated content moved with its folder";
}

}  // namespace
}  // namespace quilta::sync::testing
