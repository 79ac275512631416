/*
 * Drives the get_org_sync_activity command and checks its answers: the order of its checks, the
 * week-long window, the tabs, paging, name lookup and which rows can be revealed. fixture() writes
 * orgs, containers, live files and history rows at offsets from a fixed time, activity() asks for
 * one tab, and brief() cuts the entries down for comparison. A second fixture limits the pool to
 * one connection, so that a statement log on it can count reads and tell their threads.
 */
#include <gtest/gtest.h>

#include "commands/org_sync_activity.hpp"
#include "tests/history/history_world.hpp"
#include "tests/history/statement_log.hpp"

namespace quilta::history::testing {
namespace {

using namespace std::chrono_literals;

// Seven days of 86,400 seconds: a row exactly this old is still listed, one a second older is not.
constexpr std::chrono::seconds kWeek{604'800};

class OrgSyncActivityTest : public HistoryWorld {
protected:
    void SetUp() override {
        HistoryWorld::SetUp();
        commands::register_org_sync_activity_commands(h.dispatcher);
    }
    Reply activity(const std::string& org_id, const std::string& tab, std::uint32_t limit = 200) {
        return call("get_org_sync_activity", {{"orgId", org_id}, {"tab", tab}, {"limit", limit}});
    }
    // The two slots left empty are the server id and the current path, so a row is placed by its
    // workspace and share alone.
    static HistoryTarget target(std::string id, Opt workspace, Opt share = std::nullopt, bool folder = false) {
        return {std::move(id), std::nullopt, std::move(workspace), std::move(share), std::nullopt, folder};
    }
    static CreatedData created(std::string name) { return {CreatedReason::RemoteAdd, std::move(name), "p", {}, {}, {}}; }

    // Offsets count back from 2027-01-15T08:00:00Z, so the raw row stamped 07:53 sits at minus
    // seven minutes, between f6 and f8.
    void fixture() {
        org("o1", "Acme", "acme");
        org("o2", "Other", "other");
        workspace("w1", "Docs", "docs", "acme");
        workspace("w2", "Elsewhere", "elsewhere", "other");
        share("s1", "Team Share", "team", std::nullopt, "o1");
        share("s2", "Loose", "loose", std::nullopt, std::nullopt);
        file("workspace", "f1", "w1", "w1", "b.txt");
        file("share", "f3", "s1", "s1", "gone.txt");  // still listed although its deletion was recorded
        folder("workspace", "d1", "w1", "w1", "Moved", "d1");

        record(target("f1", "w1"), created("a.txt"), -kWeek);  // exactly at the cut-off
        record(target("f2", "w1"), created("old.txt"), -kWeek - 1s);
        record(target("f1", "w1"), RenamedData{"a.txt", "b.txt"}, -3h);
        // The folder is live and can be revealed, but MovedData holds no name, so the entry shows
        // the id d1 and not the live name.
        record(target("d1", "w1", std::nullopt, true), MovedData{"w1", "x", {}, {}}, -2h);
        // Expected on none of Acme's tabs, though it is recent and in Acme's own workspace.
        record(target("f1", "w1"), UploadCompletedData{"f1", "h", 1, 2}, -30min);
        record(target("f3", std::nullopt, "s1"), DeletedData{"gone.txt", {}, {}}, -20min);
        record(target("f4", "w2"), created("theirs.txt"), -10min);
        record(target("f5", std::nullopt, "s2"), created("loose.txt"), -9min);
        // Acme gets this row through s1, yet the entry names the workspace as its container, with
        // the id in place of the name.
        record(target("f6", "w-gone", "s1"), created("kept.txt"), -8min);  // its workspace row is gone
        // Broken change data must not lose the row: it is still listed, with the local id f7 as
        // its file name.
        raw_history("f7", "file", 1, "{broken", "2027-01-15T07:53:00.000000Z", "w1");
        record(target("f8", "w1"), RenamedAndMovedData{"n1", "n2", "w1", "x", {}, {}}, -6min);
        record(target("f9", std::nullopt, "s1"), DeletedData{}, -5min);
    }

    // local_id, change_type, container (kind:id:name), file_name, old_file_name, can_reveal
    static Json brief(const Json& entries) {
        Json out = Json::array();
        for (const auto& e : entries)
            out.push_back({e["local_id"], e["change_type"],
                           e["container_kind"].get<std::string>() + ":" + e["container_id"].get<std::string>() + ":" +
                               e["container_name"].get<std::string>(),
                           e["file_name"], e["old_file_name"], e["can_reveal"]});
        return out;
    }
};

// Each call has two faults at once or one left over, and the error returned shows the order:
// login, then tab, then database.
TEST_F(OrgSyncActivityTest, ChecksComeInOrder) {
    org("o1", "Acme", "acme");
    app->clear_auth_session();
    EXPECT_EQ(activity("o1", "x").error(), "Not logged in");
    log_in();
    app->clear_db_pool();
    // The tab must match exactly: a capital letter or a leading space makes it unknown, and the
    // error echoes the text as given.
    EXPECT_EQ(activity("o1", "Recent").error(), "Unknown tab: Recent");
    EXPECT_EQ(activity("o1", " recent").error(), "Unknown tab:  recent");
    EXPECT_EQ(activity("o1", "recent").error(), "No database connection");
}

TEST_F(OrgSyncActivityTest, LookupFailures) {
    org("o1", "Acme", "acme");
    EXPECT_EQ(activity("nope", "recent").error(), "Org not found: Record not found");
    const auto empty = activity("o1", "recent");
    ASSERT_TRUE(empty.ok) << empty.error();
    EXPECT_EQ(empty.value, (Json{{"org_id", "o1"}, {"org_name", "Acme"}, {"entries", Json::array()}, {"has_more", false}}));
    // This id answers under its own display name although the test adds no org row for it.
    const auto nobody = activity("shared-with-me", "new");
    ASSERT_TRUE(nobody.ok) << nobody.error();
    EXPECT_EQ(nobody.value, (Json{{"org_id", "shared-with-me"}, {"org_name", "Shared with me"}, {"entries", Json::array()},
                                  {"has_more", false}}));
    // Done last, since the table is gone for the rest of the test. The SQLite message comes back
    // without a prefix, unlike the failed org lookup above.
    sql("DROP TABLE workspaces");
    EXPECT_EQ(activity("o1", "recent").error(), "no such table: workspaces");
}

// Of the fixture's twelve rows, eight are expected on the recent tab, newest first. The others are
// too old (f2), a finished upload (f1), in another org (f4) or in a share without an org (f5).
TEST_F(OrgSyncActivityTest, TabsWindowNamesAndReveal) {
    fixture();
    const auto recent = activity("o1", "recent");
    ASSERT_TRUE(recent.ok) << recent.error();
    EXPECT_EQ(recent.value["org_id"], "o1");
    EXPECT_EQ(recent.value["org_name"], "Acme");
    // can_reveal is true for d1 and f1, which are live. f3 is live too, but its entry is a
    // deletion, so it stays false.
    EXPECT_EQ(brief(recent.value["entries"]), Json::parse(R"([
        ["f9", 2, "share:s1:Team Share", "f9", null, false],
        ["f8", 5, "workspace:w1:Docs", "n2", "n1", false],
        ["f7", 1, "workspace:w1:Docs", "f7", null, false],
        ["f6", 1, "workspace:w-gone:w-gone", "kept.txt", null, false],
        ["f3", 2, "share:s1:Team Share", "gone.txt", null, false],
        ["d1", 4, "workspace:w1:Docs", "d1", null, true],
        ["f1", 3, "workspace:w1:Docs", "b.txt", "a.txt", true],
        ["f1", 1, "workspace:w1:Docs", "a.txt", null, true]
    ])"));
    // ordered_json keeps the keys as they stand in the reply, so this also fixes the field order.
    // Entry 7 is the oldest, exactly a week back. The row id is taken from the answer itself, as
    // the test does not choose it.
    const auto first = nlohmann::ordered_json::parse(recent.text)["entries"][7];
    EXPECT_EQ(first.dump(), fmt::format(R"({{"id":{},"change_type":1,"origin":2,"local_id":"f1","node_kind":"file",)"
                                         R"("container_kind":"workspace","container_id":"w1","container_name":"Docs",)"
                                         R"("workspace_id":"w1","share_id":null,"file_name":"a.txt","old_file_name":null,)"
                                         R"("created":"2027-01-08T08:00:00.000000Z","can_reveal":true}})",
                                         first["id"].get<int>()));

    const auto added = activity("o1", "new");
    ASSERT_TRUE(added.ok) << added.error();
    std::vector<std::string> ids;
    for (const auto& e : added.value["entries"]) ids.push_back(e["local_id"]);
    // f7 belongs here although its change data cannot be read, so the stored change type must
    // decide the tab, not the JSON.
    EXPECT_EQ(ids, (std::vector<std::string>{"f7", "f6", "f1"}));
    const auto removed = activity("o1", "removed");
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(brief(removed.value["entries"]), Json::parse(R"([
        ["f9", 2, "share:s1:Team Share", "f9", null, false],
        ["f3", 2, "share:s1:Team Share", "gone.txt", null, false]
    ])"));

    const auto loose = activity("shared-with-me", "recent");
    ASSERT_TRUE(loose.ok) << loose.error();
    EXPECT_EQ(loose.value["org_name"], "Shared with me");
    EXPECT_EQ(brief(loose.value["entries"]), Json::parse(R"([["f5", 1, "share:s2:Loose", "loose.txt", null, false]])"));
}

// has_more must tell whether rows are left beyond the limit. Ten qualify for the recent tab: limit
// 9 shows nine with more to come, limit 10 shows ten and no more, and limit 0 shows none yet still
// reports more.
TEST_F(OrgSyncActivityTest, AnswersTheNewestPageAndWhetherThereIsMore) {
    fixture();
    record(target("f10", "w1"), created("same-1.txt"), -1min);
    record(target("f11", "w1"), created("same-2.txt"), -1min);  // the same instant: the later row first
    const std::vector<std::string> all = {"f11", "f10", "f9", "f8", "f7", "f6", "f3", "d1", "f1", "f1"};
    struct Case {
        std::string tab;
        std::uint32_t limit;
        std::size_t shown;
        bool more;
    };
    const Case cases[] = {
        {"recent", 1, 1, true}, {"recent", 3, 3, true}, {"recent", 9, 9, true},
        {"recent", 10, 10, false}, {"recent", 200, 10, false}, {"recent", 0, 0, true},
        {"removed", 1, 1, true}, {"removed", 2, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab + " " + std::to_string(c.limit));
        const auto r = activity("o1", c.tab, c.limit);
        ASSERT_TRUE(r.ok) << r.error();
        std::vector<std::string> ids;
        for (const auto& e : r.value["entries"]) ids.push_back(e["local_id"]);
        const std::vector<std::string> removed = {"f9", "f3"};
        const auto& list = c.tab == "recent" ? all : removed;
        // The page must be a prefix of the full list, so shown may not exceed that list's length:
        // ten for recent, two for removed.
        EXPECT_EQ(ids, std::vector<std::string>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(c.shown)));
        EXPECT_EQ(r.value["has_more"], c.more);
    }
    // The one loose row fills the page exactly, and rows of other containers must not count as
    // more.
    const auto loose = activity("shared-with-me", "recent", 1);
    ASSERT_TRUE(loose.ok) << loose.error();
    EXPECT_EQ(loose.value["entries"].size(), 1u);
    EXPECT_EQ(loose.value["has_more"], false);
}

// One connection in the pool, so the test sees every statement the command runs.
class OrgSyncActivityReads : public OrgSyncActivityTest {
protected:
    db::PoolConfig pool_config() override { return one_connection(); }
};

// Three history rows share one file and one workspace, so lookups made per row would show up as
// three instead of one.
TEST_F(OrgSyncActivityReads, NamesAndLiveRowsAreReadOncePerCall) {
    org("o1", "Acme", "acme");
    org("o2", "Empty", "empty");
    workspace("w1", "Docs", "docs", "acme");
    file("share", "f1", "s9", "s9", "a.txt");  // live only in the share table: both reads happen once
    record(target("f1", "w1"), created("a.txt"), -2h);
    record(target("f1", "w1"), RenamedData{"a.txt", "b.txt"}, -1h);
    record(target("f1", "w1"), DeletedData{"b.txt", {}, {}}, -30min);

    auto conn = app->get_db_connection();
    ASSERT_TRUE(conn);
    // The log hooks the SQLite handle itself, so it goes on recording once the connection is back
    // in the pool. Keeping the pool's one connection here would leave the command none to use.
    StatementLog statements(conn->handle());
    conn->release();

    // An org without workspaces or shares has nothing to search, so the history must not be read.
    // Clearing the log afterwards keeps this call out of the counts below.
    ASSERT_TRUE(activity("o2", "recent").ok);
    EXPECT_TRUE(statements.matching("FROM file_history").empty());
    statements.clear();

    const auto r = activity("o1", "recent");
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_EQ(r.value["entries"].size(), 3u);
    // Entry 1 is the rename, as the newer deletion comes first. Being live in the share table is
    // enough, even though the history row names a workspace.
    EXPECT_EQ(r.value["entries"][1]["can_reveal"], true);
    EXPECT_EQ(statements.matching("FROM file_history").size(), 1u);
    EXPECT_EQ(statements.matching("FROM workspaces WHERE workspace_id").size(), 1u);
    EXPECT_EQ(statements.matching("FROM workspace_files WHERE file_id").size() +
                  statements.matching("FROM share_files WHERE file_id").size(),
              2u);
}

// The harness runs the command's task on this thread, as a runtime worker would: the view's
// statements must run elsewhere.
TEST_F(OrgSyncActivityReads, TheStatementsRunOffTheCommandsThread) {
    org("o1", "Acme", "acme");
    workspace("w1", "Docs", "docs", "acme");
    file("workspace", "f1", "w1", "w1", "a.txt");
    record(target("f1", "w1"), created("a.txt"), -2h);
    auto conn = app->get_db_connection();
    ASSERT_TRUE(conn);
    StatementLog statements(conn->handle());
    conn->release();

    const auto r = activity("o1", "recent");
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_EQ(r.value["entries"].size(), 1u);
    for (const auto* part : {"FROM orgs", "FROM file_history", "FROM workspaces WHERE workspace_id", "FROM workspace_files"}) {
        const auto threads = statements.threads_of(part);
        // A fragment that matched no statement would let the loop below pass without checking a
        // thread.
        ASSERT_FALSE(threads.empty()) << part;
        for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id()) << part;
    }
}

}  // namespace
}  // namespace quilta::history::testing
