// The JSON reader's standard failure texts, built in one place so that every record decoder,
// hand-written or declared, reports the same words ("missing field `id`", "invalid type: null,
// expected a string", ...).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quilta::json {

using Json = nlohmann::json;                // objects keep keys in ascending byte order, last duplicate wins
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion (text or declaration) order

template <class J>
concept JsonValue = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
inline std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
    return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);

// Descriptions of a found value, the first placeholder of invalid type / invalid value.
std::string describe_integer(std::int64_t value);   // integer `-5`
std::string describe_integer(std::uint64_t value);  // integer `18446744073709551615`
std::string describe_float(double value);           // floating point `1.5`
std::string describe_string(std::string_view text); // string "a\"b"
std::string describe_bool(bool value);              // boolean `true`

// A double in its shortest round-trip form, always with a decimal point or an exponent ("1.0",
// "1e21", "0.0001"), as the reader writes floats in its messages.
std::string format_float(double value);

// The description of any parsed value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
template <JsonValue J>
std::string describe(const J& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null: return "null";
        case nlohmann::detail::value_t::boolean: return describe_bool(value.template get<bool>());
        case nlohmann::detail::value_t::number_integer: return describe_integer(value.template get<std::int64_t>());
        case nlohmann::detail::value_t::number_unsigned: return describe_integer(value.template get<std::uint64_t>());
        case nlohmann::detail::value_t::number_float: return describe_float(value.template get<double>());
        case nlohmann::detail::value_t::string: return describe_string(value.template get_ref<const std::string&>());
        case nlohmann::detail::value_t::array: return "sequence";
        case nlohmann::detail::value_t::object: return "map";
        default: return "unit value";
    }
}

template <JsonValue J>
std::string invalid_type(const J& found, std::string_view expected) {
    return invalid_type(describe(found), expected);
}

// Copies between the two object orders. Into Json a repeated key keeps its last value.
Json to_sorted(const OrderedJson& value);
OrderedJson to_ordered(const Json& value);

// A JSON string as the reader's writer writes it: quotes, backslashes and control characters
// escaped (short escapes where JSON has them, else \u00xx), other bytes as they are.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text (no blanks) as the reader's writer produces it: quotes, backslashes and
// control characters escaped (short escapes where JSON has them, else \u00xx), other characters as
// UTF-8; floats in format_float's shortest round-trip form, non-finite ones as null. Objects keep
// the value's member order: ascending byte order for Json, insertion order for OrderedJson.
std::string write_compact(const Json& value);
std::string write_compact(const OrderedJson& value);
// The same with every text and key that is not well-formed UTF-8 repaired (U+FFFD), so the
// output is always valid JSON text.
std::string write_compact_lossy(const Json& value);
std::string write_compact_lossy(const OrderedJson& value);

// The value as compact JSON text with object members in ascending byte order of their keys.
inline std::string compact_text(const Json& value) { return write_compact(value); }
inline std::string compact_text(const OrderedJson& value) { return write_compact(to_sorted(value)); }

}  // namespace quilta::json
