// The share tree sync: the two share listings and the share rows they store, the pass over one
// share, its sweep's labels, and which shares count as stale or workspace-internal.
#include <fmt/format.h>

#include "db/helpers/container_sync_health.hpp"
#include "db/helpers/settings.hpp"
#include "quilta/records/share.hpp"
#include "stored/shares.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/share/list.hpp"
#include "sync/share/mod.hpp"
#include "tests/sync/share_json.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

using stored::is_workspace_internal_share;
using Json = nlohmann::json;

// Runs the user's and the workspaces' share listings, the node pass over one share and its sweep
// against fake services, then checks the database and the log. `user` and `workspaces` return
// their listing's verdict, which turns false when an entry is dropped, a write fails or the
// listing is cut short. `exec` prepares rows and forces failures through triggers, and `text` and
// `count` read back what was stored. Account and storage data are changed under their mutex before
// a run.
Json share(const std::string& id, Json extra = Json::object()) { return share_json(id, std::move(extra)); }

class ShareTreeTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
    }
    void exec(const std::string& sql) {
        auto c = conn();
        auto ok = c.exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().message;
    }
    std::string text(const std::string& sql) {
        auto c = conn();
        SQLite::Statement q(c.db(), sql);
        EXPECT_TRUE(q.executeStep()) << sql;
        // NULL gets a mark of its own, so an aggregate such as `group_concat` over no rows does
        // not look like an empty text.
        return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
    }
    // `std::stoll` throws on anything but a number, so this suits queries such as COUNT that
    // cannot yield NULL.
    std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }
    // The workspace listing asks only about joined workspaces, so a test needs such a row before
    // any request goes out.
    void joined_workspace(const std::string& id) {
        exec(fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                         "intelligence, user_status) VALUES ('{}', 'r', 'f', 'n', 'p', 'p', 0, 'joined')",
                         id));
    }
    bool user() {
        auto c = conn();
        return run(sync_user_shares(app(), c));
    }
    bool workspaces() {
        auto c = conn();
        return run(sync_workspace_shares(app(), c));
    }
    std::size_t share_requests(const std::string& ws) const { return fake->count("v1.0/workspace/" + ws + "/list/shares/"); }
};

TEST_F(ShareTreeTest, UserListingStoresSharesButSendOnesAndNeverThePassword) {
    {
        std::lock_guard lock(account->mutex);
        account->user_shares = Json::array({share("S1", {{"title", "  Plans \u00a0"}}), share("S2", {{"share_type", "send"}}),
                                            share("S3", {{"share_type", "Send"}}), share("S4", {{"share_type", "sends"}}),
                                            share("S5", {{"custom_name", " "}})});
    }
    EXPECT_TRUE(user());
    // Five entries go in and four rows come out: the exact type `send` of S2 is left out, while
    // `Send` and `sends` count as ordinary shares.
    EXPECT_EQ(count("SELECT COUNT(*) FROM shares"), 4);
    // Trimming takes the no-break space at the end as well as the plain blanks, and the title goes
    // before the custom name "Team".
    EXPECT_EQ(text("SELECT title FROM shares WHERE share_id = 'S1'"), "Plans");
    // S5 has no title, and its custom name is a single blank that trims to nothing, so the id
    // stands in.
    EXPECT_EQ(text("SELECT title FROM shares WHERE share_id = 'S5'"), "S5");
    EXPECT_EQ(text("SELECT COUNT(*) FROM shares WHERE password IS NOT NULL"), "0");
    EXPECT_EQ(text("SELECT background_image FROM shares WHERE share_id = 'S1'"), "-5");
    // The columns hold the decoded values written out again, not the service's text: the absent
    // `setting` appears as null, and the opacity 1 as 1.0.
    EXPECT_EQ(text("SELECT invite || background_color1 FROM shares WHERE share_id = 'S1'"),
              R"({"setting":null,"can_invite":true}{"color":"#000","opacity":1.0})");
    // The members keep a fixed order, not the alphabetical one of a default nlohmann object, so
    // the stored text can be compared whole.
    EXPECT_EQ(text("SELECT multiplayer FROM shares WHERE share_id = 'S1'"),
              R"({"enabled_for_user":true,"enabled_for_owners":true,"enabled_for_guests":false,"owners_can_see_guests":true,"guests_can_see_owners":false})");
    {
        auto c = conn();
        EXPECT_EQ(db::read_sync_anchor(c), 4u);  // one step per stored share
    }
    // No log line carries the password, the debug answer included.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(ShareTreeTest, DescriptionIsKeptWhenALaterListingLeavesItOut) {
    {
        std::lock_guard lock(account->mutex);
        account->user_shares = Json::array({share("S1", {{"description", "kept"}})});
    }
    ASSERT_TRUE(user());
    {
        std::lock_guard lock(account->mutex);
        // `share_json` has no description member, so this listing leaves it out altogether.
        account->user_shares = Json::array({share("S1")});
    }
    ASSERT_TRUE(user());
    EXPECT_EQ(text("SELECT description FROM shares"), "kept");
}

TEST_F(ShareTreeTest, BadRowsAreDroppedRecordedAndNeverLogTheirPassword) {
    {
        std::lock_guard lock(account->mutex);
        account->user_shares = Json::array();
        // These entries lack everything but an id and the password, so each fails to decode; the
        // password is there to show that reporting a bad entry does not print it.
        for (int i = 0; i < 7; ++i) account->user_shares.push_back(Json{{"id", fmt::format("bad{}", i)}, {"password", "hunter2"}});
    }
    EXPECT_FALSE(user());
    EXPECT_EQ(count("SELECT COUNT(*) FROM shares"), 0);
    EXPECT_EQ(events(capture, "Dropped an unparseable row from a container listing").size(), 7u);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(ShareTreeTest, AShareNotWrittenMakesTheListingAnswerFalse) {
    {
        std::lock_guard lock(account->mutex);
        account->user_shares = Json::array({share("S1"), share("S2")});
    }
    // The trigger aborts the insert of S1 only. Shares are written independently, so S2 is still
    // stored, but the verdict must be false, as S1 was listed and has no current row.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON shares WHEN NEW.share_id = 'S1' BEGIN SELECT RAISE(ABORT, 'forced'); END");
    EXPECT_FALSE(user());
    EXPECT_EQ(count("SELECT COUNT(*) FROM shares"), 1);
    EXPECT_TRUE(capture.contains("Failed to insert/update share"));
}

TEST_F(ShareTreeTest, WorkspaceListingsPageByTheEchoedLimit) {
    joined_workspace("W1");
    {
        std::lock_guard lock(account->mutex);
        // The service now claims that another page follows every page, so only the client's own
        // limit of 100 pages ends the listing.
        account->shares_have_more_forever = true;
    }
    EXPECT_FALSE(workspaces());  // cut short at the last allowed page
    auto pages = fake->requests_to("v1.0/workspace/W1/list/shares/");
    ASSERT_EQ(pages.size(), 100u);
    EXPECT_EQ(pages[1].query_value("offset"), "100");
    // The offset grows by the limit the service echoes: page 99 starts at 99 × 100.
    EXPECT_EQ(pages[99].query_value("offset"), "9900");
    EXPECT_EQ(pages[0].query_value("limit"), "100");

    fake->clear_requests();
    {
        std::lock_guard lock(account->mutex);
        // With an echoed limit of 0 the offset stays at 0 and the same page is asked for again;
        // the page limit is what ends this run too.
        account->shares_echo_limit = 0;
    }
    EXPECT_FALSE(workspaces());
    pages = fake->requests_to("v1.0/workspace/W1/list/shares/");
    ASSERT_EQ(pages.size(), 100u);
    EXPECT_EQ(pages[99].query_value("offset"), "0");
}

TEST_F(ShareTreeTest, AFailingWorkspaceEndsTheListingAndKeepsWhatCameBefore) {
    for (const char* id : {"W1", "W2", "W3", "W4", "W5"}) joined_workspace(id);
    {
        std::lock_guard lock(account->mutex);
        for (const char* id : {"W1", "W2", "W3", "W4", "W5"}) account->workspace_shares[id] = Json::array({share(std::string("S") + id)});
        // W2 thus has one good entry and one that is dropped, which leaves a fault to record
        // before W3 fails.
        account->workspace_shares["W2"].push_back(Json{{"id", "broken"}});
    }
    // The error repeats, so a second try at W3 would not turn it into a success.
    fake->script("v1.0/workspace/W3/list/shares/", fake::Script::status(500, R"({"result":false,"error":{"code":1,"text":"down"}})").repeat(-1));
    EXPECT_FALSE(workspaces());
    // The shares of W1 and W2; both were stored before W3 failed and are not rolled back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM shares"), 2);
    EXPECT_EQ(share_requests("W4") + share_requests("W5"), 0u);
    {
        auto c = conn();
        auto faults = db::load_container_sync_faults(c);
        // The dropped entry of W2 is on record even though the listing ended early.
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].listing, "workspace shares");
        EXPECT_EQ(faults[0].dropped, 1u);
    }
}

TEST_F(ShareTreeTest, NoJoinedWorkspaceAsksNothing) {
    EXPECT_TRUE(workspaces());
    EXPECT_EQ(fake->requests().size(), 0u);
    // Having no session makes no difference here: with no joined workspace there is no request
    // that would need one.
    ASSERT_TRUE(app().replace_auth_session_if_unchanged(app().get_auth_session(), std::nullopt));
    EXPECT_TRUE(workspaces());
}

TEST_F(ShareTreeTest, ADatabaseLockedPastTheBusyTimeoutFailsOneShareAndTheNextIsStored) {
    auto first = records::decode_share_details(share("S1"));
    auto second = records::decode_share_details(share("S2"));
    ASSERT_TRUE(first && second);
    auto c = conn();
    const auto anchor = db::read_sync_anchor(c);
    {
        SQLite::Database writer((db_dir.path / "sync_v1.db").string(), SQLite::OPEN_READWRITE);
        // Takes the write lock on a second connection at once, so the upsert waits out its busy
        // timeout and then fails.
        writer.exec("BEGIN IMMEDIATE");
        EXPECT_EQ(upsert_share(c, *first, "2027-01-01T00:00:00+00:00"), ShareUpsert::Failed);
        // The lock has to go before the next upsert, which uses the same connection as the failed
        // one and shows that it is still usable.
        writer.exec("ROLLBACK");
    }
    EXPECT_EQ(upsert_share(c, *second, "2027-01-01T00:00:00+00:00"), ShareUpsert::Written);
    EXPECT_EQ(text("SELECT group_concat(share_id) FROM shares"), "S2");
    // One step for S2 alone; the failed share moved nothing.
    EXPECT_EQ(db::read_sync_anchor(c), anchor + 1);
    EXPECT_TRUE(capture.contains("Failed to insert/update share"));
}

TEST_F(ShareTreeTest, StaleSharesHoldBackInternalOnes) {
    joined_workspace("W1");
    {
        std::lock_guard lock(account->mutex);
        // Two of these count as internal: S_int names the joined workspace W1, and S_folder is
        // linked from a workspace folder row added below. S_other names W9, which has no row here,
        // so it is treated like any other share.
        account->user_shares = Json::array({share("S_old"), share("S_int", {{"parent_workspace", "W1"}}),
                                            share("S_folder"), share("S_other", {{"parent_workspace", "W9"}})});
    }
    ASSERT_TRUE(user());
    // One stamp for all four, so only the cut-off and the internal check decide what is returned.
    exec("UPDATE shares SET refreshed = '2027-01-01T00:00:00+00:00'");
    exec("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
         "restricted, dmca, locked, share_id) VALUES ('d', 'W1', 'r', 'n', 'W1', '1', 'c', 'm', 0, 0, 0, 'S_folder')");
    auto c = conn();
    const std::string cutoff = "2027-01-02T00:00:00+00:00";
    EXPECT_EQ(load_stale_share_ids(c, cutoff, false), (Ids{"S_old", "S_int", "S_folder", "S_other"}));
    EXPECT_EQ(load_stale_share_ids(c, cutoff, true), (Ids{"S_old", "S_other"}));
    // A share refreshed exactly at the cut-off is not stale; it has to be older.
    EXPECT_TRUE(load_stale_share_ids(c, "2027-01-01T00:00:00+00:00", false).empty());
    EXPECT_EQ(is_workspace_internal_share(c, "S_int"), true);
    EXPECT_EQ(is_workspace_internal_share(c, "S_other"), false);
    // Without this table the internal check cannot run. The answer is then empty, not the full
    // list, since the caller could otherwise sweep shares that belong to a workspace.
    ASSERT_TRUE(c.exec("DROP TABLE workspace_folders"));
    EXPECT_TRUE(load_stale_share_ids(c, cutoff, true).empty());
    EXPECT_TRUE(capture.contains("Failed to classify internal shares \u2014 skipping share sweep"));
}

TEST_F(ShareTreeTest, PassStoresTheShareTreeUnderTheShareId) {
    {
        std::lock_guard lock(storage->mutex);
        // The service calls the top folder "root"; the pass stores the share's id in its place, as
        // the parents checked below show.
        storage->add_folder("share", "S1", "root", "F1", "Folder");
        storage->add_file("share", "S1", "F1", "X1", "x.txt", 3, "h");
        storage->add_file("share", "S1", "root", "X2", "top.txt", 4, "h2");
    }
    auto c = conn();
    auto outcome = run(sync_share_nodes(app(), c, "S1"));
    EXPECT_TRUE(outcome.complete);
    EXPECT_EQ(outcome.listed_parents, (NodeIdSet{"S1", "F1"}));
    EXPECT_EQ(text("SELECT parent FROM share_folders WHERE folder_id = 'F1'"), "S1");
    // Ordered by file id: X1 lies in F1, and X2 lies at the top, under S1.
    EXPECT_EQ(text("SELECT group_concat(parent) FROM (SELECT parent FROM share_files ORDER BY file_id)"), "F1,S1");
    EXPECT_TRUE(capture.contains("Starting node sync for share"));
    EXPECT_TRUE(capture.contains("Completed Share node sync"));

    // A row whose upsert fails keeps its folder out of the listed parents.
    ASSERT_TRUE(c.exec("DELETE FROM share_files; CREATE TRIGGER refuse BEFORE INSERT ON share_files WHEN NEW.name = 'x.txt' "
                       "BEGIN SELECT RAISE(ABORT, 'forced'); END"));
    // The files were deleted above, so this pass has to insert them again, and the trigger refuses
    // x.txt.
    auto failed = run(sync_share_nodes(app(), c, "S1"));
    EXPECT_FALSE(failed.complete);
    // F1 holds the refused x.txt and drops out, while S1 stays because its own rows were written.
    // The sweep in the next test takes a set of this kind.
    EXPECT_EQ(failed.listed_parents, NodeIdSet{"S1"});
}

TEST_F(ShareTreeTest, ShareSweepUsesTheShareLabels) {
    {
        std::lock_guard lock(storage->mutex);
        // An existing share without files, so the row inserted below has no counterpart in the
        // service.
        storage->container("share", "S1");
    }
    exec("INSERT INTO share_files (file_id, share_id, refreshed, name, parent, version, created, modified, size, hash, "
         "hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ('g', 'S1', '2020-01-01T00:00:00+00:00', 'g', "
         "'S1', '1', 'c', 'm', 1, '', '', '', '', 0, 0, 0)");
    auto c = conn();
    // The sweep needs the pending changes of this share; the load can fail, so it is checked
    // before use.
    auto pending = mutations::load_pending_set(c, "share", "S1");
    ASSERT_TRUE(pending);
    Ops ops;
    // S1 is passed as a listed parent and is the parent of 'g', whose stamp from 2020 is older
    // than the one given here, so the row counts as absent from the listing.
    run(sweep_stale_share_nodes(app(), c, "S1", "2027-01-15T08:00:00+00:00", *pending, NodeIdSet{"S1"}, ops));
    EXPECT_TRUE(capture.contains("Flagged share files absent from this listing (delete strike 1)"));
    // The first strike only marks the row with the sweep's stamp; it is still in the table, or
    // this query would find none.
    EXPECT_EQ(text("SELECT missing_since FROM share_files"), "2027-01-15T08:00:00+00:00");
}

}  // namespace
}  // namespace quilta::sync::testing
