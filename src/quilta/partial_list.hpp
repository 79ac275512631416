// A listing decoded element by element: rows that do not decode are set aside with the reason
// instead of failing the whole answer. A non-array value still fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quilta {

struct DroppedRow {
    std::string error;
    std::string row;  // compact JSON, first 4096 characters
    std::optional<std::string> id;
    std::optional<std::string> name;
    bool operator==(const DroppedRow&) const = default;
};

template <class T>
struct PartialList {
    std::vector<T> items;
    std::vector<DroppedRow> dropped;
};

// The first `limit` characters of UTF-8 text; a multi-byte character is never split.
std::string cut_chars(const std::string& text, std::size_t limit);

// The row report of one element that failed with `error`. An object's member "password" is a
// secret and never goes into the row text.
DroppedRow make_dropped_row(const json::Json& element, std::string error);

template <class T>
json::Decoded<PartialList<T>> decode_partial_list(const json::Json& value) {
    if (!value.is_array()) return json::decode_failure(json::invalid_type(value, "a sequence"));
    PartialList<T> out;
    for (const auto& element : value) {
        auto decoded = json::decode<T>(element);
        if (decoded) out.items.push_back(std::move(*decoded));
        else out.dropped.push_back(make_dropped_row(element, std::move(decoded.error().message)));
    }
    return out;
}

// Logs each dropped row and, when any was dropped, the summary; true when nothing was dropped.
bool report_dropped_rows(const std::vector<DroppedRow>& dropped, std::size_t kept, std::string_view listing);

template <class T>
bool report_partial_listing(const PartialList<T>& list, std::string_view listing) {
    return report_dropped_rows(list.dropped, list.items.size(), listing);
}

}  // namespace quilta
