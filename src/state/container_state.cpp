/*
 * Decides whether a workspace or share may sync or upload, using flags kept per container and two
 * maps from container to parent org. Seeding fills the maps and the paused flags from the
 * database; a check then finds the parent org and tests both the container's own entry and the
 * org's. What is unknown does not block: a missing entry or parent counts as no restriction.
 * Entries and the two maps have separate locks, and this code releases one before taking the next,
 * which new code should keep to avoid deadlock.
 */
#include "state/container_state.hpp"

#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/sql.hpp"

namespace quilta::state {
namespace {

log::Logger logger("quilta_desktop_lib::state::container_state");

using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

}  // namespace

void ContainerState::set_container_billing_error(const ContainerKey& key, std::optional<BillingError> error) {
    std::unique_lock lock(entries_mutex_);
    // Indexing creates a default entry for a new key. Passing no error clears the stored one but
    // keeps the entry.
    entries_[key].billing_error = std::move(error);
}

void ContainerState::set_container_paused(const ContainerKey& key, bool paused) {
    std::unique_lock lock(entries_mutex_);
    entries_[key].paused = paused;
}

void ContainerState::clear_billing_errors() {
    std::unique_lock lock(entries_mutex_);
    // Only the error is reset, so paused, blocked and hidden flags survive.
    for (auto& [key, entry] : entries_) entry.billing_error.reset();
}

// The three maps are emptied one after another, not as one step. A check running in between may
// still find a parent org, but its entry is already gone and restricts nothing.
void ContainerState::clear_container_state() {
    {
        std::unique_lock lock(entries_mutex_);
        entries_.clear();
    }
    {
        std::unique_lock lock(workspace_orgs_mutex_);
        workspace_orgs_.clear();
    }
    std::unique_lock lock(share_orgs_mutex_);
    share_orgs_.clear();
}

std::optional<ContainerStateEntry> ContainerState::get_container_state(const ContainerKey& key) const {
    std::shared_lock lock(entries_mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<BillingError> ContainerState::get_billing_error(const ContainerKey& key) const {
    std::shared_lock lock(entries_mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // An empty result means either an unknown container or one without an error;
    // get_container_state tells the two apart.
    return it->second.billing_error;
}

bool ContainerState::allowed(ContainerKey own, const std::unordered_map<std::string, std::string>& parents,
                             std::shared_mutex& parents_mutex, bool upload) const {
    // The org id is copied out so that the parent map's lock can be released before the entries
    // are locked.
    std::optional<std::string> org_id;
    {
        std::shared_lock lock(parents_mutex);
        if (auto it = parents.find(own.id); it != parents.end()) org_id = it->second;
    }
    // Blocked stops both directions, while paused and a billing error stop uploads only. A share
    // whose org is paused thus passes with upload false and is refused with upload true.
    auto blocks = [upload](const ContainerStateEntry& e) {
        return e.blocked || (upload && (e.paused || e.billing_error.has_value()));
    };
    // Both entries are read under one lock, so the answer reflects a single moment.
    std::shared_lock lock(entries_mutex_);
    if (auto it = entries_.find(own); it != entries_.end() && blocks(it->second)) return false;
    if (org_id) {
        if (auto it = entries_.find(ContainerKey::org(*org_id)); it != entries_.end() && blocks(it->second)) return false;
    }
    return true;
}

bool ContainerState::is_workspace_sync_allowed(const std::string& workspace_id) const {
    return allowed(ContainerKey::workspace(workspace_id), workspace_orgs_, workspace_orgs_mutex_, false);
}
bool ContainerState::is_share_sync_allowed(const std::string& share_id) const {
    return allowed(ContainerKey::share(share_id), share_orgs_, share_orgs_mutex_, false);
}
bool ContainerState::is_workspace_upload_allowed(const std::string& workspace_id) const {
    return allowed(ContainerKey::workspace(workspace_id), workspace_orgs_, workspace_orgs_mutex_, true);
}
bool ContainerState::is_share_upload_allowed(const std::string& share_id) const {
    return allowed(ContainerKey::share(share_id), share_orgs_, share_orgs_mutex_, true);
}

bool ContainerState::is_org_visible(const std::string& org_id) const {
    std::shared_lock lock(entries_mutex_);
    auto it = entries_.find(ContainerKey::org(org_id));
    // An org without an entry is visible. Being paused or having a billing error does not hide it.
    return it == entries_.end() || !(it->second.blocked || it->second.hidden);
}

void ContainerState::seed_container_hierarchy(db::DbConnection& conn) {
    // Workspace rows name their org by domain, so this index translates domains to ids. If two
    // orgs share a domain, the later row wins; if the query fails, the index stays empty and no
    // workspace gets a parent.
    std::unordered_map<std::string, std::string> org_by_domain;
    if (auto orgs = load_string_pair_rows(conn, "SELECT org_id, domain FROM orgs")) {
        for (auto& [org_id, domain] : *orgs)
            if (domain) org_by_domain[*domain] = org_id;
    } else {
        logger.error("Failed to query orgs for hierarchy seeding", {{"error", orgs.error().message}});
    }
    {
        // The lock is held across the query, so checks wait and never see a half-filled map.
        // Clearing comes first, so a failed query leaves the map empty, not stale.
        std::unique_lock lock(workspace_orgs_mutex_);
        workspace_orgs_.clear();
        if (auto rows = load_string_pair_rows(conn, "SELECT workspace_id, org_domain FROM workspaces")) {
            for (auto& [workspace_id, domain] : *rows) {
                if (!domain) continue;
                // An org row (o1, acme) and a workspace row (w1, acme) give w1 the parent o1. A
                // domain without an org leaves the workspace to its own flags.
                if (auto it = org_by_domain.find(*domain); it != org_by_domain.end()) workspace_orgs_[workspace_id] = it->second;
            }
        } else {
            logger.error("Failed to query workspaces for hierarchy seeding", {{"error", rows.error().message}});
        }
    }
    std::unique_lock lock(share_orgs_mutex_);
    share_orgs_.clear();
    if (auto rows = load_string_pair_rows(conn, "SELECT share_id, parent_org FROM shares")) {
        // Shares store the parent's id directly, so no domain lookup is needed.
        for (auto& [share_id, parent] : *rows)
            if (parent) share_orgs_[share_id] = *parent;
    } else {
        logger.error("Failed to query shares for hierarchy seeding", {{"error", rows.error().message}});
    }
}

void ContainerState::seed_paused_orgs(db::DbConnection& conn) {
    // The NULL column fills the second place of the pair that the shared loader reads.
    auto rows = load_string_pair_rows(conn, "SELECT org_id, NULL FROM orgs WHERE paused = 1");
    if (!rows) {
        logger.error("Failed to seed paused orgs", {{"error", rows.error().message}});
        return;
    }
    // This only sets flags: an org no longer paused in the database keeps an earlier flag until it
    // is cleared elsewhere. Each call takes the entries lock itself, so it must not be held here.
    for (const auto& row : *rows) set_container_paused(ContainerKey::org(row.first), true);
}

Result<std::vector<db::DbOrg>> load_all_org_rows(db::DbConnection& conn) {
    return db::lookup_rows(conn, std::string("SELECT ") + db::kOrgColumns + " FROM orgs", {}, db::read_org_row);
}

Result<Pairs> load_string_pair_rows(db::DbConnection& conn, const std::string& sql) {
    return db::lookup_rows(conn, sql, {}, [](SQLite::Statement& s) {
        db::RowReader r(s);
        // The reader moves through the columns in order, so the first is read in its own
        // statement. As two constructor arguments, the reads could run in either order.
        auto first = r.text();
        return std::pair<std::string, std::optional<std::string>>(std::move(first), r.opt_text());
    });
}

}  // namespace quilta::state
