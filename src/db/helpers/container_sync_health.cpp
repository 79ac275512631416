/*
 * Turns the fault list into JSON and back, and edits it as a whole: a change loads the stored
 * text, parses it, alters the vector and writes the entire document again. Recording and clearing
 * therefore go through in_write_transaction, which puts the load and the store in one transaction.
 * Storage failures end in the log, as the functions that write return nothing to their callers.
 * save_container_sync_faults replaces the list without reading it first.
 */
#include "db/helpers/container_sync_health.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/helpers/settings.hpp"
#include "db/transaction.hpp"

namespace quilta::db {
namespace {
const log::Logger logger("quilta_desktop_lib::db::helpers::container_sync_health");
using nlohmann::ordered_json;

// A missing key and a null both give nullopt and are fine; a value of another type also gives
// nullopt but sets `ok` to false. `ok` is not set back to true here, so one flag can gather the
// outcome of several calls.
std::optional<std::string> opt_string(const nlohmann::json& obj, const char* key, bool& ok) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) ok = false;
    else return it->get<std::string>();
    return std::nullopt;
}

// Accepts non-negative integers: -1, 1.5 and "1" are refused, and `out` then keeps its value.
bool read_unsigned(const nlohmann::json& obj, const char* key, std::uint64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

// Runs the read-change-write `step` atomically against other writers of the list.
void in_write_transaction(DbConnection& conn, const std::function<VoidResult(DbConnection&)>& step) {
    // SQLite cannot begin a transaction inside another, so a step called within one joins it. A
    // failure there is logged but not passed on, and the caller's transaction stays open.
    VoidResult r = conn.in_transaction() ? step(conn) : run_immediate_transaction(conn, step);
    if (!r) logger.warn("Failed to record container sync fault", {{"error", r.error().message}});
}

VoidResult store_faults(DbConnection& conn, const std::vector<ContainerSyncFault>& faults) {
    return store_setting_value(conn, kContainerSyncFaultsKey, serialize_container_sync_faults(faults));
}

}  // namespace

std::string serialize_container_sync_faults(const std::vector<ContainerSyncFault>& faults) {
    // ordered_json keeps keys in the order they are added, while the plain json type would sort
    // them by name.
    ordered_json out = ordered_json::array();
    for (const auto& f : faults) {
        ordered_json rows = ordered_json::array();
        for (const auto& r : f.rows) {
            ordered_json row;
            // An absent id or name is written as null, which opt_string reads back as nullopt, so
            // a fault survives the round trip unchanged.
            row["id"] = r.id ? ordered_json(*r.id) : ordered_json(nullptr);
            row["name"] = r.name ? ordered_json(*r.name) : ordered_json(nullptr);
            row["error"] = r.error;
            rows.push_back(std::move(row));
        }
        ordered_json obj;
        obj["listing"] = f.listing;
        obj["ts"] = f.ts;
        obj["kept"] = f.kept;
        obj["dropped"] = f.dropped;
        obj["rows"] = std::move(rows);
        out.push_back(std::move(obj));
    }
    return out.dump();
}

// All or nothing: one malformed fault or row empties the whole result, including the entries
// already parsed. Unknown extra keys are ignored.
std::vector<ContainerSyncFault> parse_container_sync_faults(std::string_view text) {
    // The false turns exceptions off; broken JSON then comes back as a discarded value, which the
    // next line tests.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return {};
    std::vector<ContainerSyncFault> out;
    for (const auto& item : doc) {
        if (!item.is_object()) return {};
        ContainerSyncFault f;
        auto listing = item.find("listing");
        if (listing == item.end() || !listing->is_string()) return {};
        f.listing = listing->get<std::string>();
        if (!read_unsigned(item, "ts", f.ts) || !read_unsigned(item, "kept", f.kept) ||
            !read_unsigned(item, "dropped", f.dropped))
            return {};
        auto rows = item.find("rows");
        if (rows == item.end() || !rows->is_array()) return {};
        for (const auto& r : *rows) {
            if (!r.is_object()) return {};
            bool ok = true;
            FaultRow row{opt_string(r, "id", ok), opt_string(r, "name", ok), {}};
            auto err = r.find("error");
            // Both opt_string calls have run by now, so `ok` covers id and name together; unlike
            // them, the error text is required.
            if (!ok || err == r.end() || !err->is_string()) return {};
            row.error = err->get<std::string>();
            f.rows.push_back(std::move(row));
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<ContainerSyncFault> load_container_sync_faults(DbConnection& conn) {
    auto text = load_setting_value(conn, kContainerSyncFaultsKey);
    if (!text) return {};
    return parse_container_sync_faults(*text);
}

void save_container_sync_faults(DbConnection& conn, const std::vector<ContainerSyncFault>& faults) {
    if (auto ok = store_faults(conn, faults); !ok)
        logger.warn("Failed to record container sync fault", {{"error", ok.error().message}});
}

void record_container_sync_fault(DbConnection& conn, std::string_view listing, std::uint64_t kept, std::uint64_t dropped,
                                 std::vector<FaultRow> rows, WallTime now) {
    // A clock set before 1970 gives a negative count, which would wrap to a huge number as
    // unsigned, so it is stored as 0.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    ContainerSyncFault fault{std::string(listing), secs > 0 ? static_cast<std::uint64_t>(secs) : 0, kept, dropped,
                             std::move(rows)};
    in_write_transaction(conn, [&](DbConnection& c) {
        auto faults = load_container_sync_faults(c);
        // Keeps one fault per listing, the latest one last: recording "orgs" over [orgs, shares]
        // leaves [shares, orgs].
        std::erase_if(faults, [&](const ContainerSyncFault& f) { return f.listing == listing; });
        faults.push_back(fault);
        return store_faults(c, faults);
    });
}

void clear_container_sync_fault(DbConnection& conn, std::string_view listing) {
    // Runs after every good listing, mostly with nothing to clear: only a fault row is worth
    // waiting for the write lock.
    const auto listed = [&](const ContainerSyncFault& f) { return f.listing == listing; };
    if (std::ranges::none_of(load_container_sync_faults(conn), listed)) return;
    in_write_transaction(conn, [&](DbConnection& c) -> VoidResult {
        // The list is loaded again because another writer may have changed it since the check
        // above, which ran before the write transaction began.
        auto faults = load_container_sync_faults(c);
        // If the fault has gone in the meantime, the step succeeds without writing.
        if (std::erase_if(faults, listed) == 0) return {};
        return store_faults(c, faults);
    });
}

}  // namespace quilta::db
