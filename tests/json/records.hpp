// Small records shaped like the service's, shared by the decoder tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quilta::json::testing {

struct Page {
    bool has_more = false;
    std::optional<std::string> next_cursor;
    std::int32_t page_size = 0;

    static auto describe() {
        return record("Page", field("has_more", &Page::has_more), field("next_cursor", &Page::next_cursor),
                      field("page_size", &Page::page_size).lenient());
    }
};

enum class Kind { File, Folder, Note };

inline auto describe_json(type_tag<Kind>) {
    return enumeration(variant("file", Kind::File), variant("folder", Kind::Folder), variant("note", Kind::Note));
}

struct Flags {
    bool enabled = false;
    bool owners = false;
    bool guests = false;
    bool own = false;

    static auto describe() {
        return record("Flags", field("enabled", &Flags::enabled), field("owners", &Flags::owners),
                      field("guests", &Flags::guests), field("own", &Flags::own));
    }
};

struct Item {
    std::string id;
    Kind kind = Kind::File;
    std::int64_t size = 0;
    std::uint32_t count = 0;
    std::optional<Json> meta;
    std::vector<std::string> tags;
    std::map<std::string, std::int32_t> totals;
    Flags flags;
    std::optional<std::int64_t> storage;
    bool download_enabled = false;
    std::optional<std::string> note;

    static auto describe() {
        return record("Item", field("id", &Item::id), field("kind", &Item::kind), field("size", &Item::size).lenient(),
                      field("count", &Item::count), field("meta", &Item::meta), field("tags", &Item::tags),
                      field("totals", &Item::totals), field("flags", &Item::flags),
                      field("storage", &Item::storage).lenient().or_default(),
                      field("download_enabled", &Item::download_enabled).or_value(true),
                      field("note", &Item::note).skip_if_none());
    }
};

}  // namespace quilta::json::testing
