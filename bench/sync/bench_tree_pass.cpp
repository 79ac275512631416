// One node sync pass of a 100,000-node container (1,000 folders in three levels, 99,000 files)
// from the fake service into a fresh database, against the rows it wrote (node rows and their
// creation-history rows) inserted through sqlite3_prepare_v2/bind/step into a fresh database of
// the same schema and durability, one transaction per listed folder, in the same run. Then an unchanged second
// pass, and the share pass of the same tree against the workspace pass. Prints rows per second,
// the ratios and the peak resident set above the start.
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "quilta/api/context.hpp"
#include "state/app_state.hpp"
#include "sync/share/mod.hpp"
#include "sync/workspace/mod.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

// The folders add up as 10 + 10 x 9 + 90 x 10 = 1,000, and only the 900 third-level folders hold
// files, so 900 x 110 = 99,000. Changing a factor changes the size of both the served tree and the
// reference inserts, as both are built from it.
constexpr int kLevel1 = 10, kLevel2PerParent = 9, kLevel3PerParent = 10, kFilesPerLeaf = 110;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `parent` is the id of another node, or the literal "root" at the top of the container. `folder`
// picks both the fake service call and the reference statement.
struct Node {
    std::string id, parent, name;
    bool folder;
};

// The tree's nodes in listing order of their parents: 1,000 folders and 99,000 files.
std::vector<Node> tree() {
    std::vector<Node> out;
    for (int a = 0; a < kLevel1; ++a) {
        // Each id extends its parent's id, so ids are unique over the whole tree: file 7 in leaf 1
        // of sub 2 of folder 3 is "a3b2c1f7". Names repeat between folders, ids do not.
        const auto l1 = fmt::format("a{}", a);
        // A folder is pushed before anything inside it, so whoever walks the vector meets a parent
        // ahead of its children.
        out.push_back({l1, "root", fmt::format("Folder {}", a), true});
        for (int b = 0; b < kLevel2PerParent; ++b) {
            const auto l2 = fmt::format("{}b{}", l1, b);
            out.push_back({l2, l1, fmt::format("Sub {}", b), true});
            for (int c = 0; c < kLevel3PerParent; ++c) {
                const auto l3 = fmt::format("{}c{}", l2, c);
                out.push_back({l3, l2, fmt::format("Leaf {}", c), true});
                for (int f = 0; f < kFilesPerLeaf; ++f) out.push_back({fmt::format("{}f{}", l3, f), l3, fmt::format("doc-{}.txt", f), false});
            }
        }
    }
    return out;
}

// One check serves open, prepare, exec and step: a finished INSERT returns SQLITE_DONE rather than
// SQLITE_OK, so both must pass. Anything but these and SQLITE_ROW ends the run with exit code 1.
void must(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The same rows written straight through the C API, one transaction per listed folder. `pragmas`
// picks the durability: the program's own (WAL, every commit synced), or WAL with the sync only at
// checkpoints, which no connection of the program uses and so only shows what syncing costs.
std::size_t reference_insert(const fs::path& path, const std::vector<Node>& nodes, const char* pragmas) {
    sqlite3* db = nullptr;
    must(sqlite3_open(path.c_str(), &db), db, "open");
    sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
    sqlite3_stmt *folder = nullptr, *file = nullptr, *history = nullptr;
    // Preparing needs the tables to exist already, so the caller creates the schema first. The
    // folder and file statements take their five parameters in the same order (id, refreshed,
    // name, parent, server id), which lets the loop bind either one with the same code.
    must(sqlite3_prepare_v2(db, "INSERT INTO workspace_folders (folder_id, workspace_id, refreshed, name, parent, version, "
                                "created, modified, restricted, dmca, locked, server_folder_id, change_seq, seen_in_listing) "
                                "VALUES (?, 'WB', ?, ?, ?, '1', 'c', 'm', 0, 0, 0, ?, 1, 1)", -1, &folder, nullptr), db, "prep");
    must(sqlite3_prepare_v2(db, "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, "
                                "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked, node_type, "
                                "server_file_id, change_seq, seen_in_listing) VALUES (?, 'WB', ?, ?, ?, '1', 'c', 'm', 7, 'h', "
                                "'sha256', 'application/octet-stream', 'binary', 0, 0, 0, 'file', ?, 1, 1)", -1, &file, nullptr),
         db, "prep");
    must(sqlite3_prepare_v2(db, "INSERT INTO file_history (node_kind, local_id, server_id, workspace_id, change_type, origin, "
                                "change_data, created) VALUES (?, ?, ?, 'WB', 1, 2, ?, 'now')", -1, &history, nullptr),
         db, "prep");
    std::size_t rows = 0;
    std::string current_parent;
    bool open = false;
    for (const auto& n : nodes) {
        // A transaction covers a run of neighbouring nodes with the same parent, so the order of
        // `nodes` decides the number of commits. The 110 files of one leaf, for example, go in
        // together as 220 rows. `current_parent` starts empty, which matches no node, so the first
        // node always opens a transaction.
        if (n.parent != current_parent) {
            if (open) must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
            must(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
            open = true;
            current_parent = n.parent;
        }
        sqlite3_stmt* s = n.folder ? folder : file;
        // The node row of a top-level entry stores the container's id as its parent, while the
        // history text below keeps "root" from `n.parent`.
        const std::string parent = n.parent == "root" ? "WB" : n.parent;
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the strings may change or go
        // away afterwards. SQLITE_STATIC is kept for literals, which outlive the statement.
        sqlite3_bind_text(s, 1, n.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, "2027-01-01T00:00:00+00:00", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, n.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, n.id.c_str(), -1, SQLITE_TRANSIENT);
        must(sqlite3_step(s), db, "step");
        // A stepped statement must be reset before it can be bound again. Reset keeps the old
        // bindings, which does no harm here because all five are bound anew for each node.
        sqlite3_reset(s);
        // Doubled braces print as single ones, so folder a0 gives
        // {"kind":"created","reason":"remote_add","name":"Folder 0","parent_id":"root"}. Names go
        // in without JSON escaping, so the names made by `tree` must stay free of quotes and
        // backslashes.
        const auto data = fmt::format(R"({{"kind":"created","reason":"remote_add","name":"{}","parent_id":"{}"}})", n.name, n.parent);
        sqlite3_bind_text(history, 1, n.folder ? "folder" : "file", -1, SQLITE_STATIC);
        sqlite3_bind_text(history, 2, n.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(history, 3, n.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(history, 4, data.c_str(), -1, SQLITE_TRANSIENT);
        must(sqlite3_step(history), db, "step");
        sqlite3_reset(history);
        // One node row and one history row, so the full tree counts 200,000; `stored_rows` counts
        // the same two kinds for the passes.
        rows += 2;
    }
    // The loop commits only when the parent changes, so the last run is still open here. With no
    // nodes nothing was begun and there is nothing to commit.
    if (open) must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some. Closing the last connection also checkpoints the WAL, and the caller's clock
    // includes that.
    for (auto* s : {folder, file, history}) sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

// Nothing here deletes an existing file: the database is fresh only because each caller passes a
// new name inside the run's temporary folder.
db::DbPool fresh_pool(const fs::path& path) {
    auto pool = db::init_database(path);
    if (!pool) {
        std::fprintf(stderr, "database: %s\n", pool.error().message.c_str());
        std::exit(1);
    }
    return std::move(*pool);
}

// `kind` becomes part of the table names, which cannot be bound as parameters, so it must be
// "workspace" or "share". file_history is counted whole, whichever container its rows belong to,
// so a workspace pass and a share pass need separate databases. The seeded rows lie in other
// tables and are not counted.
std::size_t stored_rows(state::AppState& app, const char* kind) {
    auto conn = app.get_db_connection();
    SQLite::Statement q(conn->db(), fmt::format("SELECT (SELECT COUNT(*) FROM {0}_files) + (SELECT COUNT(*) FROM {0}_folders) "
                                                "+ (SELECT COUNT(*) FROM file_history)",
                                                kind));
    // A SELECT of scalar subqueries gives exactly one row, so one step is enough, even over empty
    // tables.
    q.executeStep();
    return static_cast<std::size_t>(q.getColumn(0).getInt64());
}

// The container's own rows, so every listed node resolves to a path and yields its operation.
void seed_containers(state::AppState& app) {
    // Both containers go into each database, so the same seed serves the workspace run and the
    // share run. The workspace's org_domain repeats the domain of the org inserted before it.
    auto conn = app.get_db_connection();
    for (const char* sql : {
             "INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES ('o1', 'r', 'acme.example', 'Acme', 1)",
             "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, intelligence, "
             "user_status, org_domain) VALUES ('WB', 'r', 'f', 'Big', 'p', 'p', 0, 'joined', 'acme.example')",
             "INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, share_category, "
             "display_type, share_level, share_type, notify, closed, archived, is_orphaned, download_enabled, workspace_style, "
             "guest_chat_enabled, intelligence, background_image, capabilities, activity_tracking, comments, event_flow, "
             "filesystem, invite, member_visibility, multiplayer, user_status) VALUES ('SB', 'r', 'Big share', '', 'a', 's', "
             "'c', 'd', 'l', 't', 'n', 0, 0, 0, 1, 0, 0, 0, '', '{}', '{}', '{}', '{}', '{}', '{}', '{}', '{}', 'joined')"}) {
        if (auto ok = conn->exec(sql); !ok) {
            std::fprintf(stderr, "seed: %s\n", ok.error().message.c_str());
            std::exit(1);
        }
    }
}

struct Pass {
    double seconds = 0;
    bool complete = false;
    std::size_t operations = 0;
};

Pass pass(state::AppState& app, bool share, const std::string& id) {
    auto conn = app.get_db_connection();
    // The clock starts after the connection is taken and stops once `block_on` has returned the
    // finished outcome, so only the sync itself is timed.
    const auto start = Clock::now();
    auto outcome = share ? rt::block_on(sync::sync_share_nodes(app, *conn, id)) : rt::block_on(sync::sync_workspace_nodes(app, *conn, id));
    return {seconds_since(start), outcome.complete, outcome.placeholder_ops.size()};
}

}  // namespace

int main() {
    const auto nodes = tree();
    int port = 0;
    fake::ServiceOptions so;
    so.keep_alive_secs = 5;
    const pid_t child = bench::start_child_service(so, [&](fake::FakeService& service) {
        auto storage = fake::install_storage_handlers(service);
        std::lock_guard lock(storage->mutex);
        // Both containers get the same tree, which makes the share and workspace rates comparable.
        for (const char* word : {"workspace", "share"}) {
            const std::string container = std::string(word) == "share" ? "SB" : "WB";
            for (const auto& n : nodes) {
                // Size 7 and hash "h" are the values the reference INSERT spells out, so keep the
                // two in step.
                if (n.folder) storage->add_folder(word, container, n.parent, n.id, n.name);
                else storage->add_file(word, container, n.parent, n.id, n.name, 7, "h");
            }
        }
    }, port);

    const fs::path dir = bench::make_temp_folder("quilta-bench-tree-pass");
    api::ApiConfig config;
    // `port` is filled in by starting the service, so the client can be configured only after
    // that.
    config.api_base_url = fmt::format("http://127.0.0.1:{}/", port);
    config.web_base_url = config.api_base_url;
    api::install_api_context(std::make_shared<api::ApiContext>(config));
    // The baseline is read with the node list and the API context already in memory, so they do
    // not count as growth. The peak is then reset to forget anything higher reached during setup.
    const long rss_start = bench::current_rss_kib();
    bench::reset_peak_rss();

    auto app = std::make_shared<state::AppState>();
    app->set_db_pool(fresh_pool(dir / "workspace.db"));
    state::AuthSession session{"tok", std::chrono::system_clock::now() + std::chrono::hours(1), "u", "u@example.com", "r"};
    app->replace_auth_session_if_unchanged(std::nullopt, session);
    seed_containers(*app);

    // The order matters: the rows and the peak are read before the second pass, so both belong to
    // the first pass over an empty database, and the second pass then finds the stored tree
    // unchanged.
    const auto first = pass(*app, false, "WB");
    const std::size_t ws_rows = stored_rows(*app, "workspace");
    const long rss_peak = bench::peak_rss_kib();
    const auto second = pass(*app, false, "WB");

    // The share pass gets its own state and database, so it also starts empty and its history rows
    // are not mixed with the workspace's.
    auto share_app = std::make_shared<state::AppState>();
    share_app->set_db_pool(fresh_pool(dir / "share.db"));
    share_app->replace_auth_session_if_unchanged(std::nullopt, session);
    seed_containers(*share_app);
    const auto share = pass(*share_app, true, "SB");
    const std::size_t share_rows = stored_rows(*share_app, "share");

    { auto schema = fresh_pool(dir / "reference.db"); }
    // The schema comes from a pool that has gone out of scope before the clock starts. The
    // reference time therefore covers opening, preparing, inserting and closing, but not creating
    // tables.
    const auto ref_start = Clock::now();
    const std::size_t ref_rows = reference_insert(dir / "reference.db", nodes, "PRAGMA journal_mode=WAL");
    const double ref_seconds = seconds_since(ref_start);
    { auto schema = fresh_pool(dir / "reference-unsynced.db"); }
    const auto unsynced_start = Clock::now();
    const std::size_t unsynced_rows =
        reference_insert(dir / "reference-unsynced.db", nodes, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
    const double unsynced_rate = static_cast<double>(unsynced_rows) / seconds_since(unsynced_start);

    // Rates rather than times are compared, so differing row counts do not skew the ratios. For
    // example, 200,000 rows in 4 s are 50,000 rows/s, and against a reference of 80,000 rows/s the
    // ratio is 0.625, above the aim of 0.5.
    const double ws_rate = static_cast<double>(ws_rows) / first.seconds;
    const double ref_rate = static_cast<double>(ref_rows) / ref_seconds;
    const double share_rate = static_cast<double>(share_rows) / share.seconds;
    std::printf("workspace pass: %zu rows in %.2f s (%.0f rows/s, complete %d, %zu operations)\n", ws_rows, first.seconds, ws_rate,
                first.complete, first.operations);
    std::printf("reference inserts: %zu rows in %.2f s (%.0f rows/s)\n", ref_rows, ref_seconds, ref_rate);
    std::printf("ratio workspace/reference: %.3f (aim >= 0.5)\n", ws_rate / ref_rate);
    std::printf("reference without a sync per commit: %.0f rows/s, ratio workspace/it %.3f\n", unsynced_rate,
                ws_rate / unsynced_rate);
    // This figure divides times, not rates, so here a lower value is better.
    std::printf("unchanged second pass: %.2f s (%.2f of the first, complete %d)\n", second.seconds, second.seconds / first.seconds,
                second.complete);
    std::printf("share pass: %zu rows in %.2f s (%.0f rows/s, complete %d, %zu operations)\n", share_rows, share.seconds, share_rate,
                share.complete, share.operations);
    std::printf("ratio share/workspace: %.3f (aim >= 0.8)\n", share_rate / ws_rate);
    std::printf("peak RSS above start: %ld KiB\n", rss_peak - rss_start);

    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // With an error code, a failed removal does not throw. The aims are only printed, so missing
    // one leaves the exit code at 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
