// Small records shaped like the service's, shared by the decoder tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace quilta::json::testing {

struct Page {
    bool has_more = false;
    std::optional<std::string> next_cursor;
    std::int32_t page_size = 0;

    static auto describe() {
        // The order of the fields is part of the format: arrays are read by it and objects are
        // written in it. Only `page_size` accepts text as well as a number.
        return record("Page", field("has_more", &Page::has_more), field("next_cursor", &Page::next_cursor),
                      field("page_size", &Page::page_size).lenient());
    }
};

enum class Kind { File, Folder, Note };

// An enum cannot hold a static describe(), so its description is a free function. The
// type_tag<Kind> argument lets argument-dependent lookup find it in the namespace of Kind.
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
    // Applies only to an Item built in code. When decoding, an absent member becomes true through
    // or_value below.
    bool download_enabled = false;
    std::optional<std::string> note;

    static auto describe() {
        // The three trailing fields differ in how they treat absence: `storage` falls back to an
        // empty optional, `download_enabled` to true, and `note` is also left out of the output
        // when empty.
        return record("Item", field("id", &Item::id), field("kind", &Item::kind), field("size", &Item::size).lenient(),
                      field("count", &Item::count), field("meta", &Item::meta), field("tags", &Item::tags),
                      field("totals", &Item::totals), field("flags", &Item::flags),
                      field("storage", &Item::storage).lenient().or_default(),
                      field("download_enabled", &Item::download_enabled).or_value(true),
                      field("note", &Item::note).skip_if_none());
    }
};

// A member read by its own function (taking a parsed Json value) and an optional that must be given.
inline Decoded<std::optional<std::string>> color_text(const Json& v) {
    // Without this branch a null would reach the last line and become the text "null".
    if (v.is_null()) return std::optional<std::string>();
    if (v.is_string()) return v.get<std::string>();
    // The contains check must come first, because indexing a const Json requires that the key
    // exists.
    if (v.is_object() && v.contains("color") && v["color"].is_string()) return v["color"].get<std::string>();
    // Fallback for other shapes: [1,2] becomes the text "[1,2]".
    return std::optional<std::string>(compact_text(v));
}

struct Colors {
    std::optional<std::string> accent;
    std::optional<std::string> setting;

    static auto describe() {
        // The custom reader runs only for an accent that is given. `setting` may be null but not
        // absent.
        return record("Colors", field("accent", &Colors::accent).with(&color_text).or_default(),
                      field("setting", &Colors::setting).required());
    }
};

// An externally tagged enum with data: "Idle" or {"Retrying":{"last_error":..,"retry_count":..}}.
struct Retrying {
    std::string last_error;
    std::int32_t retry_count = 0;

    static auto describe() {
        // The name set at the end replaces "Retrying" in messages such as the one for a wrong
        // array length.
        return record("Retrying", field("last_error", &Retrying::last_error),
                      field("retry_count", &Retrying::retry_count))
            .named("struct variant State::Retrying");
    }
};

struct State {
    // monostate stands for "Idle" and comes first, so a default State is idle.
    std::variant<std::monostate, Retrying> value;

    static auto describe() {
        return custom<State>(
            [](const auto& v) -> Decoded<State> {
                auto tag = read_external_tag(v);
                if (!tag) return tl::unexpected(tag.error());
                // The content is absent for the bare name and null for {"Idle":null}; both are
                // accepted, while {"Idle":1} is refused.
                if (tag->variant == "Idle") {
                    if (tag->content && !tag->content->is_null()) return decode_failure(invalid_type(*tag->content, "unit"));
                    return State{};
                }
                if (tag->variant == "Retrying") {
                    // The bare name carries no data to build a Retrying from. This check also
                    // guards the dereference on the next line.
                    if (!tag->content) return decode_failure(invalid_type("unit variant", "struct variant"));
                    // map wraps the record only on success; an error from the inner decoder passes
                    // through unchanged.
                    return decode<Retrying>(*tag->content).map([](Retrying r) { return State{std::move(r)}; });
                }
                return decode_failure(unknown_variant(tag->variant, {"Idle", "Retrying"}));
            },
            [](const State& s) {
                // The inner braces form a name and value pair, which makes an object with one
                // member. Both returns must have the same type for the lambda's return type to be
                // deduced.
                if (const auto* r = std::get_if<Retrying>(&s.value)) return OrderedJson{{"Retrying", encode(*r)}};
                return OrderedJson("Idle");
            });
    }
};

}  // namespace quilta::json::testing
