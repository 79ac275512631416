// What currently restricts work on an organisation, a workspace or a share (billing errors,
// paused organisations), with the workspace/share -> organisation hierarchy so a check on a
// container also looks at its organisation. In memory only: seeded from the database, fed by the
// service's answers, emptied at logout.
//
// Three maps, each behind its own lock; no operation holds two at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "quilta/api/error.hpp"
#include "runtime/error.hpp"

namespace quilta::state {

struct ContainerKey {
    enum class Kind : std::uint8_t { Org, Workspace, Share };
    Kind kind = Kind::Org;
    std::string id;

    static ContainerKey org(std::string id) { return {Kind::Org, std::move(id)}; }
    static ContainerKey workspace(std::string id) { return {Kind::Workspace, std::move(id)}; }
    static ContainerKey share(std::string id) { return {Kind::Share, std::move(id)}; }
    bool operator==(const ContainerKey&) const = default;
};

struct ContainerKeyHash {
    std::size_t operator()(const ContainerKey& k) const noexcept {
        return std::hash<std::string>{}(k.id) * 31 + static_cast<std::size_t>(k.kind);
    }
};

// Billing refusals are the service's errors; the container state keeps them under these names.
using api::BillingError;
using api::BillingErrorKind;
using api::billing_error_kind_from_code;
using api::billing_error_kind_name;

struct ContainerStateEntry {
    std::optional<BillingError> billing_error;
    bool paused = false;
    bool blocked = false;
    bool hidden = false;
    bool operator==(const ContainerStateEntry&) const = default;
};

class ContainerState {
public:
    void set_container_billing_error(const ContainerKey& key, std::optional<BillingError> error);
    void set_container_paused(const ContainerKey& key, bool paused);
    void clear_billing_errors();
    void clear_container_state();

    std::optional<ContainerStateEntry> get_container_state(const ContainerKey& key) const;
    std::optional<BillingError> get_billing_error(const ContainerKey& key) const;

    bool is_workspace_sync_allowed(const std::string& workspace_id) const;
    bool is_share_sync_allowed(const std::string& share_id) const;
    bool is_workspace_upload_allowed(const std::string& workspace_id) const;
    bool is_share_upload_allowed(const std::string& share_id) const;
    bool is_org_visible(const std::string& org_id) const;

    // Rebuilds the workspace and share -> organisation maps from the database; each map is
    // write-locked across its own query so no check sees a half-built map. Failures are logged.
    void seed_container_hierarchy(db::DbConnection& conn);
    // Marks every organisation whose row is paused as paused (never clears a flag).
    void seed_paused_orgs(db::DbConnection& conn);

private:
    bool allowed(ContainerKey own, const std::unordered_map<std::string, std::string>& parents,
                 std::shared_mutex& parents_mutex, bool upload) const;

    mutable std::shared_mutex entries_mutex_;
    std::unordered_map<ContainerKey, ContainerStateEntry, ContainerKeyHash> entries_;
    mutable std::shared_mutex workspace_orgs_mutex_;
    std::unordered_map<std::string, std::string> workspace_orgs_;
    mutable std::shared_mutex share_orgs_mutex_;
    std::unordered_map<std::string, std::string> share_orgs_;
};

// Every row of `orgs`, all columns, unfiltered.
Result<std::vector<db::DbOrg>> load_all_org_rows(db::DbConnection& conn);
// Rows of a two-column query (text, nullable text) in database order; the first unreadable row
// ends the load with its error.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> load_string_pair_rows(db::DbConnection& conn,
                                                                                               const std::string& sql);

}  // namespace quilta::state
