/*
 * Checks what `get_file_history` answers for live, deleted and unknown nodes by sending the
 * command through the dispatcher to an application state backed by a real SQLite file. The command
 * is registered before each test, but rows exist only in tests that call `fixture()`, whose
 * writers borrow connections from the pool the base set-up opened. The expected answers draw on
 * two sources: a live node takes its title and link from its row, a deleted one from its history
 * entries. Other tests take away the session, the pool or the history table and check which error
 * text comes back.
 */
#include <gtest/gtest.h>

#include "commands/file_history.hpp"
#include "tests/history/history_world.hpp"

namespace quilta::history::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAcme = "https://acme.quilta.test";

class FileHistoryTest : public HistoryWorld {
protected:
    void SetUp() override {
        HistoryWorld::SetUp();
        commands::register_file_history_commands(h.dispatcher, commands::WebAddresses{"app.quilta.test", "quilta.test"});
    }

    Reply history(const std::string& local_id, const std::string& kind) {
        return call("get_file_history", {{"subject", {{"local_id", local_id}, {"node_kind", kind}}}});
    }

    // Organisations, containers and nodes of every address form, and the histories of live and
    // deleted nodes.
    void fixture() {
        org("o1", "Acme", "acme");
        org("o2", "Evil", "evil.example/#");
        workspace("w1", "Docs", "docs", "acme");
        workspace("w2", "Odd", "a/b?c", "evil.example/#");
        workspace("w3", "Plain", "plain", std::nullopt);
        // No organisation is named here, so the `acme` host in this share's links has to come
        // through its workspace `w1`.
        share("s1", "Shared One", "shared-one", "w1", std::nullopt);
        share("s2", "Org Share", "org-share", std::nullopt, "o1");
        share("s3", "Plain Share", "plain-share", "w3", "o1");  // the workspace decides: no sub-domain

        // A parent equal to the container id puts a node at the top level, as for `fold1` in `w1`.
        // The last argument is the id the service knows the folder by, and links are built from
        // that one, not from the local id.
        folder("workspace", "fold1", "w1", "w1", "Reports", "fold1");
        folder("workspace", "temp_8", "w1", "w1", "Synced", "srv8");   // created here, known to the service
        folder("workspace", "temp_9", "w1", "fold1", "New", std::nullopt);  // created here, not pushed yet
        folder("workspace", "f?1", "w2", "w2", "Odd folder", "f?1");
        folder("share", "sf1", "s1", "s1", "Inbox", "sf1");

        file("workspace", "file1", "w1", "fold1", "report.pdf");
        file("workspace", "file2", "w1", "w1", "top.txt");
        file("share", "sfile1", "s1", "s1", "root.txt");
        file("share", "sfile2", "s1", "sf1", "inbox.txt");
        file("share", "sfile3", "s2", "s2", "org.txt");
        file("share", "sfile4", "s3", "s3", "plain.txt");
        file("workspace", "file3", "w1", "temp_8", "in-synced.txt");
        file("workspace", "file4", "w1", "temp_9", "in-new.txt");
        // The same file id exists in a workspace and in a share. The `both1` case expects
        // `ws-name`, so the workspace row wins.
        file("workspace", "both1", "w1", "fold1", "ws-name");
        file("share", "both1", "s1", "s1", "share-name");
        file("workspace", "evil1", "w2", "f?1", "odd.txt");

        // The last field of the target marks a folder. It is false here because the nodes recorded
        // through this helper are files; `temp_9` spells out its own target with true.
        const auto in_w1 = [](std::string id, Opt server = std::nullopt) {
            return HistoryTarget{std::move(id), std::move(server), "w1", std::nullopt, std::nullopt, false};
        };
        const auto created = [](std::string name, Opt parent) {
            return CreatedData{CreatedReason::RemoteAdd, std::move(name), std::move(parent), {}, {}, {}};
        };
        record(in_w1("file1", "file1"), created("report.pdf", "fold1"), 1s);
        record(in_w1("file4"), CreatedData{CreatedReason::Upload, "in-new.txt", "temp_9", {}, {}, {}}, 2s, Origin::Local);
        record({"temp_9", std::nullopt, "w1", std::nullopt, std::nullopt, true},
               CreatedData{CreatedReason::Mkdir, "New", "fold1", {}, {}, {}}, 3s, Origin::Local);
        // Deleted, titled by the newest deletion that kept a name, linked to the parent it names.
        record(in_w1("gone1", "srv-gone1"), created("old.txt", "nowhere"), 10s);
        record(in_w1("gone1", "srv-gone1"), DeletedData{"older", "nowhere", {}}, 11s);
        record(in_w1("gone1", "srv-gone1"), DeletedData{"final.txt", "fold1", "h"}, 12s);
        // No name kept; the deletion names no parent, the creation names the workspace itself.
        record(in_w1("gone2"), created("x", "w1"), 20s);
        // With no name in any deletion the title falls back to the local id, `gone2`, even though
        // the creation entry carries the name `x`.
        record(in_w1("gone2"), DeletedData{}, 21s);
        // A rename names no parent: the move before it decides.
        record(in_w1("gone3"), created("a", "sf1"), 30s);
        // The link goes to `fold1`, the move's new parent, rather than to `sf1` from the older
        // creation. The title stays `gone3`, because the name `b` in the rename that follows is
        // not used for it.
        record(in_w1("gone3"), MovedData{"w1", "fold1", {}, {}}, 31s);
        record(in_w1("gone3"), RenamedData{"a", "b"}, 32s);
        // The newest parent is unknown: the container, never an older parent.
        record(in_w1("gone4"), created("a", "fold1"), 40s);
        record(in_w1("gone4"), MovedData{"fold1", "nowhere", {}, {}}, 41s);
        // Without a workspace or share id there is no container to fall back to, so the answer has
        // a null link, although the move names the known folder `fold1` as its old parent.
        record({"gone5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}, MovedData{"fold1", "nowhere", {}, {}}, 50s);
        // The parent is unknown but the share is not, so the link falls back to the share's own
        // address. Its kind is still `workspace`.
        record({"gone6", std::nullopt, std::nullopt, "s1", std::nullopt, false}, DeletedData{"s.txt", "sf-missing", {}}, 60s);
        record(in_w1("bad1"), DeletedData{"b.txt", {}, {}}, 70s);
        // This row is stamped 08:01:11, one second after the deletion at `kStart` + 70s =
        // 08:01:10, which makes the unreadable entry the newest. The title must still come from
        // the deletion behind it.
        raw_history("bad1", "file", 4, "not json{", "2027-01-15T08:01:11.000000Z", "w1");
    }
};

TEST_F(FileHistoryTest, SubjectFormsAndArgumentErrors) {
    fixture();
    const auto object = call("get_file_history", {{"subject", {{"local_id", "file1"}, {"node_kind", "file"}}}});
    ASSERT_TRUE(object.ok) << object.error();
    // Two plain strings in braces become a JSON array, while pairs starting with a string become
    // an object. This is the positional form of the subject: local id first, then node kind.
    const auto array = call("get_file_history", {{"subject", {"file1", "file"}}});
    ASSERT_TRUE(array.ok) << array.error();
    EXPECT_EQ(object.value, array.value);
    EXPECT_EQ(object.value["title"], "report.pdf");

    // Logged out, so a body that ran would answer "Not logged in".
    app->clear_auth_session();
    const std::string prefix = "invalid args `subject` for command `get_file_history`: ";
    // Each subject breaks in one way: an absent field, a wrong type inside, an array too short, an
    // array too long, and a bare string. `Json::array` is spelled out so that the short lists are
    // surely arrays.
    const std::pair<Json, std::string> bad[] = {
        {{{"node_kind", "file"}}, "missing field `local_id`"},
        {{{"local_id", 5}, {"node_kind", "file"}}, "invalid type: integer `5`, expected a string"},
        {Json::array({"f1"}), "invalid length 1, expected struct HistorySubject with 2 elements"},
        {Json::array({"f1", "file", "x"}), "invalid length 3, expected fewer elements in array"},
        {Json("f1"), "invalid type: string \"f1\", expected struct HistorySubject"},
    };
    for (const auto& [subject, error] : bad) {
        auto r = call("get_file_history", {{"subject", subject}});
        EXPECT_FALSE(r.ok) << subject;
        EXPECT_EQ(r.error(), prefix + error) << subject;
    }
    // Here the whole `subject` key is absent, not malformed, and the text after the usual prefix
    // names the command and the key instead of a field.
    EXPECT_EQ(call("get_file_history").error(),
              "invalid args `subject` for command `get_file_history`: command get_file_history missing required key subject");
}

TEST_F(FileHistoryTest, ChecksComeInOrder) {
    app->clear_auth_session();
    EXPECT_EQ(history("f1", "file").error(), "Not logged in");
    app->clear_db_pool();
    // With both the session and the pool gone, the login error still wins, which proves the
    // session is checked first. The call before this one could not show that, as the pool was
    // still there.
    EXPECT_EQ(history("f1", "file").error(), "Not logged in");
    log_in();
    EXPECT_EQ(history("f1", "file").error(), "No database connection");
}

TEST_F(FileHistoryTest, AFailedHistoryReadAnswersTheDatabaseText) {
    // The session and pool stay intact, so the call gets past both checks and fails in the query.
    // SQLite's own message is expected word for word, with no prefix.
    sql("DROP TABLE file_history");
    const auto r = history("f1", "file");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "no such table: file_history");
}

TEST_F(FileHistoryTest, TitlesExistenceAndLinks) {
    fixture();
    const std::string docs = std::string(kAcme) + "/workspace/docs/storage/";
    struct Case {
        std::string local_id, kind, title;
        bool exists;
        Json link;  // null or [kind, url]
        Json newest_ids;  // [server_id, workspace_id, share_id] of the newest entry
        std::size_t entries;
    };
    const Json none = nullptr;
    const Json in_w1 = {nullptr, "w1", nullptr};
    // Stands for two situations: a node with no entries at all, such as `file2`, and one whose
    // newest entry holds no ids, such as `gone5` with its single entry.
    const Json no_ids = {nullptr, nullptr, nullptr};
    // A file's link opens the folder that holds it: `file1` gives `storage/fold1`, and `file2`, at
    // the top level, gives `storage/root`. A folder's link opens the folder itself, or its parent
    // when the service has no id for it, so `temp_9` gives `fold1`. `file4` lies inside `temp_9`
    // and falls back to the workspace. Names are percent-encoded, turning `a/b?c` into
    // `a%2Fb%3Fc`. The last two rows show that an unknown pair of id and kind is still a
    // successful answer: the title is the id, `exists` is false and there is no link. Kinds are
    // matched by exact case.
    const Case cases[] = {
        {"file1", "file", "report.pdf", true, {"file", docs + "fold1"}, {"file1", "w1", nullptr}, 1},
        {"file2", "file", "top.txt", true, {"file", docs + "root"}, no_ids, 0},
        {"sfile1", "file", "root.txt", true, {"file", std::string(kAcme) + "/shared/shared-one"}, no_ids, 0},
        {"sfile2", "file", "inbox.txt", true, {"file", std::string(kAcme) + "/shared/shared-one?folder=sf1"}, no_ids, 0},
        {"sfile3", "file", "org.txt", true, {"file", std::string(kAcme) + "/shared/org-share"}, no_ids, 0},
        {"sfile4", "file", "plain.txt", true, {"file", "https://quilta.test/shared/plain-share"}, no_ids, 0},
        {"both1", "file", "ws-name", true, {"file", docs + "fold1"}, no_ids, 0},
        {"fold1", "folder", "Reports", true, {"folder", docs + "fold1"}, no_ids, 0},
        {"sf1", "folder", "Inbox", true, {"folder", std::string(kAcme) + "/shared/shared-one?folder=sf1"}, no_ids, 0},
        // A folder created here is addressed by the service's id, or not at all.
        {"temp_8", "folder", "Synced", true, {"folder", docs + "srv8"}, no_ids, 0},
        {"file3", "file", "in-synced.txt", true, {"file", docs + "srv8"}, no_ids, 0},
        {"temp_9", "folder", "New", true, {"folder", docs + "fold1"}, in_w1, 1},
        {"file4", "file", "in-new.txt", true, {"workspace", docs + "root"}, in_w1, 1},
        // Service values never steer the host or add path segments.
        {"evil1", "file", "odd.txt", true, {"file", "https://quilta.test/workspace/a%2Fb%3Fc/storage/f%3F1"}, no_ids, 0},
        {"gone1", "file", "final.txt", false, {"folder", docs + "fold1"}, {"srv-gone1", "w1", nullptr}, 3},
        {"gone2", "file", "gone2", false, {"workspace", docs + "root"}, in_w1, 2},
        {"gone3", "file", "gone3", false, {"folder", docs + "fold1"}, in_w1, 3},
        {"gone4", "file", "gone4", false, {"workspace", docs + "root"}, in_w1, 2},
        {"gone5", "file", "gone5", false, none, no_ids, 1},
        {"gone6", "file", "s.txt", false, {"workspace", std::string(kAcme) + "/shared/shared-one"}, {nullptr, nullptr, "s1"}, 1},
        {"gone1", "File", "gone1", false, none, no_ids, 0},
        {"file1", "folder", "file1", false, none, no_ids, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local_id + " " + c.kind);
        const auto r = history(c.local_id, c.kind);
        ASSERT_TRUE(r.ok) << r.error();
        const auto& v = r.value;
        EXPECT_EQ(v["title"], c.title);
        EXPECT_EQ(v["node_kind"], c.kind);
        EXPECT_EQ(v["local_id"], c.local_id);
        EXPECT_EQ(v["exists"], c.exists);
        // Indexing is kept for rows that hold a pair; a null link has no elements to read and is
        // compared as null.
        const Json link = c.link.is_null() ? none : Json{{"kind", c.link[0]}, {"url", c.link[1]}};
        EXPECT_EQ(v["open_link"], link);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        EXPECT_EQ((Json{v["server_id"], v["workspace_id"], v["share_id"]}), c.newest_ids);
        EXPECT_EQ(v["entries"].size(), c.entries);
    }
}

TEST_F(FileHistoryTest, EntriesComeNewestFirstAsStored) {
    fixture();
    auto conn = app->get_db_connection();
    ASSERT_TRUE(conn);
    std::vector<long long> ids;
    // Row ids depend on how many entries the fixture wrote earlier, so they are read back instead
    // of fixed. Newest first puts the unreadable row in `ids[0]` and the deletion in `ids[1]`, the
    // order in which the expected text uses them.
    auto q = conn->prepare("SELECT id FROM file_history WHERE local_id = 'bad1' ORDER BY created DESC");
    while (q->executeStep()) ids.push_back(q->getColumn(0).getInt64());
    ASSERT_EQ(ids.size(), 2u);
    conn->release();

    const auto r = history("bad1", "file");
    ASSERT_TRUE(r.ok) << r.error();
    // Doubled braces are literal ones for `fmt`. Stored change data comes back as a string even
    // when it is not JSON, so `not json{` appears unchanged and the deletion's own JSON appears
    // with escaped quotes.
    const auto expected = fmt::format(
        R"({{"title":"b.txt","node_kind":"file","local_id":"bad1","server_id":null,"workspace_id":"w1","share_id":null,)"
        R"("exists":false,"open_link":{{"kind":"workspace","url":"https://acme.quilta.test/workspace/docs/storage/root"}},)"
        R"("entries":[{{"id":{},"node_kind":"file","local_id":"bad1","server_id":null,"workspace_id":"w1","share_id":null,)"
        R"("change_type":4,"origin":2,"change_data":"not json{{","current_path":null,"created":"2027-01-15T08:01:11.000000Z"}},)"
        R"({{"id":{},"node_kind":"file","local_id":"bad1","server_id":null,"workspace_id":"w1","share_id":null,)"
        R"("change_type":2,"origin":2,"change_data":"{{\"kind\":\"deleted\",\"last_known_name\":\"b.txt\",)"
        R"(\"last_known_parent_id\":null,\"last_known_hash\":null}}","current_path":null,"created":"2027-01-15T08:01:10.000000Z"}}]}})",
        ids[0], ids[1]);
    // Compares the raw answer, not a parsed one, because `nlohmann::json` sorts object keys and
    // would hide a change in their order.
    EXPECT_EQ(h.call("get_file_history", {{"subject", {"bad1", "file"}}})->json, expected);
}

}  // namespace
}  // namespace quilta::history::testing
