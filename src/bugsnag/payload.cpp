/*
 * Converts payloads and outbox records to compact JSON and back, both readers sharing
 * parse_strictly, and supplies the ids and timestamps that go into reports.
 */
#include "bugsnag/payload.hpp"

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "json/messages.hpp"
#include "json/parse.hpp"
#include "json/time.hpp"

namespace quilta::bugsnag {
namespace {

template <class T>
json::Decoded<T> parse_strictly(std::string_view text) {
    // Text that is not well-formed JSON returns its own error before decoding starts; decode then
    // reports a value that parsed but does not fit T, through the same error type.
    auto value = json::parse_strict(text);
    if (!value) return tl::unexpected(std::move(value.error()));
    return json::decode<T>(*value);
}

}  // namespace

std::string serialize(const Payload& payload) { return json::write_compact_lossy(json::encode(payload)); }
std::string serialize(const PendingReport& report) { return json::write_compact_lossy(json::encode(report)); }

json::Decoded<Payload> parse_payload(std::string_view text) { return parse_strictly<Payload>(text); }
json::Decoded<PendingReport> parse_pending_report(std::string_view text) { return parse_strictly<PendingReport>(text); }

std::string new_uuid_v4() { return base::random_uuid_v4(); }

std::string report_time(std::chrono::system_clock::time_point t) { return format_rfc3339(t); }

}  // namespace quilta::bugsnag
