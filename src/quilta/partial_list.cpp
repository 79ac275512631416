/*
 * Builds and logs the reports for listing rows that failed to decode. make_dropped_row turns the
 * raw element into a bounded text plus its id and name where these are strings;
 * report_dropped_rows later logs the collected rows and tells the caller whether the listing was
 * complete.
 */
#include "quilta/partial_list.hpp"

#include "base/log.hpp"

namespace quilta {
namespace {

// A missing key, a value of another type or a non-object element all give none, so a malformed row
// can still be reported.
std::optional<std::string> string_member(const json::Json& element, const char* key) {
    if (!element.is_object()) return std::nullopt;
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Counts the bytes that start a character. For "aéb" with limit 2, the two bytes of é count once,
// and the cut falls at byte 3, before b, leaving "aé".
std::string cut_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) return text.substr(0, i);
        ++chars;
    }
    return text;
}

DroppedRow make_dropped_row(const json::Json& element, std::string error) {
    std::string row;
    if (element.is_object() && element.contains("password")) {
        // The element is const, so the member is erased from a copy, made only when there is
        // something to remove.
        json::Json shown = element;
        shown.erase("password");
        row = json::compact_text(shown);
    } else {
        row = json::compact_text(element);
    }
    return DroppedRow{std::move(error), cut_chars(row, 4096), string_member(element, "id"),
                      string_member(element, "name")};
}

bool report_dropped_rows(const std::vector<DroppedRow>& dropped, std::size_t kept, std::string_view listing) {
    if (dropped.empty()) return true;
    static const log::Logger logger("quilta_desktop_lib::api::partial_list");
    for (const auto& row : dropped)
        logger.error("Dropped an unparseable row from a container listing",
                     {{"listing", listing}, {"id", row.id.value_or("<none>")}, {"name", row.name.value_or("<none>")},
                      {"error", row.error}, {"row", row.row}});
    logger.error("Container listing is incomplete \u2014 serving cached data and skipping the stale sweep",
                 {{"listing", listing}, {"dropped", dropped.size()}, {"kept", kept}});
    return false;
}

}  // namespace quilta
