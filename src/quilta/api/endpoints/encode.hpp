// Escaping ids that go into URL paths, and reading form-encoded values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilta::api {

// One path segment: unreserved characters (A-Z a-z 0-9 - . _ ~) kept, every other byte
// percent-encoded, and the dots of "." and ".." too, so an id can never add or remove segments
// or add a query or a fragment.
std::string encode_path_segment(std::string_view text);

// The bytes of a form-encoded name or value: "+" is a space, "%XX" the byte XX; anything else,
// including a "%" without two hex digits, stays as it is. The result may not be UTF-8.
std::string form_decode_bytes(std::string_view text);

// The standard reason phrase of a status ("Too Many Requests"); none for a code without one.
std::optional<std::string_view> status_reason_phrase(std::uint16_t status);

// "503 Service Unavailable"; the number alone for a status without a standard phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace quilta::api
