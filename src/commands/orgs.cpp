/*
 * Answers the organisation commands by combining stored rows with the live state that AppState
 * holds: credit usage, pause flags and billing errors. The two listing commands take a snapshot of
 * the credit usage, match it to the stored rows by organisation id and sort the result by name. A
 * credit refresh updates the credit store and then reads its answer back from there. Pausing goes
 * the other way, from the live flag to the stored row, and resuming also wakes the upload
 * processor.
 */
#include "commands/orgs.hpp"

#include <algorithm>

#include "commands/checks.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/placeholder_queries.hpp"
#include "db/sql.hpp"
#include "ipc/dispatcher.hpp"
#include "state/app_state.hpp"
#include "stored/credits.hpp"

namespace quilta::commands {
namespace {

using state::ContainerKey;

// The fields are filled by position, so this list must follow the declaration order of
// ipc::CreditUsage; swapping two fields of the same type would still compile.
ipc::CreditUsage credit_record(const state::CreditUsage& u) {
    return {u.org_id,        u.credit_limits_enabled, u.over_limit,         u.plan,       u.credits_used,
            u.free_credit_allowance, u.credits_remaining, u.usage_percentage, u.period_end, u.days_remaining};
}

std::optional<ipc::BillingError> billing_record(const std::optional<api::BillingError>& e) {
    if (!e) return std::nullopt;
    // The kind is carried over by its number, so both enumerations must give a kind the same
    // value; a change to one needs the same change in the other.
    return ipc::BillingError{static_cast<ipc::BillingErrorKind>(e->kind), e->message};
}

// Billing errors are recorded where the service refused: on a workspace or a share, rarely on
// the organisation itself. Its own comes first, then its workspaces', then its shares'.
std::optional<api::BillingError> org_billing_error(const state::AppState& app, db::DbConnection& conn, const db::DbOrg& org,
                                                   std::vector<std::string> workspace_ids) {
    if (auto own = app.container_state.get_billing_error(ContainerKey::org(org.org_id))) return own;
    // Sorting makes the answer repeatable: when several workspaces have an error, the one with the
    // lowest id is reported, whatever order they were loaded in. The list is this function's own
    // copy, so its ids can be moved out below.
    std::sort(workspace_ids.begin(), workspace_ids.end());
    for (auto& id : workspace_ids)
        if (auto e = app.container_state.get_billing_error(ContainerKey::workspace(std::move(id)))) return e;
    // Runs only when neither the organisation nor a workspace has an error. A failed read counts
    // as no share error, so it does not cost the caller the whole list.
    auto shares = db::lookup_rows(conn, "SELECT share_id FROM shares WHERE parent_org = ? ORDER BY share_id", {org.org_id},
                                  [](SQLite::Statement& s) { return db::RowReader(s).text(); });
    if (shares) {
        for (auto& id : *shares)
            if (auto e = app.container_state.get_billing_error(ContainerKey::share(std::move(id)))) return e;
    }
    return std::nullopt;
}

// UTF-8 byte order, stable.
template <class T, class Key>
void sort_by_name(std::vector<T>& list, Key key) {
    // Bytes are compared without regard to language or case, so "Zeta" comes before "alpha"; equal
    // names keep the order they had.
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace

Result<std::vector<ipc::OrgInfo>> get_organizations(const state::AppState& app) {
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    auto rows = state::load_all_org_rows(*conn);
    if (!rows) return tl::unexpected(rows.error());
    // Taken once before the loop, so all the entries show credit usage from the same moment.
    const auto usage = app.credits.snapshot_credit_usage();
    std::vector<ipc::OrgInfo> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        ipc::OrgInfo info;
        std::vector<std::string> workspace_ids;
        // If the workspaces cannot be loaded, the organisation is still listed: the count keeps
        // its default and the billing search goes on without workspace ids.
        if (auto joined = db::load_joined_workspaces(*conn, row)) {
            info.workspace_count = joined->size();
            for (auto& w : *joined) workspace_ids.push_back(std::move(w.workspace_id));
        }
        if (auto it = usage.find(row.org_id); it != usage.end()) info.credit_usage = credit_record(it->second);
        info.billing_error = billing_record(org_billing_error(app, *conn, row, std::move(workspace_ids)));
        auto entry = app.container_state.get_container_state(ContainerKey::org(row.org_id));
        // The pause flag comes from the live container state, not from the row; an organisation
        // without an entry there counts as not paused.
        info.paused = entry && entry->paused;
        // The row's strings are moved out only from here on, because the lookups above still need
        // its id intact.
        info.org_id = std::move(row.org_id);
        info.domain = std::move(row.domain);
        info.name = std::move(row.name);
        info.description = std::move(row.description);
        info.logo = std::move(row.logo);
        info.plan = std::move(row.plan);
        info.storage = row.storage;
        info.user_permission = std::move(row.user_permission);
        info.user_status = std::move(row.user_status);
        info.billing_email = std::move(row.billing_email);
        info.homepage = std::move(row.homepage);
        info.created = std::move(row.created);
        info.updated = std::move(row.updated);
        info.subscriber = row.subscriber;
        info.subscriber_cancel = row.subscriber_cancel;
        info.suspended = row.suspended;
        info.locked = row.locked;
        info.closed = row.closed;
        info.accent_color = std::move(row.accent_color);
        info.background_color = std::move(row.background_color);
        out.push_back(std::move(info));
    }
    sort_by_name(out, [](const ipc::OrgInfo& o) -> const std::string& { return o.name; });
    return out;
}

// The task keeps the app and the id in its own frame but holds the shell by reference, so the
// shell must outlive it.
rt::Task<Result<std::optional<ipc::CreditUsage>>> refresh_org_credits(std::shared_ptr<state::AppState> app,
                                                                      ipc::AppHandle& shell, std::string org_id) {
    auto emit = [&shell](std::string_view event) { shell.emit(event, nullptr); };
    // The emitter and the id are named locals of this coroutine, so they stay alive while the
    // refresh is suspended.
    auto refresh = stored::refresh_org_credit_usage(*app, org_id, emit);
    co_await std::move(refresh);
    // The answer is what the credit store holds once the refresh has ended; null means that it has
    // nothing for this organisation.
    auto held = app->credits.get_org_credit_usage(org_id);
    if (!held) co_return std::optional<ipc::CreditUsage>{};
    co_return std::optional<ipc::CreditUsage>(credit_record(*held));
}

Result<std::vector<ipc::OverLimitOrg>> get_over_limit_orgs(const state::AppState& app) {
    const auto usage = app.credits.snapshot_credit_usage();
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    std::vector<ipc::OverLimitOrg> out;
    for (const auto& [id, u] : usage) {
        if (!u.over_limit) continue;
        // An organisation whose row cannot be loaded is still listed, with its id as the name, so
        // that the exceeded limit does not go unseen.
        auto org = db::load_org_by_org_id(*conn, id);
        out.push_back({org ? org->name : id, id, u.credits_used, u.free_credit_allowance, u.days_remaining});
    }
    sort_by_name(out, [](const ipc::OverLimitOrg& o) -> const std::string& { return o.org_name; });
    return out;
}

// On an error the live flag has already changed while the stored row may still hold the old value;
// repeating the call writes the same values again.
VoidResult set_org_paused(state::AppState& app, const std::string& org_id, bool paused) {
    // The flag takes effect at once, whatever the database does.
    app.container_state.set_container_paused(ContainerKey::org(org_id), paused);
    auto conn = require_connection(app);
    if (!conn) return tl::unexpected(conn.error());
    auto updated = db::db_try([&] {
        auto s = conn->prepare("UPDATE orgs SET paused = ? WHERE (orgs.org_id = ?)");
        s->bind(1, paused ? 1 : 0);
        s->bind(2, org_id);
        return s->exec();
    });
    if (!updated) return tl::unexpected(updated.error());
    // The connection is given back before the processor is woken, so this call does not hold it
    // while uploads start. Only resuming wakes the processor, since pausing creates no new work
    // for it.
    conn->release();
    if (!paused) app.wake_upload_processor();
    return {};
}

void register_org_commands(ipc::Dispatcher& dispatcher) {
    using App = std::shared_ptr<state::AppState>;
    dispatcher.handle<ipc::cmd::GetOrganizations, state::AppState>(
        [](ipc::CallContext, App app) -> rt::Task<Result<std::vector<ipc::OrgInfo>>> { co_return get_organizations(*app); });
    dispatcher.handle<ipc::cmd::RefreshOrgCredits, state::AppState>(
        [](ipc::CallContext ctx, App app, std::string org_id) {
            // Returns the refresh task itself instead of awaiting it in a second coroutine; the
            // app and the id move into that task.
            return refresh_org_credits(std::move(app), ctx.app, std::move(org_id));
        });
    dispatcher.handle<ipc::cmd::GetOverLimitOrgs, state::AppState>(
        [](ipc::CallContext, App app) -> rt::Task<Result<std::vector<ipc::OverLimitOrg>>> { co_return get_over_limit_orgs(*app); });
    dispatcher.handle<ipc::cmd::SetOrgPaused, state::AppState>(
        [](ipc::CallContext, App app, std::string org_id, bool paused) -> rt::Task<VoidResult> {
            co_return set_org_paused(*app, org_id, paused);
        });
}

}  // namespace quilta::commands
