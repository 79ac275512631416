// Lenient value readers shared by the service's listing records. Each takes one parsed member
// value (absent members never reach them; the record fills those in) and returns the value or the
// reader's standard failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace quilta::records {

using json::Decoded;
using json::Json;

// A JSON integer, or a string of one optional sign and decimal digits.
Decoded<std::int32_t> deserialize_i32_lenient(const Json& v);
Decoded<std::int64_t> deserialize_i64_lenient(const Json& v);
// The same at 64 bits, where null gives none.
Decoded<std::optional<std::int64_t>> deserialize_opt_i64_lenient(const Json& v);
// A JSON number or a string holding a float.
Decoded<double> deserialize_f64_lenient(const Json& v);
// Never fails: null gives none, a string itself, an object's string "color", else compact JSON.
Decoded<std::optional<std::string>> deserialize_color_lenient(const Json& v);
// null gives none; true or false.
Decoded<std::optional<bool>> deserialize_opt_bool(const Json& v);

}  // namespace quilta::records
