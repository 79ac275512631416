// The delete, rename and dehydrate answers through the harness front, from this process (the
// provider's own clean-up) and from another one, and the hand-over of completed changes.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "cloud_filter/delete_in_flight.hpp"
#include "cloud_filter/identity.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "tests/cloud_filter_callbacks/callbacks_fixture.hpp"

namespace quilta::cloud_filter::testing {
namespace {

using skyvane::CallbackFailure;

// Stands in for the work that follows a completed change and only notes its paths. Writers and the
// reading tests take the same mutex, as completions need not run on the test's thread.
class RecordingCompletions : public CompletionHandler {
public:
    rt::Task<void> on_deleted(ProviderState&, const skyvane::Request<cf::DeleteCompletionParams>& r) override {
        std::lock_guard lock(mu);
        deleted.push_back(r.full_path());
        co_return;
    }
    rt::Task<void> on_renamed(ProviderState&, const skyvane::Request<cf::RenameCompletionParams>& r) override {
        std::lock_guard lock(mu);
        renamed.push_back(skyvane::rename_source_path(r) + " -> " + r.full_path());
        co_return;
    }
    std::mutex mu;
    std::vector<std::string> deleted, renamed;
};

// Starts each test connected, with two workspaces, one note and one ordinary file in the database.
// The completions object is shared with the provider callbacks, so a test can see which changes
// were handed over.
class ChangeCallbacksTest : public CallbacksTest {
protected:
    void SetUp() override {
        CallbacksTest::SetUp();
        org("o1", "Acme", "acme.example");
        workspace("w1", "Design", "acme.example");
        workspace("w2", "Other", "acme.example");
        file("note1", "w1", "w1", "plan.note", 1);
        // The node type is what sets this row apart from plain1; the rename check depends on it.
        sql("UPDATE workspace_files SET node_type = 'note' WHERE file_id = 'note1'");
        file("plain1", "w1", "w1", "a.txt", 1);
        completions = std::make_shared<RecordingCompletions>();
        connect_with(std::make_shared<ProviderCallbacks>(completions));
    }
    void as_other_process() { front->set_caller(cf::Caller::pid_only(1)); }
    // A folder whose children are all here (none): a delete of it is asked at once.
    void listed_dir(const std::string& rel_parent, const std::string& name, const std::string& identity) {
        create(rel_parent, {cf::testing::dir_record(name, identity,
                                                    cf::create_flags::kMarkInSync |
                                                        cf::create_flags::kDisableOnDemandPopulation)});
    }
    // Reads the newest record of that kind, so call it right after the operation in question. With
    // no record it returns 0xFFFFFFFF, which none of the expected answers equals.
    cf::NtStatus last(cf::OperationType t) {
        auto e = layer->recorder().executes_of(t);
        return e.empty() ? 0xFFFFFFFFu : e.back().status;
    }
    std::shared_ptr<RecordingCompletions> completions;
};

constexpr cf::NtStatus kOk = cf::status::kSuccess;

// Structural items may be changed only by the provider's own process, while ordinary ones may be
// changed by others too. Each row tries a rename and then a delete on a fresh item.
TEST_F(ChangeCallbacksTest, DeleteAndRenameChecks) {
    const cf::NtStatus denied = status_of(CallbackFailure::AccessDenied);
    // Who makes the change: another process, this one, or a second thread of this one as the
    // mount reports it (by the thread's id).
    enum class Who { Other, Own, OwnThread };
    struct Case {
        std::string identity;
        bool dir;
        Who who;
        cf::NtStatus delete_answer;
        cf::NtStatus rename_answer;
    };
    const std::vector<Case> cases{
        {"", true, Who::Other, denied, denied},  // no identity reads as the root
        {"org:o1", true, Who::Other, denied, denied},
        {"ws:w1", true, Who::Other, denied, denied},
        {"shares", true, Who::Other, denied, denied},
        {"share:s1", true, Who::Other, denied, denied},
        {"org:o1", true, Who::Own, kOk, kOk},  // the provider's own clean-up
        {"ws:w1", true, Who::Own, kOk, kOk},
        {"share:s1", true, Who::OwnThread, kOk, kOk},
        {"org:o1", true, Who::OwnThread, kOk, kOk},
        {"wsf:d1", true, Who::Other, kOk, kOk},
        {"shf:sf1", true, Who::Other, kOk, kOk},
        {"wsfile:plain1", false, Who::Other, kOk, kOk},
    };
    // Each row needs its own name, since a refused change leaves its item in place.
    int n = 0;
    for (const auto& c : cases) {
        const auto name = "item" + std::to_string(n++);
        if (c.dir) listed_dir("", name, c.identity);
        else file_placeholder("", name, c.identity);
        // Renames first and then deletes the item wherever it ended up: item9 becomes
        // item9-renamed if the rename was accepted, and keeps its name if not. The results are
        // ignored because the recorded answers are what is compared.
        auto change = [&] {
            (void)front->rename(root / name, root / (name + "-renamed"));
            const auto where = last(cf::OperationType::AckRename) == kOk ? name + "-renamed" : name;
            (void)front->remove(root / where);
        };
        if (c.who == Who::OwnThread) {
            std::thread([&] {
                // The thread id has to be taken inside the new thread, as it differs from the
                // process id there. The join keeps the answers from being read before the change
                // is done.
                front->set_caller(cf::Caller::for_thread(static_cast<std::uint32_t>(::gettid())));
                change();
            }).join();
        } else {
            front->set_caller(c.who == Who::Other ? cf::Caller::pid_only(1) : cf::Caller::current_process());
            change();
        }
        const auto label = c.identity + " who=" + std::to_string(static_cast<int>(c.who));
        EXPECT_EQ(last(cf::OperationType::AckRename), c.rename_answer) << label;
        EXPECT_EQ(last(cf::OperationType::AckDelete), c.delete_answer) << label;
        // An accepted delete is tracked only for an ordinary item: "wsf:d1" must be in flight
        // afterwards, but "org:o1" deleted by the provider itself must not.
        const bool tracked = c.delete_answer == kOk && !parse_placeholder_identity(c.identity).is_structural();
        // Parsing and printing gives the key in its normal form, so the empty identity is looked
        // up as "root".
        EXPECT_EQ(state_ptr->delete_in_flight().contains(fmt_placeholder_identity(parse_placeholder_identity(c.identity))),
                  tracked)
            << c.identity;
    }
    // Completions may still be on their way when remove returns, so the counts below need this
    // wait.
    front->wait_idle();
    EXPECT_TRUE(capture.contains("denying delete of structural placeholder"));
    EXPECT_TRUE(capture.contains("denying rename of structural placeholder"));
    std::lock_guard lock(completions->mu);
    EXPECT_EQ(completions->deleted.size(), 7u);  // the seven accepted deletes were handed over
    // The seven are the four rows of the provider's own process and the three ordinary items;
    // refused renames hand over nothing.
    EXPECT_EQ(completions->renamed.size(), 7u);
}

// Moves a note within w1, then tries to take it to w2, with an ordinary file for comparison.
TEST_F(ChangeCallbacksTest, ANoteMayNotLeaveItsWorkspace) {
    as_other_process();
    dir_placeholder("", "Acme", "org:o1");
    dir_placeholder("Acme", "Design", "ws:w1");
    dir_placeholder("Acme", "Other", "ws:w2");
    dir_placeholder("Acme/Design", "Sub", "wsf:sub");
    folder("sub", "w1", "w1", "Sub");
    struct Case {
        std::string from, to;
        cf::NtStatus answer;
    };
    create("Acme/Design", {cf::testing::file_record("plan.note", 1, "wsfile:note1"),
                           cf::testing::file_record("a.txt", 1, "wsfile:plain1")});
    // The rows build on each other. The first is refused, so the note is still in Design for the
    // second to move into Sub, where the third renames it. The move after the loop starts from
    // that last name.
    const std::vector<Case> cases{
        {"Acme/Design/plan.note", "Acme/Other/plan.note", status_of(CallbackFailure::AccessDenied)},
        {"Acme/Design/plan.note", "Acme/Design/Sub/plan.note", kOk},  // same workspace
        {"Acme/Design/Sub/plan.note", "Acme/Design/Sub/renamed.note", kOk},
        {"Acme/Design/a.txt", "Acme/Other/a.txt", kOk},  // an ordinary file may (its transfer is decided later)
    };
    for (const auto& c : cases) {
        (void)front->rename(root / c.from, root / c.to);
        EXPECT_EQ(last(cf::OperationType::AckRename), c.answer) << c.from << " -> " << c.to;
    }
    EXPECT_TRUE(capture.contains("denying rename: notes cannot transfer between containers"));

    // Without a database the note check lets the move through.
    app_state->clear_db_pool();
    (void)front->rename(root / "Acme/Design/Sub/renamed.note", root / "Acme/Other/renamed.note");
    // This crosses from w1 to w2 just as the first row did, which was denied while the database
    // was there.
    EXPECT_EQ(last(cf::OperationType::AckRename), kOk);
}

TEST_F(ChangeCallbacksTest, AFailedAcknowledgementIsAnsweredUnsuccessfulAndLeavesNothingInFlight) {
    as_other_process();
    listed_dir("", "d", "wsf:d1");
    // Makes the acknowledgement itself fail, although the delete of an ordinary folder would be
    // allowed. The last recorded answer must then be the failure, and the folder must remain, as
    // the rename below uses it.
    layer->faults().fail_next(cf::FaultPoint::AckDelete);
    EXPECT_FALSE(front->remove(root / "d"));
    EXPECT_EQ(last(cf::OperationType::AckDelete), status_of(CallbackFailure::Unsuccessful));
    // An entry left behind here would mark a folder as being deleted when it is still there.
    EXPECT_FALSE(state_ptr->delete_in_flight().contains("wsf:d1"));
    EXPECT_TRUE(capture.contains("delete denied"));

    layer->faults().fail_next(cf::FaultPoint::AckRename);
    EXPECT_FALSE(front->rename(root / "d", root / "e"));
    EXPECT_EQ(last(cf::OperationType::AckRename), status_of(CallbackFailure::Unsuccessful));
}

// A provider whose accepted folder deletes are overtaken by a new child before the folder goes.
class ChildArrivesOnDelete : public ProviderCallbacks {
public:
    using ProviderCallbacks::ProviderCallbacks;
    rt::Task<skyvane::Outcome> delete_(ProviderState& state, const skyvane::Request<cf::DeleteParams>& r) override {
        // Writes to the backing directory before the base class accepts, so the folder is no
        // longer empty when the removal is carried out. Only the last path part is used, so this
        // works just for a folder directly under the root: "d" gives d/late.txt.
        std::ofstream(backing / std::filesystem::path(r.full_path()).filename() / "late.txt") << "new";
        co_return co_await ProviderCallbacks::delete_(state, r);
    }
    // Must be set before the first delete; an empty path would put the file relative to the
    // working directory.
    std::filesystem::path backing;
};

TEST_F(ChangeCallbacksTest, AnAcceptedDeleteThatCannotHappenCompletesAsNotDone) {
    auto ops = std::make_shared<ChildArrivesOnDelete>(completions);
    ops->backing = backing;
    // SetUp has already connected the plain callbacks, so that connection has to go before
    // connect_with stores a new key and state.
    layer->disconnect(key);
    connect_with(ops);
    as_other_process();
    listed_dir("", "d", "wsf:d1");
    auto removed = front->remove(root / "d");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().errnum, ENOTEMPTY);
    front->wait_idle();
    // Acceptance and outcome are separate: the provider answered success, yet the removal failed
    // with ENOTEMPTY. The in-flight entry must be dropped all the same, and on_deleted must not
    // run for a folder that still exists.
    EXPECT_EQ(last(cf::OperationType::AckDelete), kOk);
    EXPECT_TRUE(std::filesystem::exists(b("d/late.txt")));
    EXPECT_FALSE(state_ptr->delete_in_flight().contains("wsf:d1"));
    EXPECT_TRUE(capture.contains("delete did not complete"));
    std::lock_guard lock(completions->mu);
    EXPECT_TRUE(completions->deleted.empty());
}

// Dropping the local content before its upload is finished could lose the only copy, so an open
// job for the file blocks it.
TEST_F(ChangeCallbacksTest, DehydrationIsRefusedWhileTheFilesUploadIsUnfinished) {
    struct Case {
        std::string file_id;
        std::string job_status;  // empty: no job
        std::string target;
        cf::NtStatus answer;
    };
    const cf::NtStatus disallowed = status_of(CallbackFailure::DehydrationDisallowed);
    // The job's target names the file by its local id or by its server id: the retry row's job
    // names srv-retry, which matches only through server_file_id. A completed job does not block,
    // nor does having no job at all.
    const std::vector<Case> cases{
        {"up.txt", "active", R"({"ReplaceInWorkspace":{"workspace_id":"w1","file_id":"up.txt"}})", disallowed},
        {"retry.txt", "retrying", R"({"ReplaceInWorkspace":{"workspace_id":"w1","file_id":"srv-retry"}})", disallowed},
        {"done.txt", "completed", R"({"ReplaceInWorkspace":{"workspace_id":"w1","file_id":"done.txt"}})", kOk},
        {"free.txt", "", "", kOk},
    };
    for (const auto& c : cases) {
        file(c.file_id, "w1", "w1", c.file_id, 3);
        // Has to be in place before the dehydrate call, or the job for srv-retry could not be tied
        // to retry.txt.
        if (c.file_id == "retry.txt") sql("UPDATE workspace_files SET server_file_id = 'srv-retry' WHERE file_id = 'retry.txt'");
        if (!c.job_status.empty())
            sql(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, "
                            "created_at, updated_at) VALUES ({}, '', {}, {}, 't', 't')",
                            q(c.file_id), q(c.target), q(c.job_status)));
        // The placeholder holds 3 bytes, the size in its database row, and is marked in sync, so
        // the upload job is what differs between the rows.
        converted_file(c.file_id, "abc", cf::convert_flags::kMarkInSync);
        (void)front->dehydrate(root / c.file_id);
        EXPECT_EQ(last(cf::OperationType::AckDehydrate), c.answer) << c.file_id;
    }
}

}  // namespace
}  // namespace quilta::cloud_filter::testing
