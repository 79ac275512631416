// File and folder node queries, organisations, workspaces and shares.
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/folder_nodes.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "db/sql.hpp"
#include "tests/db/db_fixture.hpp"

namespace quilta::db::testing {
namespace {

// Checks the node and account queries against real rows: the tests insert them with plain SQL
// through the builders here, call the query helpers on conn(), and compare what comes back or what
// the table holds afterwards. NodesTest builds file and folder rows for both workspaces and
// shares, and AccountTest derives from it to add organisations, workspaces and shares. Much of the
// checking is about how absence is told: some lookups fail with a not-found error, others succeed
// with an empty optional.
class NodesTest : public DbTest {
protected:
    // The last two arguments go into the statement as SQL, not as text, so that NULL can be given;
    // a caller wanting a string brings its own quotes. Tests read back some of the fixed values:
    // size 10, hash h, and restricted 2, which must load as true.
    void file(const std::string& table, const std::string& id, const std::string& container, const std::string& parent,
              const std::string& name, const std::string& server = "NULL", const std::string& pending = "''") {
        const std::string c = table == "share_files" ? "share_id" : "workspace_id";
        exec("INSERT INTO " + table + " (file_id, " + c +
             ", refreshed, name, parent, version, created, modified, size, hash, hash_algo, mimetype, mimecategory, "
             "restricted, dmca, locked, server_file_id, pending_hash, pending_size) VALUES ('" + id + "', '" + container +
             "', 'r', '" + name + "', '" + parent + "', 'v', 'c', 'm', 10, 'h', 'sha', 't', 'cat', 2, 0, 0, " + server +
             ", " + pending + ", 5)");
    }
    void folder(const std::string& table, const std::string& id, const std::string& container,
                const std::string& parent, const std::string& name, const std::string& server = "NULL",
                const std::string& share = "NULL") {
        // The tables use their columns differently: share_id is the container in share_folders,
        // but in workspace_folders it takes the share argument, which share_folders puts into
        // share_id_field.
        const bool ws = table == "workspace_folders";
        exec("INSERT INTO " + table + " (folder_id, " + (ws ? "workspace_id" : "share_id") +
             ", refreshed, name, parent, version, created, modified, restricted, dmca, locked, " +
             (ws ? "share_id" : "share_id_field") + ", server_folder_id) VALUES ('" + id + "', '" + container +
             "', 'r', '" + name + "', '" + parent + "', 'v', 'c', 'm', 0, 0, 1, " + share + ", " + server + ")");
    }
};

// The upserts' conflict target is the local id; the server ids are unique on their own, so an
// upsert giving a second row a held server id fails, inserting or updating, and changes nothing.
TEST_F(NodesTest, AHeldServerIdFailsTheUpsertAsAUniquenessViolation) {
    struct Case {
        std::string table, id, container_column, server_column;
    };
    const std::vector<Case> cases{{"workspace_files", "file_id", "workspace_id", "server_file_id"},
                                  {"share_files", "file_id", "share_id", "server_file_id"},
                                  {"workspace_folders", "folder_id", "workspace_id", "server_folder_id"},
                                  {"share_folders", "folder_id", "share_id", "server_folder_id"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const bool files = c.id == "file_id";
        if (files) {
            file(c.table, "a", "c1", "c1", "a.txt", "'S1'");
            file(c.table, "b", "c1", "c1", "b.txt");
        } else {
            folder(c.table, "a", "c1", "c1", "a", "'S1'");
            folder(c.table, "b", "c1", "c1", "b");
        }
        // A NULL server id is shown as '-', because joining NULL with || gives NULL and
        // group_concat would then drop the row from the snapshot. For workspace_files the text
        // holds a:a.txt:S1 and b:b.txt:-.
        const std::string before = text("SELECT group_concat(" + c.id + " || ':' || name || ':' || ifnull(" +
                                        c.server_column + ", '-'), ',') FROM " + c.table);
        // The id b exists, so its upsert takes the update path; new does not, so it takes the
        // insert path. Both ask for S1, which row a holds.
        for (const std::string local : {"b", "new"}) {
            SCOPED_TRACE(local);
            // The statement binds by reference: every value is named.
            const std::string name = "renamed", stamp = "r2", zero = "0", container = "c1", server = "S1";
            const auto r = db_try([&] {
                UpsertColumns u;
                u.text(c.id.c_str(), local);
                u.text(c.container_column.c_str(), container);
                for (const char* column : {"refreshed", "name", "parent", "version", "created", "modified"})
                    u.text(column, std::string(column) == "name" ? name : stamp);
                if (files)
                    for (const char* column : {"hash", "hash_algo", "mimetype", "mimecategory"}) u.text(column, zero);
                if (files) u.i64("size", 1);
                for (const char* column : {"restricted", "dmca", "locked"}) u.flag(column, false);
                u.text(c.server_column.c_str(), server);
                u.exec(conn(), c.table, c.id);
            });
            ASSERT_FALSE(r);
            // The message must name the server id column, for instance
            // workspace_files.server_file_id, since a missing value in another column would also
            // fail the upsert, but for a different reason.
            EXPECT_NE(r.error().message.find("UNIQUE constraint failed: " + c.table + "." + c.server_column),
                      std::string::npos)
                << r.error().message;
            EXPECT_EQ(text("SELECT group_concat(" + c.id + " || ':' || name || ':' || ifnull(" + c.server_column +
                           ", '-'), ',') FROM " + c.table),
                      before);
        }
    }
}

// Three rows share the name a.txt and differ in table or parent, and s2 is a server id in both
// file tables, so a lookup that left out one of its conditions could find a wrong row.
TEST_F(NodesTest, FileLookupsFollowTheirErrorRules) {
    file("workspace_files", "temp_1", "w1", "w1", "a.txt");
    file("workspace_files", "f2", "w1", "d1", "a.txt", "'s2'");
    file("share_files", "sf", "s1", "s1", "a.txt", "'s2'");

    auto temp = WorkspaceFile::from_external_id(conn(), "temp_1");
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->workspace_id, "w1");
    EXPECT_TRUE(temp->restricted) << "a stored 2 reads as true";
    EXPECT_EQ(temp->node_type, "file");
    EXPECT_EQ(temp->server_file_id, std::nullopt);
    EXPECT_TRUE(is_not_found(WorkspaceFile::from_external_id(conn(), "s2").error())) << "server ids do not match";
    // Names are compared with their case: workspace and parent match temp_1, but A.TXT does not.
    EXPECT_TRUE(is_not_found(load_workspace_files_by_workspace_id_parent_name(conn(), "w1", "w1", "A.TXT").error()));
    EXPECT_EQ(load_workspace_files_by_workspace_id_parent_name(conn(), "w1", "d1", "a.txt")->file_id, "f2");
    EXPECT_TRUE(is_not_found(load_workspace_files_by_workspace_id_parent_name(conn(), "w2", "d1", "a.txt").error()));
    EXPECT_EQ(load_share_files_by_share_id_parent_name(conn(), "s1", "s1", "a.txt")->share_id, "s1");
    // The same s2 that from_external_id refuses above is accepted here, because this lookup
    // matches either id.
    EXPECT_EQ(load_workspace_file_by_file_or_server_id(conn(), "s2")->file_id, "f2");
    EXPECT_TRUE(is_not_found(load_share_file_by_file_or_server_id(conn(), "nope").error()));
}

// An id that is one row's server id and another row's local id names the local row.
TEST_F(NodesTest, EitherIdLookupPrefersTheLocalId) {
    for (const std::string table : {"workspace_files", "share_files"}) {
        SCOPED_TRACE(table);
        file(table, "temp_x", "c1", "c1", "old", "'abc'");  // inserted first: scanned first
        file(table, "abc", "c1", "c1", "new");
        // Without the server-id index the statement scans the table in insertion order, so a
        // lookup that relied on the plan would get the other row.
        exec("DROP INDEX " + table + "_server_file_id_idx");
        // Proves the setup: a plain OR query really returns the row that merely has abc as server
        // id. Without this the checks below could pass by luck of the scan order.
        ASSERT_EQ(text("SELECT name FROM " + table + " WHERE file_id = 'abc' OR server_file_id = 'abc' LIMIT 1"), "old");
        const auto lookup = [&](const std::string& id) {
            return table == "share_files" ? load_share_file_by_file_or_server_id(conn(), id)->name
                                          : load_workspace_file_by_file_or_server_id(conn(), id)->name;
        };
        EXPECT_EQ(lookup("abc"), "new");
        EXPECT_EQ(lookup("temp_x"), "old");
    }
}

TEST_F(NodesTest, FileDeletesAndStampReleaseCount) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8001; ++i) ids.push_back("f" + std::to_string(i));
    // One transaction holds all the inserts; otherwise SQLite would commit 8001 times, once for
    // each row, which is slow.
    exec("BEGIN");
    for (const auto& id : ids) file("workspace_files", id, "w", "w", id);
    exec("COMMIT");
    EXPECT_EQ(*delete_workspace_files_by_ids(conn(), ids), 8001);
    EXPECT_EQ(*delete_workspace_files_by_ids(conn(), {}), 0);
    EXPECT_EQ(*delete_workspace_file_by_file_id(conn(), "f1"), 0);

    file("share_files", "temp_s", "s", "s", "x", "'srv'", "'stamp2'");
    // The cases run in order on one row. A wrong stamp, an unknown id and an empty stamp change
    // nothing; srv with stamp2 then clears the row, and temp_s with stamp2 finds no match because
    // pending_hash is already empty by then.
    struct Case {
        std::string node, stamp;
        std::int64_t changed;
    } cases[] = {{"srv", "stamp1", 0}, {"nope", "stamp2", 0}, {"srv", "", 0}, {"srv", "stamp2", 1}, {"temp_s", "stamp2", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(*clear_share_files_pending_content(conn(), c.node, c.stamp), c.changed) << c.node << "/" << c.stamp;
    auto row = ShareFile::from_external_id(conn(), "temp_s");
    EXPECT_EQ(row->pending_hash, "");
    EXPECT_EQ(row->pending_size, 0);
    EXPECT_EQ(row->hash, "h");
    EXPECT_EQ(row->size, 10);
}

TEST_F(NodesTest, FolderLookupsFollowTheirErrorRules) {
    folder("workspace_folders", "temp_d", "w1", "w1", "Docs", "'srv-d'", "'sh1'");
    folder("workspace_folders", "d2", "w1", "temp_d", "Docs");
    folder("share_folders", "sd", "s1", "s1", "Docs");

    EXPECT_TRUE(is_not_found(WorkspaceFolder::from_external_id(conn(), "nope").error()));
    EXPECT_EQ(WorkspaceFolder::from_external_id(conn(), "temp_d")->share_id, "sh1");
    EXPECT_EQ(ShareFolder::from_external_id(conn(), "sd")->share_id, "s1");
    // Folder lookups by name wrap an optional in the result: the outer dereference takes the
    // successful result, the inner one the row. No match is therefore a success without a value,
    // where the file lookups return an error.
    EXPECT_EQ((*load_workspace_folder_by_workspace_id_parent_name(conn(), "w1", "temp_d", "Docs"))->folder_id, "d2");
    EXPECT_FALSE(load_workspace_folder_by_workspace_id_parent_name(conn(), "w1", "w1", "docs")->has_value());
    EXPECT_FALSE(load_share_folder_by_share_id_parent_name(conn(), "s2", "s1", "Docs")->has_value());

    // The workspace's own id stays as it is, srv-d becomes temp_d, and an id that no folder holds
    // is handed back unchanged, so a caller cannot tell from the result alone that it was unknown.
    struct IdCase {
        std::string server, local;
    } ids[] = {{"w1", "w1"}, {"srv-d", "temp_d"}, {"unknown", "unknown"}};
    for (const auto& c : ids) EXPECT_EQ(*load_workspace_folder_id_by_server_id(conn(), "w1", c.server), c.local);

    EXPECT_EQ(*load_workspace_folder_server_id(conn(), "temp_d"), "srv-d");
    // Having no server id is a normal state and gives an empty optional; a folder that does not
    // exist gives a not-found error instead.
    EXPECT_EQ(*load_workspace_folder_server_id(conn(), "d2"), std::nullopt);
    EXPECT_TRUE(is_not_found(load_workspace_folder_server_id(conn(), "nope").error()));
    EXPECT_TRUE(is_not_found(load_share_folder_server_id(conn(), "nope").error()));

    std::vector<std::string> ws = {"w1", "w9"};
    EXPECT_EQ(*load_workspace_folder_share_ids_by_workspace_ids(conn(), ws), std::vector<std::string>{"sh1"});
    EXPECT_TRUE(load_workspace_folder_share_ids_by_workspace_ids(conn(), {})->empty());
}

// A broken database must not pass the server id off as the local id.
TEST_F(NodesTest, ServerIdTranslationReturnsDatabaseErrors) {
    // Dropping the table gives a failure that is not a mere missing row, which would be answered
    // with the given id itself.
    exec("DROP TABLE share_folders");
    auto r = load_share_folder_id_by_server_id(conn(), "s1", "srv");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no such table"), std::string::npos);
    EXPECT_EQ(*load_share_folder_id_by_server_id(conn(), "s1", "s1"), "s1") << "the container id needs no statement";
}

TEST_F(NodesTest, StrikesAreSetOnceAndClearedWhole) {
    std::vector<std::string> ids;
    exec("BEGIN");
    for (int i = 0; i < 8001; ++i) {
        ids.push_back("d" + std::to_string(i));
        folder("share_folders", ids.back(), "s", "s", ids.back());
    }
    exec("COMMIT");
    exec(std::string("UPDATE share_folders SET missing_since = '") + std::string(DELETE_PREFLAG_SENTINEL) +
         "' WHERE folder_id = 'd0'");
    // Marking skips rows that already have a value. d0 holds the sentinel, so 8001 ids give 8000
    // changes, and the second call finds nothing left to mark.
    EXPECT_EQ(*mark_share_folders_missing(conn(), ids, "T1"), 8000);
    EXPECT_EQ(*mark_share_folders_missing(conn(), ids, "T2"), 0);
    EXPECT_EQ(text("SELECT missing_since FROM share_folders WHERE folder_id = 'd5'"), "T1");
    EXPECT_EQ(*mark_workspace_folders_missing(conn(), {}, "T"), 0);
    // An empty optional writes NULL whatever the row held, so the sentinel on d0 goes as well,
    // hence 8001.
    EXPECT_EQ(*update_share_folders_missing_since_by_folder_id(conn(), ids, std::nullopt), 8001);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM share_folders WHERE missing_since IS NOT NULL"), 0);
}

// Derives from NodesTest because a share can also be tied to a workspace by a folder row, which
// folder() inserts.
class AccountTest : public NodesTest {
protected:
    // closed is stored as 2 and must load as true, while paused is left out of the insert and is
    // expected to load as false. visible is raw SQL.
    void org(const std::string& id, const std::string& name, const std::string& domain,
             const std::string& visible = "1") {
        exec("INSERT INTO orgs (org_id, refreshed, domain, name, closed, visible) VALUES ('" + id + "', 'r', '" + domain +
             "', '" + name + "', 2, " + visible + ")");
    }
    void workspace(const std::string& id, const std::string& name, const std::string& domain,
                   const std::string& status) {
        exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
             "intelligence, org_domain, user_status) VALUES ('" + id + "', 'r', 'f', '" + name + "', 'p', 'p', 0, " +
             domain + ", " + status + ")");
    }
    // Title and custom name are quoted here, but status and both parents are raw SQL, so that a
    // share can lack a status or a parent.
    void share(const std::string& id, const std::string& title, const std::string& custom, const std::string& status,
               const std::string& parent_workspace = "NULL", const std::string& parent_org = "NULL") {
        exec("INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, "
             "share_category, display_type, share_level, share_type, notify, closed, archived, is_orphaned, "
             "download_enabled, workspace_style, guest_chat_enabled, intelligence, background_image, capabilities, "
             "activity_tracking, comments, event_flow, filesystem, invite, member_visibility, multiplayer, "
             "user_status, parent_workspace, parent_org) VALUES ('" + id + "', 'r', '" + title + "', '" + custom +
             "', 'a', 's', 'c', 'd', 'l', 't', 'n', 0, 0, 0, 1, 0, 0, 0, 'b', '{}', '{}', '{}', '{}', '{}', '{}', '{}', "
             "'{}', " + status + ", " + parent_workspace + ", " + parent_org + ")");
    }
    // Turns each pair of share and folder name into one string such as s1=One, sorted so that the
    // order of the returned rows does not matter.
    std::vector<std::string> visible_names() {
        auto r = load_visible_external_shares(conn());
        EXPECT_TRUE(r) << r.error().message;
        std::vector<std::string> out;
        for (auto& [s, name] : *r) out.push_back(s.share_id + "=" + name);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(AccountTest, OrgAndWorkspaceLookupsFollowTheirErrorRules) {
    org("o1", "Acme", "acme.example");
    // w1 and w2 have the same name and only w1 has the domain, so a lookup that ignored the domain
    // could return w2.
    workspace("w1", "Main", "'acme.example'", "'joined'");
    workspace("w2", "Main", "NULL", "'joined'");
    workspace("w3", "Other", "'acme.example'", "'invited'");

    auto o = load_org_by_org_id(conn(), "o1");
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->visible);
    EXPECT_FALSE(o->paused);
    EXPECT_EQ(o->closed, true);
    EXPECT_TRUE(is_not_found(load_org_by_org_id(conn(), "o2").error()));
    EXPECT_TRUE(is_not_found(Org::from_domain(conn(), "none").error()));
    EXPECT_EQ(Org::from_domain(conn(), "acme.example")->org_id, "o1");
    EXPECT_FALSE(load_org_by_name(conn(), "acme")->has_value());
    EXPECT_EQ((*load_org_by_name(conn(), "Acme"))->org_id, "o1");
    EXPECT_EQ(*load_org_visibility(conn()), (std::vector<std::pair<std::string, bool>>{{"o1", true}}));

    EXPECT_TRUE(is_not_found(load_workspace_by_id(conn(), "w9").error()));
    EXPECT_EQ((*load_workspace_by_org_domain_and_name(conn(), "acme.example", "Main"))->workspace_id, "w1");
    EXPECT_FALSE(load_workspace_by_org_domain_and_name(conn(), "other", "Main")->has_value());
    auto joined = *load_workspace_ids_by_user_status(conn(), "joined");
    std::sort(joined.begin(), joined.end());
    EXPECT_EQ(joined, (std::vector<std::string>{"w1", "w2"}));

    auto no_domain = *load_workspace_by_id(conn(), "w2");
    EXPECT_EQ(load_org_for_workspace(conn(), no_domain).error().message, "No org domain on workspace");
    EXPECT_EQ(load_org_for_workspace(conn(), *load_workspace_by_id(conn(), "w1"))->org_id, "o1");
}

// A share is internal when its parent workspace is joined, as with inside, or when a folder of a
// joined workspace carries its id, as with mounted, although that share's parent w2 is not joined.
// Shares whose own status is not joined, or is NULL, are in neither list.
TEST_F(AccountTest, ExternalSharesExcludeThoseInsideJoinedWorkspaces) {
    workspace("w1", "Main", "NULL", "'joined'");
    workspace("w2", "Side", "NULL", "'left'");
    folder("workspace_folders", "d", "w1", "w1", "Shared", "NULL", "'mounted'");
    share("inside", "A", "", "'joined'", "'w1'");
    share("mounted", "B", "", "'joined'", "'w2'");
    share("outside", "C", "", "'joined'", "'w2'");
    share("free", "D", "", "'joined'");
    share("invited", "E", "", "'invited'");
    share("nostatus", "F", "", "NULL");
    auto ext = *load_external_shares(conn());
    std::vector<std::string> ids;
    for (const auto& s : ext) ids.push_back(s.share_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"free", "outside"}));
    auto internal = *load_internal_share_ids(conn());
    // This list is compared unsorted, so the order inside, mounted has to come from the helper
    // itself.
    EXPECT_EQ(internal, (std::vector<std::string>{"inside", "mounted"}));
    EXPECT_TRUE(is_not_found(load_share_by_id(conn(), "zzz").error()));
    EXPECT_EQ(load_share_by_id(conn(), "free")->title, "D");
    EXPECT_TRUE(load_share_ids_by_parent_workspaces(conn(), {})->empty());
}

// s1 belongs to a visible organisation and s4 to none, so both appear. s2 belongs to a hidden one,
// and o9 of s3 has no row, which counts as not visible.
TEST_F(AccountTest, VisibleSharesFollowTheirOrganisation) {
    org("o1", "Shown", "a", "1");
    org("o2", "Hidden", "b", "0");
    share("s1", "One", "", "'joined'", "NULL", "'o1'");
    share("s2", "Two", "", "'joined'", "NULL", "'o2'");
    share("s3", "Three", "", "'joined'", "NULL", "'o9'");
    share("s4", "Four", "", "'joined'");
    EXPECT_EQ(visible_names(), (std::vector<std::string>{"s1=One", "s4=Four"}));
}

// Titles from the service become single, distinct path components.
TEST_F(AccountTest, ShareFolderNamesAreSafeAndDistinct) {
    // Two shares titled Reports need a tag in brackets: the first eight characters of the custom
    // name, or of the share id where the custom name is empty. So abcd1234zz gives abcd1234 and
    // q1-reports-2026 gives q1-repor.
    share("abcd1234zz", "Reports", "", "'joined'");
    share("s-2", "Reports", "q1-reports-2026", "'joined'");
    share("s-3", "reports", "", "'joined'");
    // A slash becomes an underscore, which keeps the title one component; the dots of the next
    // title are replaced too, giving __, and an empty title becomes Untitled share.
    share("s-4", "a/b", "", "'joined'");
    share("s-5", "..", "", "'joined'");
    share("s-6", "", "", "'joined'");
    // Both custom names shorten to same-tag, which would not tell the shares apart, so both fall
    // back to the share id.
    share("s-7", "Dup", "same-tag-x", "'joined'");
    share("s-8", "Dup", "same-tag-y", "'joined'");
    // The cut to eight counts characters and not bytes: nine two-byte characters leave eight,
    // which are sixteen bytes, and none is split.
    share("s-9", "Multi", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "'joined'");
    share("s-10", "Multi", "", "'joined'");
    EXPECT_EQ(visible_names(), (std::vector<std::string>{
                                   "abcd1234zz=Reports (abcd1234)", "s-10=Multi (s-10)",
                                   "s-2=Reports (q1-repor)", "s-3=reports", "s-4=a_b", "s-5=__", "s-6=Untitled share",
                                   "s-7=Dup (s-7)", "s-8=Dup (s-8)",
                                   "s-9=Multi (\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9)"}));
}

}  // namespace
}  // namespace quilta::db::testing
