// A child process writes 10,000 files of 4 KiB into one workspace folder through the mount; the
// time runs until every file has its row, its upload job and its placeholder (the watch's 200 ms
// quiet period included). References in the same run: the same creates in a plain folder on the
// same disk, the same creates through the mount with no watch running (into another workspace),
// and 10,000 bare one-row immediate transactions on the same database.
// Reported: the four times and how long the child's writes through the watched mount took,
// `vs_plain`, `vs_mount_only` and `vs_transactions` (ours / reference; aim for the last: within
// 2x), the resident memory above the start (aim: under 64 MiB), `recorded` and
// `dispatch_failures` (aim: 10,000 and 0). Every written file's stored bytes and staged copy are
// checked by SHA-256 against the bytes written.
// Skipped, with the reason, where /dev/fuse is absent or mounting is not permitted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/process.hpp"
#include "bench/support/sync_root.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "db/database.hpp"
#include "local/tree.hpp"
#include "local/watcher.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "quilta/storage/download_cache.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10'000;
constexpr std::size_t kFileSize = 4096;

// The bytes of every file written.
std::string file_block() {
    std::string block(kFileSize, '\0');
    for (std::size_t i = 0; i < kFileSize; ++i) block[i] = static_cast<char>('a' + i % 26);
    return block;
}

// Writes the files from a child process, as a program would; true when all were written.
bool write_files_in_child(const fs::path& dir) {
    const auto block = file_block();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        for (int i = 0; i < kFiles; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s/f%05d.bin", dir.c_str(), i);
            const int fd = ::open(name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::_Exit(1);
            ::close(fd);
        }
        std::_Exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string digest_of(const fs::path& path) {
    auto d = state::hash_local_file(path, "sha256");
    return d ? *d : "unreadable: " + d.error();
}

std::int64_t count(db::DbConnection& conn, const std::string& sql) {
    auto s = conn.prepare(sql);
    return s->executeStep() ? s->getColumn(0).getInt64() : -1;
}

void BM_NewFilesThroughTheMountVersusPlainAndTransactions(benchmark::State& state) {
    if (auto why = bench::fuse_missing_reason(); !why.empty()) return state.SkipWithError(why.c_str());
    const auto dir = bench::make_temp_folder("quilta-local-bench");
    if (dir.empty()) return state.SkipWithError("cannot make a temp folder");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto root = base::default_sync_root_path();
    fs::create_directories(root);
    fs::create_directories(dir / "plain");

    cf::LayerConfig config;
    config.registry_dir = dir / "layer" / "registry";
    config.backing_parent = dir / "layer" / "backing";
    auto layer = std::make_shared<cf::Layer>(config);
    cf::Layer::install(layer);
    if (auto reg = layer->register_sync_root(bench::sync_root_info(root)); !reg)
        return state.SkipWithError(("register: " + reg.error().text()).c_str());
    auto pool = db::init_database(dir / "sync_v1.db");
    if (!pool) return state.SkipWithError(pool.error().message.c_str());
    auto app = std::make_shared<state::AppState>();
    app->set_db_pool(std::move(*pool));
    {
        auto conn = app->get_db_connection();
        auto seeded = conn->exec(
            "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1);"
            "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
            "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'Design', 'Design', 'x', 'x', 0, 'joined', "
            "'acme.example');"
            "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
            "intelligence, user_status, org_domain) VALUES ('W2', 'r', 'Other', 'Other', 'x', 'x', 0, 'joined', "
            "'acme.example');"
            "INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1');"
            "CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
        if (!seeded) return state.SkipWithError(seeded.error().message.c_str());
    }
    storage::DownloadCacheState cache;
    cloud_filter::ConnectOptions options;
    options.operations = std::make_shared<cloud_filter::ProviderCallbacks>(nullptr, cloud_filter::HydrationOptions{{}, &cache});
    // Reference: the same writes through the mount with no watch, into another workspace, so
    // what the mount itself costs shows apart from what recording the files adds.
    double mount_only = 0;
    {
        auto bare = cloud_filter::connect_provider(cloud_filter::ProviderApp{app, nullptr}, options);
        if (!bare) return state.SkipWithError(("mounting is not permitted here: " + bare.error().message).c_str());
        const auto other = root / "Acme" / "Other";
        // This process never reads through the mount it serves: a child lists it.
        if (!bench::run_quietly({"ls", "-R", root.string()}) || !bench::run_quietly({"test", "-d", other.string()}))
            return state.SkipWithError("the other workspace folder does not list");
        const auto start = Clock::now();
        if (!write_files_in_child(other)) return state.SkipWithError("the writes through the bare mount failed");
        mount_only = std::chrono::duration<double>(Clock::now() - start).count();
        bare->reset();
    }
    options.watcher = local::watcher_pipeline();
    auto handle = cloud_filter::connect_provider(cloud_filter::ProviderApp{app, nullptr}, options);
    if (!handle) return state.SkipWithError(("mounting is not permitted here: " + handle.error().message).c_str());
    const auto folder = root / "Acme" / "Design";
    if (!bench::run_quietly({"ls", "-R", root.string()}) || !bench::run_quietly({"test", "-d", folder.string()}))
        return state.SkipWithError("the workspace folder does not list");

    const auto expected_path = dir / "expected.bin";
    if (!(std::ofstream(expected_path, std::ios::binary) << file_block())) return state.SkipWithError("cannot write the expected bytes");
    const auto expected = digest_of(expected_path);
    bool exact = true;
    log::Capture failures(log::Level::Error);
    double ours = 0, plain = 0, transactions = 0, writes = 0;
    std::int64_t recorded = 0;
    long above_start_kib = 0;
    for (auto _ : state) {
        // Reference: bare one-row immediate transactions.
        auto conn = app->get_db_connection();
        auto start = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
            (void)conn->exec("BEGIN IMMEDIATE");
            (void)conn->exec(fmt::format("INSERT INTO bench_rows (name) VALUES ('f{}')", i));
            (void)conn->exec("COMMIT");
        }
        transactions = std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        if (!write_files_in_child(dir / "plain")) return state.SkipWithError("the plain writes failed");
        plain = std::chrono::duration<double>(Clock::now() - start).count();

        const auto before_kib = bench::current_rss_kib();
        bench::reset_peak_rss();
        start = Clock::now();
        if (!write_files_in_child(folder)) return state.SkipWithError("the writes through the mount failed");
        writes = std::chrono::duration<double>(Clock::now() - start).count();
        const auto deadline = Clock::now() + 10min;
        // A job is written with its row: the cheap count is polled, the rows are counted once.
        while (Clock::now() < deadline && count(*conn, "SELECT count(*) FROM upload_jobs") < kFiles)
            std::this_thread::sleep_for(20ms);
        ours = std::chrono::duration<double>(Clock::now() - start).count();
        recorded = std::min(count(*conn, "SELECT count(*) FROM workspace_files WHERE file_id LIKE 'temp_%'"),
                            count(*conn, "SELECT count(*) FROM upload_jobs"));
        above_start_kib = bench::peak_rss_since_reset_kib() - before_kib;
        std::int64_t placeholders = 0;
        for (const auto& e : fs::directory_iterator(local::own_path(folder))) {
            placeholders += local::is_already_handled(folder / e.path().filename()) ? 1 : 0;
            exact = exact && digest_of(e.path()) == expected;
        }
        if (placeholders < recorded) recorded = placeholders;
        // The staged copies that go up hold the bytes written too.
        auto staged = conn->prepare("SELECT temp_file_path FROM upload_jobs");
        while (staged->executeStep()) exact = exact && digest_of(staged->getColumn(0).getString()) == expected;
    }
    if (!exact) return state.SkipWithError("a written file or its staged copy does not hold the bytes written");
    state.counters["ours_s"] = ours;
    state.counters["plain_s"] = plain;
    state.counters["writes_s"] = writes;
    state.counters["mount_only_s"] = mount_only;
    state.counters["vs_mount_only"] = mount_only > 0 ? ours / mount_only : 0;
    state.counters["transactions_s"] = transactions;
    state.counters["vs_plain"] = plain > 0 ? ours / plain : 0;
    state.counters["vs_transactions"] = transactions > 0 ? ours / transactions : 0;
    state.counters["above_start_MiB"] = static_cast<double>(above_start_kib) / 1024.0;
    state.counters["recorded"] = static_cast<double>(recorded);
    state.counters["dispatch_failures"] = static_cast<double>(failures.messages().size());

    handle->reset();
    app.reset();
    cf::Layer::install(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_NewFilesThroughTheMountVersusPlainAndTransactions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
