// Externally tagged records of flat fields (texts and 32-bit integers) read straight from their
// text and written back in one compact form. Stored job payloads, states and upload targets use
// it: reading needs no value tree, and every fault names its line and column, decoding faults
// ("missing field `x` at line 1 column 30") as well as syntax ones.
//
// Accepted: blanks around tokens; a variant without fields as its bare name or {"Name":null}; a
// variant with fields as a one-member object whose value is an object (any order, unknown members
// skipped, a repeated field refused) or an array of the values in declaration order. An optional
// integer reads as none when absent or null (in an array it must be given). A nested field holds
// another value of the same record, read under the same rules; the nesting limit counts every
// object and array of the whole text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace quilta::json {

enum class TextFieldKind { Text, I32, OptionalI32, Nested };

struct TextField {
    std::string_view name;
    TextFieldKind kind = TextFieldKind::Text;
};

// A variant with no fields is written as its bare name.
struct TextVariant {
    std::string_view name;
    std::span<const TextField> fields;
};

// `name` is the record's name in messages ("enum MutationState", "struct variant MutationState::Failed").
struct TextEnum {
    std::string_view name;
    std::span<const TextVariant> variants;
};

inline constexpr std::size_t kMaxTextFields = 4;

// none: an optional integer that is absent or null.
using TextValue = std::variant<std::monostate, std::string, std::int32_t>;

struct TaggedText {
    std::size_t variant = 0;                           // index into TextEnum::variants
    std::array<TextValue, kMaxTextFields> values{};    // in declaration order
    std::vector<TaggedText> nested;                    // the nested field's value, when the variant has one
};

// Reads `text`; the error is the reader's description with its position.
Decoded<TaggedText> read_tagged_text(std::string_view text, const TextEnum& shape);

// Compact text: "Name" for a variant without fields, else {"Name":{"field":value,...}} in
// declaration order, an absent optional integer as null.
std::string write_tagged_text(const TextEnum& shape, const TaggedText& value);

// A JSON string literal with the standard escapes.
std::string quote_json_string(std::string_view text);

}  // namespace quilta::json
