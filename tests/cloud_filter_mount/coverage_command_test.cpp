// get_placeholder_coverage through the dispatcher: the report of the app's database against the
// default sync root, with the queued changes of the enumeration applied, the quarantine's items,
// and the answer without a database.
#include <gtest/gtest.h>

#include "cloud_filter/quarantine.hpp"
#include "commands/coverage.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/ipc/fakes.hpp"

namespace quilta::cloud_filter::testing {
namespace {

// Checks the placeholder coverage command from database rows and files on disk through to its JSON
// answer. The fixture adds a dispatcher to the callbacks fixture and hands it the same app state,
// so that rows and placeholders laid down by the helpers are what the command reports on. HOME is
// pointed at the fixture's temp folder before any test body runs. A second test, without the
// fixture, covers an app state that has no database.
class CoverageCommand : public CallbacksTest {
protected:
    void SetUp() override {
        CallbacksTest::SetUp();
        commands::register_coverage_commands(h.dispatcher);
        h.state.manage(app_state);
    }
    void TearDown() override {
        // The quarantine is reached through free functions and not through the fixture, so the
        // entry is taken out by hand and cannot show up in another test's blocked list.
        clear_quarantined_path(root / "Acme/Design/bad:name.txt");
        CallbacksTest::TearDown();
    }
    ipc::testing::Harness h;
    // `tmp` comes from the base class, so it exists by the time this initialiser reads it.
    EnvVar home{"HOME", tmp.path().string()};  // the fixture's root is then the default sync root
};

TEST_F(CoverageCommand, AnswersTheReportWithQueuedChangesAppliedAndTheQuarantinedItems) {
    org("o1", "Acme", "acme");
    workspace("W1", "Design", "acme");
    workspace("W2", "Plans", "acme");
    folder("d1", "W1", "W1", "Drafts");
    file("f1", "W1", "d1", "a.txt", 10);         // missing
    file("f2", "W1", "W1", "old.txt", 20);       // queued rename: present under its new name
    file("f3", "W1", "W1", "doomed.txt", 30);    // queued delete: not counted
    file("f4", "W2", "W2", "p.txt", 40);         // missing
    file("f5", "W2", "W2", "q.txt", 50);         // missing
    mutation("workspace", "W1", "f2", R"({"Rename":{"old_name":"old.txt","new_name":"new.txt"}})");
    mutation("workspace", "W1", "f3", R"({"Delete":{"history_id":null}})");
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("Acme", "Design", "ws:W1");
    dir_placeholder("Acme/Design", "Drafts", "wsf:d1");
    // The file lies under the new name only, with the identity of f2; nothing is placed for
    // old.txt.
    file_placeholder("Acme/Design", "new.txt", "wsfile:f2");
    const Unrepresentable refused{"bad:name.txt", "the name holds a colon"};
    quarantine_item(root / "Acme/Design/bad:name.txt", "wsfile:f9", refused);

    auto a = h.call("get_placeholder_coverage");
    ASSERT_TRUE(a && a->ok) << (a ? a->json : "not taken");
    // Design expects d1, f1 and f2, and Plans expects f4 and f5, which makes 5. d1 and f2 are
    // present; f1, f4 and f5 are missing with 10 + 40 + 50 = 100 bytes. The org and workspace
    // folders are not counted, nor is the quarantined f9. Plans comes first in the list with the
    // larger gap, though Design was created first.
    auto expected = nlohmann::json::parse(R"({
        "expected": 5, "materialised": 2, "missing": 3, "missing_bytes": 100,
        "affected": [
            {"org_name": "Acme", "workspace_name": "Plans", "expected": 2, "missing": 2, "missing_bytes": 90},
            {"org_name": "Acme", "workspace_name": "Design", "expected": 3, "missing": 1, "missing_bytes": 10}],
        "blocked": [{"kind": "unrepresentable"}],
        "blocked_truncated": false})");
    // The path depends on the temp root, so it is filled in after parsing.
    expected["blocked"][0]["path"] = (root / "Acme/Design/bad:name.txt").string();
    expected["blocked"][0]["reason"] = quarantine_reason_text(refused);
    // Comparing parsed values ignores the order of keys but not the order of the "affected"
    // entries.
    EXPECT_EQ(nlohmann::json::parse(a->json), expected);
}

TEST(CoverageCommandLoggedOut, FailsWithoutADatabase) {
    ipc::testing::Harness h;
    commands::register_coverage_commands(h.dispatcher);
    h.state.manage(std::make_shared<state::AppState>());
    auto a = h.call("get_placeholder_coverage");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->json, R"("No database connection")");
}

}  // namespace
}  // namespace quilta::cloud_filter::testing
