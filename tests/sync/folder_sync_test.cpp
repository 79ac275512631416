// The debounced folder sync against the fake service over HTTP and a real database, with doubles
// of the tree sync's persist steps and scoped sweep.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "sync/dirty/worker.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

// Filled by the service doubles through their captured fixture pointer. Assigning rec = {} between
// runs drops old records and also turns fail_folders off again.
struct Recorded {
    std::vector<std::string> persisted_parents;  // files then folders, per call
    std::vector<std::size_t> persisted_sizes;
    std::vector<std::string> swept;  // folder ids handed to the scoped sweep
    std::vector<std::string> emitted;
    std::vector<std::size_t> notified;  // op counts handed on
    bool fail_folders = false;
};

// Replaces the persist steps, the sweep, the event emitter and the change notice with doubles that
// write into rec, while listings still go to the fake service and the workspace row lives in the
// real database. Tests then judge a sync by what it handed to each double.
class FolderSyncTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        auto s = std::make_shared<SyncServices>();
        // Reports each listed file as added and stores nothing, so these tests check what is
        // passed to the persist step and not the rows it would write.
        s->persist_workspace_files = [this](db::DbConnection&, const std::string&, const std::string& parent, const std::string&,
                                            const std::vector<storage::ListedFile>& files, mutations::PendingSet&) -> Result<PersistedFiles> {
            rec.persisted_parents.push_back(parent);
            rec.persisted_sizes.push_back(files.size());
            PersistedFiles out;
            for (const auto& f : files) out.changes.push_back(FileChange{FileChange::Added{f.id}});
            return out;
        };
        s->persist_workspace_folders = [this](db::DbConnection&, const std::string&, const std::string& parent, const std::string&,
                                              const std::vector<storage::ListedFolder>& folders,
                                              mutations::PendingSet&) -> Result<PersistedFolders> {
            rec.persisted_parents.push_back(parent);
            rec.persisted_sizes.push_back(folders.size());
            // The call is recorded before the error is returned, so a failing folder batch still
            // shows up in persisted_parents and persisted_sizes.
            if (rec.fail_folders) return tl::unexpected(Error("disk I/O error"));
            return PersistedFolders{};
        };
        s->sweep_workspace_folder_scoped = [this](state::AppState&, db::DbConnection&, const std::string&, const std::string& folder,
                                                  const std::string&, mutations::PendingSet&, Ops& ops) -> rt::Task<void> {
            rec.swept.push_back(folder);
            // One fixed operation per sweep lets a test tell from the notified count whether the
            // sweep's operations were passed on.
            ops.push_back(cloud_filter::DeleteOp{"gone.txt"});
            co_return;
        };
        s->emit = [this](std::string_view e) { rec.emitted.emplace_back(e); };
        s->notify_filesystem_changed = [this](state::AppState&, Ops ops) -> rt::Task<void> {
            rec.notified.push_back(ops.size());
            co_return;
        };
        sapp.state = session->app_state_ptr();
        sapp.services = s;
        log_in("tok");
        {
            auto c = conn();
            // The status 'joined' matters: AWorkspaceNotJoinedIsNotListed changes just this column
            // and expects no listing at all.
            ASSERT_TRUE(c.exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, "
                               "perm_member_manage, intelligence, user_status, org_domain) VALUES ('W1', 'r', 'f', "
                               "'Design', 'p', 'p', 0, 'joined', 'acme.example')"));
        }
        // Docs sits at the top and Inner inside it, so listing either the root or F1 yields no
        // files and exactly one folder.
        add_folder("W1", "root", "F1", "Docs");
        add_folder("W1", "F1", "F2", "Inner");
    }

    // Runs the sync directly instead of through the dirty worker, and to its end, so the checks
    // after it can read rec without waiting.
    void sync_folder(const std::string& folder) {
        run(run_targeted_folder_sync(sapp, state::workspace_key("W1"), folder));
    }
    std::optional<state::BillingError> billing() {
        return app().container_state.get_billing_error(state::ContainerKey::workspace("W1"));
    }

    SyncApp sapp;
    Recorded rec;
};

// The sync is asked for "root", but the persist steps and the sweep must receive the container id
// W1 as the parent. A real folder such as F1 is passed on under its own id.
TEST_F(FolderSyncTest, RootListsTheTopAndSweepsUnderTheContainerId) {
    log::Capture capture(log::Level::Info);
    sync_folder("root");
    EXPECT_GE(listings("W1", "root"), 1u);  // a slow first answer may be retried
    EXPECT_EQ(rec.persisted_parents, (std::vector<std::string>{"W1", "W1"}));
    // Files are persisted before folders: the top level holds no files and one folder, Docs, hence
    // 0 then 1.
    EXPECT_EQ(rec.persisted_sizes, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(rec.swept, std::vector<std::string>{"W1"});
    EXPECT_EQ(rec.emitted, std::vector<std::string>{"sync-complete"});
    EXPECT_EQ(rec.notified, std::vector<std::size_t>{1}) << "the sweep's delete is handed on";
    EXPECT_FALSE(app().cadence.take_fast_path_fault());
    EXPECT_TRUE(capture.contains("Targeted folder sync completed"));

    sync_folder("F1");
    EXPECT_GE(listings("W1", "F1"), 1u);
    // rec is not reset after the root sync, so the last entry is the one that belongs to F1.
    EXPECT_EQ(rec.swept.back(), "F1");
    EXPECT_EQ(rec.persisted_parents.back(), "F1");
}

// Covers a failed listing request, a failed persist step and a billing refusal. Each must skip the
// sweep and leave the fault behind, yet still emit the completion event and call the change
// notice; just the refusal may record a billing error.
TEST_F(FolderSyncTest, FailuresRecordTheFaultAndStillComplete) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool billing;
    };
    const Case cases[] = {
        {"request failed",
         [&] {
             std::lock_guard lock(storage->mutex);
             storage->errors["F1"] = fake::ForcedError{500, 0, "Internal error"};
         },
         false},
        {"a batch the emitters could not store", [&] { rec.fail_folders = true; }, false},
        {"billing refusal",
         [&] {
             // This error is keyed by the workspace id, while the plain request failure above is
             // keyed by the folder id.
             std::lock_guard lock(storage->mutex);
             storage->errors["W1"] = fake::ForcedError{402, 1688, "Subscription required"};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset has to come before arrange(), because the second case sets fail_folders inside
        // rec and a later reset would undo it. Clearing the forced errors first likewise keeps one
        // case's failure out of the next.
        rec = {};
        fake->clear_scripts();
        {
            std::lock_guard lock(storage->mutex);
            storage->errors.clear();
        }
        c.arrange();
        sync_folder("F1");
        EXPECT_TRUE(rec.swept.empty()) << "nothing is swept after an unclean listing";
        EXPECT_EQ(app().cadence.take_fast_path_fault(), std::string(kTargetedFolderFault));
        EXPECT_EQ(rec.emitted, std::vector<std::string>{"sync-complete"});
        // This counts calls, not operations: the notice is expected once even though no sweep
        // added a delete.
        EXPECT_EQ(rec.notified.size(), 1u);
        EXPECT_EQ(billing().has_value(), c.billing);
    }
    // A clean listing clears the recorded billing error.
    {
        std::lock_guard lock(storage->mutex);
        storage->errors.clear();
    }
    rec = {};
    // Set by hand so that the check below does not depend on the last case having left a billing
    // error behind.
    app().container_state.set_container_billing_error(state::ContainerKey::workspace("W1"),
                                                      state::BillingError{state::BillingErrorKind::SubscriptionRequired, "x"});
    sync_folder("F1");
    EXPECT_FALSE(billing());
    EXPECT_EQ(rec.swept, std::vector<std::string>{"F1"});
}

// A skipped sync sends no listing and neither emits nor notifies, unlike a failed one, which still
// completes.
TEST_F(FolderSyncTest, SkipsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // The logged-out case must stay last, since the loop resets the walk set but does not log in
    // again; a case placed after it would be skipped for the wrong reason.
    const Case cases[] = {
        {"walked by the full cycle", [&] { app().cadence.set_walk_set({"W1"}); }},
        {"logged out", [&] { app().clear_auth_session(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the walk set left by the first case, so the second is skipped because of the
        // missing session alone.
        app().cadence.set_walk_set({});
        c.arrange();
        sync_folder("F1");
        EXPECT_EQ(listings("W1", "F1"), 0u);
        EXPECT_TRUE(rec.emitted.empty());
        EXPECT_TRUE(rec.notified.empty());
    }
}

// A workspace the user was only invited to is not the user's to hold: its marks list nothing.
TEST_F(FolderSyncTest, AWorkspaceNotJoinedIsNotListed) {
    {
        auto c = conn();
        ASSERT_TRUE(c.exec("UPDATE workspaces SET user_status = 'invited'"));
    }
    sync_folder("F1");
    EXPECT_EQ(listings("W1", "F1"), 0u);
    EXPECT_TRUE(rec.swept.empty());
    EXPECT_TRUE(rec.notified.empty());
}

// A whole-container target goes to run_targeted_sync and comes back with full_sync set, while a
// folder target goes through the single-folder sync and comes back with it unset.
TEST_F(FolderSyncTest, ContainerJobRunsTheTargetedSyncAndReportsItsRunTime) {
    // Copying the services keeps the recording doubles and replaces just run_targeted_sync, which
    // is why the folder job can still be checked through rec.swept.
    auto s = std::make_shared<SyncServices>(*sapp.services);
    std::vector<std::string> targeted;
    s->run_targeted_sync = [&](SyncApp, storage::ContainerRef c) -> rt::Task<void> {
        targeted.push_back(c.id);
        co_return;
    };
    sapp.services = s;
    auto outcome = run(run_debounced_container_sync(sapp, DirtyJob{DirtyTarget::whole(state::share_key("S1")), {}, 1, 0, 1, false}));
    EXPECT_EQ(targeted, std::vector<std::string>{"S1"});
    EXPECT_TRUE(outcome.job.full_sync);
    auto folder = run(run_debounced_container_sync(sapp, DirtyJob{DirtyTarget::folder(state::workspace_key("W1"), "root"), {}, 3, 0, 3, false}));
    EXPECT_FALSE(folder.job.full_sync);
    // A single entry proves that the share job did not reach the scoped sweep and that the "root"
    // job swept under the container id.
    EXPECT_EQ(rec.swept, std::vector<std::string>{"W1"});
}

}  // namespace
}  // namespace quilta::sync::testing
