/*
 * Fetches credit usage per organisation and stores it in app.credits, which also tracks when each
 * organisation is due again. Both refresh functions need a session, check that an organisation is
 * due, and then await fetch_org_credit_usage. Its result decides whether the change event is
 * emitted.
 */
#include "stored/credits.hpp"

#include "base/log.hpp"
#include "quilta/api/endpoints/account.hpp"
#include "state/container_state.hpp"

namespace quilta::stored {
namespace {

const log::Logger logger("quilta_desktop_lib::sync::credits");

}  // namespace

rt::Task<bool> fetch_org_credit_usage(state::AppState& app, std::string access_token, std::string org_id) {
    // The token is given away, but org_id is passed as it stands because the storing and logging
    // below still need it.
    auto call = api::get_credit_usage(std::move(access_token), org_id);
    auto answer = co_await std::move(call);
    if (answer) {
        state::CreditUsage usage{org_id,
                                 answer->credit_limits_enabled,
                                 answer->over_limit,
                                 answer->plan,
                                 answer->usage.credits_used,
                                 answer->usage.free_credit_allowance,
                                 answer->usage.credits_remaining,
                                 answer->usage.usage_percentage,
                                 answer->period.end,
                                 answer->period.days_remaining};
        app.credits.store_org_credit_usage(org_id, std::move(usage));
        app.credits.mark_credit_usage_fetched(org_id);
        co_return true;
    }
    if (const auto* api_error = answer.error().api()) {
        logger.debug("Could not fetch credits (may lack admin permission)", {{"org_id", org_id}, {"error_code", api_error->code}});
        app.credits.mark_credit_usage_fetched(org_id);
    } else {
        logger.warn("Failed to fetch credit usage", {{"org_id", org_id}, {"error", answer.error().text()}});
    }
    co_return false;
}

rt::Task<void> refresh_org_credit_usage(state::AppState& app, std::string org_id, EmitEvent emit) {
    auto session = app.get_auth_session();
    if (!session) co_return;
    // Has to precede the fetch, which takes org_id by move.
    if (!app.credits.is_credit_refresh_due(org_id)) co_return;
    auto fetch = fetch_org_credit_usage(app, std::move(session->access_token), std::move(org_id));
    // The await is the left operand, so the fetch runs and stores even when emit is empty.
    if (co_await std::move(fetch) && emit) emit(kCreditUsageChangedEvent);
}

rt::Task<void> refresh_all_org_credit_usage(state::AppState& app, EmitEvent emit) {
    auto session = app.get_auth_session();
    if (!session) co_return;
    std::vector<std::string> org_ids;
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return;
        // An unreadable table counts as an account without organisations.
        if (auto rows = state::load_all_org_rows(*conn))
            for (auto& row : *rows) org_ids.push_back(std::move(row.org_id));
    }
    bool stored = false;
    for (const auto& org_id : org_ids) {
        // Checked right before each fetch, not once up front, so an organisation refreshed
        // elsewhere during an earlier await is skipped.
        if (!app.credits.is_credit_refresh_due(org_id)) continue;
        auto fetch = fetch_org_credit_usage(app, session->access_token, org_id);
        // A failed fetch does not end the loop. With three due and one failing, two snapshots are
        // stored and a single event goes out.
        if (co_await std::move(fetch)) stored = true;
    }
    if (stored && emit) emit(kCreditUsageChangedEvent);
}

}  // namespace quilta::stored
