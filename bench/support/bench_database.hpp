// A fresh per-user database file in a temp folder, and the rows of an organisation with its
// workspaces, for the benchmarks that read an account's views.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/support/process.hpp"
#include "db/connection.hpp"
#include "db/database.hpp"

namespace quilta::bench {

struct BenchDatabase {
    std::filesystem::path dir;
    std::optional<db::DbPool> pool;
    explicit BenchDatabase(const std::string& tag) : dir(make_temp_folder("quilta-bench-" + tag)) {
        if (dir.empty()) std::abort();  // nothing to measure without a folder
        auto p = db::init_database(dir / "sync_v1.db");
        if (!p) std::abort();
        pool.emplace(std::move(*p));
    }
    ~BenchDatabase() {
        pool.reset();
        std::filesystem::remove_all(dir);
    }
};

// Organisation "o1" (domain "acme", "Acme") and its workspaces "w0".. named "Docs 0"..
inline VoidResult insert_org_with_workspaces(db::DbConnection& c, int workspaces) {
    if (auto ok = c.exec("INSERT INTO orgs (org_id, refreshed, domain, name) VALUES ('o1', 'r', 'acme', 'Acme')"); !ok) return ok;
    for (int w = 0; w < workspaces; ++w) {
        auto ok = c.exec("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                         "intelligence, org_domain) VALUES ('w" + std::to_string(w) + "', 'r', 'docs', 'Docs " +
                         std::to_string(w) + "', 'x', 'x', 0, 'acme')");
        if (!ok) return ok;
    }
    return {};
}

// A live workspace file: file_id, workspace_id, name, parent.
inline constexpr const char* kInsertWorkspaceFile =
    "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, modified, size, hash, "
    "hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES (?, ?, 'r', ?, ?, 'v', 'c', 'm', 1, 'h', 'md5', "
    "'text/plain', 'text', 0, 0, 0)";

}  // namespace quilta::bench
