// Stored upload targets and the retirement of dead upload jobs.
#include "base/log.hpp"
#include "db/helpers/upload_job.hpp"
#include "tests/db/db_fixture.hpp"
#include "tests/upload/upload_rows.hpp"
#include "upload/retention.hpp"
#include "upload/state.hpp"

namespace quilta::upload::testing {
namespace {

using T = UploadTarget;

TEST(UploadTargets, AreWrittenCompactInDeclarationOrderAndReadInTheLenientForms) {
    // Each pair is checked in both directions, so the text has to match byte for byte. The share
    // case holds a folder id of F"1, whose quote must be escaped on writing and restored on
    // reading.
    const std::pair<UploadTarget, std::string> golden[] = {
        {{T::AddToWorkspace{"W1", "F1"}}, R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F1"}})"},
        {{T::ReplaceInWorkspace{"W1", "N1"}}, R"({"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"N1"}})"},
        {{T::AddToShare{"S1", "F\"1"}}, R"({"AddToShare":{"share_id":"S1","parent_folder_id":"F\"1"}})"},
        {{T::ReplaceInShare{"S1", "N1"}}, R"({"ReplaceInShare":{"share_id":"S1","file_id":"N1"}})"},
    };
    for (const auto& [target, text] : golden) {
        EXPECT_EQ(serialize_upload_target_json(target), text);
        EXPECT_EQ(parse_upload_target(text), target);
    }
    // Keys may come in any order, and the unknown key `x` is skipped along with its value.
    EXPECT_EQ(parse_upload_target(R"({"ReplaceInShare":{"file_id":"N1","x":[],"share_id":"S1"}})"),
              (UploadTarget{T::ReplaceInShare{"S1", "N1"}}));
    // An array fills the fields by position, container first, and blanks around the document are
    // accepted.
    EXPECT_EQ(parse_upload_target(R"( {"AddToShare":["S1","F1"]} )"), (UploadTarget{T::AddToShare{"S1", "F1"}}));

    // The column is where the parser gave up, counted from 1. In the first text column 20 is the
    // `]` that ends the array one element short; in the second column 39 is the inner `}`, where
    // the missing field becomes certain. The last two point at the closing quote of the variant
    // name.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"AddToShare":["S1"]})",
         "invalid length 1, expected struct variant UploadTarget::AddToShare with 2 elements at line 1 column 20"},
        {R"({"AddToWorkspace":{"workspace_id":"W1"}})", "missing field `parent_folder_id` at line 1 column 39"},
        {R"("AddToWorkspace")",
         "invalid type: unit variant, expected struct variant UploadTarget::AddToWorkspace at line 1 column 16"},
        {R"({"Upload":{}})",
         "unknown variant `Upload`, expected one of `AddToWorkspace`, `ReplaceInWorkspace`, `AddToShare`, "
         "`ReplaceInShare` at line 1 column 9"},
    };
    for (const auto& [text, error] : errors) {
        auto got = parse_upload_target(text);
        // Has to be fatal: the next line reads the error, which exists only when parsing failed.
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message, error);
    }
}

TEST(UploadTargets, NameTheirContainerAndTheFolderTheyAddTo) {
    const UploadTarget add{T::AddToShare{"S1", "F1"}}, replace{T::ReplaceInWorkspace{"W1", "N1"}};
    EXPECT_EQ(upload_target_container(add), state::ContainerKey::share("S1"));
    EXPECT_EQ(upload_target_container(replace), state::ContainerKey::workspace("W1"));
    EXPECT_EQ(*add.parent_folder_id(), "F1");
    // A replace target names a file and not a folder, so the pointer is null and callers must test
    // it before use.
    EXPECT_EQ(replace.parent_folder_id(), nullptr);
}

class ReapTest : public db::testing::DbTest {
protected:
    // The row must exist, because the result is dereferenced unchecked. A test that deletes the
    // job has to load it first.
    db::UploadJob job(std::int32_t id) { return *db::load_upload_job_by_id(conn(), id); }
    // Gives the first column of each result row as text, with NULL spelled out so that it differs
    // from an empty string.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        SQLite::Statement q(conn().db(), sql);
        while (q.executeStep()) out.push_back(q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString());
        return out;
    }
};

// A file row is tied to its job by the staged file's name without folder and extension:
// "/s/temp_new.txt" belongs to `temp_new`. It goes only if the job adds a file, the name starts
// with "temp_" and the row has no service id.
TEST_F(ReapTest, ADeadJobLeavesAFailedUploadInTheHistoryAndTakesItsTemporaryRow) {
    const std::string reason = "Parent folder could not be created on the server";
    // Of these five, `temp_new` and the bare prefix `temp_` go. `temp_done` stays for its service
    // id, `temp` for lacking the underscore, and `temp_repl` because its job replaces a file that
    // already exists.
    add_file_row(conn().db(), "workspace_files", "temp_new", std::nullopt);
    add_file_row(conn().db(), "workspace_files", "temp_done", "srv1");
    add_file_row(conn().db(), "share_files", "temp_", std::nullopt);
    add_file_row(conn().db(), "workspace_files", "temp", std::nullopt);
    add_file_row(conn().db(), "share_files", "temp_repl", std::nullopt);
    // The last case has a target that cannot be parsed: the job still goes and still leaves
    // history, with neither container filled in.
    struct Case {
        std::string target, path;
        const char* history;  // workspace id | share id
    } cases[] = {
        {R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F"}})", "/s/temp_new.txt", "W1|<null>"},
        {R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F"}})", "/s/temp_done.txt", "W1|<null>"},
        {R"({"AddToShare":{"share_id":"S1","parent_folder_id":"F"}})", "/s/temp_", "<null>|S1"},
        {R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F"}})", "/s/temp.bin", "W1|<null>"},
        {R"({"ReplaceInShare":{"share_id":"S1","file_id":"N"}})", "/s/temp_repl.txt", "<null>|S1"},
        {R"({"AddTo":"x"})", "/s/temp_x.txt", "<null>|<null>"},
    };
    log::Capture capture;
    for (const auto& c : cases) {
        const auto id = add_upload(conn().db(), c.target, c.path, "failed");
        reap_dead_upload_jobs(conn(), job(id), reason);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM upload_jobs WHERE id = " + std::to_string(id)), std::vector<std::string>{"0"});
        // The newest row is the one this case just wrote. IFNULL is needed because joining text
        // with NULL in SQL gives NULL for the whole expression.
        EXPECT_EQ(rows("SELECT IFNULL(workspace_id, '<null>') || '|' || IFNULL(share_id, '<null>') FROM transfer_history "
                       "ORDER BY id DESC LIMIT 1"),
                  std::vector<std::string>{c.history})
            << c.path;
    }
    EXPECT_EQ(rows("SELECT file_id FROM (SELECT file_id FROM workspace_files UNION ALL SELECT file_id FROM share_files) "
                   "ORDER BY file_id"),
              (std::vector<std::string>{"temp", "temp_done", "temp_repl"}));
    // The name and the size of 12 come from the defaults in `add_upload`, so this shows they are
    // carried over from the job.
    EXPECT_EQ(rows("SELECT direction || '|' || status || '|' || file_name || '|' || file_size || '|' || error_message "
                   "FROM transfer_history LIMIT 1"),
              std::vector<std::string>{"upload|failed|a.txt|12|" + reason});
    auto dropped = capture.lines();
    // One line for each row dropped, `temp_new` and then `temp_`; the four other jobs must log
    // nothing.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_NE(dropped[0].find(R"("message":"dropping orphaned temp row for dead upload job","job_id":1,"temp_file_id":"temp_new")"),
              std::string::npos);
}

TEST_F(ReapTest, AJobAnotherWriterDeletedStillLeavesItsHistoryRow) {
    const auto id = add_upload(conn().db(), R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F"}})", "");
    // Keeps a copy of the job from before its row disappears, as a caller would hold it when
    // another writer gets there first.
    const auto gone = job(id);
    exec("DELETE FROM upload_jobs");
    log::Capture capture;
    reap_dead_upload_jobs(conn(), gone, "r");
    // A delete that matches no row counts as done and not as a failure, so nothing is logged and
    // the history row is still written.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history"), 1);

    const auto kept = add_upload(conn().db(), R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F"}})", "");
    // The trigger makes the delete itself fail, unlike the case above where it finds nothing.
    // Being temporary, it lives only in this connection, which is therefore the one that must do
    // the reaping.
    exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON upload_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    reap_dead_upload_jobs(conn(), job(kept), "r");
    EXPECT_TRUE(capture.contains("Failed to delete dead upload job"));
    // A refused delete is logged and leaves the job in place; the call does not throw.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_jobs"), 1);
}

}  // namespace
}  // namespace quilta::upload::testing
