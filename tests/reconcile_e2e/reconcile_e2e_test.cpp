// Full cycles end to end: the program's reconciliation, sweep and commit against the fake service
// and the FUSE mount. A workspace folder removed behind the program's back comes back with its
// tree; a workspace left at the service loses its folder, except the local work inside it.
#include <fstream>

#include "base/log.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/quarantine.hpp"

#include "local/creates.hpp"
#include "local/watcher.hpp"
#include "placeholders/commit.hpp"
#include "stored/notify.hpp"
#include "sync/local_sweep.hpp"
#include "sync/mod.hpp"
#include "sync/reconcile_placeholders.hpp"
#include "tests/support/db_faults/db_fault_plan.hpp"
#include "tests/sync_e2e/tree_mount_fixture.hpp"

namespace quilta::sync::testing {
namespace {

using stored::DiffApplier;
using stored::set_diff_applier;
using Json = nlohmann::json;

// Watches every connection the fixture's pool opens: constructed before it.
struct FaultPlanFirst {
    quilta::testing::DbFaultPlan plan;
};

class ReconcileOnTheMount : protected FaultPlanFirst, public TreeOnTheMount {
protected:
    // The deferred queue, the quarantine and the in-sync retries are the process's: each test
    // starts and ends with them empty.
    static void clear_process_queues() {
        for (auto& op : cloud_filter::take_ready_deferred_ops(rt::Clock::Mono::max())) cloud_filter::clear_materialised_quarantine(op);
        for (const auto& e : cloud_filter::quarantine_snapshot()) cloud_filter::clear_quarantined_path(e.path);
        cloud_filter::lock_in_sync_retry_queue()->clear();
    }
    void arrange() override {
        clear_process_queues();
        org("o1", "Acme", "acme.example");
        auto ws = [](const std::string& id, const std::string& name) {
            return Json{{"id", id},           {"folder_name", "f-" + id},
                        {"name", name},       {"perm_join", "member"},
                        {"perm_member_manage", "admin"}, {"intelligence", false},
                        {"user_status", "joined"}, {"org_domain", "acme.example"}};
        };
        {
            std::lock_guard lock(account->mutex);
            account->orgs = Json::array({{{"id", "o1"}, {"domain", "acme.example"}, {"name", "Acme"}}});
            account->workspaces = Json::array({ws("W1", "Design"), ws("W2", "Ops")});
        }
        add_dir("workspace", "W1", "root", "d1", "Drafts");
        add("workspace", "W1", "d1", "f1", "plan.txt", 5);
        add("workspace", "W1", "root", "f2", "top.txt", 3);
        add("workspace", "W2", "root", "f3", "ops.txt", 4);

        services = make_sync_services();
        services->emit = [](std::string_view) {};
        services->reconcile_placeholders = [](state::AppState& st, db::DbConnection& c, bool orgs, bool workspaces,
                                              bool shares, Ops& ops) {
            reconcile_placeholder_tree(c, {orgs, workspaces, shares}, ops,
                                       [&st](Ops first) { placeholders::commit_diff(st, std::move(first)); });
        };
        services->local_redispatch = [this](state::AppState& st) -> rt::Task<void> {
            auto sweep = run_local_sweep(st, local::sweep_hooks(cloud_filter::ProviderApp{app_state, nullptr}));
            (void)co_await std::move(sweep);
        };
        previous_applier = set_diff_applier([](state::AppState& st, Ops ops) { placeholders::commit_diff(st, std::move(ops)); });
    }
    void TearDown() override {
        app_state->cadence.cancel_long_poll_cohort();
        app_state->cadence.cancel_events_poll_task();
        app_state->cadence.cancel_dirty_worker_task();
        set_diff_applier(std::move(previous_applier));
        TreeOnTheMount::TearDown();
        clear_process_queues();
    }
    void cycle() {
        app_state->cadence.request_full_walk("test");
        rt::block_on(sync_task(SyncApp{app_state, services, rt::Runtime::global().executor()}));
    }
    std::set<std::string> fake_tree(bool with_ops = true) {
        std::set<std::string> out{"Acme", "Shared with me"};
        insert_fake_tree(out, "workspace/W1", "Acme/Design");
        if (with_ops) insert_fake_tree(out, "workspace/W2", "Acme/Ops");
        return out;
    }
    quilta::testing::Run sh(const std::string& script) {
        return quilta::testing::run_program({"sh", "-c", script}, tmp.path());
    }

    std::shared_ptr<SyncServices> services;
    DiffApplier previous_applier;
    std::function<bool(std::string_view)> logs_contain;
};

TEST_F(ReconcileOnTheMount, AWorkspaceFolderRemovedFromTheBackingStoreIsRecreatedByTheNextCycle) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    cycle();
    expect_same_tree(fake_tree(), mounted_tree());

    fs::remove_all(b("Acme/Design"));
    cycle();
    expect_same_tree(fake_tree(), mounted_tree());
    auto probed = cloud_filter::probe_placeholder_identity(root / "Acme/Design");
    ASSERT_TRUE(probed && *probed);
    EXPECT_EQ(cloud_filter::fmt_placeholder_identity(**probed), "ws:W1");
}

TEST_F(ReconcileOnTheMount, ALeftWorkspaceLosesItsFolderButNotThePlainOrTheUnuploadedFileInIt) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    cycle();
    expect_same_tree(fake_tree(), mounted_tree());
    const auto ops = root / "Acme/Ops";
    // mine.txt is written "now" by the program's clock, so the sweep leaves it plain as the watcher would.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
    auto wrote = sh(fmt::format("printf 'my notes' > '{0}/mine.txt' && touch -d @{1} '{0}/mine.txt' && "
                                "printf 'draft text' > '{0}/draft.txt'",
                                ops.string(), now));
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    // The new file becomes a placeholder with its row and upload job; the upload never completes.
    auto created = local::on_create_file(cloud_filter::ProviderApp{app_state, nullptr}, ops / "draft.txt");
    ASSERT_TRUE(created) << created.error();
    auto probed = cloud_filter::probe_placeholder_identity(ops / "draft.txt");
    ASSERT_TRUE(probed && *probed);
    log::Capture capture(log::Level::Warn);
    logs_contain = [&capture](std::string_view m) { return capture.contains(m); };

    {
        std::lock_guard lock(account->mutex);
        account->workspaces.erase(1);
    }
    clock->advance(10s);
    cycle();
    EXPECT_TRUE(logs_contain("commit_diff: kept local items the service never had; their folders stay"));
    auto kept = sh(fmt::format("ls '{0}' && cat '{0}/mine.txt' && echo && cat '{0}/draft.txt'", ops.string()));
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "draft.txt\nmine.txt\nmy notes\ndraft text");
    auto rest = fake_tree(false);
    rest.insert("Acme/Ops");
    rest.insert("Acme/Ops/mine.txt 8");
    rest.insert("Acme/Ops/draft.txt 10");
    expect_same_tree(rest, mounted_tree());
}

// Each fault loop runs as kParts tests, part p taking faults p, p + kParts, ...: every round
// starts from a converged mount, so the rounds need not run in order, and the parts of the loops
// run in the binary's shards at once.
constexpr std::uint64_t kParts = 4;

class FaultsOnTheMount : public ReconcileOnTheMount, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // Before a faulty cycle: a rename at the fake for it to carry, and a local file of the user's.
    void next_round(std::size_t n) {
        before = with_mine(fake_tree());  // what the mount showed: the last round ended converged
        {
            std::lock_guard lock(storage->mutex);
            storage->rename_node("workspace", "W1", "f2", fmt::format("top {}.txt", n));
        }
        clock->advance(1s);
    }
    // After it: what was on the mount and the fake still has is there, the user's file unchanged;
    // after a clean cycle the mount is the fake's tree.
    void expect_nothing_lost_then_converged() {
        const auto fake = with_mine(fake_tree());
        const auto now = mounted();
        for (const auto& item : before)
            if (fake.contains(item)) {
                EXPECT_TRUE(now.contains(item)) << item;
            }
        EXPECT_EQ(mine(), "my own words");
        clock->advance(1s);
        cycle();
        expect_same_tree(fake, mounted());
        if (HasFailure()) {
            std::vector<std::string> on_disk;
            for (const auto& e : fs::directory_iterator(b("Acme/Design"))) {
                auto p = cloud_filter::probe_placeholder_identity(root / "Acme/Design" / e.path().filename());
                on_disk.push_back(e.path().filename().string() + " " +
                                  (p && *p ? cloud_filter::fmt_placeholder_identity(**p) : "plain"));
            }
            ADD_FAILURE() << "Acme/Design holds " << ::testing::PrintToString(on_disk) << ", the rows "
                          << ::testing::PrintToString(rows("SELECT file_id, name FROM workspace_files ORDER BY file_id"));
        }
    }
    // The mounted tree as mounted_tree() shows it, in one `find`: the loops look at it twice a round.
    std::set<std::string> mounted() {
        auto found = quilta::testing::run_program({"find", root.string(), "-mindepth", "1", "-printf", "%y %P %s\\n"}, tmp.path());
        EXPECT_EQ(found.status, 0) << found.err;
        std::set<std::string> out;
        std::istringstream lines(found.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("d ")) out.insert(line.substr(2, line.rfind(' ') - 2));
            else if (line.starts_with("f ")) out.insert(line.substr(2));
        }
        return out;
    }
    std::set<std::string> with_mine(std::set<std::string> tree) {
        tree.insert("Acme/Design/Drafts/mine.txt 12");
        return tree;
    }
    std::string mine() {
        std::ifstream in(b("Acme/Design/Drafts/mine.txt"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void start() {
        mount();
        if (IsSkipped() || HasFatalFailure()) return;
        cycle();
        // Written "now" by the program's clock: the sweep leaves it to the watcher, which is not running.
        const auto t = std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
        auto wrote = sh(fmt::format("printf 'my own words' > '{0}' && touch -d @{1} '{0}'",
                                    (root / "Acme/Design/Drafts/mine.txt").string(), t + 3600));
        ASSERT_EQ(wrote.status, 0) << wrote.err;
        expect_same_tree(with_mine(fake_tree()), mounted_tree());
    }
    std::set<std::string> before;
};

TEST_P(FaultsOnTheMount, AFailedStatementAnywhereInACycleLosesNothingOnDiskAndTheNextCycleConverges) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::uint64_t n = GetParam();; n += kParts) {
        SCOPED_TRACE(fmt::format("statement {}", n));
        next_round(n);
        plan.arm(n);
        cycle();
        plan.disarm();
        const bool reached = plan.fired();
        expect_nothing_lost_then_converged();
        if (!reached || HasFailure()) break;
    }
}

TEST_P(FaultsOnTheMount, AFailedRequestAnywhereInACycleLosesNothingOnDiskAndTheNextCycleConverges) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<fake::Script> faults{fake::Script::answer(fake::FakeResponse::error(500, 1, "Internal error")),
                                           fake::Script::fault_of(fake::Fault::ResetBeforeHead),
                                           fake::Script::fault_of(fake::Fault::TruncateBody)};
    for (std::size_t n = GetParam();; n += kParts) {
        SCOPED_TRACE(fmt::format("request {}", n));
        next_round(n);
        fake->script_nth(n, faults[n % faults.size()]);
        cycle();
        const bool reached = fake->requests_seen() > n;
        fake->clear_scripts();
        expect_nothing_lost_then_converged();
        if (!reached || HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Part, FaultsOnTheMount, ::testing::Range<std::uint64_t>(0, kParts));

}  // namespace
}  // namespace quilta::sync::testing
