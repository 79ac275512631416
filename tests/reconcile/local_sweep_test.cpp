// The local sweep over fixture trees: what reaches the create handlers (recording doubles), what
// is counted and what is left for a later cycle.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "db/helpers/settings.hpp"
#include "local/creates.hpp"
#include "local/tree.hpp"
#include "local/watcher.hpp"
#include "state/dirty_marks.hpp"
#include "sync/local_sweep.hpp"
#include "tests/reconcile/reconcile_fixture.hpp"

namespace quilta::sync {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using testing::ReconcileTest;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Builds small trees in the backing store with database rows beside them, runs a sweep over them
// and compares the creates recorded, the counts returned and the log lines. The sweep asks the
// hooks in turn about the name, the placeholder state and the path's lock before a create handler
// gets the item; the fixture keeps the first three real and replaces the handlers. Tests fill
// `answers` or `placeholder_check` before sweeping, because the hooks read both at call time. An
// item must be aged after its last write, or it counts as too recent. Two tests depart from this:
// one tests the age rule alone, another runs the program's own hooks against real rows and staged
// copies.
class LocalSweepTest : public ReconcileTest {
protected:
    void SetUp() override {
        ReconcileTest::SetUp();
        skeleton();
        ASSERT_TRUE(db::store_setting_value(*conn, db::kInitialSyncCompleteKey, "1"));
        // Only w1 (Acme/Design) gets a completed sync here. w2 (Acme/Ops) stays without one, which
        // the test of untrusted containers relies on.
        sql("UPDATE workspaces SET last_sync_activity = '2025-03-01T00:00:00.000000Z' WHERE workspace_id = 'w1'");
    }

    // The real name filter, placeholder check and locks; creates recorded, answered from `answers`.
    LocalSweepHooks hooks() {
        LocalSweepHooks h;
        h.is_syncable_local_name = [](const fs::path& p) { return local::is_syncable_path(p); };
        // A test's own check replaces the real one for every path, so it has to pass on the paths
        // it does not care about.
        h.is_already_placeholder = [this](const fs::path& p) {
            if (placeholder_check) return placeholder_check(p);
            return local::is_already_handled(p);
        };
        h.local_path_lock = [](const fs::path& p) { return local::path_lock(p); };
        // The call is recorded before its answer is looked up, so deferred and failed creates show
        // up in `created` too. A path without an entry in `answers` counts as Handled; the key is
        // the relative path without the "dir" or "file" prefix.
        auto create = [this](std::string kind) {
            return [this, kind](const fs::path& p) -> tl::expected<SweepCreate, std::string> {
                std::lock_guard lock(mutex);
                created.push_back(kind + " " + rel(p));
                auto it = answers.find(rel(p));
                if (it == answers.end()) return SweepCreate::Handled;
                return it->second;
            };
        };
        h.on_create_directory = create("dir");
        h.on_create_file = create("file");
        return h;
    }
    LocalSweepCounts sweep() { return rt::block_on(run_local_sweep(*app, hooks())); }

    // Sets the last write time of the backing item `age` before the clock's now.
    void aged(const std::string& r, std::chrono::seconds age) {
        const auto t = clock->wall_now() - age;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        struct timespec times[2];
        // utimensat wants whole seconds and the remainder apart: 1'500'000'000 ns becomes {1,
        // 500'000'000}. The same pair serves as access and write time.
        times[0] = times[1] = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        ASSERT_EQ(::utimensat(AT_FDCWD, b(r).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << r;
    }
    // 90 seconds lies clearly beyond the 60 second limit, so age does not keep such an item from
    // being swept.
    void old_file(const std::string& r) {
        plain_file(r, "x");
        aged(r, 90s);
    }
    void old_dir(const std::string& r) {
        plain_dir(r);
        aged(r, 90s);
    }

    std::mutex mutex;
    Strings created;
    std::map<std::string, tl::expected<SweepCreate, std::string>> answers;
    std::function<bool(const fs::path&)> placeholder_check;
};

TEST(LocalSweepAge, SixtySecondsOrMoreInThePastIsSettled) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    // The limit itself is included and holds to the nanosecond: 60s is settled, 60s - 1ns is not.
    // A time in the future gives a negative age and is never settled.
    for (auto [age, settled] : std::vector<std::pair<std::chrono::nanoseconds, bool>>{
             {90s, true}, {60s, true}, {60s - 1ns, false}, {30s, false}, {0s, false}, {-30s, false}})
        EXPECT_EQ(is_older_than_60s(now - age, now), settled) << age.count();
}

TEST_F(LocalSweepTest, NothingIsJudgedBeforeTheFirstCompletedCycle) {
    sql("DELETE FROM settings WHERE key = 'initial_sync_complete'");
    old_file("Acme/Design/new.txt");
    EXPECT_EQ(sweep(), LocalSweepCounts{});
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(logs.contains("sweep: initial sync has not completed \u2014 declining to judge anything on disk"));
    // The same untouched file is dispatched once the setting is back, so the refusal before it
    // used nothing up.
    ASSERT_TRUE(db::store_setting_value(*conn, db::kInitialSyncCompleteKey, "1"));
    EXPECT_EQ(sweep().dispatched, 1u);
    EXPECT_EQ(created, (Strings{"file Acme/Design/new.txt"}));
}

TEST_F(LocalSweepTest, SettledUnprocessedItemsOfAListedWorkspaceReachTheirHandlers) {
    old_file("Acme/Design/old.txt");
    plain_file("Acme/Design/recent.txt", "x");
    aged("Acme/Design/recent.txt", 30s);
    plain_file("Acme/Design/future.txt", "x");
    aged("Acme/Design/future.txt", -30s);
    // The file comes first because creating it would renew the folder's time. Both are expected
    // among the creates: a folder that is not a placeholder yet is still descended into in the
    // same sweep.
    old_file("Acme/Design/New folder/inside.txt");
    aged("Acme/Design/New folder", 90s);
    // These are old enough to be swept, so only the name filter keeps them out.
    for (auto name : {"~$lock.docx", "backup~", "a.TMP", "x.crdownload", "Thumbs.db", ".DS_Store", "Desktop.ini"})
        old_file(std::string("Acme/Design/") + name);
    // This folder plays two parts: it is the link's target and the one container counted as not
    // listed. Were the link followed, target.txt would be recorded under Acme/Design/link.
    old_file("Elsewhere/target.txt");
    ASSERT_EQ(::symlink(b("Elsewhere").c_str(), b("Acme/Design/link").c_str()), 0);
    // A database row without a placeholder is enough to keep a file out; synced.txt below is the
    // reverse, a placeholder without a row.
    file("x1", "w1", "w1", "known.txt", 1);
    old_file("Acme/Design/known.txt");
    file_placeholder("Acme/Design", "synced.txt", "wsfile:s");
    old_file("Acme/Design/deferred.txt");
    old_file("Acme/Design/broken.txt");
    answers.emplace("Acme/Design/deferred.txt", SweepCreate::Deferred);
    answers.emplace("Acme/Design/broken.txt", tl::unexpected(std::string("disk full")));

    const auto counts = sweep();
    // The order in which siblings are visited is no part of the contract, so the records are
    // sorted before comparing.
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, (Strings{"dir Acme/Design/New folder", "file Acme/Design/New folder/inside.txt",
                                "file Acme/Design/broken.txt", "file Acme/Design/deferred.txt", "file Acme/Design/old.txt"}));
    // Five creates were called: three were handled, and the deferred and the failed one make up
    // the two left over. The summary line further down reports only the three.
    EXPECT_EQ(counts, (LocalSweepCounts{3, 2, 1}));  // the loose root folder is not listed
    EXPECT_EQ(lines_of("sweep: dispatched a local item the watcher never processed").size(), 3u);
    auto failed = lines_of("sweep: dispatch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "disk full");
    EXPECT_EQ(lines_of("sweep: parent not yet a placeholder \u2014 leaving for the next cycle").size(), 1u);
    auto summary = lines_of("sweep: re-dispatched local items the watcher had not processed");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["dispatched"], 3);
}

TEST_F(LocalSweepTest, ContainersWhoseRowsCannotBeTrustedAreLeftAloneAndANeverSyncedWorkspaceIsMarkedDirty) {
    old_file("Acme/Ops/a.txt");
    old_dir("Acme/Ops/b");
    old_file("Acme/Ops/b/c.txt");
    old_file("loose.txt");
    old_file("Acme/Unknown/x.txt");
    aged("Acme/Unknown", 90s);
    dir_placeholder("Shared with me", "Plans", "share:s1");
    old_file("Shared with me/Plans/mine.txt");

    EXPECT_EQ(sweep(), (LocalSweepCounts{0, 0, 5}));
    EXPECT_TRUE(created.empty());
    // Keyed by container, so repeated lines about one container would collapse into one entry; the
    // number of skips is checked apart from this, through the counts and the log.
    std::map<std::string, std::string> reported;
    for (const auto& l : lines_of("sweep: skipping this container \u2014 an absent row is not evidence of an absent file"))
        reported[rel(l["container"].get<std::string>())] = l["reason"];
    EXPECT_EQ(reported, (std::map<std::string, std::string>{
                            {"Acme/Ops", "workspace has never completed a node sync"},
                            {"Acme/Unknown", "workspace not in the database"},
                            {"Shared with me/Plans", "no completed-listing signal exists for a share"},
                            {"loose.txt", "org not in the database"}}));
    EXPECT_EQ(lines_of("sweep: container not listed \u2014 leaving the subtree alone").size(), 5u);
    auto asked = lines_of("sweep: asking for a listing of a container holding unswept local items");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["workspace_id"], "w2");
    // Of the containers skipped, only the workspace that is in the database but never synced gets
    // a listing asked for; the mark is how that request is left behind.
    EXPECT_TRUE(app->dirty_marks->container_mark({state::LongPollTarget::Kind::Workspace, "w2"}));
}

TEST_F(LocalSweepTest, DirectoriesAreListedSixtyFourLevelsBelowTheRootAndNoDeeper) {
    std::string path = "Acme/Design";
    // Depth counts path components: Acme is 1, Design 2 and the first "d" 3. At depth 64 the
    // folder gets f64.txt, which must be found, and the one below it gets f65.txt, which must not.
    // The folders are placeholders, so they add no creates of their own.
    for (int depth = 3; depth <= 65; ++depth) {
        dir_placeholder(path, "d", fmt::format("wsf:d{}", depth));
        path += "/d";
        if (depth >= 64) old_file(path + fmt::format("/f{}.txt", depth));
    }
    EXPECT_EQ(sweep().dispatched, 1u);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].ends_with("/f64.txt")) << created[0];
}

// The sweep as the program runs it: a file placeholder of a new file whose upload a delete stopped
// although the file stands here (or whose row that delete took) is taken in again, under a new id
// and with its bytes as they stand; one whose upload runs or failed for a reason of its own, one
// the user gave up (no row and no delete), one carried in with no job yet and a known file are
// left alone.
TEST_F(LocalSweepTest, AFileWhoseUploadADeleteStoppedIsTakenInAgain) {
    const std::string stopped_state = R"({"Failed":{"reason":"File deleted before upload completed"}})";
    const struct {
        const char* name;
        bool row;
        std::optional<std::pair<const char*, std::string>> job;  // status category, state
        // A completed delete in transfer_history carrying the file's id. It is all that tells
        // gone.txt, which is taken in again, from cancelled.txt, which is not: neither has a row
        // or a job.
        bool delete_recorded;
        bool unsent;
    } cases[] = {
        {"stopped.txt", true, std::pair{"failed", stopped_state}, false, true},
        {"gone.txt", false, std::nullopt, true, true},
        {"uploading.txt", true, std::pair{"active", std::string(R"("Pending")")}, false, false},
        {"refused.txt", true, std::pair{"failed", std::string(R"({"Failed":{"reason":"Non-retryable: too big"}})")}, false, false},
        {"cancelled.txt", false, std::nullopt, false, false},
        {"carried.txt", true, std::nullopt, false, false},
        {"known.txt", true, std::nullopt, false, false},
    };
    // The number makes each id distinct and predictable: stopped.txt gets
    // temp_00000001-0000-4000-8000-000000000000. known.txt has the id k1 and does not advance the
    // counter.
    const auto id_of = [](int n) { return fmt::format("temp_{:08d}-0000-4000-8000-000000000000", n); };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = std::string_view(c.name) == "known.txt" ? std::string("k1") : id_of(++n);
        const auto r = std::string("Acme/Design/") + c.name;
        std::ofstream(b(r), std::ios::binary) << "bytes of " << c.name;
        auto h = cf::CreateFileW(p(r));
        ASSERT_TRUE(h);
        const std::string identity = "wsfile:" + id;
        ASSERT_TRUE(cf::CfConvertToPlaceholder(*h, std::vector<std::uint8_t>(identity.begin(), identity.end()), 0));
        cf::CloseHandle(*h);
        aged(r, 90s);
        if (c.row) file(id, "w1", "w1", c.name, 9);
        if (id == "k1") sql("UPDATE workspace_files SET server_file_id = 'sk1' WHERE file_id = 'k1'");
        // The inserted job names the file's id only within its staged path. Nothing here writes
        // that path, so the bytes checked later must come from the local file.
        if (c.job)
            sql(fmt::format("INSERT INTO upload_jobs (file_name, temp_file_path, target_json, status_category, state_json, "
                            "created_at, updated_at) VALUES ({}, {}, '{{}}', {}, {}, 'c', 'u')",
                            q(c.name), q("/gone/" + id + ".tmp"), q(c.job->first), q(c.job->second)));
        if (c.delete_recorded)
            sql(fmt::format("INSERT INTO transfer_history (direction, status, file_name, created_at, updated_at, "
                            "operation_type, local_id) VALUES ('upload', 'completed', {}, 'c', 'u', 'delete', {})",
                            q(c.name), q(id)));
    }
    // Rows and jobs flattened to one text line each, so that two snapshots can be compared line by
    // line.
    const auto everything = [&] {
        return rows("SELECT file_id || ':' || name FROM workspace_files UNION ALL SELECT file_name || ':' || status_category "
                    "|| ':' || temp_file_path FROM upload_jobs ORDER BY 1");
    };
    const auto before = everything();
    EXPECT_EQ(rt::block_on(run_local_sweep(*app, local::sweep_hooks(cfo::ProviderApp{app, nullptr}))).dispatched, 2u);
    // The counter starts over and the cases run in the same order, which yields the same old ids
    // as during setup.
    n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto old_id = std::string_view(c.name) == "known.txt" ? std::string("k1") : id_of(++n);
        const auto identity = identity_at(std::string("Acme/Design/") + c.name);
        if (!c.unsent) {
            EXPECT_EQ(identity, "wsfile:" + old_id);
            continue;
        }
        ASSERT_TRUE(identity.starts_with("wsfile:temp_") && identity != "wsfile:" + old_id) << identity;
        // Drops the seven characters of "wsfile:" and leaves the new id.
        const auto id = identity.substr(7);
        // Exactly one row may carry the name, under the new id; a leftover old row would make a
        // second line. The job query below rules out the old failed job in the same way.
        EXPECT_EQ(rows(fmt::format("SELECT file_id, parent FROM workspace_files WHERE name = {}", q(c.name))),
                  (std::vector<std::string>{id + "|w1"}));
        EXPECT_EQ(rows(fmt::format("SELECT temp_file_path, status_category FROM upload_jobs WHERE file_name = {}", q(c.name))),
                  (std::vector<std::string>{local::staged_upload_path(id).string() + "|active"}));
        std::ifstream in(local::staged_upload_path(id), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("bytes of ") + c.name);
    }
    // What the others had is as it was; a second sweep takes nothing in.
    const auto after = everything();
    for (const auto& line : before) {
        // The lines of stopped.txt are expected to be replaced. gone.txt had neither a row nor a
        // job, so it has no line in the first snapshot.
        if (line.find("stopped.txt") != std::string::npos || line.find(id_of(1)) != std::string::npos) continue;
        EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
    }
    EXPECT_EQ(rt::block_on(run_local_sweep(*app, local::sweep_hooks(cfo::ProviderApp{app, nullptr}))).dispatched, 0u);
}

TEST_F(LocalSweepTest, AnItemTheWatcherCreatesMeanwhileIsLeftToTheWatcher) {
    old_file("Acme/Design/racing.txt");
    const fs::path racing = root / "Acme/Design/racing.txt";
    // The sweep's hook asks local::path_lock for the same path, so holding this lock makes the
    // sweep wait at that file.
    auto lock = local::path_lock(racing);
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    std::atomic<int> checks{0};
    // The watcher holds the path's lock and makes the placeholder before it lets go.
    placeholder_check = [&](const fs::path& p) {
        // Other paths get the real check, so `checks` counts only the questions about racing.txt.
        // The first answer is no, as before the watcher's work; later ones are yes, as after it.
        if (p != racing) return local::is_already_handled(p);
        if (checks++ == 0) return false;
        return true;
    };
    auto task = rt::Runtime::global().executor();
    std::atomic<bool> done{false};
    LocalSweepCounts counts;
    // The task and pointers are passed as parameters because a coroutine keeps its parameters in
    // its frame, whereas captures would die with the temporary lambda. `done` is set after the
    // counts are written, and the test waits for it before reading them or leaving the scope they
    // live in.
    rt::spawn_detached(task, [](rt::Task<LocalSweepCounts> run, LocalSweepCounts* out, std::atomic<bool>* d) -> rt::Task<void> {
        *out = co_await std::move(run);
        *d = true;
    }(run_local_sweep(*app, hooks()), &counts, &done), "sweep_test");
    while (checks.load() == 0) std::this_thread::yield();
    // Released only once the first check has been made, so the sweep has already taken the file
    // for unprocessed when it gets the lock.
    held->unlock();
    while (!done.load()) std::this_thread::yield();
    // Two checks mean the sweep asked again under the lock. Without the second, the file would
    // have been handed to a create handler although its placeholder already stood.
    EXPECT_EQ(checks.load(), 2);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(counts, LocalSweepCounts{});
    EXPECT_TRUE(logs.contains("sweep: no unprocessed local items"));
}

}  // namespace
}  // namespace quilta::sync
