// What the persist steps of files and of folders share: the tables they write, by container,
// and the helpers both batches take.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "db/helpers/settings.hpp"
#include "history/records.hpp"
#include "sync/node_sync/persist.hpp"

namespace quilta::sync::persist_detail {

using db::DbConnection;
using storage::ListedFile;
using storage::ListedFolder;

// Everything in which the workspace and share tables and their messages differ.
struct Tables {
    const char* container_type;  // "workspace" or "share"
    const char* container_column;
    const char* files;
    const char* folders;
    const char* folder_share_column;  // the folder row's own share id column
    const char* logger_name;
    const char* preserve_file;
    const char* preserve_folder;
    const char* folder_changed;
    const char* self_parented;
    const char* refresh_file_failed;
    const char* refresh_folder_failed;
    bool share;

    storage::ContainerRef container(std::string_view id) const {
        return share ? storage::ContainerRef::share(std::string(id)) : storage::ContainerRef::workspace(std::string(id));
    }
    history::HistoryTarget target(std::string_view container_id, std::string local_id, std::string server_id,
                                  bool folder) const {
        history::HistoryTarget t;
        t.local_id = std::move(local_id);
        t.server_id = std::move(server_id);
        if (share) t.share_id = std::string(container_id);
        else t.workspace_id = std::string(container_id);
        t.is_folder = folder;
        return t;
    }
    std::optional<std::string> workspace_of(std::string_view id) const {
        return share ? std::nullopt : std::optional<std::string>(id);
    }
    std::optional<std::string> share_of(std::string_view id) const {
        return share ? std::optional<std::string>(id) : std::nullopt;
    }
};

extern const Tables kWorkspaceTables;
extern const Tables kShareTables;

const log::Logger& logger_of(const Tables& t);

inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

bool refresh_row(const Tables& t, DbConnection& conn, bool folder, std::string_view node_id, std::string_view refreshed);

Result<std::set<std::string, std::less<>>> load_suppressed_ids(const Tables& t, DbConnection& conn, bool folder,
                                                               std::string_view container_id, db::WallTime now);

Result<std::string> resolve_parent(const Tables& t, DbConnection& conn, std::string_view container_id,
                                   std::string_view parent_id);

inline bool pending_job(Result<bool> answer) { return answer && *answer; }

// The batch's anchor: bumped at its first changed row, reused after.
class BatchAnchor {
public:
    Result<std::int64_t> take(DbConnection& conn) {
        if (!value_) {
            auto bumped = db::bump_sync_anchor(conn);
            if (!bumped) return tl::unexpected(bumped.error());
            value_ = static_cast<std::int64_t>(*bumped);
        }
        return *value_;
    }

private:
    std::optional<std::int64_t> value_;
};

void record_remote_rename(const Tables& t, DbConnection& conn, std::string_view container_id, db::WallTime now,
                          const std::string& local_id, std::string_view kind, const std::string& new_name,
                          const std::string& old_name, std::int64_t size);

history::CreatedData remote_add(std::string name, std::string_view parent_id, std::optional<std::string> hash,
                                std::string modified);

VoidResult mark_seen(const Tables& t, DbConnection& conn, bool folder, const ListedBatch& b);

// Ids that begin with "temp_", as a range the (parent, id) index can seek: a LIKE pattern would
// scan every child of the parent, and a bound pattern recompiles the statement on every run.
inline constexpr const char* kTempIdRange = "file_id >= 'temp_' AND file_id < 'temp`'";
inline constexpr const char* kTempFolderIdRange = "folder_id >= 'temp_' AND folder_id < 'temp`'";

// One listing's files (persist_files.cpp) and folders (persist_folders.cpp), in the caller's transaction.
Result<PersistedFiles> persist_files_body(const Tables& t, DbConnection& conn, const ListedBatch& b,
                                          std::span<const ListedFile> files);
Result<PersistedFolders> persist_folders_body(const Tables& t, DbConnection& conn, const ListedBatch& b,
                                              std::span<const ListedFolder> folders);

}  // namespace quilta::sync::persist_detail
