// Per-organisation credit usage: when an organisation is due, the fetch that stores its snapshot,
// and the "credit-usage-changed" notice after a stored one. Advisory: no failure reaches a caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace quilta::stored {

inline constexpr std::string_view kCreditUsageChangedEvent = "credit-usage-changed";

using EmitEvent = std::function<void(std::string_view event)>;

// Stores a fresh snapshot and records the fetch; true when one was stored. An API error records
// the fetch too (so the organisation waits like after an answer), a request failure does not.
rt::Task<bool> fetch_org_credit_usage(state::AppState& app, std::string access_token, std::string org_id);

// One organisation, when logged in and due; emits after a stored snapshot.
rt::Task<void> refresh_org_credit_usage(state::AppState& app, std::string org_id, EmitEvent emit);

// The timer's run: every stored organisation that is due, one after another, then one notice
// when any snapshot was stored.
rt::Task<void> refresh_all_org_credit_usage(state::AppState& app, EmitEvent emit);

}  // namespace quilta::stored
