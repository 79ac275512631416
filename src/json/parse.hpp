// Parsing JSON text with the reader's messages ("expected value at line 1 column 1", "EOF while
// parsing an object at line 3 column 0", "trailing characters ...", "recursion limit exceeded
// ..."). At most 127 arrays and objects may nest; whitespace may surround the value, nothing else.
#pragma once

#include <string_view>

#include "json/record.hpp"

namespace quilta::json {

// Objects hold their keys in ascending byte order; a key given twice keeps its last value.
Decoded<Json> parse(std::string_view text);

// Strict: a key given twice in one object fails with "duplicate field `key`".
Decoded<Json> parse_strict(std::string_view text);

// Keeps the text's member order and every repeated key, for decode_text.
Decoded<OrderedJson> parse_in_text_order(std::string_view text);

// Decodes a text as T, visiting members in text order: a member of the record given twice fails
// with "duplicate field `x`"; unknown keys (repeated or not) are skipped. Syntax errors carry the
// position; decoding errors are the plain texts of record.hpp.
template <class T>
Decoded<T> decode_text(std::string_view text) {
    auto value = parse_in_text_order(text);
    if (!value) return tl::unexpected(std::move(value.error()));
    return decode<T>(*value);
}

}  // namespace quilta::json
