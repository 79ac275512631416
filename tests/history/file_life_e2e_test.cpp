// One file's life as the recorders write it, each step in its own transaction with the node rows
// it changes, read back through the history views and the activity feed over the fake service.
#include <gtest/gtest.h>

#include "commands/activity.hpp"
#include "commands/file_history.hpp"
#include "commands/org_sync_activity.hpp"
#include "db/transaction.hpp"
#include "tests/history/service_world.hpp"

namespace quilta::history::testing {
namespace {

using namespace std::chrono_literals;

// `step` writes as a recorder would and `history_of` reads through the command, so the test sees
// the stored rows only by way of what the commands answer.
class FileLife : public ServiceWorld {
protected:
    void SetUp() override {
        // Has to run first: the fake service's port, read just below, becomes part of every link
        // the test expects.
        ServiceWorld::SetUp();
        // Organisation sub-domains of localhost reach the fake too.
        web = "localhost:" + std::to_string(fake->port());
        commands::register_file_history_commands(h.dispatcher, commands::WebAddresses{"app." + web, web});
        commands::register_org_sync_activity_commands(h.dispatcher);
        commands::register_activity_commands(h.dispatcher);
    }

    // A recorder's step: its node-row change and its entry commit together.
    void step(const std::string& node_sql, const HistoryTarget& target, Origin origin, const ChangeData& change,
              std::chrono::seconds at) {
        // The immediate transaction takes SQLite's write lock at the start. A failing node
        // statement returns before the entry is recorded, so neither is kept. `at` is negative in
        // this test, placing steps before the clock's 08:00: -60min is 07:00.
        auto conn = app->get_db_connection();
        ASSERT_TRUE(conn);
        auto done = db::run_immediate_transaction(*conn, [&](db::DbConnection& c) -> VoidResult {
            if (auto ok = c.exec(node_sql); !ok) return ok;
            record_file_history(c, target, origin, change, kStart + at);
            return {};
        });
        ASSERT_TRUE(done) << done.error().message;
    }
    Json history_of(const std::string& id, const std::string& kind) {
        const auto r = call("get_file_history", {{"subject", {id, kind}}});
        // `ASSERT_TRUE` needs a function returning void, so a failed call is only noted here and
        // its error value is handed to the caller.
        EXPECT_TRUE(r.ok) << r.error();
        return r.value;
    }
    std::string docs(const std::string& storage) { return "https://acme." + web + "/workspace/docs/storage/" + storage; }

    std::string web;
};

TEST_F(FileLife, CreatedInANewFolderRenamedMovedUploadedAndDeleted) {
    org("o1", "Acme", "acme");
    workspace("w1", "Docs", "docs", "acme");
    folder("workspace", "fold1", "w1", "w1", "Reports", "fold1");
    const std::string root = "/home/u/Quilta/Acme/Docs/";
    // Not const, unlike `drafts`: the path and later the service id are updated before the step
    // that records them, so each entry carries the state after its change. The local id `temp_f`
    // stays the same throughout and ties the entries together.
    HistoryTarget file{"temp_f", std::nullopt, "w1", std::nullopt, root + "Drafts/draft.txt", false};
    const HistoryTarget drafts{"temp_5", std::nullopt, "w1", std::nullopt, root + "Drafts", true};

    step("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
         "restricted, dmca, locked) VALUES ('temp_5', 'w1', 'r', 'Drafts', 'w1', 'v', 'c', 'm', 0, 0, 0)",
         drafts, Origin::Local, CreatedData{CreatedReason::Mkdir, "Drafts", "w1", {}, {}, {}}, -60min);
    step("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, "
         "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ('temp_f', 'w1', 'r', 'draft.txt', "
         "'temp_5', 'v', 'c', 'm', 5, 'h1', 'md5', 'text/plain', 'text', 0, 0, 0)",
         file, Origin::Local, CreatedData{CreatedReason::Upload, "draft.txt", "temp_5", "h1", "2027-01-15T07:00:00Z", {}}, -59min);

    // The folder is not at the service yet: no address inside it, the workspace instead.
    auto early = history_of("temp_f", "file");
    EXPECT_EQ(early["exists"], true);
    EXPECT_EQ(early["open_link"], (Json{{"kind", "workspace"}, {"url", docs("root")}}));
    // Plain SQL, so no history entry is added. The link still changes from the workspace to
    // `srv-5` in the next check, which shows that a live file's address is worked out from the
    // current folder row.
    sql("UPDATE workspace_folders SET server_folder_id = 'srv-5' WHERE folder_id = 'temp_5'");
    EXPECT_EQ(history_of("temp_f", "file")["open_link"], (Json{{"kind", "file"}, {"url", docs("srv-5")}}));

    file.current_path = root + "Drafts/notes.txt";
    step("UPDATE workspace_files SET name = 'notes.txt' WHERE file_id = 'temp_f'", file, Origin::Local,
         RenamedData{"draft.txt", "notes.txt"}, -40min);
    file.current_path = root + "Reports/notes.txt";
    step("UPDATE workspace_files SET parent = 'fold1' WHERE file_id = 'temp_f'", file, Origin::Local,
         MovedData{"temp_5", "fold1", root + "Drafts/notes.txt", root + "Reports/notes.txt"}, -30min);
    // Set before the upload entry is recorded, so that entry and the deletion after it both carry
    // the id. The answer's top-level `server_id` is taken from the newest entry and would be null
    // without this.
    file.server_id = "srv-f";
    step("UPDATE workspace_files SET server_file_id = 'srv-f' WHERE file_id = 'temp_f'", file, Origin::Local,
         UploadCompletedData{"srv-f", "h2", 9, 3}, -20min);
    step("DELETE FROM workspace_files WHERE file_id = 'temp_f'", file, Origin::Remote, DeletedData{"notes.txt", "fold1", "h2"},
         -10min);

    const auto gone = history_of("temp_f", "file");
    EXPECT_EQ(gone["title"], "notes.txt");
    EXPECT_EQ(gone["exists"], false);
    EXPECT_EQ(gone["server_id"], "srv-f");
    EXPECT_EQ(gone["workspace_id"], "w1");
    // The file's row is gone, so the link is of kind `folder` and leads to `fold1`, the parent
    // named by the deletion.
    EXPECT_EQ(gone["open_link"], (Json{{"kind", "folder"}, {"url", docs("fold1")}}));
    std::vector<int> types;
    for (const auto& e : gone["entries"]) types.push_back(e["change_type"]);
    // Newest first: deleted 2, upload completed 6, moved 4, renamed 3, created 1. Index 1 below is
    // therefore the upload, recorded after the move and so holding the path under `Reports`.
    EXPECT_EQ(types, (std::vector<int>{2, 6, 4, 3, 1}));
    EXPECT_EQ(gone["entries"][1]["current_path"], root + "Reports/notes.txt");
    EXPECT_EQ(history_of("temp_5", "folder")["open_link"], (Json{{"kind", "folder"}, {"url", docs("srv-5")}}));

    const auto recent = call("get_org_sync_activity", {{"orgId", "o1"}, {"tab", "recent"}, {"limit", 200}});
    ASSERT_TRUE(recent.ok) << recent.error();
    Json brief = Json::array();
    for (const auto& e : recent.value["entries"])
        brief.push_back({e["local_id"], e["change_type"], e["file_name"], e["old_file_name"], e["can_reveal"], e["container_name"]});
    // Five of the six recorded entries are listed; the completed upload, type 6, is left out. The
    // move shows the local id as its file name, because its entry holds no name and the row that
    // had one is deleted. `can_reveal` is true just for `temp_5`, the one node whose row still
    // exists.
    EXPECT_EQ(brief, Json::parse(R"([
        ["temp_f", 2, "notes.txt", null, false, "Docs"],
        ["temp_f", 4, "temp_f", null, false, "Docs"],
        ["temp_f", 3, "notes.txt", "draft.txt", false, "Docs"],
        ["temp_f", 1, "draft.txt", null, false, "Docs"],
        ["temp_5", 1, "Drafts", null, true, "Docs"]
    ])"));
    // Of the same entries, the `removed` tab keeps the single deletion.
    EXPECT_EQ(call("get_org_sync_activity", {{"orgId", "o1"}, {"tab", "removed"}, {"limit", 200}}).value["entries"].size(), 1u);

    // The service's record of the same day, fetched once and filed under the workspace.
    serve(Json::parse(R"([{"event_id":"ev1","name":"file_deleted","org_id":"o1","workspace_id":"w1",
                          "filename":"notes.txt","created":"2027-01-15T07:50:00Z"}])"));
    const auto feed = call("get_grouped_activity_events", {{"limit", 200}});
    ASSERT_TRUE(feed.ok) << feed.error();
    EXPECT_EQ(feed.value["orgs"].size(), 1u);
    // The served event holds nothing but ids for its organisation and workspace, so `Acme` and,
    // below, `Docs` have to come from the local rows.
    EXPECT_EQ(feed.value["orgs"][0]["org_name"], "Acme");
    EXPECT_EQ(feed.value["orgs"][0]["workspaces"][0]["container_name"], "Docs");
    EXPECT_EQ(feed.value["orgs"][0]["workspaces"][0]["entries"][0]["filename"], "notes.txt");
    // Pins the count at one after the first call, so that the same count after the second call
    // proves no further request was made.
    EXPECT_EQ(fake->count("v1.0/events/search/"), 1u);
    EXPECT_TRUE(call("get_grouped_activity_events", {{"limit", 200}}).ok);
    EXPECT_EQ(fake->count("v1.0/events/search/"), 1u) << "the second call reads the stored event";
}

}  // namespace
}  // namespace quilta::history::testing
