// A burst of remote renames reaching the local tree through remote change detection, in its
// default configuration: 1,000 files renamed at the fake service, 10 in each of 100 folders of one
// workspace, while the long poll, the events poll and the dirty worker run as a cycle's closing
// phase starts them over the real database file. Measures the time from the first rename until the
// last of them is handed on as a Rename operation (aim under 20 s), against the reference in the
// same run: the same number of renames applied through one whole-container listing, the targeted
// sync a container mark runs. Prints both times, the ratio and the requests the burst cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "db/helpers/db_time.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/events_poll/mod.hpp"
#include "sync/long_poll/long_poll.hpp"
#include "sync/mod.hpp"
#include "sync/targeted.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/support/fake_service/change_feed.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100, kFilesPerFolder = 10, kRenames = kFolders * kFilesPerFolder;
// This limit lies far beyond the 20 s aim, so a slow burst still finishes and prints its real
// times. The benchmark gives up only after that.
constexpr auto kGiveUp = std::chrono::seconds(420);
const std::string kWorkspace = "W1";

// The default for end is evaluated at each call, so leaving it out means "until now". The burst
// passes a recorded arrival time instead.
double seconds_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double>(end - start).count();
}
// The folder number is padded to three digits, so folder 7 is "d007" and its file 3 is "d007f3".
// These ids are unique across the workspace, while names such as "doc-3.jpg" repeat in each
// folder.
std::string folder_id(int d) { return fmt::format("d{:03}", d); }
std::string file_id(int d, int f) { return fmt::format("{}f{}", folder_id(d), f); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_remote_burst: %s\n", what.c_str());
    std::exit(1);
}

// When each file's Rename to a name with `prefix` was handed on.
struct Arrivals {
    // Guards prefix and at. The notify hook fills the map while sync code runs, and main changes
    // the prefix, clears the map and reads it.
    std::mutex mutex;
    std::string prefix;
    std::map<std::string, Clock::time_point> at;  // by identifier

    std::size_t count() {
        std::lock_guard lock(mutex);
        return at.size();
    }
};

std::shared_ptr<state::AppState> fresh_app(const fs::path& path) {
    auto pool = db::init_database(path);
    if (!pool) die("database: " + pool.error().message);
    auto app = std::make_shared<state::AppState>();
    app->set_db_pool(std::move(*pool));
    // The session's time point is two hours ahead, well past the longest wait of 420 s, so it does
    // not pass during a run.
    state::AuthSession session{"tok", std::chrono::system_clock::now() + std::chrono::hours(2), "u", "u@example.com", "r"};
    app->replace_auth_session_if_unchanged(std::nullopt, session);
    auto conn = app->get_db_connection();
    const auto seeded = conn->exec(
        "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1);"
        "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, intelligence, "
        "user_status, org_domain) VALUES ('W1', 'r', 'fW1', 'Photos', 'p', 'p', 0, 'joined', 'acme.example');");
    if (!seeded) die("seed: " + seeded.error().message);
    return app;
}

std::size_t stored_with_prefix(state::AppState& app, const std::string& prefix) {
    auto conn = app.get_db_connection();
    // The wildcard is appended in SQL, so the bound text is the bare prefix. LIKE would treat "%"
    // or "_" inside it as wildcards too; "a-" and "b-" contain neither.
    SQLite::Statement q(conn->db(), "SELECT COUNT(*) FROM workspace_files WHERE name LIKE ? || '%'");
    q.bind(1, prefix);
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
}

// Counts logged requests, not folders: a folder listed in three pages adds three. The log covers
// the time since the last clear_requests.
std::size_t listings(const fake::FakeService& service) {
    std::size_t n = 0;
    for (const auto& r : service.requests())
        if (r.path.ends_with("/list")) ++n;
    return n;
}

// Renames every file at the service to `prefix` + its old name, folder by folder.
void rename_all(fake::StorageEndpoints& storage, const std::string& prefix) {
    // The lock is held across all 1,000 renames, so a handler that takes the same mutex sees the
    // tree before or after them, not half done. Each new name is built from the number and not
    // from the current name, so the second call turns "a-doc-3.jpg" into "b-doc-3.jpg".
    std::lock_guard lock(storage.mutex);
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) storage.rename_node("workspace", kWorkspace, file_id(d, f), fmt::format("{}doc-{}.jpg", prefix, f));
}

}  // namespace

int main() {
    log::Capture quiet(log::Level::Error);  // keeps the sync's lines off the output
    const fs::path dir = bench::make_temp_folder("quilta-bench-remote-burst");
    fake::ServiceOptions so;
    so.keep_alive_secs = 30;
    fake::FakeService service(so);
    auto storage = fake::install_storage_handlers(service);
    auto account = fake::install_account_handlers(service);
    {
        std::lock_guard lock(storage->mutex);
        for (int d = 0; d < kFolders; ++d) {
            storage->add_folder("workspace", kWorkspace, "root", folder_id(d), fmt::format("Album {}", d));
            for (int f = 0; f < kFilesPerFolder; ++f)
                storage->add_file("workspace", kWorkspace, folder_id(d), file_id(d, f), fmt::format("doc-{}.jpg", f), 7, "h");
        }
    }
    auto feed = fake::install_change_feed(service, storage, account);

    api::ApiConfig config;
    config.api_base_url = fmt::format("http://127.0.0.1:{}/", service.port());
    config.web_base_url = config.api_base_url;
    api::install_api_context(std::make_shared<api::ApiContext>(config));

    auto app = fresh_app(dir / "burst.db");
    Arrivals arrivals;
    auto services = sync::make_sync_services();
    services->notify_filesystem_changed = [&arrivals](state::AppState&, sync::Ops ops) -> rt::Task<void> {
        // The time is taken before waiting for the lock, so contention with main does not lengthen
        // it, and the whole batch shares it. try_emplace keeps the first arrival of an id, so a
        // rename handed on twice counts once. While the prefix is empty nothing is recorded.
        const auto now = Clock::now();
        std::lock_guard lock(arrivals.mutex);
        for (const auto& op : ops)
            if (const auto* r = std::get_if<cloud_filter::RenameOp>(&op))
                if (!arrivals.prefix.empty() && r->new_path.filename().string().starts_with(arrivals.prefix))
                    arrivals.at.try_emplace(r->identifier, now);
        co_return;
    };
    sync::SyncApp sapp{app, services, rt::Runtime::global().executor()};
    {
        auto conn = app->get_db_connection();
        // This sync stores the original names. Without these rows the later listing would have
        // nothing to compare with and could not report the changed names as renames.
        const auto first = rt::block_on(sync::sync_workspace_nodes(*app, *conn, kWorkspace));
        if (!first.complete) die("the first sync did not complete");
    }

    // The reference: the same number of renames stored through one whole-container listing.
    {
        std::lock_guard lock(storage->mutex);
        storage->feed = nullptr;  // nothing polls yet; keep the events search empty for the burst
    }
    rename_all(*storage, "a-");
    {
        std::lock_guard lock(arrivals.mutex);
        // Nothing is syncing yet, so the prefix may be set after the files are renamed, as long as
        // it is set before the sync runs. The burst has to set it before renaming, because its
        // tasks are already running.
        arrivals.prefix = "a-";
    }
    const auto reference_start = Clock::now();
    rt::block_on(sync::run_targeted_sync(sapp, storage::ContainerRef::workspace(kWorkspace)));
    const double reference = seconds_since(reference_start);
    // Both ends are checked: each rename was handed on as an operation, and each new name is in
    // the database. A partial listing would give a reference time for less work.
    if (arrivals.count() != static_cast<std::size_t>(kRenames) || stored_with_prefix(*app, "a-") != static_cast<std::size_t>(kRenames))
        die(fmt::format("the reference listing applied {} of {} renames", arrivals.count(), kRenames));
    {
        std::lock_guard lock(storage->mutex);
        storage->feed = feed;
    }

    // The burst, with the three tasks as a cycle's closing phase starts them.
    auto& cadence = app->cadence;
    // One timestamp, taken after the reference renames, is the starting point for both the long
    // poll and the events poll. The events cursor is set before the task that uses it is spawned.
    const std::string seed = db::micros_z(std::chrono::system_clock::now());
    {
        auto conn = app->get_db_connection();
        rt::block_on(sync::replace_long_poll_cohort(sapp, *conn, seed));
    }
    cadence.set_events_cursor(seed);
    rt::spawn_detached(sapp.executor, sync::run_events_poll(sapp, cadence.renew_events_poll_token()), "events_poll");
    rt::spawn_detached(sapp.executor, sync::run_dirty_worker(sapp, app->dirty_marks, cadence.renew_dirty_worker_token()), "dirty_worker");
    // Searches the service's request log for a poll of W1 that carries lastactivity; a poll
    // without it does not count as held.
    auto held = [&] {
        for (const auto& r : service.requests_to("v1.0/activity/poll/W1/"))
            if (r.query_value("lastactivity")) return true;
        return false;
    };
    // Waits up to 2,000 * 10 ms = 20 s for that poll, since a burst sent earlier would also
    // measure the start of the tasks.
    for (int i = 0; i < 2000 && !held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!held()) die("the long poll was never held at the service");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Cleared after the last held() check, which reads this same log, and before the burst, so the
    // listings and searches counted below belong to the burst alone.
    service.clear_requests();
    {
        std::lock_guard lock(arrivals.mutex);
        arrivals.prefix = "b-";
        // The reference left 1,000 entries under the same file ids. If they stayed, the wait below
        // would end at once and try_emplace would keep the old times.
        arrivals.at.clear();
    }
    // The clock starts before the first rename, so the time spent renaming at the service is
    // included.
    const auto burst_start = Clock::now();
    rename_all(*storage, "b-");
    // The 20 ms step affects only how soon the wait ends. The reported times come from the stamps
    // made in the hook.
    while (arrivals.count() < static_cast<std::size_t>(kRenames) && Clock::now() - burst_start < kGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> times;
    {
        std::lock_guard lock(arrivals.mutex);
        for (const auto& [id, at] : arrivals.at) times.push_back(seconds_since(burst_start, at));
    }
    // The map is ordered by file id, not by time, so the values need sorting before the first,
    // last and percentile entries are picked.
    std::sort(times.begin(), times.end());
    const std::size_t burst_listings = listings(service);
    const std::size_t searches = service.count("v1.0/events/search/");
    const bool stored = stored_with_prefix(*app, "b-") == static_cast<std::size_t>(kRenames);
    cadence.cancel_long_poll_cohort();
    cadence.cancel_events_poll_task();
    cadence.cancel_dirty_worker_task();

    // This branch also covers an empty list, for which front() and back() in the other branch
    // would be undefined.
    if (times.size() < static_cast<std::size_t>(kRenames)) {
        std::printf("remote burst: %d renames over %d folders of one workspace: only %zu applied within %lld s (aim under 20 s)\n",
                    kRenames, kFolders, times.size(), static_cast<long long>(kGiveUp.count()));
    } else {
        const double last = times.back();
        // With 1,000 sorted times the percentiles are the entries at index 500 and index 900.
        std::printf("remote burst: %d renames over %d folders of one workspace: last applied locally after %.1f s (aim under 20 s); "
                    "first %.1f s, p50 %.1f s, p90 %.1f s\n",
                    kRenames, kFolders, last, times.front(), times[times.size() / 2], times[times.size() * 9 / 10]);
        std::printf("reference: the same renames through one whole-container listing %.2f s; burst/reference %.1fx\n", reference,
                    last / reference);
    }
    std::printf("requests over the burst: %zu folder listings (pages included), %zu events searches; rows stored: %s\n", burst_listings,
                searches, stored ? "all renamed" : "NOT ALL RENAMED");
    api::install_api_context(nullptr);
    service.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The exit code depends on completeness: all renames handed on and stored. Missing the 20 s
    // aim is visible in the output but does not fail the run.
    return times.size() == static_cast<std::size_t>(kRenames) && stored ? 0 : 1;
}
