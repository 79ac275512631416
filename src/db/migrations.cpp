// The migration list. Columns are only ever appended with ALTER TABLE ... ADD COLUMN, which is
// how the final column order of each table comes about; never reorder or edit an entry that has
// shipped, add a new one instead.
#include "db/migrations.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace quilta::db {
namespace {

// The arguments must be string literals, since the pieces join by literal concatenation: with
// "workspace_id" the text reads "... file_id VARCHAR NOT NULL, workspace_id VARCHAR NOT NULL,
// refreshed ...". workspace_files and share_files thus begin with the same columns in the same
// positions and differ only in the third one's name. Both tables come from shipped entries, so a
// change here edits those entries: a new database would get it and an existing one would not.
// UNIQUE(file_id) is a table constraint, which SQLite wants after the last column, and it holds
// across the whole table, not per container.
#define QUILTA_NODE_FILE_COLUMNS(container)                                                   \
    "id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, file_id VARCHAR NOT NULL, " container     \
    " VARCHAR NOT NULL, refreshed VARCHAR NOT NULL, name VARCHAR NOT NULL, parent VARCHAR NOT NULL, " \
    "version VARCHAR NOT NULL, created VARCHAR NOT NULL, modified VARCHAR NOT NULL, size BIGINT NOT NULL, " \
    "hash VARCHAR NOT NULL, hash_algo VARCHAR NOT NULL, mimetype VARCHAR NOT NULL, mimecategory VARCHAR NOT NULL, " \
    "restricted BOOLEAN NOT NULL, dmca BOOLEAN NOT NULL, locked BOOLEAN NOT NULL, lock_info VARCHAR, metadata VARCHAR, " \
    "UNIQUE(file_id)"

// Folder counterpart of the file columns, with the same ban on edits once shipped. It takes a
// second name because the nullable attribute after is_share_root cannot be called share_id in both
// tables: workspace_folders passes "share_id" for it, but share_folders already uses share_id as
// its container column, and a repeated column name makes CREATE TABLE fail, so there it is
// share_id_field. Code that handles both tables must therefore choose the name per table. Columns
// such as server_folder_id, missing_since and change_seq are absent here because later entries add
// them.
#define QUILTA_NODE_FOLDER_COLUMNS(container, share_attr)                                     \
    "id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, folder_id VARCHAR NOT NULL, " container   \
    " VARCHAR NOT NULL, refreshed VARCHAR NOT NULL, name VARCHAR NOT NULL, parent VARCHAR NOT NULL, " \
    "version VARCHAR NOT NULL, created VARCHAR NOT NULL, modified VARCHAR NOT NULL, restricted BOOLEAN NOT NULL, " \
    "dmca BOOLEAN NOT NULL, locked BOOLEAN NOT NULL, is_share_root BOOLEAN, " share_attr " VARCHAR, lock_info VARCHAR, " \
    "UNIQUE(folder_id)"

// Builds a trigger that drops a write which would make a folder its own parent, a loop that a walk
// up the parents could not leave. RAISE(IGNORE) skips the row without an error, so the writer sees
// success with nothing changed. An update of another column is dropped too while the row is still
// its own parent. One trigger covers one event, hence the insert and update pair per table;
// "workspace_folders" with "insert" gives workspace_folders_no_self_parent_insert, the name the
// down script drops. The text ends in "END;", so uses can stand side by side in a script.
#define QUILTA_SELF_PARENT_TRIGGER(table, suffix, op)                                         \
    "CREATE TRIGGER " table "_no_self_parent_" suffix " BEFORE " op " ON " table              \
    " FOR EACH ROW WHEN NEW.parent = NEW.folder_id BEGIN SELECT RAISE(IGNORE); END;"

// Each entry holds a name, an up script and a down script. The name up to its first underscore
// becomes the stored version, so it must be unique, and changing it makes an applied entry run
// again. SQLite shapes the scripts: a NOT NULL column can be added only with a non-null default,
// an added column cannot be UNIQUE (server_file_id gets a separate index), and DROP COLUMN refuses
// an indexed column, so the index goes first. DROP TABLE takes its indexes along. Merging two
// states into Finishing loses which one a row had, so that down script is just SELECT 1.
const Migration kMigrations[] = {
    {"2026-01-27-223746-0000_create_orgs",
     "CREATE TABLE orgs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, org_id VARCHAR NOT NULL UNIQUE, "
     "refreshed VARCHAR NOT NULL, domain VARCHAR NOT NULL, name VARCHAR NOT NULL, accent_color VARCHAR, "
     "background_color VARCHAR, background_mode VARCHAR, background VARCHAR, billing_email VARCHAR, closed BOOLEAN, "
     "created VARCHAR, description VARCHAR, facebook VARCHAR, homepage VARCHAR, instagram VARCHAR, locked BOOLEAN, "
     "logo VARCHAR, owner_defined VARCHAR, parent VARCHAR, perm_member_manage VARCHAR, plan VARCHAR, storage BIGINT, "
     "subscriber_cancel BOOLEAN, subscriber BOOLEAN, subscriber_trial_credits BIGINT, subscriber_trial_until BIGINT, "
     "suspended BOOLEAN, updated VARCHAR, use_background BOOLEAN, user_permission VARCHAR, user_status VARCHAR);",
     "DROP TABLE orgs;"},
    {"2026-01-29-145526-0000_create_workspaces",
     "CREATE TABLE workspaces (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, workspace_id VARCHAR NOT NULL UNIQUE, "
     "refreshed VARCHAR NOT NULL, accent_color VARCHAR, closed BOOLEAN, archived BOOLEAN, description VARCHAR, "
     "folder_name VARCHAR NOT NULL, locked BOOLEAN, logo VARCHAR, name VARCHAR NOT NULL, perm_join VARCHAR NOT NULL, "
     "perm_member_manage VARCHAR NOT NULL, platform BIGINT, storage BIGINT, intelligence BOOLEAN NOT NULL, "
     "suspended BOOLEAN, user_status VARCHAR, owner_defined VARCHAR, created VARCHAR, updated VARCHAR, "
     "org_domain VARCHAR);",
     "DROP TABLE workspaces;"},
    {"2026-01-29-171307-0000_create_shares",
     "CREATE TABLE shares (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, share_id VARCHAR NOT NULL UNIQUE, "
     "refreshed VARCHAR NOT NULL, title VARCHAR NOT NULL, custom_name VARCHAR NOT NULL, access_options VARCHAR NOT NULL, "
     "storage_mode VARCHAR NOT NULL, share_category VARCHAR NOT NULL, display_type VARCHAR NOT NULL, "
     "share_level VARCHAR NOT NULL, share_type VARCHAR NOT NULL, notify VARCHAR NOT NULL, parent_type VARCHAR, "
     "parent_workspace VARCHAR, parent_user VARCHAR, parent_org VARCHAR, creator VARCHAR, closed BOOLEAN NOT NULL, "
     "archived BOOLEAN NOT NULL, locked BOOLEAN, suspended BOOLEAN, is_orphaned BOOLEAN NOT NULL, "
     "download_enabled BOOLEAN NOT NULL, workspace_style BOOLEAN NOT NULL, guest_chat_enabled BOOLEAN NOT NULL, "
     "intelligence BOOLEAN NOT NULL, share_link VARCHAR, custom_url VARCHAR, link_1 VARCHAR, link_2 VARCHAR, "
     "link_3 VARCHAR, logo VARCHAR, background VARCHAR, accent_color VARCHAR, background_image VARCHAR NOT NULL, "
     "platform BIGINT, storage BIGINT, capabilities VARCHAR NOT NULL, activity_tracking VARCHAR NOT NULL, "
     "comments VARCHAR NOT NULL, event_flow VARCHAR NOT NULL, filesystem VARCHAR NOT NULL, invite VARCHAR NOT NULL, "
     "member_visibility VARCHAR NOT NULL, multiplayer VARCHAR NOT NULL, background_color1 VARCHAR, "
     "background_color2 VARCHAR, created VARCHAR, updated VARCHAR, expires VARCHAR, deleted VARCHAR, "
     "description VARCHAR, password VARCHAR, user_status VARCHAR, folder_node_id VARCHAR);",
     "DROP TABLE shares;"},
    {"2026-01-29-203555-0000_create_workspace_nodes",
     "CREATE TABLE workspace_files (" QUILTA_NODE_FILE_COLUMNS("workspace_id") ");"
     "CREATE TABLE workspace_folders (" QUILTA_NODE_FOLDER_COLUMNS("workspace_id", "share_id") ");",
     "DROP TABLE workspace_folders; DROP TABLE workspace_files;"},
    {"2026-01-29-214045-0000_create_share_nodes",
     "CREATE TABLE share_files (" QUILTA_NODE_FILE_COLUMNS("share_id") ");"
     "CREATE TABLE share_folders (" QUILTA_NODE_FOLDER_COLUMNS("share_id", "share_id_field") ");",
     "DROP TABLE share_folders; DROP TABLE share_files;"},
    {"2026-02-12-000000-0000_create_upload_jobs",
     "CREATE TABLE upload_jobs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
     "temp_file_path TEXT NOT NULL, file_size BIGINT NOT NULL DEFAULT 0, file_hash TEXT NOT NULL DEFAULT '', "
     "target_json TEXT NOT NULL, api_session_id TEXT, state_json TEXT NOT NULL DEFAULT '\"Pending\"', "
     "status_category TEXT NOT NULL DEFAULT 'active', retry_count INTEGER NOT NULL DEFAULT 0, "
     "max_retries INTEGER NOT NULL DEFAULT 5, total_chunks INTEGER NOT NULL DEFAULT 0, "
     "next_chunk_order INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
     "rename_suffix INTEGER NOT NULL DEFAULT 0);"
     "CREATE INDEX idx_upload_jobs_status ON upload_jobs(status_category);",
     "DROP TABLE upload_jobs;"},
    {"2026-02-23-000000-0000_create_sync_changelog",
     "CREATE TABLE sync_changelog (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, detected_at TEXT NOT NULL, "
     "change_type TEXT NOT NULL, node_type TEXT NOT NULL, container_type TEXT NOT NULL, container_id TEXT NOT NULL, "
     "container_name TEXT, container_slug TEXT, org_domain TEXT, node_id TEXT NOT NULL, node_name TEXT, "
     "parent_id TEXT, previous_name TEXT, previous_parent TEXT, size BIGINT, version TEXT);"
     "CREATE INDEX idx_sync_changelog_detected_at ON sync_changelog(detected_at);",
     "DROP TABLE sync_changelog;"},
    {"2026-02-25-000000-0000_create_mutation_jobs",
     "CREATE TABLE mutation_jobs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, mutation_type TEXT NOT NULL, "
     "container_type TEXT NOT NULL, container_id TEXT NOT NULL, node_type TEXT NOT NULL, node_id TEXT NOT NULL, "
     "payload_json TEXT NOT NULL, state_json TEXT NOT NULL DEFAULT '\"Pending\"', "
     "status_category TEXT NOT NULL DEFAULT 'active', retry_count INTEGER NOT NULL DEFAULT 0, "
     "max_retries INTEGER NOT NULL DEFAULT 5, error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
     "CREATE INDEX idx_mutation_jobs_status ON mutation_jobs(status_category);"
     "CREATE INDEX idx_mutation_jobs_node ON mutation_jobs(node_id);",
     "DROP TABLE mutation_jobs;"},
    {"2026-03-03-000000-0000_add_sync_activity",
     "ALTER TABLE workspaces ADD COLUMN last_sync_activity TEXT;"
     "ALTER TABLE shares ADD COLUMN last_sync_activity TEXT;",
     "ALTER TABLE shares DROP COLUMN last_sync_activity; ALTER TABLE workspaces DROP COLUMN last_sync_activity;"},
    {"2026-03-12-000001_drop_sync_changelog", "DROP TABLE IF EXISTS sync_changelog;",
     "CREATE TABLE sync_changelog (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, detected_at TEXT NOT NULL, "
     "change_type TEXT NOT NULL, node_type TEXT NOT NULL, container_type TEXT NOT NULL, container_id TEXT NOT NULL, "
     "container_name TEXT, container_slug TEXT, org_domain TEXT, node_id TEXT NOT NULL, node_name TEXT, "
     "parent_id TEXT, previous_name TEXT, previous_parent TEXT, size BIGINT, version TEXT);"
     "CREATE INDEX idx_sync_changelog_detected_at ON sync_changelog(detected_at);"},
    {"2026-03-12-000002_create_activity_events",
     "CREATE TABLE activity_events (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
     "name TEXT NOT NULL, description TEXT, created TEXT, acknowledged INTEGER, category TEXT, subcategory TEXT, "
     "object_id TEXT, calling_user_id TEXT, calling_user_name TEXT, org_id TEXT, workspace_id TEXT, share_id TEXT, "
     "user_id TEXT, filename TEXT, file_size BIGINT, fetched_at TEXT NOT NULL);"
     "CREATE INDEX idx_activity_events_created ON activity_events(created);",
     "DROP TABLE activity_events;"},
    {"2026-03-19-000000_create_transfer_history",
     "CREATE TABLE transfer_history (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, direction TEXT NOT NULL, "
     "status TEXT NOT NULL, file_name TEXT NOT NULL, file_size BIGINT NOT NULL DEFAULT 0, workspace_id TEXT, "
     "share_id TEXT, error_message TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
     "CREATE INDEX idx_transfer_history_created_at ON transfer_history(created_at);"
     "CREATE INDEX idx_transfer_history_status ON transfer_history(status);",
     "DROP TABLE transfer_history;"},
    {"2026-03-25-000000_add_org_visible", "ALTER TABLE orgs ADD COLUMN visible BOOLEAN NOT NULL DEFAULT 1;",
     "ALTER TABLE orgs DROP COLUMN visible;"},
    {"2026-03-26-000000_add_org_paused", "ALTER TABLE orgs ADD COLUMN paused BOOLEAN NOT NULL DEFAULT 0;",
     "ALTER TABLE orgs DROP COLUMN paused;"},
    {"2026-03-31-000000_add_rename_tracking",
     "ALTER TABLE transfer_history ADD COLUMN operation_type TEXT;"
     "ALTER TABLE transfer_history ADD COLUMN old_file_name TEXT;",
     "ALTER TABLE transfer_history DROP COLUMN old_file_name; ALTER TABLE transfer_history DROP COLUMN operation_type;"},
    {"2026-04-01-000000_add_node_type_to_files",
     "ALTER TABLE workspace_files ADD COLUMN node_type TEXT NOT NULL DEFAULT 'file';"
     "ALTER TABLE share_files ADD COLUMN node_type TEXT NOT NULL DEFAULT 'file';",
     "ALTER TABLE share_files DROP COLUMN node_type; ALTER TABLE workspace_files DROP COLUMN node_type;"},
    {"2026-04-02-000000_add_zero_since",
     "ALTER TABLE workspace_files ADD COLUMN zero_since TEXT;"
     "ALTER TABLE share_files ADD COLUMN zero_since TEXT;",
     "ALTER TABLE share_files DROP COLUMN zero_since; ALTER TABLE workspace_files DROP COLUMN zero_since;"},
    {"2026-04-06-000000_add_upload_chunk_size",
     "ALTER TABLE upload_jobs ADD COLUMN chunk_size BIGINT NOT NULL DEFAULT 4194304;",
     "ALTER TABLE upload_jobs DROP COLUMN chunk_size;"},
    {"2026-04-07-000000_create_upload_limits",
     "CREATE TABLE upload_limits (instance_id TEXT NOT NULL PRIMARY KEY, max_file_size BIGINT NOT NULL, "
     "chunk_size BIGINT NOT NULL, updated_at TEXT NOT NULL);",
     "DROP TABLE upload_limits;"},
    {"2026-04-09-000000_create_settings", "CREATE TABLE settings (key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL);",
     "DROP TABLE settings;"},
    {"2026-04-16-000001_merge_completing_placing_into_finishing",
     "UPDATE upload_jobs SET state_json = REPLACE(REPLACE(state_json, '\"Completing\"', '\"Finishing\"'), "
     "'\"Placing\"', '\"Finishing\"') WHERE state_json LIKE '%\"Completing\"%' OR state_json LIKE '%\"Placing\"%';",
     "SELECT 1;"},
    {"2026-04-17-000000_add_server_file_id",
     "ALTER TABLE workspace_files ADD COLUMN server_file_id TEXT;"
     "ALTER TABLE share_files ADD COLUMN server_file_id TEXT;"
     "ALTER TABLE workspace_folders ADD COLUMN server_folder_id TEXT;"
     "ALTER TABLE share_folders ADD COLUMN server_folder_id TEXT;"
     "UPDATE workspace_files SET server_file_id = file_id WHERE file_id NOT LIKE 'temp_%';"
     "UPDATE share_files SET server_file_id = file_id WHERE file_id NOT LIKE 'temp_%';"
     "UPDATE workspace_folders SET server_folder_id = folder_id WHERE folder_id NOT LIKE 'temp_%';"
     "UPDATE share_folders SET server_folder_id = folder_id WHERE folder_id NOT LIKE 'temp_%';"
     "CREATE UNIQUE INDEX workspace_files_server_file_id_idx ON workspace_files(server_file_id) WHERE server_file_id IS NOT NULL;"
     "CREATE UNIQUE INDEX share_files_server_file_id_idx ON share_files(server_file_id) WHERE server_file_id IS NOT NULL;"
     "CREATE UNIQUE INDEX workspace_folders_server_folder_id_idx ON workspace_folders(server_folder_id) WHERE server_folder_id IS NOT NULL;"
     "CREATE UNIQUE INDEX share_folders_server_folder_id_idx ON share_folders(server_folder_id) WHERE server_folder_id IS NOT NULL;",
     "DROP INDEX share_folders_server_folder_id_idx; DROP INDEX workspace_folders_server_folder_id_idx;"
     "DROP INDEX share_files_server_file_id_idx; DROP INDEX workspace_files_server_file_id_idx;"
     "ALTER TABLE share_folders DROP COLUMN server_folder_id; ALTER TABLE workspace_folders DROP COLUMN server_folder_id;"
     "ALTER TABLE share_files DROP COLUMN server_file_id; ALTER TABLE workspace_files DROP COLUMN server_file_id;"},
    {"2026-04-29-000000_create_file_history",
     "CREATE TABLE file_history (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
     "node_kind TEXT NOT NULL CHECK (node_kind IN ('file', 'folder')), local_id TEXT NOT NULL, server_id TEXT, "
     "workspace_id TEXT, share_id TEXT, change_type INTEGER NOT NULL, origin INTEGER NOT NULL, "
     "change_data TEXT NOT NULL, current_path TEXT, created TEXT NOT NULL);"
     "CREATE INDEX idx_file_history_local_id ON file_history(local_id);"
     "CREATE INDEX idx_file_history_server_id ON file_history(server_id);"
     "CREATE INDEX idx_file_history_created ON file_history(created);",
     "DROP TABLE file_history;"},
    {"2026-04-29-000001_add_node_to_transfer_history",
     "ALTER TABLE transfer_history ADD COLUMN local_id TEXT;"
     "ALTER TABLE transfer_history ADD COLUMN node_kind TEXT;",
     "ALTER TABLE transfer_history DROP COLUMN node_kind; ALTER TABLE transfer_history DROP COLUMN local_id;"},
    {"2026-05-21-000000_add_missing_since",
     "ALTER TABLE workspace_folders ADD COLUMN missing_since TEXT;"
     "ALTER TABLE workspace_files ADD COLUMN missing_since TEXT;"
     "ALTER TABLE share_folders ADD COLUMN missing_since TEXT;"
     "ALTER TABLE share_files ADD COLUMN missing_since TEXT;",
     "ALTER TABLE share_files DROP COLUMN missing_since; ALTER TABLE share_folders DROP COLUMN missing_since;"
     "ALTER TABLE workspace_files DROP COLUMN missing_since; ALTER TABLE workspace_folders DROP COLUMN missing_since;"},
    {"2026-05-21-000001_add_mutation_confirm_missing_since",
     "ALTER TABLE mutation_jobs ADD COLUMN confirm_missing_since TEXT;",
     "ALTER TABLE mutation_jobs DROP COLUMN confirm_missing_since;"},
    {"2026-06-05-000000_add_change_seq",
     "ALTER TABLE workspace_files ADD COLUMN change_seq BIGINT NOT NULL DEFAULT 0;"
     "ALTER TABLE workspace_folders ADD COLUMN change_seq BIGINT NOT NULL DEFAULT 0;"
     "ALTER TABLE share_files ADD COLUMN change_seq BIGINT NOT NULL DEFAULT 0;"
     "ALTER TABLE share_folders ADD COLUMN change_seq BIGINT NOT NULL DEFAULT 0;"
     "CREATE INDEX workspace_files_change_seq_idx ON workspace_files(change_seq);"
     "CREATE INDEX workspace_folders_change_seq_idx ON workspace_folders(change_seq);"
     "CREATE INDEX share_files_change_seq_idx ON share_files(change_seq);"
     "CREATE INDEX share_folders_change_seq_idx ON share_folders(change_seq);",
     "DROP INDEX share_folders_change_seq_idx; DROP INDEX share_files_change_seq_idx;"
     "DROP INDEX workspace_folders_change_seq_idx; DROP INDEX workspace_files_change_seq_idx;"
     "ALTER TABLE share_folders DROP COLUMN change_seq; ALTER TABLE share_files DROP COLUMN change_seq;"
     "ALTER TABLE workspace_folders DROP COLUMN change_seq; ALTER TABLE workspace_files DROP COLUMN change_seq;"},
    {"2026-06-05-000001_create_fp_deleted_identifiers",
     "CREATE TABLE fp_deleted_identifiers (id INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT NOT NULL);",
     "DROP TABLE fp_deleted_identifiers;"},
    {"2026-06-05-000002_create_fp_dirty_containers",
     "CREATE TABLE fp_dirty_containers (identifier TEXT PRIMARY KEY NOT NULL, marked_anchor BIGINT NOT NULL);",
     "DROP TABLE fp_dirty_containers;"},
    {"2026-06-08-000000_add_seen_in_listing",
     "ALTER TABLE workspace_files ADD COLUMN seen_in_listing BOOLEAN NOT NULL DEFAULT 0;"
     "ALTER TABLE workspace_folders ADD COLUMN seen_in_listing BOOLEAN NOT NULL DEFAULT 0;"
     "ALTER TABLE share_files ADD COLUMN seen_in_listing BOOLEAN NOT NULL DEFAULT 0;"
     "ALTER TABLE share_folders ADD COLUMN seen_in_listing BOOLEAN NOT NULL DEFAULT 0;",
     "ALTER TABLE share_folders DROP COLUMN seen_in_listing; ALTER TABLE share_files DROP COLUMN seen_in_listing;"
     "ALTER TABLE workspace_folders DROP COLUMN seen_in_listing; ALTER TABLE workspace_files DROP COLUMN seen_in_listing;"},
    {"2026-06-09-000000_create_fp_enumerated_containers",
     "CREATE TABLE fp_enumerated_containers (container_id TEXT PRIMARY KEY NOT NULL, generation TEXT NOT NULL);",
     "DROP TABLE fp_enumerated_containers;"},
    {"2026-06-29-000000_fix_self_parent_folders",
     // The repair runs before the triggers exist, or they would skip it.
     "UPDATE workspace_folders SET parent = workspace_id WHERE parent = folder_id;"
     "UPDATE share_folders SET parent = share_id WHERE parent = folder_id;"
     QUILTA_SELF_PARENT_TRIGGER("workspace_folders", "insert", "INSERT")
     QUILTA_SELF_PARENT_TRIGGER("workspace_folders", "update", "UPDATE")
     QUILTA_SELF_PARENT_TRIGGER("share_folders", "insert", "INSERT")
     QUILTA_SELF_PARENT_TRIGGER("share_folders", "update", "UPDATE"),
     "DROP TRIGGER share_folders_no_self_parent_update; DROP TRIGGER share_folders_no_self_parent_insert;"
     "DROP TRIGGER workspace_folders_no_self_parent_update; DROP TRIGGER workspace_folders_no_self_parent_insert;"},
    {"2026-07-29-000000_add_transfer_progress",
     "ALTER TABLE transfer_history ADD COLUMN progress_at TEXT;"
     "ALTER TABLE transfer_history ADD COLUMN bytes_transferred BIGINT;",
     "ALTER TABLE transfer_history DROP COLUMN bytes_transferred; ALTER TABLE transfer_history DROP COLUMN progress_at;"},
    {"2026-07-31-000000_add_transfer_origin",
     "ALTER TABLE transfer_history ADD COLUMN origin TEXT;"
     "UPDATE transfer_history SET origin = CASE direction WHEN 'upload' THEN 'local' WHEN 'download' THEN 'remote' "
     "ELSE NULL END WHERE operation_type IS NOT NULL;",
     "ALTER TABLE transfer_history DROP COLUMN origin;"},
    {"2026-07-31-000001_index_node_parents",
     "CREATE INDEX IF NOT EXISTS workspace_folders_parent_idx ON workspace_folders(parent);"
     "CREATE INDEX IF NOT EXISTS workspace_files_parent_idx ON workspace_files(parent);"
     "CREATE INDEX IF NOT EXISTS share_folders_parent_idx ON share_folders(parent);"
     "CREATE INDEX IF NOT EXISTS share_files_parent_idx ON share_files(parent);"
     "CREATE INDEX IF NOT EXISTS workspace_folders_workspace_idx ON workspace_folders(workspace_id);"
     "CREATE INDEX IF NOT EXISTS workspace_files_workspace_idx ON workspace_files(workspace_id);"
     "CREATE INDEX IF NOT EXISTS share_folders_share_idx ON share_folders(share_id);"
     "CREATE INDEX IF NOT EXISTS share_files_share_idx ON share_files(share_id);"
     "CREATE INDEX IF NOT EXISTS mutation_jobs_container_idx ON mutation_jobs(container_type, container_id);",
     "DROP INDEX IF EXISTS mutation_jobs_container_idx; DROP INDEX IF EXISTS share_files_share_idx;"
     "DROP INDEX IF EXISTS share_folders_share_idx; DROP INDEX IF EXISTS workspace_files_workspace_idx;"
     "DROP INDEX IF EXISTS workspace_folders_workspace_idx; DROP INDEX IF EXISTS share_files_parent_idx;"
     "DROP INDEX IF EXISTS share_folders_parent_idx; DROP INDEX IF EXISTS workspace_files_parent_idx;"
     "DROP INDEX IF EXISTS workspace_folders_parent_idx;"},
    {"2026-07-31-000002_create_upload_chunks",
     "CREATE TABLE upload_chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "job_id INTEGER NOT NULL REFERENCES upload_jobs(id) ON DELETE CASCADE, chunk_order INTEGER NOT NULL, "
     "offset_bytes BIGINT NOT NULL, size_bytes BIGINT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', "
     "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, updated_at TEXT NOT NULL, UNIQUE (job_id, chunk_order));"
     "CREATE INDEX upload_chunks_job_state ON upload_chunks(job_id, state, chunk_order);",
     "DROP TABLE upload_chunks;"},
    {"2026-07-31-000003_create_fp_serviced_containers",
     "CREATE TABLE fp_serviced_containers (container_id TEXT PRIMARY KEY NOT NULL, "
     "serviced_anchor BIGINT NOT NULL DEFAULT 0);",
     "DROP TABLE fp_serviced_containers;"},
    {"2026-08-03-000000_add_fp_dirty_marked_ts",
     "ALTER TABLE fp_dirty_containers ADD COLUMN marked_ts BIGINT NOT NULL DEFAULT 0;"
     "UPDATE fp_dirty_containers SET marked_ts = CAST(strftime('%s', 'now') AS INTEGER);",
     "ALTER TABLE fp_dirty_containers DROP COLUMN marked_ts;"},
    {"2026-08-03-000001_index_node_missing_since",
     "CREATE INDEX IF NOT EXISTS workspace_folders_container_missing_idx ON workspace_folders(workspace_id, missing_since);"
     "CREATE INDEX IF NOT EXISTS workspace_files_container_missing_idx ON workspace_files(workspace_id, missing_since);"
     "CREATE INDEX IF NOT EXISTS share_folders_container_missing_idx ON share_folders(share_id, missing_since);"
     "CREATE INDEX IF NOT EXISTS share_files_container_missing_idx ON share_files(share_id, missing_since);"
     "DROP INDEX IF EXISTS workspace_folders_workspace_idx;"
     "DROP INDEX IF EXISTS workspace_files_workspace_idx;"
     "DROP INDEX IF EXISTS share_folders_share_idx;"
     "DROP INDEX IF EXISTS share_files_share_idx;",
     "CREATE INDEX IF NOT EXISTS workspace_folders_workspace_idx ON workspace_folders(workspace_id);"
     "CREATE INDEX IF NOT EXISTS workspace_files_workspace_idx ON workspace_files(workspace_id);"
     "CREATE INDEX IF NOT EXISTS share_folders_share_idx ON share_folders(share_id);"
     "CREATE INDEX IF NOT EXISTS share_files_share_idx ON share_files(share_id);"
     "DROP INDEX IF EXISTS share_files_container_missing_idx; DROP INDEX IF EXISTS share_folders_container_missing_idx;"
     "DROP INDEX IF EXISTS workspace_files_container_missing_idx; DROP INDEX IF EXISTS workspace_folders_container_missing_idx;"},
    {"2026-08-04-000000_create_node_tombstones",
     "CREATE TABLE node_tombstones (id INTEGER PRIMARY KEY AUTOINCREMENT, container_type TEXT NOT NULL, "
     "container_id TEXT NOT NULL, node_id TEXT NOT NULL, node_kind TEXT NOT NULL, deleted_at TEXT NOT NULL);"
     "CREATE UNIQUE INDEX idx_node_tombstones_node ON node_tombstones(container_type, container_id, node_id);"
     "CREATE INDEX idx_node_tombstones_container ON node_tombstones(container_type, container_id, deleted_at);",
     "DROP TABLE node_tombstones;"},
    {"2026-08-04-000001_add_pending_content",
     "ALTER TABLE workspace_files ADD COLUMN pending_hash TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE workspace_files ADD COLUMN pending_size BIGINT NOT NULL DEFAULT 0;"
     "ALTER TABLE share_files ADD COLUMN pending_hash TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE share_files ADD COLUMN pending_size BIGINT NOT NULL DEFAULT 0;"
     "ALTER TABLE upload_jobs ADD COLUMN base_hash TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE upload_jobs DROP COLUMN base_hash;"
     "ALTER TABLE share_files DROP COLUMN pending_size; ALTER TABLE share_files DROP COLUMN pending_hash;"
     "ALTER TABLE workspace_files DROP COLUMN pending_size; ALTER TABLE workspace_files DROP COLUMN pending_hash;"},
    {"2026-08-04-000002_pending_content_lifecycle",
     "ALTER TABLE upload_jobs ADD COLUMN pending_hash TEXT NOT NULL DEFAULT '';"
     "CREATE INDEX idx_workspace_files_pending ON workspace_files(pending_hash) WHERE pending_hash != '';"
     "CREATE INDEX idx_share_files_pending ON share_files(pending_hash) WHERE pending_hash != '';",
     "DROP INDEX idx_share_files_pending; DROP INDEX idx_workspace_files_pending;"
     "ALTER TABLE upload_jobs DROP COLUMN pending_hash;"},
    {"2026-08-05-000000_add_base_hash_algo", "ALTER TABLE upload_jobs ADD COLUMN base_hash_algo TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE upload_jobs DROP COLUMN base_hash_algo;"},
    {"2026-08-07-000000_index_node_parent_keyset",
     "CREATE INDEX IF NOT EXISTS workspace_folders_parent_key_idx ON workspace_folders(parent, folder_id);"
     "CREATE INDEX IF NOT EXISTS share_folders_parent_key_idx ON share_folders(parent, folder_id);"
     "CREATE INDEX IF NOT EXISTS workspace_files_parent_key_idx ON workspace_files(parent, file_id);"
     "CREATE INDEX IF NOT EXISTS share_files_parent_key_idx ON share_files(parent, file_id);"
     "DROP INDEX IF EXISTS workspace_folders_parent_idx;"
     "DROP INDEX IF EXISTS workspace_files_parent_idx;"
     "DROP INDEX IF EXISTS share_folders_parent_idx;"
     "DROP INDEX IF EXISTS share_files_parent_idx;",
     "CREATE INDEX IF NOT EXISTS workspace_folders_parent_idx ON workspace_folders(parent);"
     "CREATE INDEX IF NOT EXISTS workspace_files_parent_idx ON workspace_files(parent);"
     "CREATE INDEX IF NOT EXISTS share_folders_parent_idx ON share_folders(parent);"
     "CREATE INDEX IF NOT EXISTS share_files_parent_idx ON share_files(parent);"
     "DROP INDEX IF EXISTS share_files_parent_key_idx; DROP INDEX IF EXISTS workspace_files_parent_key_idx;"
     "DROP INDEX IF EXISTS share_folders_parent_key_idx; DROP INDEX IF EXISTS workspace_folders_parent_key_idx;"},
    {"2026-08-07-000001_index_mutation_jobs_container_node",
     "CREATE INDEX IF NOT EXISTS mutation_jobs_container_node_idx ON mutation_jobs(container_type, container_id, node_id);"
     "DROP INDEX IF EXISTS mutation_jobs_container_idx;",
     "CREATE INDEX IF NOT EXISTS mutation_jobs_container_idx ON mutation_jobs(container_type, container_id);"
     "DROP INDEX IF EXISTS mutation_jobs_container_node_idx;"},
    {"2026-08-10-000000_create_sweep_vetoes",
     "CREATE TABLE sweep_vetoes (id INTEGER PRIMARY KEY AUTOINCREMENT, container_id TEXT NOT NULL, "
     "node_id TEXT NOT NULL, node_name TEXT NOT NULL, veto_count INTEGER NOT NULL DEFAULT 1, "
     "first_vetoed_at TEXT NOT NULL, last_vetoed_at TEXT NOT NULL);"
     "CREATE UNIQUE INDEX idx_sweep_vetoes_node ON sweep_vetoes(container_id, node_id);"
     "CREATE INDEX idx_sweep_vetoes_count ON sweep_vetoes(veto_count, last_vetoed_at);",
     "DROP TABLE sweep_vetoes;"},
    // Each listing marks the rows carrying its stamp as seen, and the sweep reads the rows older than
    // the walk: without this both scan the whole container once per listed folder.
    {"2026-12-16-000000_index_node_container_refreshed",
     "CREATE INDEX workspace_folders_container_refreshed_idx ON workspace_folders(workspace_id, refreshed);"
     "CREATE INDEX workspace_files_container_refreshed_idx ON workspace_files(workspace_id, refreshed);"
     "CREATE INDEX share_folders_container_refreshed_idx ON share_folders(share_id, refreshed);"
     "CREATE INDEX share_files_container_refreshed_idx ON share_files(share_id, refreshed);",
     "DROP INDEX share_files_container_refreshed_idx; DROP INDEX share_folders_container_refreshed_idx;"
     "DROP INDEX workspace_files_container_refreshed_idx; DROP INDEX workspace_folders_container_refreshed_idx;"},
    // A new local item looks for an earlier row of its name under its parent that never reached
    // the service: by the parent alone that reads every sibling, once per new item. Partial, so
    // only that look uses it and other queries keep their plans.
    {"2026-12-16-000001_index_node_unsent_parent_name",
     "CREATE INDEX workspace_folders_unsent_name_idx ON workspace_folders(parent, name) WHERE server_folder_id IS NULL;"
     "CREATE INDEX workspace_files_unsent_name_idx ON workspace_files(parent, name) WHERE server_file_id IS NULL;"
     "CREATE INDEX share_folders_unsent_name_idx ON share_folders(parent, name) WHERE server_folder_id IS NULL;"
     "CREATE INDEX share_files_unsent_name_idx ON share_files(parent, name) WHERE server_file_id IS NULL;",
     "DROP INDEX share_files_unsent_name_idx; DROP INDEX share_folders_unsent_name_idx;"
     "DROP INDEX workspace_files_unsent_name_idx; DROP INDEX workspace_folders_unsent_name_idx;"},
    // Sends of a job that were put back without counting a retry (rate limited, token refused,
    // service unreachable): bounded too, or a cause that persists sends the job for ever.
    {"2026-12-17-000000_add_mutation_requeue_count",
     "ALTER TABLE mutation_jobs ADD COLUMN requeue_count INTEGER NOT NULL DEFAULT 0;",
     "ALTER TABLE mutation_jobs DROP COLUMN requeue_count;"},
    // An upload's placement, recorded before the placement request is sent: the placed file outlives
    // a lost answer or a kill, and the next run looks for it before placing the file again.
    {"2026-12-17-000001_create_upload_placements",
     "CREATE TABLE upload_placements (job_id INTEGER NOT NULL PRIMARY KEY REFERENCES upload_jobs(id) ON DELETE CASCADE, "
     "session_id TEXT NOT NULL, file_name TEXT NOT NULL, started_at TEXT NOT NULL);",
     "DROP TABLE upload_placements;"},
    // The status poll counts the downloads finished in the last minutes, twice every 5 s: by the
    // status alone that reads nearly every row the history ever got.
    {"2026-12-17-000002_index_transfer_history_direction_status_updated",
     "CREATE INDEX idx_transfer_history_direction_status_updated ON transfer_history(direction, status, updated_at);",
     "DROP INDEX idx_transfer_history_direction_status_updated;"},
    // The uploads of one staged copy and the uploads into one folder were found by LIKE scans of
    // the whole table, once per file or folder of a delete, a cascade or a purge.
    {"2026-12-17-000040_index_upload_jobs_staged_name_and_target_folder",
     "CREATE INDEX upload_jobs_staged_name_idx ON upload_jobs("
     "replace(temp_file_path, rtrim(temp_file_path, replace(temp_file_path, '/', '')), ''));"
     "CREATE INDEX upload_jobs_target_folder_idx ON upload_jobs("
     "(CASE WHEN json_valid(target_json) THEN coalesce(json_extract(target_json, '$.AddToWorkspace.parent_folder_id'), "
     "json_extract(target_json, '$.AddToShare.parent_folder_id')) END));",
     "DROP INDEX upload_jobs_target_folder_idx; DROP INDEX upload_jobs_staged_name_idx;"},
    // The edits the conflict guard saved beside their file as conflicted copies: a later refresh
    // of the file finds its bytes already at the service and makes no second copy of them.
    {"2026-12-29-000000_create_diverted_edits",
     "CREATE TABLE diverted_edits (container_type TEXT NOT NULL, node_id TEXT NOT NULL, sha384 TEXT NOT NULL, "
     "copy_name TEXT NOT NULL, diverted_at TEXT NOT NULL, PRIMARY KEY (container_type, node_id, sha384));",
     "DROP TABLE diverted_edits;"},
    // An edit carried into another container by a move (a file written as it left) names the file
    // it changes at the source: should the transfer fail for good, the edit goes up there.
    {"2026-12-29-000001_create_carried_changes",
     "CREATE TABLE carried_changes (upload_job_id INTEGER NOT NULL PRIMARY KEY REFERENCES upload_jobs(id) ON DELETE CASCADE, "
     "transfer_job_id INTEGER NOT NULL, source_container_type TEXT NOT NULL, source_container_id TEXT NOT NULL, "
     "source_file_id TEXT NOT NULL);"
     "CREATE INDEX carried_changes_transfer_idx ON carried_changes(transfer_job_id);",
     "DROP TABLE carried_changes;"},
    // The algorithm of a job's stamp: the file's row may take another algorithm from a listing
    // while the job is in flight, and the stamp the job settles must keep its own.
    {"2026-12-29-000002_add_pending_hash_algo", "ALTER TABLE upload_jobs ADD COLUMN pending_hash_algo TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE upload_jobs DROP COLUMN pending_hash_algo;"},
    // Nothing selects node rows by change_seq, and only rows a delete struck or flagged carry a
    // missing_since, which is all the queries on it look for: at account scale each index was a
    // write per row listed and tens of bytes per row stored.
    {"2026-12-30-000000_lean_node_indexes",
     "DROP INDEX workspace_files_change_seq_idx; DROP INDEX workspace_folders_change_seq_idx;"
     "DROP INDEX share_files_change_seq_idx; DROP INDEX share_folders_change_seq_idx;"
     "DROP INDEX IF EXISTS workspace_folders_container_missing_idx; DROP INDEX IF EXISTS workspace_files_container_missing_idx;"
     "DROP INDEX IF EXISTS share_folders_container_missing_idx; DROP INDEX IF EXISTS share_files_container_missing_idx;"
     "CREATE INDEX workspace_folders_container_missing_idx ON workspace_folders(workspace_id, missing_since) "
     "WHERE missing_since IS NOT NULL;"
     "CREATE INDEX workspace_files_container_missing_idx ON workspace_files(workspace_id, missing_since) "
     "WHERE missing_since IS NOT NULL;"
     "CREATE INDEX share_folders_container_missing_idx ON share_folders(share_id, missing_since) "
     "WHERE missing_since IS NOT NULL;"
     "CREATE INDEX share_files_container_missing_idx ON share_files(share_id, missing_since) "
     "WHERE missing_since IS NOT NULL;",
     "DROP INDEX share_files_container_missing_idx; DROP INDEX share_folders_container_missing_idx;"
     "DROP INDEX workspace_files_container_missing_idx; DROP INDEX workspace_folders_container_missing_idx;"
     "CREATE INDEX workspace_folders_container_missing_idx ON workspace_folders(workspace_id, missing_since);"
     "CREATE INDEX workspace_files_container_missing_idx ON workspace_files(workspace_id, missing_since);"
     "CREATE INDEX share_folders_container_missing_idx ON share_folders(share_id, missing_since);"
     "CREATE INDEX share_files_container_missing_idx ON share_files(share_id, missing_since);"
     "CREATE INDEX workspace_files_change_seq_idx ON workspace_files(change_seq);"
     "CREATE INDEX workspace_folders_change_seq_idx ON workspace_folders(change_seq);"
     "CREATE INDEX share_files_change_seq_idx ON share_files(change_seq);"
     "CREATE INDEX share_folders_change_seq_idx ON share_folders(change_seq);"},
};

#undef QUILTA_NODE_FILE_COLUMNS
#undef QUILTA_NODE_FOLDER_COLUMNS
#undef QUILTA_SELF_PARENT_TRIGGER

// Reads the versions already recorded in the given table, turning SQLiteCpp's exceptions into a
// Result so that run_pending_migrations can handle them like its other failures. The table must
// exist by now and have a version column; an empty table gives an empty set, which means that
// nothing has been applied yet.
Result<std::set<std::string>> db_try_versions(DbConnection& conn, const std::string& table) {
    // Both preparing the query and stepping through it can throw, so the whole read sits inside
    // the try.
    try {
        // A set, because the caller asks only whether a version is present. The order in which the
        // rows come back does not matter, so the query has no ORDER BY.
        std::set<std::string> out;
        // SQL parameters can stand for values but not for table names, so the name is joined into
        // the text and must come from code, not from input. The statement is local to this
        // function and is finalized on return; a read still open on the connection could make a
        // later DROP TABLE in a migration fail as locked.
        SQLite::Statement q(conn.db(), "SELECT version FROM " + table);
        while (q.executeStep()) out.insert(q.getColumn(0).getString());
        // Reached only after the last row was read. A step that fails midway throws instead, so a
        // partial set is never mistaken for the full one, which would make applied migrations look
        // pending.
        return out;
    } catch (const std::exception& e) {
        // Passes on the bare SQLite text. The caller returns it unchanged, so a failed read of the
        // versions reaches the user of run_pending_migrations without a prefix, unlike its other
        // errors.
        return fail(e.what());
    }
}

}  // namespace

// Derives the key under which a migration is recorded and sorted: the name up to the first
// underscore, with the dashes removed. 2026-04-09-000000_create_settings gives 20260409000000, and
// 2026-01-27-223746-0000_create_orgs gives 202601272237460000. The words after the underscore do
// not count, so two entries that differ only there share one version. Changing this rule would
// stop the results from matching the rows in existing databases, and applied migrations would run
// again.
std::string Migration::version() const {
    std::string out;
    // Without an underscore, find returns npos and substr takes the whole name, so the version is
    // then the full name minus its dashes. Characters other than the dash are kept as they are;
    // nothing checks that they are digits.
    for (char c : name.substr(0, name.find('_')))
        if (c != '-') out.push_back(c);
    // The length varies with the name: a prefix with the extra four-digit group gives 18
    // characters and one without it gives 14. The result is therefore text to compare as text, not
    // a number.
    return out;
}

// A view of the static array, so it stays valid for the life of the program and nothing is copied.
// Passing this span to run_pending_migrations brings a database up to the newest schema; the span
// keeps the order of the array, and the runner sorts what it needs by itself.
std::span<const Migration> all_migrations() { return kMigrations; }

// Brings the database up to the given list: it makes sure the version table exists, reads the
// recorded versions, sorts the unrecorded entries and runs each in its own transaction. It stops
// at the first failure; the migrations committed before it stay, and the next call resumes at the
// one that failed. With nothing pending it changes no schema, so it can run at each start. Call it
// outside a transaction: BEGIN fails inside an open one, and the cleanup would then roll back the
// caller's work. The down scripts are not used here.
VoidResult run_pending_migrations(DbConnection& conn, std::span<const Migration> list) {
    // An owned string, because the name is joined into three statements below: the CREATE, the
    // SELECT and the INSERT. They have to agree on it, or applied versions would be written to one
    // table and looked up in another.
    const std::string table(kMigrationTable);
    // IF NOT EXISTS lets this run on each call and leaves the existing rows alone. The primary key
    // refuses a second row for a version, which turns a duplicate in the list into an error.
    // run_on is filled by its default, in UTC, since the insert below names only the version.
    // SQLite does not enforce the 50 in VARCHAR(50). The statement runs before any BEGIN of this
    // function, so the table remains even if the first migration fails and is rolled back.
    if (auto ok = conn.exec("CREATE TABLE IF NOT EXISTS " + table +
                            " (version VARCHAR(50) NOT NULL PRIMARY KEY, "
                            "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);");
        !ok)
        return fail("Failed to create the migration table: " + ok.error().message);

    // Read once, before the loop. That is enough because each pending entry is visited a single
    // time, so versions added along the way need not be looked up again.
    auto recorded = db_try_versions(conn, table);
    // Stopping here matters: to go on with an empty set would treat every migration as pending and
    // run CREATE TABLE against tables that already exist.
    if (!recorded) return tl::unexpected(recorded.error());

    // Pointers into the caller's list, which spares copying the scripts. The list must outlive
    // this call and must not change during it.
    std::vector<const Migration*> pending;
    // Pending means missing from the table, not newer than the last recorded version. If
    // 20261230000000 is recorded but 20261229000002 is not, as can happen when branches are
    // merged, the older one still runs. A recorded version that the list lacks is ignored, so a
    // database already taken further by a newer build raises no error here.
    for (const auto& m : list)
        if (!recorded->count(m.version())) pending.push_back(&m);
    // Sorts by version, so the caller's list need not be in order. The comparison has to be
    // textual: 202603030000000000 (18 characters) comes before 20260312000001 (14 characters)
    // because they first differ at the seventh character, 0 against 1, while as numbers the longer
    // one would come last. Text order follows the date because the year, month and day have fixed
    // widths. Entries with equal versions keep their list order, but the second then fails on the
    // primary key when its version is inserted.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Migration* a, const Migration* b) { return a->version() < b->version(); });

    // Order matters because later scripts build on earlier ones: the ALTER TABLE entries for
    // transfer_history need the entry that created it, and the last index entry drops change_seq
    // indexes that an earlier one made. For the same reason a failure ends the loop instead of
    // moving on to the next entry.
    for (const Migration* m : pending) {
        // A lambda called on the spot, so that each early return inside it lands in step and the
        // rollback below is written once for all the ways a migration can fail. It captures by
        // reference, which is fine because it does not outlive the iteration.
        auto step = [&]() -> VoidResult {
            // One transaction per migration ties the schema change to its version row: either both
            // are kept or neither is. A failure here means that this BEGIN opened nothing. A plain
            // BEGIN is deferred in SQLite, so the write lock is taken only at the first write, and
            // a busy database may show up in the script rather than at this line.
            if (auto ok = conn.exec("BEGIN"); !ok) return ok;
            if (auto ok = conn.exec(m->up); !ok) return ok;
            // This block also bounds the statement's life: it is finalized at the closing brace,
            // before COMMIT is sent.
            try {
                // Recorded only after the script succeeded, and inside its transaction. If the
                // process dies before COMMIT, the next start finds neither the change nor the row
                // and runs the migration again from the beginning.
                SQLite::Statement insert(conn.db(), "INSERT INTO " + table + " (version) VALUES (?)");
                // SQLite numbers parameters from 1. The version is a temporary, which works
                // because SQLiteCpp's bind for std::string has SQLite take its own copy.
                insert.bind(1, m->version());
                // Throws if the version already has a row, which is how two entries of one list
                // with the same version are caught: the second one's script is rolled back along
                // with this insert.
                insert.exec();
            } catch (const std::exception& e) {
                // The exception must not leave the lambda: it would pass over the rollback below
                // and leave the connection inside an open transaction, with the migration half
                // done.
                return fail(e.what());
            }
            // COMMIT can fail too, for instance when another connection still holds a lock or the
            // disk is full. Its result becomes the result of the step, so a migration counts as
            // done only once its commit has succeeded.
            return conn.exec("COMMIT");
        }();
        // Covers a failure at BEGIN, in the script, in the version insert and at COMMIT alike. The
        // error is already held in step, so the cleanup cannot overwrite it.
        if (!step) {
            // The check is needed because the transaction may be gone already: BEGIN may have
            // failed, and SQLite itself rolls back on some errors, such as a full disk, after
            // which ROLLBACK would only report that no transaction is active. The result of the
            // rollback is dropped on purpose, so that the caller gets the error that caused it.
            if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
            // Gives the full name rather than the version, so the entry can be found in the list
            // by a search. A clash would read like "Failed to run
            // 2026-04-09-000000_create_settings with: table settings already exists".
            return fail("Failed to run " + std::string(m->name) + " with: " + step.error().message);
        }
    }
    // Success, also when nothing was pending: each entry of the list now has its version in the
    // table.
    return {};
}

}  // namespace quilta::db
