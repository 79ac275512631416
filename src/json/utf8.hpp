// UTF-8 checks for text that comes from outside the program (file names are bytes on Linux, files
// may be cut mid-character): well-formedness, a lossy repair, Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quilta::json {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the well-formed sequence at `at` into `cp` and gives its length; 0 when the bytes there
// do not start one (overlong forms, surrogates and values past U+10FFFF are not well formed).
std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& cp);

bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence (its longest prefix that could start a well-formed one,
// else one byte) replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a multi-byte sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

bool is_unicode_white_space(char32_t cp);

// Unicode white space removed at both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace quilta::json
