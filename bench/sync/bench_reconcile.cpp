// The end-of-cycle passes over 20,000 placeholders (200 folders of 100 files in one listed
// workspace, every item stored): the placeholder reconciliation and the local sweep, each against
// `find` over the same backing folder in the same run (aim: within 3x). Prints the best of a few
// rounds and the ratios; nothing is to be changed, so both passes find the tree in step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "bench/support/process.hpp"
#include "bench/support/sync_root.hpp"
#include "db/database.hpp"
#include "local/watcher.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "sync/local_sweep.hpp"
#include "sync/reconcile_placeholders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

// These two counts tie the stored rows to the placeholders. File i belongs to folder i /
// kFilesPerFolder and is named after i % kFilesPerFolder, and both sides have to follow that split
// or the passes would find differences.
constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// std::exit does not unwind main, so its locals are not destroyed and the closing cleanup is
// skipped when a step fails.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void must(db::DbConnection& conn, const std::string& sql) {
    if (auto ok = conn.exec(sql); !ok) die(sql + ": " + ok.error().message);
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The size of 10 for a file repeats the size written to workspace_files in main, and the identity
// carries the row's id behind a prefix, as in "wsfile:f12345". Change either one together with the
// SQL.
cf::PlaceholderCreateInfo record(const std::string& name, const std::string& identity, bool folder) {
    cf::PlaceholderCreateInfo r;
    r.relative_file_name = name;
    r.file_attributes = folder ? cf::attributes::kDirectory : cf::attributes::kNormal;
    r.file_size = folder ? 0 : 10;
    r.file_identity = bytes(identity);
    r.flags = cf::create_flags::kMarkInSync;
    return r;
}

// Names in the records are relative to dir, so dir has to exist already. This is why main creates
// the tree from the top down, one call per directory.
void create(const fs::path& dir, std::vector<cf::PlaceholderCreateInfo> records) {
    if (auto made = cf::CfCreatePlaceholders(dir.string(), records, 0, nullptr); !made) die("create: " + made.error().text());
}

}  // namespace

int main() {
    log::Capture quiet(log::Level::Error);  // keeps the passes' lines off the output
    const auto dir = bench::make_temp_folder("quilta-bench-reconcile");
    if (dir.empty()) die("cannot make a temp folder");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // HOME and the two XDG variables already point into the temp folder here, so a lookup that
    // reads them lands there and not in the user's own folders.
    const auto root = base::default_sync_root_path();
    fs::create_directories(root);
    cf::LayerConfig config;
    config.registry_dir = dir / "layer" / "registry";
    config.backing_parent = dir / "layer" / "backing";
    // CfCreatePlaceholders and BackingPathOf take no layer argument and rely on the installed one.
    // The layer is therefore installed, and the sync root registered with it, before the first
    // placeholder is made.
    auto layer = std::make_shared<cf::Layer>(config);
    cf::Layer::install(layer);
    if (auto reg = layer->register_sync_root(bench::sync_root_info(root)); !reg) die("register: " + reg.error().text());
    auto pool = db::init_database(dir / "sync_v1.db");
    if (!pool) die(pool.error().message);
    auto app = std::make_shared<state::AppState>();
    app->set_db_pool(std::move(*pool));
    {
        auto conn = app->get_db_connection();
        must(*conn,
             "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1);"
             "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
             "intelligence, user_status, org_domain, last_sync_activity) VALUES ('W1', 'r', 'Design', 'Design', 'x', "
             "'x', 0, 'joined', 'acme.example', '2025-01-01T00:00:00.000000Z');"
             "INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1');");
        // The recursive part adds i + 1 while i < 199, so n runs from 0 to 199 and gives the 200
        // rows d0 to d199, each directly under W1.
        must(*conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                                "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
                                "created, modified, restricted, dmca, locked) SELECT 'd' || i, 'W1', 'r', 'Folder ' || i, "
                                "'W1', 'v', 'c', 'm', 0, 0, 0 FROM n",
                                kFolders - 1));
        // Integer division and remainder place each file: i = 12345 becomes f12345, named "file
        // 45.txt", with parent d123. The upper bound is 200 * 100 - 1 = 19,999.
        must(*conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                                "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, "
                                "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) "
                                "SELECT 'f' || i, 'W1', 'r', 'file ' || (i % {1}) || '.txt', 'd' || (i / {1}), 'v', 'c', "
                                "'m', 10, 'h', 'md5', 'text/plain', 'text', 0, 0, 0 FROM n",
                                kFolders * kFilesPerFolder - 1, kFilesPerFolder));
    }
    create(root, {record("Acme", "org:o1", true), record("Shared with me", "shares", true)});
    create(root / "Acme", {record("Design", "ws:W1", true)});
    const auto ws = root / "Acme" / "Design";
    std::vector<cf::PlaceholderCreateInfo> folders;
    for (int d = 0; d < kFolders; ++d) folders.push_back(record(fmt::format("Folder {}", d), fmt::format("wsf:d{}", d), true));
    create(ws, folders);
    for (int d = 0; d < kFolders; ++d) {
        // The file id is rebuilt as d * kFilesPerFolder + f, the inverse of the split in the SQL:
        // folder 123 and file 45 give f12345 again.
        std::vector<cf::PlaceholderCreateInfo> files;
        for (int f = 0; f < kFilesPerFolder; ++f)
            files.push_back(record(fmt::format("file {}.txt", f), fmt::format("wsfile:f{}", d * kFilesPerFolder + f), false));
        create(ws / fmt::format("Folder {}", d), files);
    }
    const auto backing = cf::BackingPathOf(root.string());
    if (!backing) die("backing: " + backing.error().text());

    sync::LocalSweepHooks hooks = local::sweep_hooks(cloud_filter::ProviderApp{app, nullptr});
    std::size_t changes = 0;
    // The starting values are far above a real round, so the first std::min replaces them.
    double find_s = 1e9, reconcile_s = 1e9, sweep_s = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bool ok = true;
        find_s = std::min(find_s, bench::seconds_of([&] { return bench::run_quietly({"find", backing->string()}); }, ok));
        if (!ok) die("find failed");
        auto start = Clock::now();
        {
            // Taking the connection is part of the measured time. The inner block ends its use
            // before the clock is read and before the sweep starts.
            auto conn = app->get_db_connection();
            std::vector<cloud_filter::PlaceholderOp> ops;
            // Operations can come out by two ways, handed to the callback or left in ops. Both are
            // added to changes, so a difference shows up whichever way it takes.
            sync::reconcile_placeholder_tree(*conn, {true, true, true}, ops, [&](auto first) { changes += first.size(); });
            changes += ops.size();
        }
        reconcile_s = std::min(reconcile_s, seconds_since(start));
        start = Clock::now();
        const auto counts = rt::block_on(sync::run_local_sweep(*app, hooks));
        sweep_s = std::min(sweep_s, seconds_since(start));
        // Items skipped as busy or not ready count as changes too, and the sum runs over every
        // round. One such item in one round is enough to make the exit code 1.
        changes += counts.dispatched + counts.skipped_busy + counts.skipped_not_ready;
    }
    // The figure includes the folders, 200 * 101 = 20,200, but not the workspace, the organisation
    // or "Shared with me".
    std::printf("placeholders      %d\n", kFolders * (kFilesPerFolder + 1));
    std::printf("find              %.3f s\n", find_s);
    // The ratio divides two minimums, which may come from different rounds.
    std::printf("reconciliation    %.3f s  (%.2fx find)\n", reconcile_s, reconcile_s / find_s);
    std::printf("local sweep       %.3f s  (%.2fx find)\n", sweep_s, sweep_s / find_s);
    std::printf("changes found     %zu (expected 0)\n", changes);
    // The app reference is dropped and the layer uninstalled before the folder that holds the
    // database and the backing files is deleted. With an error_code, remove_all reports a failure
    // there instead of throwing, so it cannot change the result.
    app.reset();
    cf::Layer::install(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return changes == 0 ? 0 : 1;
}
