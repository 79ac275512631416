/*
 * Drives the handlers that run after a delete or rename of a synced item, then checks the database
 * rows, queued jobs, placeholders and log lines they leave. The fixture seeds one small tree of
 * known and waiting items; a test reports a change through on_deleted or renamed and reads the
 * result back as "|"-joined rows. Mutation jobs name items by server id where there is one, upload
 * targets and row parents by local id, so expected values mix "sa" and "A" for the same folder.
 * Two smaller groups test upload marks and late rename reconciliation directly, and the last
 * fixture adds injected database events.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>

#include "cloud_filter/provider_state.hpp"
#include "local/creates.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/dest.hpp"
#include "placeholders/local_changes.hpp"
#include "state/digest.hpp"
#include "stored/notify.hpp"
#include "tests/placeholders/placeholders_fixture.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "upload/temp_uploads.hpp"

namespace quilta::placeholders {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using testing::PlaceholdersTest;

// The handlers take an identity as raw bytes, so a text such as "wsfile:fa" is copied character by
// character, without a terminating zero.
std::vector<std::uint8_t> blob(const std::string& s) { return {s.begin(), s.end()}; }

// Org "Org" holds workspaces W (w) and V (v). In W: folders A (sa) and B (sb) at the top, the
// folder New waiting for its mkdir below A, the known file a.txt (sfa) in A, the waiting file
// draft.txt in A with an active and a failed upload, a note in A.
class LocalChangesTest : public PlaceholdersTest {
protected:
    // The base SetUp runs first because provider is built from the app it prepares. A fatal
    // assertion there only returns from that function, so HasFatalFailure is asked before going on
    // with a half-built fixture. Directory placeholders are then made parent before child.
    void SetUp() override {
        PlaceholdersTest::SetUp();
        if (HasFatalFailure()) return;
        provider = std::make_shared<cfo::ProviderState>(cfo::ProviderApp{app, nullptr}, nullptr);
        org("o", "Org", "org.example");
        workspace("w", "W", "org.example");
        workspace("v", "V", "org.example");
        seed_rows();
        // Identities pair a kind with a local id: "org:", "ws:" for a workspace, "wsf:" for a
        // folder in one, and "wsfile:" for the files used later. They must match the ids written
        // by seed_rows, since the handlers find the row from the identity. No file placeholders
        // are made here; a test that needs one on disk creates it itself.
        dir_placeholder("", "Org", "org:o");
        dir_placeholder("Org", "W", "ws:w");
        dir_placeholder("Org", "V", "ws:v");
        dir_placeholder("Org/W", "A", "wsf:A");
        dir_placeholder("Org/W", "B", "wsf:B");
        dir_placeholder("Org/W/A", "New", "wsf:temp_new");
        dir_placeholder("Org/V", "C", "wsf:C");
        dir_placeholder("", "Shared with me", "shares");
    }
    // Resets jobs_made so that the number in a staged path equals the id of the upload job it
    // belongs to: the active upload is job 1 with its copy under uploads/1, the failed one is job
    // 2 under uploads/2. The tests use both numbers directly.
    void seed_rows() {
        jobs_made = 0;
        // At the top of a workspace the row's parent is the workspace id itself, here "w". Job
        // payloads write the same place as "root", so the two notations must not be swapped when a
        // case is added.
        folder_row("A", "w", "w", "A", "sa");
        folder_row("B", "w", "w", "B", "sb");
        folder_row("temp_new", "w", "A", "New", std::nullopt);
        folder_row("C", "v", "v", "C", "sc");
        file_row("fa", "w", "A", "a.txt", "sfa");
        file_row("temp_draft", "w", "A", "draft.txt", std::nullopt);
        file_row("note1", "w", "A", "plan.qnote", "snote", "note");
        // The target names the parent by its local id A, not by the server id sa. The temporary id
        // reaches the job only through the name of the staged copy, as no other column written
        // here carries it.
        upload_job("temp_draft", "active", R"({"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}})");
        upload_job("temp_draft", "failed", R"({"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}})");
        mkdir_job("temp_new", "A", "New");
    }
    // The seed again, ids counted from 1 as at first.
    void reseed() {
        // Clearing sqlite_sequence is what restarts the ids at 1. Without it the payload
        // {"Delete":{"history_id":1}} would carry a higher number on the second round, and
        // comparisons with an earlier snapshot would fail. Placeholders on disk and tables outside
        // this list keep what earlier rounds left.
        for (const char* t : {"workspace_folders", "workspace_files", "mutation_jobs", "upload_jobs", "file_history",
                              "transfer_history", "sqlite_sequence"})
            sql(std::string("DELETE FROM ") + t);
        seed_rows();
    }

    // A nullopt server id makes a folder that still waits for its mkdir; the tests give such rows
    // an id starting with "temp_". A value makes it a folder the service knows, whose server id
    // then appears in job payloads.
    void folder_row(const std::string& id, const std::string& ws, const std::string& parent, const std::string& name,
                    std::optional<std::string> server) {
        folder(id, ws, parent, name);
        if (server) sql(fmt::format("UPDATE workspace_folders SET server_folder_id = {} WHERE folder_id = {}", q(*server), q(id)));
    }
    // The node type and, when given, the server id are set in one UPDATE after the plain insert.
    // The optional part brings its own leading comma, so the statement stays valid when there is
    // no server id.
    void file_row(const std::string& id, const std::string& ws, const std::string& parent, const std::string& name,
                  std::optional<std::string> server, const std::string& node_type = "file") {
        file(id, ws, parent, name, 3);
        sql(fmt::format("UPDATE workspace_files SET node_type = {}{} WHERE file_id = {}", q(node_type),
                        server ? ", server_file_id = " + q(*server) : std::string(), q(id)));
    }
    // Named "{temp id}.tmp" as the program stages copies; a folder per job keeps the copies apart.
    fs::path staged(const std::string& temp_id, int n) { return tmp.path() / "uploads" / std::to_string(n) / (temp_id + ".tmp"); }
    // Writes a real staged copy besides the row, so that a test can see whether cancelling removes
    // the bytes too. The column state_json is left to its default, which reads back as "Pending"
    // in quotes; a different value there shows that a handler touched the job.
    void upload_job(const std::string& temp_id, const std::string& category, const std::string& target) {
        const auto path = staged(temp_id, ++jobs_made);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "bytes";
        sql(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, created_at, "
                        "updated_at) VALUES ('draft.txt', {}, {}, {}, 'c', 'u')",
                        q(path.string()), q(target), q(category)));
    }
    // Doubled braces in the format string come out as single JSON braces. The temporary id stands
    // both in node_id and in the payload, and parent_id is a local folder id or "root".
    void mkdir_job(const std::string& temp_id, const std::string& parent, const std::string& name) {
        sql(fmt::format("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, created_at, updated_at) VALUES ('mkdir', 'workspace', 'w', 'folder', {}, {}, 'c', "
                        "'u')",
                        q(temp_id), q(fmt::format(R"({{"Mkdir":{{"parent_id":"{}","name":"{}","temp_id":"{}"}}}})", parent,
                                                  name, temp_id))));
    }
    // Ordered by id, so jobs().back() is the job queued last, which many tests rely on.
    std::vector<std::string> jobs() {
        return rows("SELECT mutation_type, node_type, node_id, payload_json FROM mutation_jobs ORDER BY id");
    }
    // Sorted by the joined text and not by insertion, so expected lists are alphabetical by id
    // with files and folders mixed. Only the workspace tables are read; the share tables have
    // their own queries in the share test.
    std::vector<std::string> tree() {
        return rows("SELECT folder_id || ':' || parent || ':' || name FROM workspace_folders UNION ALL SELECT file_id || ':' "
                    "|| parent || ':' || name FROM workspace_files ORDER BY 1");
    }
    std::vector<std::string> uploads() {
        return rows("SELECT id, file_name, target_json, status_category, state_json FROM upload_jobs ORDER BY id");
    }
    std::vector<std::string> history() { return rows("SELECT local_id, change_data FROM file_history ORDER BY id"); }
    // A text snapshot for "nothing was written" checks. It covers the tree, both job queues and
    // both histories, but not server ids, hashes or the share tables, so a change confined to
    // those needs its own query.
    std::string everything() {
        std::string out;
        for (const auto& part : {tree(), jobs(), uploads(), history(),
                                 rows("SELECT local_id, operation_type FROM transfer_history ORDER BY id")})
            for (const auto& line : part) out += line + "\n";
        return out;
    }
    // Only reports the rename; it moves nothing on disk. A test that depends on the files being at
    // the new place has to move them before calling this.
    void renamed(const std::string& identity, const std::string& from, const std::string& to) {
        on_renamed(*provider, blob(identity), root / from, root / to);
    }

    // Held by shared_ptr and built in SetUp, once the base fixture has the app. Its
    // delete_in_flight set is expected to be empty again after a delete has been handled.
    std::shared_ptr<cfo::ProviderState> provider;
    int jobs_made = 0;
};

TEST_F(LocalChangesTest, DeletesOfKnownAndWaitingItems) {
    // A known file is deleted by a queued job that names its server id sfa. The seeded mkdir stays
    // in front of it, untouched, since the deleted file has nothing to do with that folder.
    on_deleted(*provider, blob("wsfile:fa"));
    EXPECT_EQ(jobs(), (std::vector<std::string>{
                          R"(mkdir|folder|temp_new|{"Mkdir":{"parent_id":"A","name":"New","temp_id":"temp_new"}})",
                          R"(delete|file|sfa|{"Delete":{"history_id":1}})"}));
    // The service has no id for a waiting file, so its delete works on the upload instead. Job 1
    // was active and turns to failed with a reason, and its staged copy goes. Job 2 had failed
    // before: it keeps its "Pending" state and its copy, which shows that finished jobs are passed
    // over.
    on_deleted(*provider, blob("wsfile:temp_draft"));
    auto up = uploads();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0], R"(1|draft.txt|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}}|failed|{"Failed":{"reason":"File deleted before upload completed"}})");
    EXPECT_EQ(up[1], R"(2|draft.txt|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}}|failed|"Pending")");
    EXPECT_FALSE(fs::exists(staged("temp_draft", 1)));
    EXPECT_TRUE(fs::exists(staged("temp_draft", 2)));
    // The delete also leaves a mark under the temporary id. take returns true once and removes the
    // mark, so this check consumes it.
    EXPECT_TRUE(upload::pending_upload_deletes().take("temp_draft", std::chrono::steady_clock::now()));
    EXPECT_EQ(jobs().size(), 2u) << "no delete job for a file the service never had";
    EXPECT_EQ(rows("SELECT local_id, operation_type, node_kind, direction, status FROM transfer_history ORDER BY id"),
              (std::vector<std::string>{"fa|delete|file|upload|completed", "temp_draft|delete|file|upload|completed"}));
    // Both files have lost their rows at once, without waiting for the queued delete to be carried
    // out. The folder, the note and the waiting folder beside them remain.
    EXPECT_EQ(tree(), (std::vector<std::string>{"A:w:A", "B:w:B", "C:v:C", "note1:A:plan.qnote", "temp_new:A:New"}));

    // Gone already: nothing written, one ERROR line.
    const auto before = everything();
    // The first delete removed the row, so the identity can no longer be resolved. The handler has
    // no return value to carry that, hence the check of the log line and of the unchanged
    // snapshot.
    on_deleted(*provider, blob("wsfile:fa"));
    auto failed = lines_of("deleted (post-completion) failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "identifier not found: wsfile:fa");
    EXPECT_EQ(everything(), before);

    // Containers: nothing to do.
    for (const char* id : {"root", "org:o", "ws:w", "shares", "share:s"}) on_deleted(*provider, blob(id));
    EXPECT_EQ(lines_of("on_deleted: nothing to do for this identifier kind").size(), 5u);
    EXPECT_EQ(everything(), before);
}

TEST_F(LocalChangesTest, AFolderDeleteStopsTheWorkOfEverythingBelowIt) {
    // rm -r of A: the folder's notification may come before its children's.
    on_deleted(*provider, blob("wsf:A"));
    EXPECT_EQ(tree(), (std::vector<std::string>{"B:w:B", "C:v:C"}));
    EXPECT_EQ(jobs(), (std::vector<std::string>{R"(delete|folder|sa|{"Delete":{"history_id":1}})"}));
    auto up = uploads();
    EXPECT_NE(up[0].find("|failed|{\"Failed\":{\"reason\":\"File deleted before upload completed\"}}"), std::string::npos);
    EXPECT_FALSE(fs::exists(staged("temp_draft", 1)));
    EXPECT_EQ(rows("SELECT local_id, node_kind FROM transfer_history"), (std::vector<std::string>{"A|folder"}));
    // The children's notifications then find nothing, and write nothing.
    const auto before = everything();
    // These rows went with the folder, so the later notifications must not queue further deletes
    // or add history lines. Both a file and a folder are tried because their identities lead to
    // different tables.
    on_deleted(*provider, blob("wsfile:temp_draft"));
    on_deleted(*provider, blob("wsf:temp_new"));
    EXPECT_EQ(everything(), before);

    // A waiting folder: its mkdir goes, no delete job.
    sql("DELETE FROM mutation_jobs");
    folder_row("temp_top", "w", "w", "Top", std::nullopt);
    mkdir_job("temp_top", "root", "Top");
    on_deleted(*provider, blob("wsf:temp_top"));
    EXPECT_TRUE(jobs().empty());
}

// Stale rows of the deleted file's name go with it; a new file of that name whose upload is under
// way is another item, which its own delete ends.
TEST_F(LocalChangesTest, OrphanSiblingsGoWithTheFile) {
    // Three more rows share the name a.txt in A, one for each treatment. fa2 is known to the
    // service and gets its own delete job for sfa2; temp_fa3 has no server id and no upload and is
    // just dropped; temp_fa4 has an active upload and is kept.
    file_row("fa2", "w", "A", "a.txt", "sfa2");
    file_row("temp_fa3", "w", "A", "a.txt", std::nullopt);
    file_row("temp_fa4", "w", "A", "a.txt", std::nullopt);
    upload_job("temp_fa4", "active", R"({"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}})");
    on_deleted(*provider, blob("wsfile:fa"));
    // Two siblings are dropped, fa2 and temp_fa3. The deleted file itself is not counted as a
    // sibling, and temp_fa4 is left out because of its running upload.
    EXPECT_EQ(lines_of("Dropping orphan workspace_files sibling during delete").size(), 2u);
    EXPECT_EQ(rows("SELECT node_id FROM mutation_jobs WHERE mutation_type = 'delete' ORDER BY node_id"),
              (std::vector<std::string>{"sfa", "sfa2"}));
    EXPECT_EQ(rows("SELECT file_id FROM workspace_files WHERE name = 'a.txt'"), (std::vector<std::string>{"temp_fa4"}));
    // Job 3 is the upload of temp_fa4, as the seed has already made jobs 1 and 2.
    EXPECT_EQ(rows("SELECT status_category FROM upload_jobs WHERE id = 3"), (std::vector<std::string>{"active"}));
    // The user deleted one file, so the transfer history shows one line even though two delete
    // jobs were queued.
    EXPECT_EQ(rows("SELECT local_id FROM transfer_history"), (std::vector<std::string>{"fa"}));
}

// `git checkout` removes a file and writes it anew at once; the removal's notification may be
// handled after the new file was taken in. It ends the removed item only: the new file keeps its
// row, its upload and its placeholder, whether the removed one was still uploading or known to
// the service, and whether the new one's upload is still to run or already placed.
TEST_F(LocalChangesTest, ADeleteHandledAfterTheFileWasMadeAgainEndsOnlyTheRemovedItem) {
    // Each row gives the identity whose removal is reported late, the path where the new file now
    // stands, and whether the new file already has its server id. The field stopped selects the
    // check at the end of the loop: the cancelled upload for the waiting file, or the delete job
    // for the known one.
    const struct {
        const char* removed;
        const char* rel;
        bool placed;
        const char* stopped;  // what the delete leaves of the removed item
    } cases[] = {
        {"wsfile:temp_draft", "Org/W/A/draft.txt", false, "upload 1 failed"},
        {"wsfile:fa", "Org/W/A/a.txt", false, "delete job sfa"},
        {"wsfile:fa", "Org/W/A/a.txt", true, "delete job sfa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.removed) + (c.placed ? ", placed" : ""));
        reseed();
        // fs::remove does not mind a missing file, which matters as SetUp makes none at these
        // paths. The third case does find one, left at a.txt by the second, because reseed resets
        // rows and not the disk.
        fs::remove(b(c.rel));
        plain_file(c.rel, "written again");
        // The new file is taken in before the old delete is reported, which is the order under
        // test. It gets a fresh temporary id, its own row and its own active upload, all under the
        // path the old item had.
        auto made = local::on_create_file(cfo::ProviderApp{app, nullptr}, root / c.rel);
        ASSERT_TRUE(made) << made.error();
        const auto identity = identity_at(c.rel);
        ASSERT_TRUE(identity.starts_with("wsfile:temp_")) << identity;
        EXPECT_NE(identity, c.removed);
        // If both identities were the same, the checks below would ask for one row to be both kept
        // and gone. Leaving the round here keeps the failure to the one expectation that explains
        // it.
        if (identity == c.removed) continue;
        // Skips "wsfile:", which is 7 characters long, and leaves the local file id.
        const auto id = identity.substr(7);
        // Imitates an upload that has finished: the row gets a server id and its job is gone. The
        // seeded jobs stay in this round, because their file_name is draft.txt and the placed case
        // is about a.txt.
        if (c.placed) {
            sql(fmt::format("UPDATE workspace_files SET server_file_id = 'snew' WHERE file_id = {}", q(id)));
            sql(fmt::format("DELETE FROM upload_jobs WHERE file_name = {}", q(fs::path(c.rel).filename().string())));
        }
        on_deleted(*provider, blob(c.removed));
        EXPECT_TRUE(lines_of("deleted (post-completion) failed").empty());
        // The path still carries the new identity, so handling the delete went by the reported
        // identity and not by whatever stands at that path.
        EXPECT_EQ(identity_at(c.rel), identity);
        EXPECT_EQ(rows(fmt::format("SELECT server_file_id FROM workspace_files WHERE file_id = {}", q(id))),
                  std::vector<std::string>{c.placed ? "snew" : "<null>"});
        // The job is found through its staged copy, whose name ends in the id and ".tmp". An
        // unplaced file must still have its active upload; for a placed one the list is empty,
        // since the job was removed above.
        EXPECT_EQ(rows(fmt::format("SELECT status_category FROM upload_jobs WHERE temp_file_path LIKE {}", q("%" + id + ".tmp"))),
                  c.placed ? std::vector<std::string>{} : std::vector<std::string>{"active"});
        // A delete job for snew would remove the new file at the service, although its row and
        // placeholder looked right locally.
        EXPECT_TRUE(rows("SELECT 1 FROM mutation_jobs WHERE node_id = 'snew'").empty());
        EXPECT_TRUE(rows(fmt::format("SELECT 1 FROM workspace_files WHERE file_id = {}", q(std::string(c.removed).substr(7)))).empty());
        if (std::string_view(c.stopped) == "upload 1 failed") {
            EXPECT_EQ(rows("SELECT status_category FROM upload_jobs WHERE id = 1"), std::vector<std::string>{"failed"});
        } else {
            EXPECT_EQ(rows("SELECT node_id FROM mutation_jobs WHERE mutation_type = 'delete'"), std::vector<std::string>{"sfa"});
        }
    }
}

// When a placeholder is refreshed by the program itself, the delete that follows must not reach
// the service. A mark recorded for the identity tells the two apart, but only while it is fresh:
// one second old suppresses the delete, five seconds old does not.
TEST_F(LocalChangesTest, TheCommitsOwnRefreshIsNoUserDelete) {
    struct Case {
        std::chrono::seconds age;
        bool suppressed;
    };
    // The suppressed case has to come first. It leaves the row of fa in place, which the second
    // case then deletes for real.
    for (auto c : {Case{std::chrono::seconds(1), true}, Case{std::chrono::seconds(5), false}}) {
        logs.clear();
        self_refresh_marks().record("wsfile:fa", clock->now());
        clock->advance(c.age);
        on_deleted(*provider, blob("wsfile:fa"));
        EXPECT_EQ(logs.contains("on_deleted: in-app placeholder refresh — suppressing server delete"), c.suppressed);
        EXPECT_EQ(rows("SELECT count(*) FROM mutation_jobs WHERE mutation_type = 'delete'"),
                  (std::vector<std::string>{c.suppressed ? "0" : "1"}))
            << c.age.count();
        // The mark is gone after either outcome, so one refresh can excuse one delete at most. The
        // empty in-flight set shows that the suppressed path cleans up after itself as well.
        EXPECT_FALSE(self_refresh_marks().take("wsfile:fa", clock->now()));
        EXPECT_TRUE(provider->delete_in_flight().empty());
    }
}

TEST_F(LocalChangesTest, RenamesAndMovesOfKnownItems) {
    struct Case {
        std::string identity, from, to;
        std::string job;        // the newest job; empty: none written
        std::string row;        // the row afterwards
        std::string warning;
    };
    // The cases form a chain and cannot be reordered: each starts where the previous one left the
    // item. fa goes from A/a.txt to A/A.txt, then to B, then to the top as top.txt, then into New.
    // Parents in the payloads are server ids, "root" for the top of the workspace, and the
    // temporary id for New, which has no server id yet.
    const std::vector<Case> cases = {
        {"wsfile:fa", "Org/W/A/a.txt", "Org/W/A/A.txt", R"(rename|file|sfa|{"Rename":{"old_name":"a.txt","new_name":"A.txt"}})",
         "fa:A:A.txt", ""},
        {"wsfile:fa", "Org/W/A/A.txt", "Org/W/B/A.txt", R"(move|file|sfa|{"Move":{"old_parent_id":"sa","new_parent_id":"sb"}})",
         "fa:B:A.txt", ""},
        {"wsfile:fa", "Org/W/B/A.txt", "Org/W/top.txt",
         R"(rename_and_move|file|sfa|{"RenameAndMove":{"old_name":"A.txt","new_name":"top.txt","old_parent_id":"sb","new_parent_id":"root"}})",
         "fa:w:top.txt", ""},
        {"wsfile:fa", "Org/W/top.txt", "Org/W/A/New/top.txt",
         R"(move|file|sfa|{"Move":{"old_parent_id":"root","new_parent_id":"temp_new"}})", "fa:temp_new:top.txt", ""},
        {"wsf:B", "Org/W/B", "Org/W/A/B", R"(move|folder|sb|{"Move":{"old_parent_id":"root","new_parent_id":"sa"}})",
         "B:A:B", ""},
        {"wsfile:note1", "Org/W/A/plan.qnote", "Org/W/A/plan2.qnote",
         R"(rename|note|snote|{"Rename":{"old_name":"plan.qnote","new_name":"plan2.qnote"}})", "note1:A:plan2.qnote", ""},
        {"wsfile:note1", "Org/W/A/plan2.qnote", "Org/W/plan2.qnote", "", "note1:A:plan2.qnote",
         "Cannot move a workspace note across folders"},
        {"wsfile:fa", "Org/W/A/New/top.txt", "Shared with me/top.txt", "", "fa:temp_new:top.txt",
         "on_renamed: destination parent is not a managed placeholder; skipping"},
        {"ws:w", "Org/W", "Org/W2", "", "", ""},
    };
    for (const auto& c : cases) {
        logs.clear();
        // The seeded mkdir must stay, because one case moves a file into New while that folder
        // still waits to be created.
        sql("DELETE FROM mutation_jobs WHERE mutation_type != 'mkdir'");  // nothing to fold into
        const auto before = jobs();
        renamed(c.identity, c.from, c.to);
        auto after = jobs();
        // For a refused change the whole queue is compared, not just its last entry, so an
        // unwanted job anywhere in it is noticed.
        if (c.job.empty()) {
            EXPECT_EQ(after, before) << c.to;
        } else {
            EXPECT_EQ(after.back(), c.job) << c.to;
        }
        if (!c.row.empty()) {
            // The id is the text before the first colon, so "fa:B:A.txt" looks up fa. The query
            // asks both tables, and exactly one row may come back.
            const auto id = c.row.substr(0, c.row.find(':'));
            auto row = rows("SELECT folder_id || ':' || parent || ':' || name FROM workspace_folders WHERE folder_id = '" +
                            id + "' UNION ALL SELECT file_id || ':' || parent || ':' || name FROM workspace_files WHERE "
                                 "file_id = '" + id + "'");
            EXPECT_EQ(row, std::vector<std::string>{c.row}) << c.to;
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.contains(c.warning)) << c.to;
        }
        EXPECT_FALSE(logs.contains("renamed (post-completion) failed")) << c.to;
    }
    // One history row per change carried out: four for fa, one for the folder B and one for the
    // note's rename. The note's move, the move into "Shared with me" and the workspace rename add
    // none.
    EXPECT_EQ(rows("SELECT count(*) FROM file_history").front(), "6");
}

TEST_F(LocalChangesTest, RenamesOfWaitingItemsRewriteTheirUploadsAndMkdir) {
    // The service does not know the file yet, so the active upload is rewritten to carry the new
    // name and place and no rename job is needed. After both steps job 1 says final.txt under
    // "root", while the failed job 2 still says draft.txt under A.
    renamed("wsfile:temp_draft", "Org/W/A/draft.txt", "Org/W/A/final.txt");
    renamed("wsfile:temp_draft", "Org/W/A/final.txt", "Org/W/final.txt");
    auto up = uploads();
    EXPECT_EQ(up[0], R"(1|final.txt|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"root"}}|active|"Pending")");
    EXPECT_EQ(up[1], R"(2|draft.txt|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}}|failed|"Pending")");
    // As long as the mkdir has not been picked up, its payload can simply be changed: one job
    // remains, with the name Newer. The folder is then created under its final name and needs no
    // rename.
    renamed("wsf:temp_new", "Org/W/A/New", "Org/W/A/Newer");
    EXPECT_EQ(jobs(), (std::vector<std::string>{
                          R"(mkdir|folder|temp_new|{"Mkdir":{"parent_id":"A","name":"Newer","temp_id":"temp_new"}})"}));
    // The processor took the mkdir: the rename follows it under the temporary id.
    sql("UPDATE mutation_jobs SET state_json = '\"Executing\"'");
    renamed("wsf:temp_new", "Org/W/A/Newer", "Org/W/A/Newest");
    EXPECT_TRUE(logs.contains("Pending mkdir was picked up by processor; rename/move will reconcile via next sync"));
    EXPECT_EQ(jobs().back(), R"(rename|folder|temp_new|{"Rename":{"old_name":"Newer","new_name":"Newest"}})");
    EXPECT_EQ(rows("SELECT name FROM workspace_folders WHERE folder_id = 'temp_new'"), (std::vector<std::string>{"Newest"}));
    // Across containers a waiting item stays where the service will put it.
    renamed("wsfile:temp_draft", "Org/W/final.txt", "Org/V/C/final.txt");
    EXPECT_TRUE(logs.contains("Cannot transfer in-flight upload across containers; retry after upload completes"));
    EXPECT_EQ(rows("SELECT parent FROM workspace_files WHERE file_id = 'temp_draft'"), (std::vector<std::string>{"w"}));
}

// A build renames fresh files in a fresh folder at once: inside a folder still being created,
// and out of it, renames and moves are recorded, and the queue carries them once it exists.
TEST_F(LocalChangesTest, RenamesAndMovesInAFolderStillBeingCreatedAreRecorded) {
    file_row("temp_built", "w", "temp_new", "unit.o", std::nullopt);
    upload_job("temp_built", "active", R"({"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"temp_new"}})");
    file_row("inside", "w", "temp_new", "inside.txt", "sin");
    // The new parent of an upload is written as a local id: temp_new inside the new folder, and B
    // after the move below, where a mutation job would say sb. The upload is job 3, after the two
    // seeded ones.
    renamed("wsfile:temp_built", "Org/W/A/New/unit.o", "Org/W/A/New/unit.obj");
    EXPECT_EQ(uploads().back(),
              R"(3|unit.obj|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"temp_new"}}|active|"Pending")");
    renamed("wsfile:temp_built", "Org/W/A/New/unit.obj", "Org/W/B/unit.obj");
    EXPECT_EQ(uploads().back(), R"(3|unit.obj|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"B"}}|active|"Pending")");
    // This file has a server id while its folder has none. The job therefore names the file as sin
    // but its old parent as temp_new, and the destination by its server id sb.
    renamed("wsfile:inside", "Org/W/A/New/inside.txt", "Org/W/B/inside.txt");
    EXPECT_EQ(jobs().back(), R"(move|file|sin|{"Move":{"old_parent_id":"temp_new","new_parent_id":"sb"}})");
    EXPECT_EQ(rows("SELECT file_id || ':' || parent || ':' || name FROM workspace_files WHERE file_id IN ('temp_built', "
                   "'inside') ORDER BY 1"),
              (std::vector<std::string>{"inside:B:inside.txt", "temp_built:B:unit.obj"}));
    // A rename and a move were recorded, even though neither of them queued a mutation job.
    EXPECT_EQ(rows("SELECT count(*) FROM file_history WHERE local_id = 'temp_built'"), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(lines_of("renamed (post-completion) failed").empty());
    // Placed in A just before it moved into the new folder: the move follows it there.
    sql("UPDATE workspace_files SET parent = 'temp_new' WHERE file_id = 'temp_built'");
    sql("DELETE FROM mutation_jobs WHERE mutation_type != 'mkdir'");
    // The arguments say where the service put the file, unit.obj in sa, and the row says temp_new.
    // The names agree and the parents differ, so the result is a plain move under the new server
    // id sreal.
    ASSERT_TRUE(reconcile_post_placement_rename(*conn, "workspace", "w", "sreal", "temp_built", "unit.obj", "sa"));
    EXPECT_EQ(jobs().back(), R"(move|file|sreal|{"Move":{"old_parent_id":"sa","new_parent_id":"temp_new"}})");
}

TEST_F(LocalChangesTest, MovesIntoAnotherWorkspaceAreTransfers) {
    // The job carries the destination by container and server folder id, "sc" for C. The local row
    // goes at once, and unlike a move within the workspace it is not given a new parent.
    renamed("wsfile:fa", "Org/W/A/a.txt", "Org/V/C/a.txt");
    EXPECT_EQ(jobs().back(), R"(transfer|file|sfa|{"Transfer":{"dest_container_type":"workspace","dest_container_id":"v","dest_parent_id":"sc"}})");
    EXPECT_TRUE(rows("SELECT 1 FROM workspace_files WHERE file_id = 'fa'").empty());
    // A folder with something still waiting below is refused; once clean it goes with its subtree.
    renamed("wsf:A", "Org/W/A", "Org/V/A");
    EXPECT_TRUE(logs.contains("Cannot transfer folder: contains descendants with in-flight uploads or pending mkdirs"));
    EXPECT_EQ(rows("SELECT count(*) FROM workspace_folders WHERE folder_id = 'A'").front(), "1");
    // Only the two rows are removed; the active upload and the mkdir job stay in their queues.
    // That the transfer then passes shows that the check goes by the rows below the folder.
    sql("DELETE FROM workspace_files WHERE file_id = 'temp_draft'");
    sql("DELETE FROM workspace_folders WHERE folder_id = 'temp_new'");
    renamed("wsf:A", "Org/W/A", "Org/V/A");
    EXPECT_EQ(jobs().back(), R"(transfer|folder|sa|{"Transfer":{"dest_container_type":"workspace","dest_container_id":"v","dest_parent_id":"root"}})");
    EXPECT_TRUE(rows("SELECT 1 FROM workspace_files WHERE parent = 'A'").empty());
    // Into a folder still being created at the service: refused with the text as it stands.
    folder_row("temp_c2", "v", "v", "C2", std::nullopt);
    dir_placeholder("Org/V", "C2", "wsf:temp_c2");
    // The destination parent temp_c2 has no server id that a transfer could name. A move within
    // one workspace accepts such a parent, as the earlier tests show, but a transfer does not. The
    // run of spaces in the expected text is part of what is compared.
    renamed("wsf:B", "Org/W/B", "Org/V/C2/B");
    auto failed = lines_of("renamed (post-completion) failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "mutation failed: destination container's folder 'temp_c2' is still being created on the "
                                  "server;              retry the transfer once it has synced");
}

// What the completion could not carry is refused before it happens, so the program is told; what
// it can carry passes. Nothing is written by the question.
TEST_F(LocalChangesTest, MovesTheServiceCannotCarryAreRefusedBeforeTheyHappen) {
    // Each added row sets up one reason: temp_c2 is a destination without a server id, inside and
    // temp_built sit in a folder still being created, temp_stray has a parent with no row at all,
    // and edited has a pending hash, which makes its folder B count as still uploading.
    folder_row("temp_c2", "v", "v", "C2", std::nullopt);
    file_row("inside", "w", "temp_new", "inside.txt", "sin");
    file_row("temp_built", "w", "temp_new", "unit.o", std::nullopt);
    file_row("temp_stray", "w", "temp_lost", "stray.txt", std::nullopt);
    file_row("edited", "w", "B", "edited.txt", "sed");
    sql("UPDATE workspace_files SET pending_hash = 'queued' WHERE file_id = 'edited'");
    dir_placeholder("Org/V", "C2", "wsf:temp_c2");
    // In sync, and changed here with nothing queued yet (inside the quiet period, say).
    file_placeholder("Org/W/A", "a.txt", "wsfile:fa");
    folder_row("D", "w", "w", "D", "sd");
    dir_placeholder("Org/W", "D", "wsf:D");
    file_row("changed", "w", "D", "changed.txt", "sch");
    create("Org/W/D", {cf::testing::file_record("changed.txt", 1, "wsfile:changed", 0)});
    // An empty optional means that the change may go ahead; otherwise the text is the reason shown
    // to the caller. Several items appear twice with different destinations, because the answer
    // depends on the pair: note1 gets one reason within the workspace and another across
    // workspaces, and changed is refused only when it leaves the workspace.
    const struct {
        const char* identity;
        const char* from;
        const char* to;
        std::optional<std::string> refused;
    } cases[] = {
        {"wsfile:fa", "Org/W/A/a.txt", "Org/W/B/a.txt", std::nullopt},
        {"wsfile:fa", "Org/W/A/a.txt", "Org/W/A/b.txt", std::nullopt},
        {"wsfile:fa", "Org/W/A/a.txt", "Org/V/C/a.txt", std::nullopt},
        {"wsfile:temp_draft", "Org/W/A/draft.txt", "Org/W/B/draft.txt", std::nullopt},
        {"wsfile:fa", "Org/W/A/a.txt", "Org/a.txt", "the destination is not a folder of a workspace or share"},
        {"wsfile:fa", "Org/W/A/a.txt", "Org/V/C2/a.txt", "the destination folder is still being created at the service"},
        {"wsfile:temp_draft", "Org/W/A/draft.txt", "Org/V/C/draft.txt", "the file is still being uploaded"},
        {"wsf:temp_new", "Org/W/A/New", "Org/V/C/New", "the folder is still being created at the service"},
        {"wsf:A", "Org/W/A", "Org/V/A", "something in the folder is still being created or uploaded"},
        {"wsf:B", "Org/W/B", "Org/V/B", "something in the folder is still being created or uploaded"},
        {"wsfile:note1", "Org/W/A/plan.qnote", "Org/W/B/plan.qnote", "a workspace note cannot move between folders"},
        {"wsfile:note1", "Org/W/A/plan.qnote", "Org/V/C/plan.qnote", "a note cannot move to another container"},
        // A folder still being created holds up nothing: the queue carries the change once it exists.
        {"wsfile:inside", "Org/W/A/New/inside.txt", "Org/W/B/inside.txt", std::nullopt},
        {"wsfile:temp_built", "Org/W/A/New/unit.o", "Org/W/A/New/unit.obj", std::nullopt},
        {"wsfile:temp_built", "Org/W/A/New/unit.o", "Org/W/B/unit.o", std::nullopt},
        {"wsfile:temp_stray", "Org/W/Lost/stray.txt", "Org/W/Lost/stray2.txt", "the item's folder is not known to the service yet"},
        {"wsfile:changed", "Org/W/D/changed.txt", "Org/V/C/changed.txt", "the file holds changes not uploaded yet"},
        {"wsf:D", "Org/W/D", "Org/V/D", "a file in the folder holds changes not uploaded yet"},
        {"wsfile:changed", "Org/W/D/changed.txt", "Org/W/B/changed.txt", std::nullopt},
    };
    // Taken after all the rows above are in place, so the comparison at the end covers just the
    // questions asked in the loop.
    const auto before = everything();
    for (const auto& c : cases)
        EXPECT_EQ(rename_refusal(*provider, blob(c.identity), root / c.from, root / c.to), c.refused) << c.from << " -> " << c.to;
    EXPECT_EQ(everything(), before);
}

// A move that reached the completion although the service cannot carry it goes back where it was.
TEST_F(LocalChangesTest, AMoveTheServiceCannotCarryThatHappenedAnywayIsPutBack) {
    // The placeholder is made at the destination because the move has already happened by the time
    // it is reported. The row still has A as the parent, which is where the item must return.
    file_placeholder("Org/W/B", "plan.qnote", "wsfile:note1");  // moved here from A
    const auto before = everything();
    renamed("wsfile:note1", "Org/W/A/plan.qnote", "Org/W/B/plan.qnote");
    EXPECT_EQ(identity_at("Org/W/A/plan.qnote"), "wsfile:note1");
    EXPECT_FALSE(fs::exists(b("Org/W/B/plan.qnote")));
    EXPECT_EQ(everything(), before);
    auto put_back = lines_of("renamed: the service cannot carry this move; the item is put back");
    ASSERT_EQ(put_back.size(), 1u);
    EXPECT_EQ(put_back[0]["reason"], "a workspace note cannot move between folders");
    // Putting the item back is a move as well. It must raise no namespace callback, or it would
    // come in as another rename of the same note.
    EXPECT_TRUE(namespace_callbacks().empty());
}

// Files written after a move into another workspace was checked, before the placeholders at the
// new place were removed, stay there. They and their folders become items of the destination, the
// bytes go up as a change of the file the transfer brings there, and the next edit is queued
// instead of failing on a row the transfer removed.
TEST_F(LocalChangesTest, FilesChangedAsTheyLeaveForAnotherWorkspaceGoUpThere) {
    // P has a subfolder and one file that stays unchanged, so the folder case shows three things:
    // an edited file directly inside, an edited file one level down, and a clean one that must
    // disappear from the destination.
    folder_row("P", "w", "w", "P", "sp");
    folder_row("S", "w", "P", "Sub", "ss");
    file_row("fc", "w", "P", "clean.txt", "sfc");
    file_row("fe", "w", "P", "edited.txt", "sfe");
    file_row("fd", "w", "S", "deep.txt", "sfd");
    dir_placeholder("Org/W", "P", "wsf:P");
    dir_placeholder("Org/W/P", "Sub", "wsf:S");
    for (const auto& [rel, identity] : std::vector<std::pair<std::string, std::string>>{
             {"Org/W/A/a.txt", "wsfile:fa"}, {"Org/W/P/clean.txt", "wsfile:fc"}, {"Org/W/P/edited.txt", "wsfile:fe"},
             {"Org/W/P/Sub/deep.txt", "wsfile:fd"}}) {
        std::ofstream(b(rel), std::ios::binary) << "old";
        auto h = cf::CreateFileW(p(rel));
        ASSERT_TRUE(h) << rel;
        // The files begin in sync with the content "old", so the move itself is acceptable. The
        // later write is then the one thing that sets an edited file apart from the clean one.
        ASSERT_TRUE(cf::CfConvertToPlaceholder(*h, blob(identity), cf::convert_flags::kMarkInSync)) << rel;
        cf::CloseHandle(*h);
    }
    const struct {
        const char* identity;
        const char* from;
        const char* to;
        std::vector<std::string> edited;
        const char* gone;
    } cases[] = {
        {"wsfile:fa", "Org/W/A/a.txt", "Org/V/C/a.txt", {"Org/V/C/a.txt"}, nullptr},
        {"wsf:P", "Org/W/P", "Org/V/P", {"Org/V/P/edited.txt", "Org/V/P/Sub/deep.txt"}, "Org/V/P/clean.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // The move is made on disk before it is reported, as the completion handler expects to
        // find the items at the new path.
        ASSERT_TRUE(cf::MoveItemOwn(p(c.from), p(c.to)));
        // Replacing the applier opens a gap at the right moment: the transfer has been checked,
        // the removal of the placeholders has not run yet. The write at offset 3 follows the three
        // bytes of "old" and gives "old and new". After that the real commit_diff does its work on
        // the same operations.
        auto previous = stored::set_diff_applier([&](state::AppState& a, std::vector<cfo::PlaceholderOp> ops) {
            for (const auto& rel : c.edited) EXPECT_TRUE(front->write(p(rel), 3, " and new"));
            commit_diff(a, std::move(ops));
        });
        renamed(c.identity, c.from, c.to);
        // The lambda holds references to locals of this test, so the earlier applier has to be
        // back before the loop moves on. For the same reason there is no ASSERT between setting
        // and restoring it, since that would return early.
        stored::set_diff_applier(previous);
        EXPECT_TRUE(jobs().back().starts_with("transfer|")) << jobs().back();
        if (c.gone) {
            EXPECT_FALSE(fs::exists(b(c.gone)));
        }
        for (const auto& rel : c.edited) {
            SCOPED_TRACE(rel);
            const fs::path at(rel);
            const auto identity = identity_at(rel);
            // The old identity cannot stay, because its row left with the transfer. The file gets
            // a new temporary id in V, and its row keeps the old hash "h" as the state the service
            // has, with no server id yet.
            ASSERT_TRUE(identity.starts_with("wsfile:temp_")) << identity;
            const auto id = identity.substr(7);
            EXPECT_EQ(rows(fmt::format("SELECT workspace_id, name, hash, hash_algo, server_file_id FROM workspace_files "
                                       "WHERE file_id = {}",
                                       q(id))),
                      std::vector<std::string>{fmt::format("v|{}|h|md5|<null>", at.filename().string())});
            const auto parent = rows(fmt::format("SELECT parent FROM workspace_files WHERE file_id = {}", q(id)));
            ASSERT_EQ(parent.size(), 1u);
            // The directory above must carry the same parent that the row names. For a.txt that is
            // the existing folder C; for the files of P it is a folder that was itself given a new
            // row.
            const auto above = identity_at(at.parent_path().string());
            EXPECT_TRUE(above == "wsf:" + parent[0] || above == "ws:" + parent[0]) << above << " " << parent[0];
            // The change is queued as a replacement of the file under its temporary id, not as a
            // new file, because the transfer brings the file itself to V.
            const auto staged = rows(fmt::format("SELECT temp_file_path FROM upload_jobs WHERE target_json = {}",
                                                 q(fmt::format(R"({{"ReplaceInWorkspace":{{"workspace_id":"v","file_id":"{}"}}}})", id))));
            ASSERT_EQ(staged.size(), 1u);
            std::ifstream in(staged[0], std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old and new");
            // base_hash is the content the edit started from and pending_hash the content of the
            // staged copy. Hashing the staged file here proves that the copy was taken after the
            // write.
            EXPECT_EQ(rows(fmt::format("SELECT base_hash || ':' || pending_hash FROM upload_jobs WHERE temp_file_path = {}",
                                       q(staged[0]))),
                      std::vector<std::string>{"h:" + *state::hash_local_file(staged[0], "md5")});
            // Should the transfer fail for good, the edit knows the file it changes at the old place.
            EXPECT_EQ(rows(fmt::format("SELECT c.transfer_job_id = t.id, c.source_container_type, c.source_container_id, "
                                       "c.source_file_id FROM carried_changes c JOIN upload_jobs u ON u.id = c.upload_job_id, "
                                       "mutation_jobs t WHERE u.temp_file_path = {} AND t.mutation_type = 'transfer' ORDER BY "
                                       "t.id DESC LIMIT 1",
                                       q(staged[0]))),
                      std::vector<std::string>{"1|workspace|w|" + std::string(at.filename() == "a.txt" ? "sfa" : at.filename() == "edited.txt" ? "sfe" : "sfd")});
            // Once the destination's listing gave the row the server id, an edit goes up as usual.
            sql(fmt::format("UPDATE workspace_files SET server_file_id = 'N' || file_id WHERE file_id = {}", q(id)));
            // Overwrites the start of the file, so its content and hash differ from the queued
            // change. The job must now name the server id "N" plus the local id; the earlier job
            // names the bare temporary id and is not counted.
            EXPECT_TRUE(front->write(p(rel), 0, "again"));
            auto modified = local::on_modify_file(cfo::ProviderApp{app, nullptr}, root / rel);
            EXPECT_TRUE(modified) << modified.error();
            EXPECT_EQ(rows(fmt::format("SELECT count(*) FROM upload_jobs WHERE target_json = {}",
                                       q(fmt::format(R"({{"ReplaceInWorkspace":{{"workspace_id":"v","file_id":"N{}"}}}})", id)))),
                      std::vector<std::string>{"1"});
        }
    }
    EXPECT_TRUE(rows("SELECT 1 FROM workspace_files WHERE file_id IN ('fa', 'fc', 'fe', 'fd')").empty());
    // The folders that stayed behind with an edited file also became waiting items of V. C is not
    // among them, as it was there before the move.
    EXPECT_EQ(rows("SELECT name FROM workspace_folders WHERE workspace_id = 'v' AND folder_id LIKE 'temp_%' AND "
                   "server_folder_id IS NULL ORDER BY name"),
              (std::vector<std::string>{"P", "Sub"}));
    EXPECT_TRUE(lines_of("renamed (post-completion) failed").empty());
}

// When the destination was listed before what stayed is carried (the transfer ran at once), the
// folder and the file take the rows that listing wrote, and the change names the service's file.
// Another file of the name there is never taken for the moved one.
TEST_F(LocalChangesTest, WhatStaysTakesTheRowsTheDestinationsListingWroteForIt) {
    folder_row("P", "w", "w", "P", "sp");
    file_row("fe", "w", "P", "edited.txt", "sfe");
    dir_placeholder("Org/W", "P", "wsf:P");
    // Has the same name and folder as the place where a.txt will arrive, but a different hash: x,
    // while the moved file has h. It must be neither adopted nor changed.
    file_row("other", "v", "C", "a.txt", "so");
    sql("UPDATE workspace_files SET hash = 'x' WHERE file_id = 'other'");
    for (const auto& [rel, identity] : std::vector<std::pair<std::string, std::string>>{
             {"Org/W/P/edited.txt", "wsfile:fe"}, {"Org/W/A/a.txt", "wsfile:fa"}}) {
        std::ofstream(b(rel), std::ios::binary) << "old";
        auto h = cf::CreateFileW(p(rel));
        ASSERT_TRUE(h);
        ASSERT_TRUE(cf::CfConvertToPlaceholder(*h, blob(identity), cf::convert_flags::kMarkInSync));
        cf::CloseHandle(*h);
    }
    // Like the applier swap in the previous test, with one more step: listed runs after the edit
    // and before commit_diff, and can write the rows a listing of the destination would bring. An
    // ASSERT in here leaves only the lambda, so the test body continues after a failed move.
    const auto move = [&](const std::string& identity, const std::string& from, const std::string& to,
                          const std::string& edited, const std::function<void()>& listed) {
        ASSERT_TRUE(cf::MoveItemOwn(p(from), p(to)));
        auto previous = stored::set_diff_applier([&](state::AppState& a, std::vector<cfo::PlaceholderOp> ops) {
            EXPECT_TRUE(front->write(p(edited), 3, " and new"));
            listed();
            commit_diff(a, std::move(ops));
        });
        renamed(identity, from, to);
        stored::set_diff_applier(previous);
    };
    // The listing brings folder N1 and file N3 under the same names, N3 with the hash the moved
    // file had. Both are adopted, so the identities on disk and the upload target name N1 and N3
    // and no temporary rows appear in V.
    move("wsf:P", "Org/W/P", "Org/V/P", "Org/V/P/edited.txt", [&] {
        folder_row("N1", "v", "v", "P", "N1");
        file_row("N3", "v", "N1", "edited.txt", "N3");
    });
    EXPECT_EQ(identity_at("Org/V/P"), "wsf:N1");
    EXPECT_EQ(identity_at("Org/V/P/edited.txt"), "wsfile:N3");
    EXPECT_EQ(rows("SELECT target_json FROM upload_jobs WHERE target_json LIKE '%Replace%'"),
              std::vector<std::string>{R"({"ReplaceInWorkspace":{"workspace_id":"v","file_id":"N3"}})"});
    EXPECT_TRUE(rows("SELECT 1 FROM workspace_folders WHERE workspace_id = 'v' AND folder_id LIKE 'temp_%' UNION ALL "
                     "SELECT 1 FROM workspace_files WHERE workspace_id = 'v' AND file_id LIKE 'temp_%'")
                    .empty());

    // Nothing is listed this time, and the only a.txt in C is the other file. The moved file
    // therefore gets a temporary id of its own.
    move("wsfile:fa", "Org/W/A/a.txt", "Org/V/C/a.txt", "Org/V/C/a.txt", [] {});
    EXPECT_TRUE(identity_at("Org/V/C/a.txt").starts_with("wsfile:temp_")) << identity_at("Org/V/C/a.txt");
    // Searches for the server id with its quotes, so it matches only a complete JSON value. An
    // upload naming so would overwrite the other file with this file's content.
    EXPECT_TRUE(rows("SELECT 1 FROM upload_jobs WHERE target_json LIKE '%\"so\"%'").empty());
    EXPECT_EQ(rows("SELECT parent || ':' || name || ':' || hash FROM workspace_files WHERE file_id = 'other'"),
              std::vector<std::string>{"C:a.txt:x"});
}

TEST_F(LocalChangesTest, ShareItemsTakeTheShareTables) {
    // The folder hangs directly below the share, so its parent is the share id, just as top
    // folders have the workspace id. Server ids are the local id with an "s" in front: sh1 becomes
    // ssh1.
    share("s", "Plans", "shared");
    sql("INSERT INTO share_folders (folder_id, share_id, refreshed, name, parent, version, created, modified, restricted, "
        "dmca, locked, server_folder_id) VALUES ('sf', 's', 'r', 'Q1', 's', 'v', 'c', 'm', 0, 0, 0, 'ssf')");
    for (const auto& [id, name, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"sh1", "budget.xlsx", "file"}, {"shn", "minutes.qnote", "note"}})
        sql(fmt::format("INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created, modified, "
                        "size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type, "
                        "server_file_id) VALUES ({0}, 's', 'r', {1}, 'sf', 'v', 'c', 'm', 3, 'h', 'md5', 'text/plain', "
                        "'text', 0, 0, 0, {2}, 's' || {0})",
                        q(id), q(name), q(type)));
    // Removes the mkdir left by the seed, so the next query can expect a single row.
    sql("DELETE FROM mutation_jobs");
    on_deleted(*provider, blob("shfile:sh1"));
    EXPECT_EQ(rows("SELECT container_type, container_id, node_type, node_id, mutation_type FROM mutation_jobs"),
              (std::vector<std::string>{"share|s|file|ssh1|delete"}));
    // A share item fills share_id and leaves workspace_id null, which is the reverse of what a
    // workspace item does.
    EXPECT_EQ(rows("SELECT local_id, workspace_id, share_id FROM transfer_history"),
              (std::vector<std::string>{"sh1|<null>|s"}));
    EXPECT_TRUE(rows("SELECT 1 FROM share_files WHERE file_id = 'sh1'").empty());
    // On a share even a rename in the same folder is refused for a note, while a workspace note
    // may be renamed in place. The row keeps its name.
    renamed("shfile:shn", "Shared with me/Plans/Q1/minutes.qnote", "Shared with me/Plans/Q1/notes.qnote");
    EXPECT_TRUE(logs.contains("Cannot rename a note on a share"));
    EXPECT_EQ(rows("SELECT name FROM share_files WHERE file_id = 'shn'"), (std::vector<std::string>{"minutes.qnote"}));
    // The remaining note goes with its folder without a job of its own. The last job is the
    // folder's, and both share tables are empty afterwards.
    on_deleted(*provider, blob("shf:sf"));
    EXPECT_EQ(rows("SELECT node_type, node_id FROM mutation_jobs ORDER BY id").back(), "folder|ssf");
    EXPECT_TRUE(rows("SELECT 1 FROM share_files UNION ALL SELECT 1 FROM share_folders").empty());
}

// Takes its times as arguments and never reads a clock, so the limit is tested to the second: a
// mark counts at an age of 119 seconds and no longer at 120.
TEST(PendingUploadDeletes, AMarkMeansSomethingForLessThanTwoMinutes) {
    upload::PendingUploadDeletes marks;
    const auto t0 = rt::Clock::Mono(std::chrono::hours(3));
    struct Case {
        std::chrono::seconds age;
        bool survives_a_new_mark;
    };
    for (auto c : {Case{std::chrono::seconds(119), true}, Case{std::chrono::seconds(120), false}}) {
        // Both rounds start empty, as the earlier one took or pruned both marks. At 120 seconds
        // temp_a is already gone when temp_b is marked, so marked_at finds nothing before take is
        // even asked; temp_b has age zero and is always found.
        marks.mark("temp_a", t0);
        marks.mark("temp_b", t0 + c.age);  // the later write prunes
        EXPECT_EQ(marks.marked_at("temp_a").has_value(), c.survives_a_new_mark) << c.age.count();
        EXPECT_EQ(marks.take("temp_a", t0 + c.age), c.survives_a_new_mark);
        EXPECT_TRUE(marks.take("temp_b", t0 + c.age));
    }
    // Marking again moves the time instead of keeping the first one. At 170 seconds the mark is
    // 170 - 50 = 120 seconds old, which is just too old.
    marks.mark("temp_c", t0);
    marks.mark("temp_c", t0 + std::chrono::seconds(50));
    EXPECT_EQ(marks.marked_at("temp_c"), t0 + std::chrono::seconds(50));
    EXPECT_FALSE(marks.take("temp_c", t0 + std::chrono::seconds(170)));  // 120 s after the later mark
}

TEST_F(LocalChangesTest, UploadsOfAWaitingFileFollowItsRenameOnlyWhereTheyCan) {
    // These become jobs 3 and 4. The first replaces an existing file, so it has no parent folder
    // to rewrite; the second has a target that cannot be parsed.
    upload_job("temp_draft", "paused", R"({"ReplaceInWorkspace":{"workspace_id":"w","file_id":"sx"}})");
    upload_job("temp_draft", "retrying", "{not json");
    // The name goes to each job that has not failed, the parent only to a target that has one. Job
    // 1 takes both n.txt and B, job 3 takes the name alone, job 2 stays as it was. Job 4 gets the
    // name while its target text is kept unchanged, and the call still succeeds with a log line.
    ASSERT_TRUE(upload::rename_upload_jobs_for_temp_file(*conn, "temp_draft", "n.txt", std::string("B")));
    EXPECT_EQ(rows("SELECT id, file_name, target_json FROM upload_jobs ORDER BY id"),
              (std::vector<std::string>{R"(1|n.txt|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"B"}})",
                                        R"(2|draft.txt|{"AddToWorkspace":{"workspace_id":"w","parent_folder_id":"A"}})",
                                        R"(3|n.txt|{"ReplaceInWorkspace":{"workspace_id":"w","file_id":"sx"}})",
                                        "4|n.txt|{not json"}));
    EXPECT_TRUE(logs.contains("Failed to parse upload target_json during in-flight rename"));
    // Ids that are not temporary touch nothing.
    for (const char* id : {"temp", "fa", "Temp_draft"}) EXPECT_TRUE(upload::cancel_temp_file_upload(*conn, id).empty()) << id;
    EXPECT_EQ(rows("SELECT count(*) FROM upload_jobs WHERE status_category = 'failed'").front(), "1");
}

TEST_F(LocalChangesTest, APlacedUploadCatchesUpWithTheRenameItMissed) {
    struct Case {
        std::string placed_name, placed_parent;
        std::string job;  // empty: nothing queued
    };
    // The row now says final.txt in A, whose server id is sa. Each case below is a different place
    // where the upload may have ended up.
    sql("UPDATE workspace_files SET name = 'final.txt' WHERE file_id = 'temp_draft'");
    // The job is the difference between the placed state and the row: none if both agree, a rename
    // or a move if one part differs, and a single combined job if both do. The placed state is
    // always the old side and the row the new side.
    const std::vector<Case> cases = {
        {"final.txt", "sa", ""},
        {"draft.txt", "sa", R"(rename|file|sreal|{"Rename":{"old_name":"draft.txt","new_name":"final.txt"}})"},
        {"final.txt", "root", R"(move|file|sreal|{"Move":{"old_parent_id":"root","new_parent_id":"sa"}})"},
        {"draft.txt", "sb",
         R"(rename_and_move|file|sreal|{"RenameAndMove":{"old_name":"draft.txt","new_name":"final.txt","old_parent_id":"sb","new_parent_id":"sa"}})"},
    };
    for (const auto& c : cases) {
        sql("DELETE FROM mutation_jobs");
        auto done = reconcile_post_placement_rename(*conn, "workspace", "w", "sreal", "temp_draft", c.placed_name,
                                                    c.placed_parent);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(jobs(), c.job.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.job}) << c.placed_name;
    }
    // If the row is gone there is no wanted state to compare with. The caller gets an error in the
    // usual wording, built from the local id and not from sreal.
    auto gone = reconcile_post_placement_rename(*conn, "workspace", "w", "sreal", "temp_none", "x", "sa");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "identifier not found: wsfile:temp_none");
}

class LocalChangesFaultTest : public LocalChangesTest {
protected:
    // As a member it is constructed with the fixture object, before gtest calls SetUp, and it
    // lives until after TearDown.
    quilta::testing::DbFaultPlan plan;  // before the pool opens its connections
};

TEST_F(LocalChangesFaultTest, ARenameRacingTheFinaliserIsReadUnderTheWriteLock) {
    // The finaliser gives the file its server id after the notification first read the row: the
    // rename must reach the service as a job, since the upload already placed the old name.
    plan.before_statement("BEGIN IMMEDIATE", [&] {
        sql("UPDATE workspace_files SET server_file_id = 'sdraft' WHERE file_id = 'temp_draft'");
        sql("UPDATE upload_jobs SET status_category = 'completed'");
    });
    renamed("wsfile:temp_draft", "Org/W/A/draft.txt", "Org/W/A/done.txt");
    EXPECT_EQ(jobs().back(), R"(rename|file|sdraft|{"Rename":{"old_name":"draft.txt","new_name":"done.txt"}})");
    EXPECT_EQ(rows("SELECT name FROM workspace_files WHERE file_id = 'temp_draft'"), (std::vector<std::string>{"done.txt"}));
}

// Failing each statement in turn leaves everything or nothing.
TEST_F(LocalChangesFaultTest, AFailedStatementLeavesAllOrNothing) {
    struct Case {
        std::string name;
        std::function<void()> act;
    };
    // One case for each way of writing: deletes of a known file, a folder and a waiting file, a
    // rename with a move, a rewrite of a waiting upload, and transfers of a file and a folder.
    const std::vector<Case> cases = {
        {"file delete", [&] { on_deleted(*provider, blob("wsfile:fa")); }},
        {"folder delete", [&] { on_deleted(*provider, blob("wsf:A")); }},
        {"waiting file delete", [&] { on_deleted(*provider, blob("wsfile:temp_draft")); }},
        {"rename and move", [&] { renamed("wsfile:fa", "Org/W/A/a.txt", "Org/W/B/b.txt"); }},
        {"waiting rename", [&] { renamed("wsfile:temp_draft", "Org/W/A/draft.txt", "Org/W/B/d.txt"); }},
        {"file transfer", [&] { renamed("wsfile:fa", "Org/W/A/a.txt", "Org/V/C/a.txt"); }},
        {"folder transfer", [&] { renamed("wsf:B", "Org/W/B", "Org/V/C/B"); }},
    };
    for (const auto& c : cases) {
        const auto before = everything();
        // A first run with nothing failing counts the statements and shows the complete result.
        // That count is the range of the loop below, and done is the only changed state it
        // accepts.
        plan.count_only();
        c.act();
        plan.disarm();
        const std::uint64_t statements = plan.statements_seen();
        const auto done = everything();
        // If the action changed nothing, before and done would be equal and the rounds below would
        // prove nothing.
        ASSERT_NE(done, before) << c.name;
        for (std::uint64_t n = 0; n < statements; ++n) {
            reseed();
            // The rounds are comparable only if reseeding gives back exactly the first snapshot,
            // ids included. Stopping here separates a broken reset from a torn write.
            ASSERT_EQ(everything(), before) << c.name;
            plan.arm(n);
            c.act();
            plan.disarm();
            const auto after = everything();
            // Unchanged is the result of a rolled back action. The complete result is accepted
            // too, for a statement whose failure costs none of the compared rows. Any mixture,
            // such as a row removed without its delete job, fails with the number of the
            // statement.
            EXPECT_TRUE(after == before || after == done) << c.name << ", failing statement " << n << ":\n" << after;
        }
        // The last round may have left its changes in place, and the next case takes its starting
        // snapshot from what is in the tables now.
        reseed();
    }
}

}  // namespace
}  // namespace quilta::placeholders
