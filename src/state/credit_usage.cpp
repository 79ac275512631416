/*
 * Holds the last stored credit usage of each organisation in one map and the time of its last
 * fetch in another, each behind its own reader/writer lock. Storing a usage leaves the fetch time
 * alone, so a caller must also mark the fetch or the refresh stays due. Reads hand out copies, so
 * nothing refers into a map once its lock is released.
 */
#include "state/credit_usage.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

namespace quilta::state {

std::string CreditUsage::to_json() const {
    // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys by name.
    nlohmann::ordered_json j;
    j["org_id"] = org_id;
    j["credit_limits_enabled"] = credit_limits_enabled;
    j["over_limit"] = over_limit;
    j["plan"] = plan;
    j["credits_used"] = credits_used;
    j["free_credit_allowance"] = free_credit_allowance;
    j["credits_remaining"] = credits_remaining;
    j["usage_percentage"] = usage_percentage;
    j["period_end"] = period_end;
    j["days_remaining"] = days_remaining;
    return j.dump();
}

std::optional<CreditUsage> CreditUsageState::get_org_credit_usage(const std::string& org_id) const {
    std::shared_lock lock(usage_mutex_);
    auto it = usage_.find(org_id);
    if (it == usage_.end()) return std::nullopt;
    return it->second;
}

void CreditUsageState::store_org_credit_usage(const std::string& org_id, CreditUsage usage) {
    std::unique_lock lock(usage_mutex_);
    usage_.insert_or_assign(org_id, std::move(usage));
}

std::map<std::string, CreditUsage> CreditUsageState::snapshot_credit_usage() const {
    std::shared_lock lock(usage_mutex_);
    return {usage_.begin(), usage_.end()};
}

bool CreditUsageState::is_credit_refresh_due(const std::string& org_id) const {
    std::shared_lock lock(fetched_mutex_);
    auto it = fetched_at_.find(org_id);
    if (it == fetched_at_.end()) return true;
    // Fractions are cut off: 119.9 s counts as 119 and is not due yet, 120.0 s is.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - it->second);
    return whole.count() >= 120;
}

void CreditUsageState::mark_credit_usage_fetched(const std::string& org_id) {
    const auto now = clock_->now();
    std::unique_lock lock(fetched_mutex_);
    fetched_at_.insert_or_assign(org_id, now);
}

void CreditUsageState::clear_credit_usage() {
    {
        std::unique_lock lock(usage_mutex_);
        usage_.clear();
    }
    std::unique_lock lock(fetched_mutex_);
    fetched_at_.clear();
}

}  // namespace quilta::state
