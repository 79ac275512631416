// Where an add lands (the parent folder's server id) and the transfer history of an upload.
#include "base/log.hpp"
#include "tests/upload/upload_fixture.hpp"
#include "upload/support.hpp"

namespace quilta::upload::testing {
namespace {

using T = UploadTarget;

class SupportTest : public UploadTest {
protected:
    // Fills either folder table with one row under container C1. In share_folders the container
    // column is itself share_id, so the extra share_id column is added only for workspace_folders.
    // A missing server_id is written as NULL, and share_attr goes in as raw SQL, so a string value
    // has to bring its own quotes.
    void folder(const std::string& table, const std::string& container_column, const std::string& id,
                const std::optional<std::string>& server_id, const std::string& share_attr = "NULL") {
        exec("INSERT INTO " + table + " (folder_id, " + container_column + ", refreshed, name, parent, version, created, "
             "modified, restricted, dmca, locked, server_folder_id" + (table == "workspace_folders" ? ", share_id" : "") +
             ") VALUES ('" + id + "', 'C1', 'r', 'F', 'root', 'v', 'c', 'm', 0, 0, 0, " +
             (server_id ? "'" + *server_id + "'" : "NULL") + (table == "workspace_folders" ? ", " + share_attr : "") + ")");
    }
};

TEST_F(SupportTest, TheParentFolderResolvesToItsServerId) {
    exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, intelligence, "
         "user_status) VALUES ('W9', 'r', 'f', 'n', 'p', 'p', 0, 'joined')");
    // This row's share_id makes S-int a workspace-internal share and gives the last case its
    // error. The rows from folder() leave share_id NULL, so S1 is not taken for internal.
    exec("INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, created, modified, "
         "restricted, dmca, locked, share_id) VALUES ('mount', 'W9', 'r', 'M', 'root', 'v', 'c', 'm', 0, 0, 0, 'S-int')");
    folder("workspace_folders", "workspace_id", "local1", std::string("srv1"));
    // The row exists but has no server id yet, so the lookup succeeds with an empty answer.
    // temp_gone has no row at all and is an error.
    folder("workspace_folders", "workspace_id", "temp_new", std::nullopt);
    folder("share_folders", "share_id", "sf1", std::string("srv-sf1"));

    using Answer = std::variant<std::string, std::nullopt_t, const char*>;  // id, none, error
    const struct {
        T target;
        // The ids in the table are wrapped in std::string because a bare literal would select the
        // const char* alternative and be read as an expected error.
        Answer answer;
    } cases[] = {
        {{T::AddToWorkspace{"C1", "root"}}, std::string("root")},
        {{T::AddToWorkspace{"C1", "local1"}}, std::string("srv1")},
        {{T::AddToWorkspace{"C1", "srv1"}}, std::string("srv1")},
        {{T::AddToWorkspace{"C1", "temp_new"}}, std::nullopt},
        {{T::AddToWorkspace{"C1", "temp_gone"}}, "Upload parent folder row not found for temp_gone"},
        {{T::AddToWorkspace{"C1", "srv-unknown"}}, std::string("srv-unknown")},
        {{T::AddToShare{"S1", "srv-sf1"}}, std::string("srv-sf1")},
        {{T::AddToShare{"S1", "local1"}}, std::string("local1")},  // a workspace folder is not a share's
        {{T::AddToShare{"S-int", "root"}}, "Upload target names workspace-internal share S-int; should use the workspace API"},
    };
    log::Capture capture;
    for (const auto& c : cases) {
        auto got = resolve_upload_parent_folder(*app, c.target);
        const auto text = serialize_upload_target_json(c.target);
        if (const auto* id = std::get_if<std::string>(&c.answer)) {
            // ASSERT rather than EXPECT, because the next line dereferences the result and needs
            // it to hold a value.
            ASSERT_TRUE(got) << text << ": " << got.error().message;
            EXPECT_EQ(*got, *id) << text;
        } else if (std::holds_alternative<std::nullopt_t>(c.answer)) {
            // Two layers are checked: the call itself succeeded, and the optional inside it is
            // empty.
            ASSERT_TRUE(got) << text;
            EXPECT_EQ(*got, std::nullopt) << text;
        } else {
            ASSERT_FALSE(got) << text;
            EXPECT_EQ(got.error().message, std::get<const char*>(c.answer));
        }
    }
    // The two messages come from srv-unknown and from local1 under a share. Neither matches a row
    // in its own table, so the id is passed on unchanged as a server id. Comparing the whole list
    // also shows that the other cases log nothing.
    EXPECT_EQ(capture.messages(), std::vector<std::string>(2, "Upload parent folder row missing locally; addressing server id directly"));

    // With the table gone the query itself fails. That error has to reach the caller; treated as a
    // missing row, it would send local1 out as if it were a server id.
    exec("DROP TABLE workspace_folders");
    auto broken = resolve_upload_parent_folder(*app, {T::AddToWorkspace{"C1", "local1"}});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("no such table"), std::string::npos) << broken.error().message;
    // The internal-share test failing counts as not internal.
    EXPECT_EQ(*resolve_upload_parent_folder(*app, {T::AddToShare{"S-int", "root"}}), std::string("root"));

    // From here on no pooled connection is available. A workspace's root still resolves, so that
    // path needs no database.
    app->clear_db_pool();
    EXPECT_EQ(*resolve_upload_parent_folder(*app, {T::AddToWorkspace{"C1", "root"}}), std::string("root"));
    EXPECT_EQ(resolve_upload_parent_folder(*app, {T::AddToWorkspace{"C1", "x"}}).error().message,
              "No DB connection for upload parent resolve");
    // Even root fails for a share, because the internal-share test comes first and needs a
    // connection. A failing query counts as not internal, but a missing connection is an error.
    EXPECT_EQ(resolve_upload_parent_folder(*app, {T::AddToShare{"S1", "root"}}).error().message,
              "No DB connection for upload parent resolve");
}

TEST_F(SupportTest, TheTransferHistoryRecordsHowTheUploadEnded) {
    // The local id is the staged file's name without its extension, kept only when it starts with
    // temp_: /u/temp_abc.txt gives temp_abc, while temp.txt and copy-1.txt give NULL for both
    // local_id and node_kind. A target that cannot be parsed still gets its row, with neither
    // workspace nor share.
    const struct {
        const char* target;
        const char* path;
        const char* status;
        std::optional<std::string> message;
        const char* row;  // workspace|share|status|error|local_id|node_kind
    } cases[] = {
        {R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F"}})", "/u/temp_abc.txt", "completed", std::nullopt,
         "W1|<null>|completed|<null>|temp_abc|file"},
        {R"({"ReplaceInShare":{"share_id":"S1","file_id":"N"}})", "/u/copy-1.txt", "failed", "boom", "<null>|S1|failed|boom|<null>|<null>"},
        {R"({"AddToShare":{"share_id":"S1","parent_folder_id":"F"}})", "/u/temp.txt", "skipped", "same", "<null>|S1|skipped|same|<null>|<null>"},
        {R"({"Nope":1})", "/u/temp_x", "failed", "bad", "<null>|<null>|failed|bad|temp_x|file"},
    };
    for (const auto& c : cases) {
        // The name differs from the path's last part, so the check below shows that the history
        // takes file_name from the job and not from the staged path.
        const auto id = add_upload(conn().db(), c.target, c.path, "active", "a b.txt");
        record_upload_transfer_history(processor, job(id), c.status, c.message);
        // Joining with || yields NULL as soon as one operand is NULL, hence the IFNULL around each
        // nullable column. The highest id is the row just written.
        SQLite::Statement q(conn().db(), "SELECT IFNULL(workspace_id, '<null>') || '|' || IFNULL(share_id, '<null>') || '|' || "
                                         "status || '|' || IFNULL(error_message, '<null>') || '|' || IFNULL(local_id, '<null>') "
                                         "|| '|' || IFNULL(node_kind, '<null>') || '|' || direction || '|' || file_name || '|' "
                                         "|| file_size FROM transfer_history ORDER BY id DESC LIMIT 1");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), std::string(c.row) + "|upload|a b.txt|12") << c.path;
        EXPECT_EQ(take_events(), std::vector<std::string>{"transfer-history-changed"});
    }
    const auto last = job(1);
    // Without a connection no row is added, yet the event is still sent. The count stays at 4, one
    // row for each case above.
    app->clear_db_pool();
    record_upload_transfer_history(processor, last, "failed", "x");
    EXPECT_EQ(take_events(), std::vector<std::string>{"transfer-history-changed"});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history"), 4);
}

}  // namespace
}  // namespace quilta::upload::testing
