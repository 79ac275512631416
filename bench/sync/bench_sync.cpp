// Add emission for a stored tree of 100,000 files (10 per folder, 4 folder levels) against the
// same single-row lookups stepped through the C API with prepared statements, in the same run:
// - in a workspace: the file row, its four folders, the workspace and its organisation;
// - in a share among 20 visible shares: the file row, its four folders and, per share step, the
//   share list's three statements (joined workspaces, joined shares, organisation visibility).
// Prints the best of a few rounds and the ratios. The files live in /dev/shm when it is there.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/process.hpp"
#include "db/database.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/shares.hpp"
#include "sync/diff_emit/changes.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;

// This count has to stay at ten times the deepest folder level of seed_tree, 10,000 * 10, for
// files to fill the leaf folders exactly.
constexpr int kFiles = 100'000;
constexpr int kRounds = 2;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// mkdtemp replaces the X characters inside tmpl itself, so the string returned is the folder's
// real path. If /dev/shm is missing or the call fails, the ordinary temp folder is used.
fs::path make_folder() {
    if (fs::is_directory("/dev/shm")) {
        std::string tmpl = "/dev/shm/quilta-bench-sync-XXXXXX";
        if (::mkdtemp(tmpl.data())) return tmpl;
    }
    return bench::make_temp_folder("quilta-bench-sync");
}

void must(db::DbConnection& conn, const std::string& sql) {
    if (auto ok = conn.exec(sql); !ok) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), ok.error().message.c_str());
        std::abort();
    }
}

// Folders "<p>1_<j>" .. "<p>4_<j>" (10, 100, 1,000, 10,000) and files "<p>x<j>", 10 per leaf folder.
void seed_tree(db::DbConnection& conn, const std::string& kind, const std::string& container, const std::string& p) {
    // kind is pasted into the table names, "workspace_folders" or "share_folders", and also
    // selects the container column, so no values other than these two kinds fit.
    const std::string col = kind == "workspace" ? "workspace_id" : "share_id";
    // Each level holds ten times the folders of the one above, and folder i hangs under folder i /
    // 10 there: w3_456 is in w2_45, which is in w1_4. Level 1 has the container itself as parent.
    for (int level = 1, count = 10; level <= 4; ++level, count *= 10) {
        const std::string parent = level == 1 ? fmt::format("'{}'", container) : fmt::format("'{}{}_' || (i / 10)", p, level - 1);
        must(conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                               "INSERT INTO {1}_folders (folder_id, {2}, refreshed, name, parent, version, created, modified, "
                               "restricted, dmca, locked) SELECT '{3}{4}_' || i, '{5}', 'r', 'Folder ' || i, {6}, 'v', 'c', "
                               "'m', 0, 0, 0 FROM n",
                               count - 1, kind, col, p, level, container, parent));
    }
    // File i goes into leaf folder i / 10, so wx45678 sits in w4_4567, and leaf folder 4567 holds
    // files 45670 to 45679.
    must(conn, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                           "INSERT INTO {1}_files (file_id, {2}, refreshed, name, parent, version, created, modified, size, "
                           "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) SELECT '{3}x' || i, '{4}', "
                           "'r', 'Report ' || i || '.pdf', '{3}4_' || (i / 10), 'v', '2026-01-02T03:04:05Z', "
                           "'2026-02-03T04:05:06Z', i, 'h', 'sha', 'application/pdf', 'document', 0, 0, 0 FROM n",
                           kFiles - 1, kind, col, p, container));
}

void seed(db::DbConnection& conn) {
    must(conn, "INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('O1', 'r', 'acme', 'Acme')");
    must(conn, "INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
               "intelligence, user_status, org_domain) VALUES ('W1', 'r', 'design', 'Design', 'p', 'p', 0, 'joined', 'acme')");
    // Only S10 gets a tree. The other 19 shares are there so that the share list statements return
    // a realistic number of rows. The doubled braces are fmt escapes and reach the database as
    // '{}'.
    for (int s = 0; s < 20; ++s)
        must(conn, fmt::format("INSERT INTO shares (share_id, refreshed, title, custom_name, access_options, storage_mode, "
                               "share_category, display_type, share_level, share_type, notify, closed, archived, is_orphaned, "
                               "download_enabled, workspace_style, guest_chat_enabled, intelligence, background_image, "
                               "capabilities, activity_tracking, comments, event_flow, filesystem, invite, "
                               "member_visibility, multiplayer, user_status, parent_org) VALUES ('S{0}', 'r', 'Share {0}', "
                               "'', 'a', 's', 'c', 'd', 'l', 't', 'n', 0, 0, 0, 1, 0, 0, 0, '', '{{}}', '{{}}', '{{}}', "
                               "'{{}}', '{{}}', '{{}}', '{{}}', '{{}}', 'joined', 'O1')",
                               s));
    seed_tree(conn, "workspace", "W1", "w");
    seed_tree(conn, "share", "S10", "s");
}

// Holds one statement that is prepared once and run again for each file, so the reference does not
// pay for parsing SQL on each lookup. It owns the handle and finalizes it at the end of
// reference().
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
    }
    ~Stmt() { sqlite3_finalize(s); }
    // Every row of the statement with `bind` bound, each column's text fetched; the last row's
    // column `want` is returned.
    std::string rows(const std::string& bind, int want = -1) {
        // SQLite rejects a bind on a statement that has been stepped and not reset, so the reset
        // comes first. It does not clear earlier bindings. An empty bind is meant for the
        // statements without a parameter.
        sqlite3_reset(s);
        if (!bind.empty()) sqlite3_bind_text(s, 1, bind.data(), static_cast<int>(bind.size()), SQLITE_TRANSIENT);
        std::string out;
        while (sqlite3_step(s) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                // A NULL column gives a null pointer, so out keeps its earlier value then. The
                // byte count is asked for after the text, which is the order SQLite documents for
                // getting the length of that text.
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                if (c == want && p) out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
            }
        return out;
    }
};

// The lookups one Add costs, stepped by hand: the file row, then each folder up to the container.
std::size_t reference(sqlite3* db, const std::string& kind, const std::string& p, bool share) {
    // The statements use SELECT *, so the positions passed to rows() follow the column order of
    // the tables: 5 has to be parent and 21 org_domain. A schema change that moves them breaks the
    // walk.
    Stmt file(db, fmt::format("SELECT * FROM {}_files WHERE file_id = ?", kind));
    Stmt folder(db, fmt::format("SELECT * FROM {}_folders WHERE folder_id = ?", kind));
    Stmt ws(db, "SELECT * FROM workspaces WHERE workspace_id = ?");
    Stmt org(db, "SELECT * FROM orgs WHERE domain = ?");
    Stmt joined(db, "SELECT workspace_id FROM workspaces WHERE user_status = 'joined'");
    Stmt shares(db, "SELECT * FROM shares WHERE user_status = 'joined'");
    Stmt visibility(db, "SELECT org_id, visible FROM orgs");
    std::size_t found = 0;
    for (int i = 0; i < kFiles; ++i) {
        std::string parent = file.rows(fmt::format("{}x{}", p, i), 5);
        // The file row gives the leaf folder, and four steps then reach the container: w4_4567,
        // w3_456, w2_45, w1_4, W1. The final parent is thus the workspace id that ws looks up
        // next.
        for (int level = 0; level < 4; ++level) parent = folder.rows(parent, 5);
        if (share) {
            joined.rows("");
            shares.rows("");
            visibility.rows("");
        } else {
            org.rows(ws.rows(parent, 21));
        }
        // A walk that ends with an empty id is not counted, so main can tell when the lookups did
        // not get through.
        found += !parent.empty();
    }
    return found;
}

// Builds one Added change per file and lets the emitter turn them into operations. Building the
// list is inside the time main measures.
std::size_t ours(db::DbConnection& conn, const std::string& p, bool share) {
    std::vector<sync::FileChange> changes;
    changes.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) changes.push_back({sync::FileChange::Added{fmt::format("{}x{}", p, i)}});
    // Stands where the emitter expects the storing step, but just hands over the prepared changes.
    // The rows are already in the database, so no writing of files is measured.
    sync::PersistFilesStep persist = [&] { return Result<sync::PersistedFiles>(sync::PersistedFiles{changes, false}); };
    stored::PlaceholderOpSink sink;
    auto stored = share ? sync::emit_share_file_diffs(conn, "S10", persist, sink)
                        : sync::emit_workspace_file_diffs(conn, "W1", persist, sink);
    if (!stored) std::abort();
    // The number of drained operations is the result; main expects one per file.
    return stored::drain_placeholder_op_sink(sink).size();
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured
    const fs::path dir = make_folder();
    {
        // The pool and the connection live in this block, so they are destroyed before the folder
        // with the database file is deleted.
        auto pool = db::init_database(dir / "sync_v1.db");
        if (!pool) std::abort();
        auto conn = pool->get();
        if (!conn) std::abort();
        seed(*conn);
        std::printf("files in %s\n", dir.parent_path().c_str());
        for (bool share : {false, true}) {
            const std::string kind = share ? "share" : "workspace", p = share ? "s" : "w";
            double best_ours = 1e18, best_ref = 1e18;
            std::size_t ops = 0, found = 0;
            for (int round = 0; round < kRounds; ++round) {
                auto start = Clock::now();
                // The raw lookups run on the handle of the same connection the emitter uses, so
                // both sides share its settings and page cache.
                found = reference(conn->handle(), kind, p, share);
                best_ref = std::min(best_ref, ms_since(start));
                start = Clock::now();
                ops = ours(*conn, p, share);
                best_ours = std::min(best_ours, ms_since(start));
            }
            // A ratio means something only when both sides did the full work: 100,000 operations
            // emitted and 100,000 walks completed. Any other count ends the run before it prints.
            if (ops != static_cast<std::size_t>(kFiles) || found != ops) std::abort();
            std::printf("Add emission, %d files in a %s (10 per folder, 4 levels%s), best of %d:\n", kFiles, kind.c_str(),
                        share ? ", 20 visible shares" : "", kRounds);
            std::printf("  %-44s %9.1f ms\n", "single-row lookups, C API, prepared", best_ref);
            std::printf("  %-44s %9.1f ms\n", share ? "emit_share_file_diffs" : "emit_workspace_file_diffs", best_ours);
            // A value of 1.20 means the emitter took 20 percent longer than the bare lookups. The
            // aim is printed but not enforced, so the exit code stays 0 above it.
            std::printf("  ratio emitter / lookups: %.2f (aim: within 1.5)\n", best_ours / best_ref);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
