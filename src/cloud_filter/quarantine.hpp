// Cloud items that cannot be made into placeholders here: names the local rules refuse, and
// operations the deferred queue gave up on. Kept in memory only, bounded, so the troubleshooting
// page can list them and the log names each item once rather than at every sync.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud_filter/placeholder_ops.hpp"

namespace quilta::cloud_filter {

struct Unrepresentable {
    std::string name;    // the cloud item's name
    std::string detail;  // why the local rules refuse it
    bool operator==(const Unrepresentable&) const = default;
};
struct GaveUp {
    std::uint32_t attempts = 0;
    std::string last_error;
    bool operator==(const GaveUp&) const = default;
};
using QuarantineReason = std::variant<Unrepresentable, GaveUp>;

// "\"{name}\" cannot exist on Linux: {detail}" or "gave up after {n} attempts: {error}".
std::string quarantine_reason_text(const QuarantineReason& reason);
// Whether a new reason repeats the stored one (GaveUp compares only the error text).
bool same_quarantine_reason(const QuarantineReason& a, const QuarantineReason& b);

struct QuarantineEntry {
    std::filesystem::path path;  // where the item would stand
    std::optional<std::string> identifier;
    QuarantineReason reason;
    bool operator==(const QuarantineEntry&) const = default;
};

inline constexpr std::size_t kQuarantineCapacity = 4096;

class Quarantine {
public:
    explicit Quarantine(std::size_t capacity = kQuarantineCapacity);

    // Records or replaces the entry of `path`; logs unless the same reason is already recorded.
    // A new path is refused while the map is full (the first refusal of a run is logged).
    void record(std::filesystem::path path, std::optional<std::string> identifier, QuarantineReason reason);
    void clear_path(const std::filesystem::path& path);
    std::size_t size();
    // Copies ordered by path, component by component.
    std::vector<QuarantineEntry> snapshot();
    // Set for good once a new path was refused.
    bool truncated() const { return truncated_.load(); }

    Locked<std::map<std::filesystem::path, QuarantineEntry>> lock() { return map_.lock(); }

private:
    std::size_t capacity_;
    PoisonLock<std::map<std::filesystem::path, QuarantineEntry>> map_;
    std::atomic<bool> truncated_{false};
};

// The process-wide quarantine and the calls on it.
Quarantine& process_quarantine();
void quarantine_item(std::filesystem::path path, std::optional<std::string> identifier, QuarantineReason reason);
void clear_quarantined_path(const std::filesystem::path& path);
std::size_t quarantine_len();
std::vector<QuarantineEntry> quarantine_snapshot();
bool quarantine_truncated();
inline Locked<std::map<std::filesystem::path, QuarantineEntry>> lock_quarantine() { return process_quarantine().lock(); }

}  // namespace quilta::cloud_filter
