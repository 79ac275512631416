/*
 * Keeps a bounded map from path to the reason an item is blocked, and warns only when that reason
 * is new for the path. Recording, clearing, counting and copying each hold the map's lock for the
 * whole call. The free functions at the end forward to one process-wide instance.
 */
#include "cloud_filter/quarantine.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::quarantine");

}  // namespace

std::string quarantine_reason_text(const QuarantineReason& reason) {
    if (auto* u = std::get_if<Unrepresentable>(&reason))
        return fmt::format("\"{}\" cannot exist on Linux: {}", u->name, u->detail);
    // With only two alternatives, whatever is not Unrepresentable is GaveUp; a third alternative
    // would make this get throw.
    const auto& g = std::get<GaveUp>(reason);
    return fmt::format("gave up after {} attempts: {}", g.attempts, g.last_error);
}

bool same_quarantine_reason(const QuarantineReason& a, const QuarantineReason& b) {
    if (a.index() != b.index()) return false;
    if (auto* u = std::get_if<Unrepresentable>(&a)) return *u == std::get<Unrepresentable>(b);
    // The attempt count is left out, so going from 3 to 4 attempts with the same error text logs
    // nothing new in record.
    return std::get<GaveUp>(a).last_error == std::get<GaveUp>(b).last_error;
}

Quarantine::Quarantine(std::size_t capacity) : capacity_(capacity), map_("quarantine mutex poisoned") {}

void Quarantine::record(std::filesystem::path path, std::optional<std::string> identifier, QuarantineReason reason) {
    auto map = map_.lock();
    // Only a new path is turned away at capacity; a path already in the map still gets its reason
    // updated. exchange returns the old flag, so one refusal logs and later ones stay silent, even
    // after clear_path has made room.
    if (map->size() >= capacity_ && !map->contains(path)) {
        if (!truncated_.exchange(true))
            logger.warn(
                "quarantine: at capacity — further blocked items will not be listed on the troubleshooting page; see "
                "the unrepresentable count in commit_diff for the true total",
                {{"limit", capacity_}, {"first_dropped", path.string()}});
        return;
    }
    auto it = map->find(path);
    if (it == map->end() || !same_quarantine_reason(it->second.reason, reason)) {
        log::Fields fields{{"path", path.string()}};
        if (identifier) fields.emplace_back("identifier", *identifier);
        else fields.emplace_back("identifier", nullptr);
        fields.emplace_back("reason", quarantine_reason_text(reason));
        logger.warn("quarantine: cloud item cannot be materialised on this machine", std::move(fields));
    }
    // The entry takes a copy of the path because the next statement moves the original into the
    // map key.
    QuarantineEntry entry{path, std::move(identifier), std::move(reason)};
    (*map)[std::move(path)] = std::move(entry);
}

void Quarantine::clear_path(const std::filesystem::path& path) {
    auto map = map_.lock();
    if (map->erase(path) > 0) logger.info("quarantine: item materialised, clearing", {{"path", path.string()}});
}

std::size_t Quarantine::size() { return map_.lock()->size(); }

std::vector<QuarantineEntry> Quarantine::snapshot() {
    auto map = map_.lock();
    std::vector<QuarantineEntry> out;
    out.reserve(map->size());
    // The map's order is path order, component by component.
    for (const auto& [path, entry] : *map) out.push_back(entry);
    return out;
}

Quarantine& process_quarantine() {
    // Built on the first call with the default capacity; concurrent first calls still get a single
    // instance.
    static Quarantine quarantine;
    return quarantine;
}

void quarantine_item(std::filesystem::path path, std::optional<std::string> identifier, QuarantineReason reason) {
    process_quarantine().record(std::move(path), std::move(identifier), std::move(reason));
}
void clear_quarantined_path(const std::filesystem::path& path) { process_quarantine().clear_path(path); }
std::size_t quarantine_len() { return process_quarantine().size(); }
std::vector<QuarantineEntry> quarantine_snapshot() { return process_quarantine().snapshot(); }
bool quarantine_truncated() { return process_quarantine().truncated(); }

}  // namespace quilta::cloud_filter
