/*
 * Builds the fixed error sentences of JSON decoding, turns doubles into text and writes JSON
 * values in compact form. The describe functions produce the found-value part that callers pass to
 * invalid_type and invalid_value, and one_of lists the allowed names for the unknown-name
 * messages. The compact writers all start the recursive write_value, which sends strings through
 * append_json_string and finite floats through format_float, the same routine that the messages
 * use. convert rebuilds a value in the other object order. There is no shared state; the helpers
 * append to a string owned by their caller.
 */
#include "json/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace quilta::json {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
    // An empty list has no wording here: unknown_field and unknown_variant answer it themselves
    // before calling.
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

void append_utf8_escape(std::string& out, unsigned code) { out += fmt::format("\\u{{{:x}}}", code); }

}  // namespace

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
    return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
    return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
// Needed beside the signed overload because values above 9223372036854775807 do not fit
// std::int64_t.
std::string describe_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_float(double value) { return fmt::format("floating point `{}`", format_float(value)); }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view text) {
    // Quoted with backslash escapes for quotes, backslashes and control characters.
    std::string out = "string \"";
    // Bytes are read as unsigned char; as signed ones, the parts of a multi-byte UTF-8 sequence
    // would be negative and fall under the control character test instead of being copied.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) append_utf8_escape(out, c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Negative zero also compares equal to 0, so signbit has to pick the sign.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits from the scientific form "d.ddde+XX".
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // double: at most 17 digits plus signs, point and exponent, well within the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    // from_chars does not accept a leading plus sign, so "+02" is entered one character later.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // position of the decimal point within the digits
    // When not negative, the number of zeros to add after the digits. 1500.0 arrives as "1.5e+03":
    // digits "15", point 4, k 2, giving "1500.0". The plain form ends after point 16, so 1e16 is
    // written "1e16".
    const int k = point - length;
    if (k >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and point 2.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.0001 has digits "1" and point -3, so three zeros go in. 0.00001 is still written
        // plainly; 0.000001 has point -5 and becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        // A single digit takes no decimal point: "1e21", but "1.5e-7".
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    // Also takes bytes from 0x80 up as they are, without checking UTF-8;
                    // write_string repairs the text beforehand when lossy is set.
                    out += ch;
                }
        }
    }
    out += '"';
}

namespace {

template <class To, class From>
To convert(const From& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::object: {
            To out = To::object();
            // Assignment by key replaces an earlier value, so a repeated key of an ordered value
            // ends with its last one.
            for (const auto& [k, v] : value.items()) out[k] = convert<To>(v);
            return out;
        }
        case nlohmann::detail::value_t::array: {
            To out = To::array();
            for (const auto& v : value) out.push_back(convert<To>(v));
            return out;
        }
        case nlohmann::detail::value_t::boolean: return value.template get<bool>();
        // Signed and unsigned integers stay apart, so the copy keeps the number's kind and values
        // above the signed range survive.
        case nlohmann::detail::value_t::number_integer: return value.template get<std::int64_t>();
        case nlohmann::detail::value_t::number_unsigned: return value.template get<std::uint64_t>();
        case nlohmann::detail::value_t::number_float: return value.template get<double>();
        case nlohmann::detail::value_t::string: return value.template get_ref<const std::string&>();
        // Besides null itself, kinds without JSON text, such as binary, end as null.
        default: return nullptr;
    }
}

void write_string(std::string& out, const std::string& raw, bool lossy) {
    // Validity is tested first so that well-formed text is written without building a repaired
    // copy.
    if (lossy && !is_valid_utf8(raw)) append_json_string(out, replace_invalid_utf8(raw));
    else append_json_string(out, raw);
}

template <class J>
void write_value(std::string& out, const J& value, bool lossy) {
    switch (value.type()) {
        case nlohmann::detail::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                write_string(out, it.key(), lossy);
                out += ':';
                write_value(out, *it, lossy);
            }
            out += '}';
            return;
        }
        case nlohmann::detail::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& v : value) {
                if (!first) out += ',';
                first = false;
                write_value(out, v, lossy);
            }
            out += ']';
            return;
        }
        case nlohmann::detail::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case nlohmann::detail::value_t::number_integer: out += fmt::format("{}", value.template get<std::int64_t>()); return;
        case nlohmann::detail::value_t::number_unsigned: out += fmt::format("{}", value.template get<std::uint64_t>()); return;
        case nlohmann::detail::value_t::number_float: {
            const double d = value.template get<double>();
            // JSON has no notation for NaN or infinity.
            out += std::isfinite(d) ? format_float(d) : "null";
            return;
        }
        case nlohmann::detail::value_t::string: write_string(out, value.template get_ref<const std::string&>(), lossy); return;
        default: out += "null"; return;
    }
}

}  // namespace

std::string write_compact(const Json& value) {
    std::string out;
    write_value(out, value, false);
    return out;
}

std::string write_compact(const OrderedJson& value) {
    std::string out;
    write_value(out, value, false);
    return out;
}

std::string write_compact_lossy(const Json& value) {
    std::string out;
    write_value(out, value, true);
    return out;
}

std::string write_compact_lossy(const OrderedJson& value) {
    std::string out;
    write_value(out, value, true);
    return out;
}

Json to_sorted(const OrderedJson& value) { return convert<Json>(value); }
OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }

}  // namespace quilta::json
