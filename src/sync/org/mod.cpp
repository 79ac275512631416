/*
 * Fetches the login's own and external organisation listings side by side, merges them and writes
 * every row under one `refreshed` stamp. That stamp ties the steps together: a row the sync did
 * not rewrite keeps its older stamp, and the sweep deletes by it. The sweep therefore belongs
 * after a sync_orgs that returned true. Visibility is a separate pass that copies the container
 * state's blocked and hidden flags into the rows.
 */
#include "sync/org/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/log.hpp"
#include "sync/listing_fault.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/settings.hpp"
#include "db/transaction.hpp"
#include "json/time.hpp"
#include "state/container_state.hpp"
#include "sync/api.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::org");

using OrgList = PartialList<api::Organization>;
using OrgListing = rt::Task<api::ApiResult<OrgList>> (*)(std::string);

rt::Task<Result<OrgList>> fetch_listing(state::AppState& app, OrgListing listing) {
    // Without a token no request is built, and the token error goes back as it is.
    auto token = require_sync_auth_token(app);
    if (!token) co_return tl::unexpected(token.error());
    auto call = listing(std::move(*token));
    auto answer = co_await std::move(call);
    if (!answer) {
        if (const auto* e = answer.error().api()) co_return fail("API error: " + e->debug_text());
        co_return fail(answer.error().text());
    }
    co_return std::move(*answer);
}

// Every 32-bit unsigned value fits, so 4294967295 stays positive, and an absent value stays absent
// instead of becoming 0.
std::optional<std::int64_t> widen(const std::optional<std::uint32_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

db::Org org_row(const api::Organization& o, const std::string& stamp) {
    db::Org row;
    row.org_id = o.id;
    // `refreshed` is this sync's own stamp, while `updated` further down is the service's value;
    // the sweep depends on the first.
    row.refreshed = stamp;
    row.domain = o.domain;
    row.name = o.name;
    row.accent_color = o.accent_color;
    row.background_color = o.background_color;
    row.background_mode = o.background_mode;
    row.background = o.background;
    row.billing_email = o.billing_email;
    row.closed = o.closed;
    row.created = o.created;
    row.description = o.description;
    row.facebook = o.facebook;
    row.homepage = o.homepage;
    row.instagram = o.instagram;
    row.locked = o.locked;
    row.logo = o.logo;
    row.owner_defined = o.owner_defined;
    row.parent = o.parent;
    row.perm_member_manage = o.perm_member_manage;
    row.plan = o.plan;
    row.storage = widen(o.storage);
    row.subscriber_cancel = o.subscriber_cancel;
    row.subscriber = o.subscriber;
    row.subscriber_trial_credits = widen(o.subscriber_trial_credits);
    row.subscriber_trial_until = widen(o.subscriber_trial_until);
    row.suspended = o.suspended;
    row.updated = o.updated;
    row.use_background = o.use_background;
    row.user_permission = o.user_permission;
    row.user_status = o.user_status;
    return row;
}

// Every merged organisation under one stamp in one immediate transaction; true when all of it
// committed. A transaction the engine dropped part-way ends the loop, so nothing after it
// commits on its own.
bool store_orgs(db::DbConnection& conn, const std::vector<api::Organization>& orgs, const std::string& stamp) {
    // IMMEDIATE takes SQLite's write lock at once, so a competing writer makes the step fail here,
    // before any row is touched.
    if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
        logger.error("Failed to begin org transaction", {{"error", db::format_begin_transaction_error(begun.error()).message}});
        return false;
    }
    const db::CallerTransaction txn(conn);
    bool all_written = true;
    for (const auto& org : orgs) {
        // One failed row does not undo the others. If the second of three fails, the first and
        // third still commit with the new stamp, the second keeps its old one, and the false
        // result tells the caller not to sweep.
        if (auto written = db::upsert_org(conn, org_row(org, stamp)); !written) {
            logger.error("Failed to insert/update org", {{"org_id", org.id}, {"error", written.error().message}});
            all_written = false;
            if (txn.lost()) return false;
        }
    }
    // An empty list changes no row, so the anchor stays put. Otherwise it moves inside the same
    // transaction, and rows and anchor become visible together or not at all.
    if (!orgs.empty()) {
        if (auto bumped = db::bump_sync_anchor(conn); !bumped) {
            (void)conn.exec("ROLLBACK");
            logger.error("Failed to store orgs", {{"error", bumped.error().message}});
            return false;
        }
    }
    // SQLite can leave the transaction open when COMMIT fails, for instance when busy; the
    // rollback ends it so that the connection can begin another.
    if (auto committed = conn.exec("COMMIT"); !committed) {
        (void)conn.exec("ROLLBACK");
        logger.error("Failed to store orgs", {{"error", db::format_commit_transaction_error(committed.error()).message}});
        return false;
    }
    return all_written;
}

}  // namespace

rt::Task<Result<OrgList>> fetch_orgs(state::AppState& app) { return fetch_listing(app, &api::get_orgs_list); }

rt::Task<Result<OrgList>> fetch_external_orgs(state::AppState& app) { return fetch_listing(app, &api::get_orgs_list_external); }

rt::Task<bool> sync_orgs(state::AppState& app, db::DbConnection& conn) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, fetch_orgs(app), asio::deferred),
                                                         asio::co_spawn(ex, fetch_external_orgs(app), asio::deferred));
    // Waits for both, even if one fails early. The tuple holds the completion order at 0, then an
    // exception and a result for each task: 1 and 2 for the own listing, 3 and 4 for the external
    // one.
    auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
    if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
    if (std::get<3>(done)) std::rethrow_exception(std::get<3>(done));
    auto& user = std::get<2>(done);
    auto& external = std::get<4>(done);

    // The own listing is required, so nothing is written without it. A missing external listing
    // still lets the own rows be stored, but turns the result false.
    if (!user) {
        logger.warn("Failed to fetch orgs", {{"error", user.error().message}});
        co_return false;
    }
    OrgList merged = std::move(*user);
    const bool external_ok = external.has_value();
    if (!external_ok) {
        logger.error("Failed to fetch external orgs \u2014 skipping the stale-org sweep", {{"error", external.error().message}});
    } else {
        logger.debug("External organizations retrieved", {{"count", external->items.size()}});
        for (auto& o : external->items) merged.items.push_back(std::move(o));
        // Dropped entries are merged as well, so that the outcome recorded below judges both
        // listings together.
        for (auto& d : external->dropped) merged.dropped.push_back(std::move(d));
    }

    const bool whole = record_listing_outcome(conn, merged, "orgs", app.clock().wall_now());

    // Formatted once and shared by every row of this run.
    const std::string stamp = format_rfc3339(app.clock().wall_now());
    const bool stored = store_orgs(conn, merged.items, stamp);
    logger.debug("Synced organizations", {{"count", merged.items.size()}});
    co_return external_ok && whole && stored;
}

// `cycle_stamp` must not be later than the stamp sync_orgs took, or rows renewed in this very
// cycle would count as stale.
void sweep_stale_orgs(db::DbConnection& conn, const std::string& cycle_stamp) {
    auto deleted = db::delete_stale_orgs(conn, cycle_stamp);
    if (!deleted) {
        logger.error("Failed to sweep stale orgs", {{"error", deleted.error().message}});
        return;
    }
    if (*deleted == 0) return;
    logger.info("Swept stale orgs", {{"count", *deleted}});
    (void)db::update_setting_in_transaction(conn);
}

void reconcile_org_visibility(state::AppState& app, db::DbConnection& conn) {
    auto rows = state::load_all_org_rows(conn);
    if (!rows) {
        logger.error("Failed to load orgs for visibility reconciliation", {{"error", rows.error().message}});
        return;
    }
    for (const auto& row : *rows) {
        const auto entry = app.container_state.get_container_state(state::ContainerKey::org(row.org_id));
        // An organisation without a container-state entry counts as visible.
        const bool visible = !entry || (!entry->blocked && !entry->hidden);
        if (visible == row.visible) continue;
        logger.info("Reconciling org visibility", {{"org_id", row.org_id}, {"visible", visible}});
        // A failed write leaves the row different from the container state, so the next pass tries
        // it again.
        if (auto set = db::set_org_visible(conn, row.org_id, visible); !set)
            logger.error("Failed to reconcile org visibility", {{"org_id", row.org_id}, {"error", set.error().message}});
    }
}

}  // namespace quilta::sync
