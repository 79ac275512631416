// The per-user sync-root registry that stands in for the Storage Provider registration: one JSON
// record per sync root id in the registry folder, the id escaped for use as a file name. It keeps
// every registration property, the context bytes, the root path and the backing directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloudfiles/types.hpp"

namespace quilta::cf {

// The registration record (StorageProviderSyncRootInfo's properties).
struct SyncRootInfo {
    std::string id;  // "{provider}!{security id}!{account}"
    std::string display_name_resource;
    std::string icon_resource;
    std::string version;
    std::string path;  // the sync root folder, absolute
    std::uint32_t hydration_policy = 0;
    std::uint32_t hydration_policy_modifier = 0;
    std::uint32_t population_policy = 0;
    std::uint32_t protection_mode = 0;
    std::uint32_t in_sync_policy = 0;
    bool show_siblings_as_group = false;
    std::uint32_t hardlink_policy = 0;
    std::vector<std::uint8_t> context;
    // Filled in by the registry: where the root's content lives.
    std::string backing_path;
    bool operator==(const SyncRootInfo&) const = default;
};

// The user's security identifier in the conventional Unix-user form "S-1-22-1-{uid}".
std::string user_security_id();

// The id made safe as a file name: letters, digits, '-', '_' and '.' stay, every other byte
// becomes "%HH". Distinct ids give distinct names.
std::string escape_sync_root_id(const std::string& id);

// Whether two absolute paths are the same folder or one lies inside the other (by components).
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

class SyncRootRegistry {
public:
    // `registry_dir` holds the records; each root's backing folder is made below `backing_parent`.
    SyncRootRegistry(std::filesystem::path registry_dir, std::filesystem::path backing_parent);

    // Register: validates the record ("display_name cannot be empty", "icon cannot be empty",
    // "version cannot be empty", "path cannot be empty" with E_INVALIDARG), requires an existing
    // folder, refuses a path overlapping another id's root, replaces the record of the same id.
    CfResult<SyncRootInfo> register_root(SyncRootInfo info);
    // Removes the record; the placeholders stay. A missing id is element-not-found (0x80070490).
    CfVoid unregister_root(const std::string& id);
    // The record of an id, or element-not-found.
    CfResult<SyncRootInfo> info_for_id(const std::string& id) const;
    // Every record; unreadable records are skipped.
    std::vector<SyncRootInfo> all() const;
    // The record whose root is `path` or contains it.
    std::optional<SyncRootInfo> root_containing(const std::filesystem::path& path) const;

    static std::filesystem::path side_store_for(const std::filesystem::path& backing);

private:
    std::filesystem::path record_path(const std::string& id) const;
    std::vector<SyncRootInfo> read_all() const;
    void forget_cached() const;
    std::filesystem::path registry_dir_;
    std::filesystem::path backing_parent_;
    mutable std::mutex mu_;  // serialises record writes of this process
    // The records as last read, kept while the folder's modification time stays the same: every
    // write creates or renames a file in it. A read within a second of that time is not trusted,
    // since a later change in the same timestamp tick would leave the time as it was.
    struct Cached {
        std::int64_t folder_mtime_ns = 0;
        bool trusted = false;
        std::vector<SyncRootInfo> records;
    };
    mutable std::mutex cache_mu_;
    mutable std::optional<Cached> cache_;
};

// Lexical normal form of an absolute path without a trailing separator.
std::filesystem::path normal_path(const std::filesystem::path& p);

}  // namespace quilta::cf
