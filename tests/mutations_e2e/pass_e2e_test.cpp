// Node sync passes over a seeded queue, against the fake service over HTTP and a real database
// file. The pass here keeps the contract the workspace tree sync keeps: the pending set before
// the first listing, no walk into a folder being removed, no sweep of a pending node, the
// confirmation last with the pass's start time and whether it listed the whole container.
#include <set>

#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "mutations/pending_set.hpp"
#include "quilta/storage/folder_list.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::mutations::testing {
namespace {

// Fixed base of the passes' clock: pass(n) starts at t0 plus n seconds, so a time stamped into a
// job can be compared exactly, such as 1'775'470'532 for pass(2).
const db::WallTime t0 = db::WallTime(std::chrono::seconds(1'775'470'530));

// Holds the database and the fake service for one test, plus a small tree sync in pass(),
// persist() and sweep(). Tests seed rows and jobs directly with SQL, so no processor runs here and
// a job changes only through the confirmation at the end of a pass.
class PassEndToEnd : public api::testing::ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        storage = fake::install_storage_handlers(*fake);
        auto p = db::init_database(dir.path / "sync_v1.db", db::testing::fast_config());
        ASSERT_TRUE(p) << p.error().message;
        pool.emplace(std::move(*p));
        auto c = pool->get();
        ASSERT_TRUE(c) << c.error().message;
        conn.emplace(std::move(*c));
    }
    void TearDown() override {
        // The connection came from the pool, so it is given back before the pool goes.
        conn.reset();
        pool.reset();
        ApiFixture::TearDown();
    }

    void exec(const std::string& sql) {
        auto ok = conn->exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().message;
    }
    // First column of each row as text, with NULL shown as "<null>" so that it differs from an
    // empty string. The rows are all read before it returns, which lets sweep() delete from the
    // table it has just queried.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        SQLite::Statement q(conn->db(), sql);
        while (q.executeStep()) out.push_back(q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString());
        return out;
    }
    // Adds a top-level folder, whose parent column holds the workspace id. Without a server_id the
    // column is bound to NULL, which marks a folder the service has not created yet.
    void folder_row(const std::string& id, const std::string& name, const std::optional<std::string>& server_id) {
        SQLite::Statement q(conn->db(),
                            "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
                            "created, modified, restricted, dmca, locked, server_folder_id) "
                            "VALUES (?, 'W1', 'r', ?, 'W1', '1', 'c', 'm', 0, 0, 0, ?)");
        q.bind(1, id);
        q.bind(2, name);
        if (server_id) q.bind(3, *server_id);
        else q.bind(3);
        q.exec();
    }
    // The values are pasted into the SQL, so none may hold a single quote. The state is JSON text
    // and carries its own double quotes: "\"Pushed\"", next to the plain category "pushed".
    void job(const std::string& type, const std::string& node, const std::string& payload, const std::string& state,
             const std::string& category) {
        exec("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
             "payload_json, state_json, status_category, created_at, updated_at) VALUES ('" + type +
             "', 'workspace', 'W1', 'folder', '" + node + "', '" + payload + "', '" + state + "', '" + category +
             "', 'c', 'u')");
    }

    // One pass over the workspace; true when it listed every folder it walked.
    bool pass(int second) {
        const std::string walk_started_at = db::rfc3339(t0 + std::chrono::seconds(second));
        // If the pending set cannot be loaded the pass ends here, before any row is written or
        // swept, since without it a queued change looks like a stale row.
        auto set = load_pending_set(*conn, "workspace", "W1");
        if (!set) return false;
        storage::ListingBreaker breaker;
        // Taken from the back, so the walk goes depth first. The ids are the service's own, with
        // "root" for the top.
        std::vector<std::string> queue{"root"};
        std::set<std::string> listed;
        bool clean = true;
        while (!queue.empty()) {
            const std::string folder = queue.back();
            queue.pop_back();
            auto listing = run(storage::folder_list(storage::ContainerRef::workspace("W1"), "tok", folder, breaker));
            if (!listing) {
                // The other folders are still walked and stored, but one failed listing means
                // absent nodes can no longer be told from unlisted ones, so the sweep is skipped
                // and the confirmation is told the pass was incomplete.
                clean = false;
                continue;
            }
            const std::string parent = folder == "root" ? "root" : folder;
            for (const auto& child : listing->folders) {
                const PendingEntry* entry = set->entry_for(child.id);
                if (entry && entry->is_removal()) {
                    // The service still has the node, so its removal is not confirmed yet.
                    // Skipping the rest keeps the deleted row from being written back and keeps
                    // the folder's children out of the walk.
                    set->mark_seen(child.id);
                    continue;
                }
                bool keep_local_name = false;
                if (const auto* rm = entry ? entry->rename_move() : nullptr) {
                    // A part the job does not change is unset and counts as met; the parts it does
                    // change must all show. For the rename of "fb" from "B" to "B2", a listing
                    // with "B2" is enough, while one with "B" keeps the local name.
                    const bool has_result = (!rm->new_name || child.name == *rm->new_name) &&
                                            (!rm->new_parent_id || parent == *rm->new_parent_id);
                    if (has_result) set->mark_confirmed(rm->job_id);
                    else keep_local_name = true;
                }
                persist(child, folder, keep_local_name);
                listed.insert(child.id);
                queue.push_back(child.id);
            }
        }
        // Must follow the whole walk, because a folder missing from a half-filled set would lose
        // its row.
        if (clean) sweep(listed, *set);
        confirm_pending_jobs(*set, *conn, walk_started_at, clean);
        return clean;
    }
    // Stores a listed folder with ?1 as both its row id and its server id. When the row exists,
    // only its name and parent are updated, and the name stays if a queued rename is not visible
    // in the listing yet.
    void persist(const storage::ListedFolder& f, const std::string& listed_in, bool keep_local_name) {
        SQLite::Statement q(conn->db(),
                            "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
                            "created, modified, restricted, dmca, locked, server_folder_id) "
                            "VALUES (?1, 'W1', 'r', ?2, ?3, ?4, ?5, ?6, 0, 0, 0, ?1) ON CONFLICT(folder_id) DO UPDATE "
                            "SET name = CASE WHEN ?7 THEN name ELSE excluded.name END, parent = excluded.parent");
        q.bind(1, f.id);
        q.bind(2, f.name);
        // Top-level rows name the workspace as their parent, while the service calls the same
        // place "root".
        q.bind(3, listed_in == "root" ? std::string("W1") : listed_in);
        q.bind(4, f.version);
        q.bind(5, f.created);
        q.bind(6, f.modified);
        q.bind(7, keep_local_name ? 1 : 0);
        q.exec();
    }
    // A folder made here, such as "temp_n", appears in no listing, so its pending job is what
    // keeps its row.
    void sweep(const std::set<std::string>& listed, const PendingSet& set) {
        for (const auto& id : column("SELECT folder_id FROM workspace_folders WHERE workspace_id = 'W1'")) {
            if (listed.count(id) || set.is_pending(id)) continue;
            exec("DELETE FROM workspace_folders WHERE folder_id = '" + id + "'");
        }
    }
    std::size_t listings_of(const std::string& folder) const {
        return fake->requests_to("v1.0/workspace/W1/storage/" + folder + "/list").size();
    }

    db::testing::TempDir dir;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::optional<db::DbPool> pool;
    std::optional<db::DbConnection> conn;
};

// Follows three jobs through three passes: the rename is confirmed in the first, the delete is
// first found missing in the second and retired in the third, and the unsent creation outlasts
// them all. "fc" has no job and shows that an ordinary listed folder stays.
TEST_F(PassEndToEnd, QueuedChangesSurviveThePassesUntilTheListingsConfirmThem) {
    {
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", "W1", "root", "fa", "Deleted here");
        storage->add_folder("workspace", "W1", "fa", "fa1", "Inside");
        storage->add_folder("workspace", "W1", "root", "fb", "B2");
        storage->add_folder("workspace", "W1", "root", "fc", "Kept");
    }
    // The user deleted "fa" (its rows went with the local delete), renamed "fb" to "B2" (pushed,
    // the service shows it) and made a folder the service has not seen yet.
    folder_row("fb", "B2", "fb");
    folder_row("fc", "Kept", "fc");
    folder_row("temp_n", "New", std::nullopt);
    job("delete", "fa", R"({"Delete":{"history_id":null}})", "\"Pushed\"", "pushed");
    job("rename", "fb", R"({"Rename":{"old_name":"B","new_name":"B2"}})", "\"Pushed\"", "pushed");
    job("mkdir", "temp_n", R"({"Mkdir":{"parent_id":"root","name":"New","temp_id":"temp_n"}})", "\"Pending\"", "active");

    ASSERT_TRUE(pass(1));
    EXPECT_EQ(listings_of("root"), 1u);
    EXPECT_EQ(listings_of("fa"), 0u) << "no walk into a folder whose delete is pushed";
    EXPECT_EQ(column("SELECT folder_id FROM workspace_folders ORDER BY folder_id"),
              (std::vector<std::string>{"fb", "fc", "temp_n"}));
    // "fa" was still listed in this pass, so its delete has no missing time yet.
    EXPECT_EQ(column("SELECT mutation_type || ':' || IFNULL(confirm_missing_since, '-') FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{"delete:-", "mkdir:-"}))
        << "the rename the listing shows is retired by the first pass";

    {
        std::lock_guard lock(storage->mutex);
        auto& nodes = storage->container("workspace", "W1").nodes;
        // The nodes lie in one flat map, so the child is erased along with its folder.
        nodes.erase("fa");
        nodes.erase("fa1");
    }
    ASSERT_TRUE(pass(2));
    // The first absence only records the start time of the pass that noticed it; the job itself
    // stays for another look.
    EXPECT_EQ(column("SELECT mutation_type || ':' || IFNULL(confirm_missing_since, '-') FROM mutation_jobs ORDER BY id"),
              (std::vector<std::string>{"delete:" + db::rfc3339(t0 + std::chrono::seconds(2)), "mkdir:-"}));
    EXPECT_EQ(column("SELECT name FROM workspace_folders WHERE folder_id = 'temp_n'"), std::vector<std::string>{"New"});

    ASSERT_TRUE(pass(3));
    EXPECT_EQ(column("SELECT mutation_type FROM mutation_jobs"), std::vector<std::string>{"mkdir"})
        << "the delete is retired at its second absence";
    EXPECT_EQ(column("SELECT folder_id FROM workspace_folders ORDER BY folder_id"),
              (std::vector<std::string>{"fb", "fc", "temp_n"}))
        << "the new folder whose creation waits survives every clean pass";
    // Requests are not cleared between passes, so this covers all three.
    EXPECT_EQ(listings_of("fa"), 0u);
}

}  // namespace
}  // namespace quilta::mutations::testing
