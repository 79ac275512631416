/*
 * Turns loosely typed input into plain values: decimal float text into a double, with malformed
 * text returned as a decode failure, and a colour given in any JSON form into optional text.
 */
#include "json/record.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace quilta::json {

// The grammar is checked by hand first, and from_chars then converts the unsigned body, since it
// does not accept a leading '+'.
Decoded<double> parse_float(std::string_view text) {
    if (text.empty()) return decode_failure(std::string(kEmptyFloat));
    std::string_view body = text;
    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string lower(body);
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "inf" || lower == "infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

    // digits [. digits] | . digits, then an optional exponent; nothing else.
    std::size_t i = 0, digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass while "." fails.
    if (digits == 0) return decode_failure(std::string(kInvalidFloat));
    bool negative_exponent = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return decode_failure(std::string(kInvalidFloat));
    }
    if (i != body.size()) return decode_failure(std::string(kInvalidFloat));

    double value = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
    // the exponent's sign decides: "1e400" gives infinity, "1e-400" gives 0.
    if (res.ec == std::errc::result_out_of_range) {
        value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        return decode_failure(std::string(kInvalidFloat));
    }
    // Applying the sign last keeps it on zero and infinity: "-0" gives -0.0.
    return negative ? -value : value;
}

Decoded<std::optional<std::string>> lenient_color(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    if (v.is_object()) {
        const auto it = v.find("color");
        // An object whose "color" is absent or not a string falls through, so {"color":5} comes
        // back as that whole text.
        if (it != v.end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
    }
    return std::optional<std::string>(compact_text(v));
}

}  // namespace quilta::json
