/*
 * Checks when a failed access to an item may remove its placeholder. The fixture lays out folders
 * whose database rows differ in how much they prove, then each test puts a file placeholder in one
 * and hands self_heal_delete an error. An absent row counts only under a synced workspace after
 * the first full sync, while the service's own "gone" counts without that. Outcomes are read from
 * the backing folder, the log and the recorded callbacks.
 */
#include <gtest/gtest.h>

#include "cloud_filter/provider/self_heal.hpp"
#include "cloud_filter/provider_state.hpp"
#include "placeholders/commit.hpp"
#include "stored/notify.hpp"
#include "tests/placeholders/placeholders_fixture.hpp"

namespace quilta::placeholders {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using skyvane::ProviderError;

class SelfHealTest : public testing::PlaceholdersTest {
protected:
    void SetUp() override {
        PlaceholdersTest::SetUp();
        // A failed assertion in the base SetUp returns only from that function, so without this
        // test the lines below would run on a null app.
        if (HasFatalFailure()) return;
        // The applier is shared by the process, so the earlier one is kept for TearDown() to put
        // back.
        previous = stored::set_diff_applier(
            [](state::AppState& a, std::vector<cfo::PlaceholderOp> ops) { commit_diff(a, std::move(ops)); });
        provider = std::make_shared<cfo::ProviderState>(cfo::ProviderApp{app, nullptr}, nullptr);
        org("o", "Org", "org.example");
        workspace("w", "Synced", "org.example");
        workspace("n", "Never", "org.example");
        // Only "w" gets a sync time; "n" has a row but no completed sync, which is the difference
        // between the Synced and Never cases.
        sql("UPDATE workspaces SET last_sync_activity = '2025-01-01T00:00:00Z' WHERE workspace_id = 'w'");
        dir_placeholder("", "Org", "org:o");
        // No row is made for org "g", nor for workspace "u" below, so these folders stand for
        // containers the database does not know.
        dir_placeholder("", "Gone Org", "org:g");
        dir_placeholder("", "Shared with me", "shares");
        dir_placeholder("Shared with me", "S", "share:s");
        dir_placeholder("Org", "Synced", "ws:w");
        dir_placeholder("Org", "Never", "ws:n");
        dir_placeholder("Org", "Unknown", "ws:u");
    }
    void TearDown() override {
        stored::set_diff_applier(previous);
        PlaceholdersTest::TearDown();
    }
    stored::DiffApplier previous;
    std::shared_ptr<cfo::ProviderState> provider;
};

TEST_F(SelfHealTest, AMissingRowRemovesThePlaceholderOnlyWhereTheRowsCanBeTrusted) {
    struct Case {
        std::string folder;  // the placeholder file "f.txt" lies in it
        bool removed;
        // Empty means no declining line may be logged; otherwise exactly one is expected, with
        // this reason.
        std::string reason;
    };
    const std::vector<Case> before_first_sync = {
        {"Org/Synced", false, "no sync cycle has completed on this database"},
    };
    const std::vector<Case> after_first_sync = {
        {"Org/Synced", true, ""},
        {"Gone Org", false, "org not in the database"},
        {"Org/Unknown", false, "workspace not in the database"},
        {"Org/Never", false, "workspace has never completed a node sync"},
        {"Shared with me/S", false, "no completed-listing signal exists for a share"},
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // Lines of the previous case would otherwise count towards this one's single declining
            // line.
            logs.clear();
            // No row is made for "f", so the lookup the error reports as failed is truly without
            // one.
            file_placeholder(c.folder, "f.txt", "wsfile:f");
            cfo::self_heal_delete(*provider, root / c.folder / "f.txt", ProviderError::not_found("wsfile:f"));
            EXPECT_EQ(fs::exists(b(c.folder + "/f.txt")), !c.removed) << c.folder;
            auto declined = lines_of("self_heal_delete: an absent row is not evidence of an absent item here; leaving "
                                     "the placeholder alone");
            if (c.reason.empty()) {
                EXPECT_TRUE(declined.empty()) << c.folder;
            } else {
                ASSERT_EQ(declined.size(), 1u) << c.folder;
                EXPECT_EQ(declined[0]["reason"], c.reason);
            }
            // Where the placeholder was removed there is nothing left to delete; the error_code
            // overload keeps cleanup from throwing.
            std::error_code ec;
            fs::remove(b(c.folder + "/f.txt"), ec);
        }
    };
    check(before_first_sync);
    // Nothing else changes between the two rounds, so this row alone turns Org/Synced from kept to
    // removed.
    sql("INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '')");
    check(after_first_sync);
}

TEST_F(SelfHealTest, TheServiceSayingGoneIsEvidenceEnoughAndRaisesNoDelete) {
    // No first sync, no rows: a 404 of the service still removes the placeholder, through the
    // commit's own removal, so no delete reaches the service.
    file_placeholder("Org/Never", "f.txt", "wsfile:f");
    // The file has a row here, so its removal rests on the remote_gone error and not on an absent
    // row.
    file("f", "n", "n", "f.txt", 1);
    cfo::self_heal_delete(*provider, root / "Org/Never/f.txt", ProviderError::remote_gone("404"));
    EXPECT_FALSE(fs::exists(b("Org/Never/f.txt")));
    EXPECT_TRUE(namespace_callbacks().empty());

    // Outside the root nothing is touched, whatever the error.
    fs::create_directories(tmp.path() / "elsewhere");
    cfo::self_heal_delete(*provider, tmp.path() / "elsewhere", ProviderError::remote_gone("404"));
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere"));
    EXPECT_TRUE(logs.contains("self_heal_delete: path outside sync root (placeholder already being removed); skipping"));

    // Logged out: a missing row is left alone.
    file_placeholder("Org/Synced", "g.txt", "wsfile:g");
    app->clear_db_pool();
    // This test records no first sync either, which would also keep the file, so the log line
    // below is what shows that the lost connection decided it.
    cfo::self_heal_delete(*provider, root / "Org/Synced/g.txt", ProviderError::not_found("wsfile:g"));
    EXPECT_TRUE(fs::exists(b("Org/Synced/g.txt")));
    EXPECT_TRUE(logs.contains("self_heal_delete: no DB connection — declining to read a missing row as a deleted one"));
}

}  // namespace
}  // namespace quilta::placeholders
