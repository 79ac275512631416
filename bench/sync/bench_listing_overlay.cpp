// The stored listing of one workspace folder (100 files) with the workspace's queued jobs laid over
// it: with 10,000 jobs queued on the items of another folder (one bulk rename of a photo folder)
// against the same listing with no queue, in the same run (aim: about 1x). Also the photo folder's
// own listing, which lays all 10,000 over its rows, against that folder with no queue. Prints the
// mean per listing and the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/bench_database.hpp"
#include "local/reconcile.hpp"

namespace {

using namespace quilta;
using Clock = std::chrono::steady_clock;

constexpr int kQueued = 10'000, kFolderFiles = 100;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_listing_overlay: %s\n", what.c_str());
    std::exit(1);
}

void must(db::DbConnection& conn, const std::string& sql) {
    if (auto ok = conn.exec(sql); !ok) die(sql + ": " + ok.error().message);
}

// `files` rows "<prefix><i>" under `parent`.
void insert_files(db::DbConnection& conn, const std::string& prefix, const std::string& parent, int files) {
    must(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(files) +
                   ") INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, "
                   "hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) SELECT '" + prefix + "' || i, 'w0', 'r', "
                   "'img-' || i || '.jpg', '" + parent + "', 'v', 'c', 'm', 1, 'h', 'md5', 'image/jpeg', 'image', 0, 0, 0 FROM n");
}

// Mean microseconds of one listing of `parent`, which must show `rows` items.
double mean_listing_us(db::DbConnection& conn, const std::string& parent, std::size_t rows) {
    const int rounds = rows > 1000 ? 20 : 400;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        auto listed = local::enumerate_children(conn, "w0", parent);
        if (!listed) die(listed.error().message);
        if (listed->files.size() + listed->folders.size() != rows) die("the listing of " + parent + " lost rows");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
    bench::BenchDatabase db("listing-overlay");
    auto conn = db.pool->get();
    if (!conn) die(conn.error().message);
    if (auto ok = bench::insert_org_with_workspaces(*conn, 1); !ok) die(ok.error().message);
    insert_files(*conn, "a", "docs", kFolderFiles);
    insert_files(*conn, "p", "photos", kQueued);
    const double docs_alone = mean_listing_us(*conn, "docs", kFolderFiles);
    const double photos_alone = mean_listing_us(*conn, "photos", kQueued);
    must(*conn, "INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, payload_json, "
                "status_category, created_at, updated_at) SELECT 'Rename', 'workspace', 'w0', 'file', file_id, "
                "'{\"Rename\":{\"old_name\":\"' || name || '\",\"new_name\":\"2026-' || name || '\"}}', 'active', 't', 't' "
                "FROM workspace_files WHERE parent = 'photos'");
    const double docs_queued = mean_listing_us(*conn, "docs", kFolderFiles);
    const double photos_queued = mean_listing_us(*conn, "photos", kQueued);
    std::printf("listing of a folder of %d files: %.1f us with %d jobs queued on another folder, %.1f us with none: %.2fx (aim about 1x)\n",
                kFolderFiles, docs_queued, kQueued, docs_alone, docs_queued / docs_alone);
    std::printf("listing of the folder of %d files that the %d jobs rename: %.1f us, %.1f us with none: %.2fx\n", kQueued, kQueued,
                photos_queued, photos_alone, photos_queued / photos_alone);
    return 0;
}
