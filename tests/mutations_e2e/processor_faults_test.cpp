// Jobs whose run is cut short: the database failing at each statement of a job's life, and a
// processor killed at each point between its claim and its recorded outcome. Once the fault is
// gone, a fresh turn settles every job with each change made once at the service.
#include <sys/wait.h>

#include "tests/mutations_e2e/processor_fixture.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::mutations::testing {
namespace {

// These payloads rely on the ids and names the tests put at the service: files named "x" in the
// root of W1, the folder "FD" beside them, and W2 as the other workspace.
const char* const kTransferToW2 =
    R"({"Transfer":{"dest_container_type":"workspace","dest_container_id":"W2","dest_parent_id":"root"}})";
const char* const kMoveIntoFD = R"({"Move":{"old_parent_id":"root","new_parent_id":"FD"}})";
const char* const kRenameAndMove =
    R"({"RenameAndMove":{"old_name":"x","new_name":"y","old_parent_id":"root","new_parent_id":"FD"}})";

// Builds one repeatable round: seed() resets both sides, faulted_run() drives the jobs while the
// plan may fail a statement, and end_state() turns the result into text that can be compared
// between rounds.
class FaultTest : public ProcessorTest {
protected:
    // Each job gets a file of its own, told apart by id since all are named "x". W2 is created
    // empty so the transfer has somewhere to go.
    void reset_remote() {
        std::lock_guard lock(storage->mutex);
        storage->containers.clear();
        storage->container("workspace", "W1");
        storage->container("workspace", "W2");
        storage->add_folder("workspace", "W1", "root", "FD", "d");
        for (const char* id : {"N1", "N2", "N3", "N4", "N5"}) storage->add_file("workspace", "W1", "root", id, "x", 3, "h");
    }
    // One job of every kind, one that fails once and one a previous run left Executing.
    void seed() {
        exec("DELETE FROM mutation_jobs; DELETE FROM transfer_history; DELETE FROM workspace_folders");
        reset_remote();
        // A round may end without using up its scripted answer, so old ones are dropped before the
        // N4 error is scripted again below.
        fake->clear_scripts();
        folder("temp_a", "W1", std::nullopt, "a");
        job("mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"));
        job("rename", "N1", rename_payload("x", "y"), "\"Pending\"", "active", 60s, "file");
        // The id is fixed because the delete's payload below refers to history row 1.
        exec("INSERT INTO transfer_history (id, direction, status, file_name, created_at, updated_at) VALUES (1, "
             "'upload', 'pending', 'gone.txt', 'c', 'u')");
        job("delete", "N2", R"({"Delete":{"history_id":1}})", "\"Pending\"", "active", 60s, "file");
        job("transfer", "N3", kTransferToW2, "\"Pending\"", "active", 60s, "file");
        job("rename", "N4", rename_payload("x", "z"), "\"Pending\"", "active", 60s, "file");
        job("rename_and_move", "N5", kRenameAndMove, "\"Executing\"", "active", 60s, "file");
        fake->script("v1.0/workspace/W1/storage/N4/update", fake::Script::answer(fake::FakeResponse::error(500, 1, "busy")));
    }
    // The run with statements failing: recovery and a few turns, no reads of the test's own.
    void faulted_run() {
        recover_incomplete_mutation_jobs(*processor);
        // Both clocks move 301 seconds before each turn, 1806 in all, so that a job put off after
        // a failure can come due again within the run.
        for (int i = 0; i < 6; ++i) {
            wall->advance(301s);
            clock->advance(301'000ms);
            turn();
        }
    }
    // Leaves out what may differ between equally good rounds: history rows are sorted by content
    // instead of id, and the new folder's server id is reduced to whether it is set.
    std::vector<std::string> end_state() {
        auto out = dump("SELECT mutation_type || ' ' || node_id || ' ' || state_json FROM mutation_jobs ORDER BY id");
        for (const auto& r : remote()) out.push_back("W1 " + r);
        for (const auto& r : remote("workspace", "W2")) out.push_back("W2 " + r);
        for (const auto& r : dump("SELECT file_name, status, IFNULL(operation_type, '') FROM transfer_history ORDER BY 1, 2, 3"))
            out.push_back("history " + r);
        for (const auto& r : dump("SELECT folder_id, server_folder_id IS NOT NULL FROM workspace_folders")) out.push_back("folder " + r);
        return out;
    }
};

// A first run without faults counts the statements and gives the expected end state; then one
// round per statement fails just that one. Seeding comes before the plan is armed and settling
// after it is disarmed, so the faults fall on faulted_run() alone.
TEST_F(FaultTest, TheDatabaseFailingAtAnyStatementOfAJobsLifeChangesNothingOfTheEndState) {
    quilta::testing::DbFaultPlan plan;
    auto config = db::testing::fast_config();
    config.max_size = 2;
    open_state(config, "faults.db");  // its connections are watched

    seed();
    plan.count_only();
    faulted_run();
    plan.disarm();
    settle();
    const auto expected = end_state();
    const std::uint64_t statements = plan.statements_seen();
    // With a plan that saw no statements, the loop below would pass without testing anything.
    ASSERT_GT(statements, 50u);
    EXPECT_EQ(expected.front(), "mkdir temp_a \"Pushed\"");
    EXPECT_NE(std::find(expected.begin(), expected.end(), "history y|completed|rename"), expected.end());

    // Positions count from 0, so with 60 statements the rounds would arm 0 to 59.
    for (std::uint64_t at = 0; at < statements; ++at) {
        seed();
        plan.arm(at);
        faulted_run();
        plan.disarm();
        settle();
        ASSERT_EQ(end_state(), expected) << "statement " << at << " failed";
    }
}

// One kill: the job to queue, the point at which the child dies, and what the service must hold
// afterwards, as the full listing of W1 and the number of nodes in W2.
struct CrashCase {
    std::string name;
    std::string type, node, payload, point;
    std::vector<std::string> remote_w1;
    std::size_t w2 = 0;
};

class CrashTest : public ProcessorTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, AJobKilledMidwayIsCompletedOnceByTheNextRun) {
    const auto& c = GetParam();
    add_remote("workspace", "W1", "folder", "FD", "d");
    add_remote("workspace", "W1", "file", "N1", "x");
    if (c.type == "mkdir") folder("temp_a", "W1", std::nullopt, "a");
    // Old enough for the child's real clock.
    job(c.type, c.node, c.payload, "\"Pending\"", "active", 900'000'000s, c.type == "mkdir" ? "folder" : "file");

    // The child works on the same database file and the same fake service, so what it did before
    // dying is what the recovery below finds.
    auto child = quilta::testing::run_program({MUTATION_CRASH_CHILD, (dir.path / "sync_v1.db").string(), fake->base_url(), c.point},
                                              dir.path);
    // A child that misses its point exits with 3 and fails here, so a misspelt point cannot pass
    // as a kill.
    ASSERT_EQ(child.status, -1) << "the child was not killed: " << child.err;

    // The job may still be marked as running by the dead process, so recovery comes before the
    // turns that finish it. After a kill at "answered" the service has already made the change,
    // and repeating it must not add a second folder or history row.
    recover_incomplete_mutation_jobs(*processor);
    settle();
    EXPECT_EQ(dump("SELECT state_json FROM mutation_jobs"), std::vector<std::string>{"\"Pushed\""});
    EXPECT_EQ(remote(), c.remote_w1);
    EXPECT_EQ(remote("workspace", "W2").size(), c.w2);
    const bool renames = c.type == "rename" || c.type == "rename_and_move";
    EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history"), renames ? "1" : "0");
}

// Six kinds at two points each, plus the kill at "between" for the combined rename and move, make
// 13 cases. The names become test names, so they must be unique and hold only letters, digits and
// underscores.
std::vector<CrashCase> crash_cases() {
    std::vector<CrashCase> out;
    for (const std::string point : {"claimed", "answered"}) {
        out.push_back({"Mkdir_" + point, "mkdir", "temp_a", mkdir_payload("root", "a", "temp_a"), point,
                       {"file:x:root", "folder:a:root", "folder:d:root"}});
        out.push_back({"Rename_" + point, "rename", "N1", rename_payload("x", "y"), point, {"file:y:root", "folder:d:root"}});
        out.push_back({"Move_" + point, "move", "N1", kMoveIntoFD, point, {"file:x:FD", "folder:d:root"}});
        out.push_back({"RenameAndMove_" + point, "rename_and_move", "N1", kRenameAndMove, point, {"file:y:FD", "folder:d:root"}});
        out.push_back({"Delete_" + point, "delete", "N1", R"({"Delete":{"history_id":null}})", point, {"folder:d:root"}});
        // The trailing 1 is the moved file, now in W2, which leaves W1 with its folder alone.
        out.push_back({"Transfer_" + point, "transfer", "N1", kTransferToW2, point, {"folder:d:root"}, 1});
    }
    out.push_back({"RenameAndMove_between", "rename_and_move", "N1", kRenameAndMove, "between", {"file:y:FD", "folder:d:root"}});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashTest, ::testing::ValuesIn(crash_cases()), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quilta::mutations::testing
