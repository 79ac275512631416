/*
 * Value readers for members whose JSON type varies. The numeric ones pass straight to the json
 * helpers with the width fixed by their return type; the colour and boolean readers decide by the
 * JSON type themselves.
 */
#include "quilta/records/lenient.hpp"

namespace quilta::records {

Decoded<std::int32_t> deserialize_i32_lenient(const Json& v) { return json::lenient_integer<std::int32_t>(v); }

Decoded<std::int64_t> deserialize_i64_lenient(const Json& v) { return json::lenient_integer<std::int64_t>(v); }

Decoded<std::optional<std::int64_t>> deserialize_opt_i64_lenient(const Json& v) {
    return json::lenient_optional_integer<std::int64_t>(v);
}

Decoded<double> deserialize_f64_lenient(const Json& v) { return json::lenient_float(v); }

// An object whose "color" is missing or not a string falls through to the last line, so
// {"color":7} is returned whole as text, and a bare 5 becomes "5".
Decoded<std::optional<std::string>> deserialize_color_lenient(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    if (v.is_object()) {
        const auto it = v.find("color");
        if (it != v.end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
    }
    return std::optional<std::string>(json::compact_text(v));
}

// Strict apart from null: 0, 1 and "true" are failures.
Decoded<std::optional<bool>> deserialize_opt_bool(const Json& v) {
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return json::decode_failure(json::invalid_type(v, "a boolean"));
    return std::optional<bool>(v.get<bool>());
}

}  // namespace quilta::records
