// What a new or changed local item becomes in the stored tree: the parent check, a new folder
// (row, mkdir job, history, placeholder), a new file (staged copy, hash, row, upload job,
// history, placeholder) and a changed file (a replace upload). Each handler runs on one path,
// under that path's lock, and does not wait once started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "cloud_filter/identity.hpp"
#include "cloud_filter/provider_state.hpp"
#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "db/helpers/file_nodes.hpp"

namespace quilta::local {

template <class T>
using Handled = tl::expected<T, std::string>;

enum class ContainerKind { Workspace, Share };
std::string_view container_kind_text(ContainerKind kind);  // "workspace", "share"

// Where a new item goes. `parent_id` is what the service is told ("root" at a container's top);
// `row_parent` is what the stored row carries (the container id at its top), which is how the
// path walks and the listings find the item.
struct CreateTarget {
    ContainerKind kind = ContainerKind::Workspace;
    std::string container_id;
    std::string parent_id;
    std::string row_parent;
};

struct CreateParent {
    struct ParentPending {};
    struct Refused {};
    std::variant<CreateTarget, ParentPending, Refused> value;
};

enum class CreateOutcome { Done, Deferred };

// "temp_" and a random version-4 UUID, lowercase, 41 characters.
std::string new_temp_id();
// RFC 3339, "+00:00", 3, 6 or 9 fraction digits (the fewest exact), none when zero.
std::string create_timestamp(db::WallTime t);
// "uploads/{id}.tmp" under the local data folder.
std::filesystem::path staged_upload_path(std::string_view temp_id);

std::string mime_type_for_file_name(std::string_view name);

Handled<CreateParent> check_create_parent(db::DbConnection& conn, const std::filesystem::path& path);

Handled<std::filesystem::path> stage_upload_content(const std::filesystem::path& source, std::string_view temp_id);

// Runs `body` in an immediate transaction that the writers of new items waiting meanwhile in
// this process share, each under a savepoint of its own: what one body wrote commits together or
// not at all, whatever the others do, and a burst of new items costs one commit per turn instead
// of one each, with no writer sleeping in the engine's wait for the write lock.
VoidResult run_item_transaction(db::DbConnection& conn, const std::function<VoidResult(db::DbConnection&)>& body);
// Writers queued behind the one running now (for tests that arrange a shared turn).
std::size_t item_writers_waiting();

// The new file's row, its AddTo upload job and its "created" entry, together or not at all; a
// `replaces` row (one of this file the service never got) and its upload jobs go in the same
// transaction. Errors begin "insert_workspace_file_row: " or "insert_share_file_row: ".
Handled<void> insert_file_row(db::DbConnection& conn, const CreateTarget& target, const db::WorkspaceFile& row,
                              const std::filesystem::path& staged, std::string_view replaces = {});
// The staged copy, hash, row, upload job and history of a new file under a fresh temporary id,
// which it returns.
Handled<std::string> record_new_file(db::DbConnection& conn, const CreateTarget& target, const std::filesystem::path& path,
                                     const std::string& name, std::uintmax_t size, std::string_view replaces = {});
// What was recorded for a new item that did not become a placeholder (removed or moved away
// first) goes again: its row and its upload or folder creation; one the service has meanwhile is
// deleted there again. Failures are logged.
void withdraw_new_file(db::DbConnection& conn, const CreateTarget& target, const std::string& temp_id,
                       const std::filesystem::path& path);
void withdraw_new_folder(db::DbConnection& conn, const CreateTarget& target, const std::string& temp_id,
                         const std::filesystem::path& path);
// The new folder's row, its mkdir job and its "created" entry, together or not at all.
// Errors begin "insert_workspace_folder_row: " or "insert_share_folder_row: ".
Handled<void> insert_folder_row(db::DbConnection& conn, const CreateTarget& target, std::string_view name,
                                std::string_view temp_id, std::string_view now);

Handled<CreateOutcome> on_create_file(const cloud_filter::ProviderApp& app, const std::filesystem::path& path);
Handled<CreateOutcome> on_create_directory(const cloud_filter::ProviderApp& app, const std::filesystem::path& path);
Handled<void> on_modify_file(const cloud_filter::ProviderApp& app, const std::filesystem::path& path);

}  // namespace quilta::local
