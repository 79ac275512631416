/*
 * Fetches the shares of the user and of each joined workspace and writes them to the local share
 * table. Both syncs get a token, call the API, and pass the kept items through store_shares to
 * upsert_share, which turns one API record into one row. Rows the listing dropped are recorded as
 * a sync fault under the listing's name. The returned bool is true only when the listing was whole
 * and no write failed, so a caller can tell a full picture from a partial one; rows already
 * written stay either way.
 */
#include "sync/share/list.hpp"

#include "base/log.hpp"
#include "db/helpers/container_sync_health.hpp"
#include "sync/listing_fault.hpp"
#include "db/helpers/orgs_workspaces.hpp"
#include "db/helpers/settings.hpp"
#include "db/helpers/shares.hpp"
#include "json/messages.hpp"
#include "json/time.hpp"
#include "json/utf8.hpp"
#include "quilta/api/endpoints/shares.hpp"
#include "sync/api.hpp"

namespace quilta::sync {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::share::list");

// None means the record could not be encoded; `failure` is the log message for that case. The
// caller must then give up the whole share.
template <class Record>
std::optional<std::string> settings_text(const Record& record, const char* failure, const std::string& share_id) {
    try {
        return json::write_compact(json::encode(record));
    } catch (const std::exception& e) {
        logger.error(failure, {{"share_id", share_id}, {"error", e.what()}});
        return std::nullopt;
    }
}

// The first candidate with text left after trimming wins: title, then custom name, then id. A
// title of "  " with the custom name " Plans " gives "Plans". The result is empty only when all
// three are blank.
std::string share_title(const records::ShareDetails& s) {
    for (const std::string* candidate : {s.title ? &*s.title : nullptr, &s.custom_name, &s.id}) {
        if (!candidate) continue;
        auto trimmed = json::trim_unicode_whitespace(*candidate);
        if (!trimmed.empty()) return trimmed;
    }
    return {};
}

// A colour that cannot be encoded is stored as absent and does not fail the share, unlike the
// settings in settings_text.
std::optional<std::string> color_text(const std::optional<records::BackgroundColor>& color) {
    if (!color) return std::nullopt;
    try {
        return json::write_compact(json::encode(*color));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Always a failure; the Result only carries the text, which callers read through error().message.
Result<std::string> listing_error(const api::ApiCallError& e) {
    if (const auto* api = e.api()) return fail("API error: " + api->debug_text());
    return fail(e.text());
}

// Stores every kept share with one stamp; false when one was not written.
bool store_shares(state::AppState& app, db::DbConnection& conn, const std::vector<records::ShareDetails>& shares) {
    const std::string stamp = format_rfc3339(app.clock().wall_now());
    bool all = true;
    // The upsert stands left of `&&` so that it still runs after an earlier share failed. Skipped
    // does not count as a failure.
    for (const auto& share : shares) all = upsert_share(conn, share, stamp) != ShareUpsert::Failed && all;
    return all;
}

}  // namespace

// Skipped and Failed both leave without a new row, but only Failed makes the listing count as
// incomplete.
ShareUpsert upsert_share(db::DbConnection& conn, const records::ShareDetails& s, const std::string& refreshed) {
    if (s.share_type == "send") {
        logger.debug("Skipping share that does not materialise on disk", {{"share_id", s.id}, {"share_type", s.share_type}});
        return ShareUpsert::Skipped;
    }
    db::DbShare row;
    row.title = share_title(s);
    row.share_id = s.id;
    row.refreshed = refreshed;
    row.background_image = std::to_string(s.background_image);
    struct Nested {
        std::string* column;
        std::optional<std::string> text;
    };
    // All eight texts are encoded before any is checked, so each one that fails gets its own log
    // line. Each entry pairs the text with the row column it will fill.
    const Nested nested[] = {
        {&row.capabilities, settings_text(s.capabilities, "Failed to serialize capabilities", s.id)},
        {&row.activity_tracking, settings_text(s.activity_tracking, "Failed to serialize activity_tracking", s.id)},
        {&row.comments, settings_text(s.comments, "Failed to serialize comments", s.id)},
        {&row.event_flow, settings_text(s.event_flow, "Failed to serialize event_flow", s.id)},
        {&row.filesystem, settings_text(s.filesystem, "Failed to serialize filesystem", s.id)},
        {&row.invite, settings_text(s.invite, "Failed to serialize invite", s.id)},
        {&row.member_visibility, settings_text(s.member_visibility, "Failed to serialize member_visibility", s.id)},
        {&row.multiplayer, settings_text(s.multiplayer, "Failed to serialize multiplayer", s.id)},
    };
    for (const auto& n : nested) {
        // Leaving here, before the upsert, keeps a half-filled row out of the table.
        if (!n.text) return ShareUpsert::Failed;
        *n.column = *n.text;
    }
    row.background_color1 = color_text(s.background_color1);
    row.background_color2 = color_text(s.background_color2);
    row.custom_name = s.custom_name;
    row.access_options = s.access_options;
    row.storage_mode = s.storage_mode;
    row.share_category = s.share_category;
    row.display_type = s.display_type;
    row.share_level = s.share_level;
    row.share_type = s.share_type;
    row.notify = s.notify;
    row.parent_type = s.parent_type;
    row.parent_workspace = s.parent_workspace;
    row.parent_user = s.parent_user;
    row.parent_org = s.parent_org;
    row.creator = s.creator;
    row.closed = s.closed;
    row.archived = s.archived;
    row.locked = s.locked;
    row.suspended = s.suspended;
    row.is_orphaned = s.is_orphaned;
    row.download_enabled = s.download_enabled;
    row.workspace_style = s.workspace_style;
    row.guest_chat_enabled = s.guest_chat_enabled;
    row.intelligence = s.intelligence;
    row.share_link = s.share_link;
    row.custom_url = s.custom_url;
    row.link_1 = s.link_1;
    row.link_2 = s.link_2;
    row.link_3 = s.link_3;
    row.logo = s.logo;
    row.background = s.background;
    row.accent_color = s.accent_color;
    row.platform = s.platform;
    row.storage = s.storage;
    row.created = s.created;
    row.updated = s.updated;
    row.expires = s.expires;
    row.deleted = s.deleted;
    row.description = s.description;
    row.user_status = s.user_status;
    row.folder_node_id = s.folder_node_id;
    if (auto written = db::upsert_share_row(conn, row); !written) {
        logger.error("Failed to insert/update share", {{"share_id", s.id}, {"error", written.error().message}});
        return ShareUpsert::Failed;
    }
    (void)db::update_setting_in_transaction(conn);
    return ShareUpsert::Written;
}

// False covers a missing token, a failed call, a listing that was not whole and a failed write.
// The first two return before anything is stored.
rt::Task<bool> sync_user_shares(state::AppState& app, db::DbConnection& conn) {
    auto token = require_sync_auth_token(app);
    if (!token) {
        logger.warn("Failed to fetch shares", {{"error", token.error().message}});
        co_return false;
    }
    auto call = api::user_shares(std::move(*token));
    auto answer = co_await std::move(call);
    if (!answer) {
        logger.warn("Failed to fetch shares", {{"error", listing_error(answer.error()).error().message}});
        co_return false;
    }
    // The outcome is recorded and the shares are stored as separate statements, so a partial
    // listing still gets its kept items written.
    const bool whole = record_listing_outcome(conn, *answer, "shares", app.clock().wall_now());
    const bool stored = store_shares(app, conn, answer->items);
    logger.debug("Synced shares", {{"count", answer->items.size()}});
    co_return whole && stored;
}

// Lists workspace by workspace and stores as it goes. The first token or call failure ends the run
// with false, leaving later workspaces unlisted and earlier ones stored. With no joined workspace
// the loop is empty, the recorded fault is cleared and the result is true.
rt::Task<bool> sync_workspace_shares(state::AppState& app, db::DbConnection& conn) {
    auto joined = db::load_workspace_ids_by_user_status(conn, "joined");
    if (!joined) {
        logger.warn("Failed to fetch shares", {{"error", joined.error().message}});
        co_return false;
    }
    constexpr const char* kListing = "workspace shares";
    std::vector<db::FaultRow> fault_rows;
    // Totals run over all workspaces, because they share one fault record. Workspaces with 10 kept
    // and 0 dropped, then 4 kept and 1 dropped, give kept 14, dropped 1 and a result of false.
    std::uint64_t kept = 0, dropped = 0, count = 0;
    bool stored = true, cut_short = false;
    // Captures by reference, so it records the totals as they stand when it is called.
    auto record_fault = [&] {
        db::record_container_sync_fault(conn, kListing, kept, dropped, fault_rows, app.clock().wall_now());
    };
    for (const auto& workspace_id : *joined) {
        // The token is moved into the call below, so each workspace needs its own.
        auto token = require_sync_auth_token(app);
        std::optional<std::string> failure;
        if (!token) {
            failure = token.error().message;
        } else {
            auto call = api::workspace_shares(std::move(*token), workspace_id);
            auto answer = co_await std::move(call);
            if (!answer) {
                failure = listing_error(answer.error()).error().message;
            } else {
                const auto& list = answer->shares;
                (void)report_partial_listing(list, kListing);
                kept += list.items.size();
                dropped += list.dropped.size();
                for (const auto& d : list.dropped) {
                    // Only the stored detail rows are capped; `dropped` has already counted every
                    // one.
                    if (fault_rows.size() >= db::MAX_RECORDED_ROWS) break;
                    fault_rows.push_back(db::FaultRow{d.id, d.name, d.error});
                }
                count += list.items.size();
                // Storing comes first in the expression, so a failed write in one workspace does
                // not stop the writes of the next.
                stored = store_shares(app, conn, list.items) && stored;
                cut_short = cut_short || answer->cut_short;
            }
        }
        if (failure) {
            logger.warn("Failed to fetch shares", {{"error", *failure}});
            // Drops seen before the failure are still recorded. With none, the earlier fault
            // record is left alone, since the remaining workspaces were not checked.
            if (dropped > 0) record_fault();
            co_return false;
        }
    }
    logger.debug("Synced shares", {{"count", count}});
    // Reached only after every workspace answered, which is what allows the fault to be cleared
    // when nothing was dropped.
    if (dropped > 0) record_fault();
    else db::clear_container_sync_fault(conn, kListing);
    // A listing cut off at its last allowed page may not have shown every share.
    co_return dropped == 0 && stored && !cut_short;
}

}  // namespace quilta::sync
