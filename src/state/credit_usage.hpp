// The latest known credit usage per organisation and when each was last answered by the
// service; a refresh of one organisation is due again 120 s after that answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "runtime/clock.hpp"

namespace quilta::state {

struct CreditUsage {
    std::string org_id;
    bool credit_limits_enabled = false;
    bool over_limit = false;
    std::string plan;
    std::int64_t credits_used = 0;
    std::int64_t free_credit_allowance = 0;
    std::int64_t credits_remaining = 0;
    double usage_percentage = 0;
    std::string period_end;
    std::int32_t days_remaining = 0;

    bool operator==(const CreditUsage&) const = default;
    // The ten keys in field order.
    std::string to_json() const;
};

class CreditUsageState {
public:
    explicit CreditUsageState(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

    std::optional<CreditUsage> get_org_credit_usage(const std::string& org_id) const;
    void store_org_credit_usage(const std::string& org_id, CreditUsage usage);
    std::map<std::string, CreditUsage> snapshot_credit_usage() const;
    bool is_credit_refresh_due(const std::string& org_id) const;
    void mark_credit_usage_fetched(const std::string& org_id);
    void clear_credit_usage();

private:
    std::shared_ptr<rt::Clock> clock_;
    mutable std::shared_mutex usage_mutex_;
    std::unordered_map<std::string, CreditUsage> usage_;
    mutable std::shared_mutex fetched_mutex_;
    std::unordered_map<std::string, rt::Clock::Mono> fetched_at_;
};

}  // namespace quilta::state
