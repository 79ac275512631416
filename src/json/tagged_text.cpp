/*
 * Decodes a JSON text into a TaggedText in one forward pass, driven by a TextEnum that lists the
 * variants and their fields, and writes such a value back as compact text. A read starts at
 * tagged, which hands the body to fields_object or fields_array; these call field_value, which
 * calls tagged again for a nested record. The methods share the cursor i_ and the fault fields: a
 * false return means a fault is already recorded and must be passed straight up to run. The first
 * fault wins, so a decoding fault hides a syntax fault further on.
 */
#include "json/tagged_text.hpp"

#include <bitset>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "json/parse.hpp"

namespace quilta::json {

namespace {

constexpr int kMaxDepth = 127;  // as the parser: the 128th nested array or object is refused

// A scan over the text that stops at the first fault. Decoding faults carry their own message;
// at a syntax fault the whole text goes to the parser, whose message is the reader's.
class Scanner {
public:
    Scanner(std::string_view text, const TextEnum& shape) : s_(text), shape_(shape) {}

    Decoded<TaggedText> run() {
        TaggedText out;
        if (!tagged(out, 0)) return failure();
        blanks();
        // One value must fill the text. Blanks are passed first, so a trailing newline is accepted
        // while a second value is a syntax fault.
        if (i_ != s_.size()) return syntax_failure();
        return out;
    }

private:
    enum class Fault { None, Syntax, Decode };

    // The text and the shape are borrowed, so both must outlive the scanner.
    std::string_view s_;
    const TextEnum& shape_;
    // Next unread byte. The list loops step over a separator before testing it, so at the end of
    // the text this can stand one past s_.size(); the scan must then stop without reading another
    // token.
    std::size_t i_ = 0;
    Fault fault_ = Fault::None;
    std::string message_;
    std::size_t at_ = 0;  // byte the decoding fault is reported at

    // ---- faults ----------------------------------------------------------------------------

    bool syntax() {
        fault_ = Fault::Syntax;
        return false;
    }
    // Reported at the last byte read.
    bool decode(std::string message) { return decode_at(std::move(message), i_ == 0 ? 0 : i_ - 1); }
    bool decode_at(std::string message, std::size_t at) {
        fault_ = Fault::Decode;
        message_ = std::move(message);
        at_ = at;
        return false;
    }

    tl::unexpected<DecodeError> syntax_failure() const {
        auto parsed = parse_in_text_order(s_);
        if (!parsed) return tl::unexpected(std::move(parsed.error()));
        // Reached when the parser accepts a text this scanner refused, so the scanner's own
        // position is given. i_ may be at or past the end and is then pulled back to the last
        // byte.
        return decode_failure(positioned("invalid JSON", i_ < s_.size() ? i_ : s_.size() - 1));
    }

    tl::unexpected<DecodeError> failure() const {
        if (fault_ == Fault::Syntax) return syntax_failure();
        return decode_failure(positioned(message_, at_));
    }

    std::string positioned(std::string_view message, std::size_t offset) const {
        std::size_t line = 1;
        std::ptrdiff_t line_start = -1;
        for (std::size_t k = 0; k < offset && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = static_cast<std::ptrdiff_t>(k);
            }
        }
        return fmt::format("{} at line {} column {}", message, line, static_cast<std::ptrdiff_t>(offset) - line_start);
    }

    // ---- tokens ----------------------------------------------------------------------------

    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Skips blanks, then returns the next byte without taking it. The unsigned cast keeps bytes
    // from 0x80 up positive, so they can't be mistaken for the -1 that marks the end.
    int peek() {
        blanks();
        return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
    }
    bool eat(char c) {
        if (peek() != static_cast<unsigned char>(c)) return syntax();
        ++i_;
        return true;
    }

    // A string token at i_. Plain ASCII without escapes is taken as it stands; anything else
    // goes through the parser, which checks escapes and UTF-8.
    bool string(std::string& out) {
        if (peek() != '"') return syntax();
        bool plain = true;
        std::size_t j = i_ + 1;
        for (; j < s_.size(); ++j) {
            const auto c = static_cast<unsigned char>(s_[j]);
            if (c == '"') break;
            // JSON forbids raw control bytes inside a string; they must be written as escapes.
            if (c < 0x20) return syntax();
            if (c == '\\') {
                plain = false;
                // Steps over the escaped byte, so an escaped quote does not end the token. A
                // backslash as the last byte pushes j past the end, which is why the test after
                // the loop is >= and not ==.
                ++j;
            } else if (c >= 0x80) {
                plain = false;
            }
        }
        if (j >= s_.size()) return syntax();
        if (plain) {
            out.assign(s_.substr(i_ + 1, j - i_ - 1));
        } else {
            // The slice keeps both quotes, so the parser sees a complete JSON string. i_ has not
            // moved yet and still marks the opening quote if the token is refused.
            auto parsed = parse(s_.substr(i_, j - i_ + 1));
            if (!parsed || !parsed->is_string()) return syntax();
            out = parsed->get_ref<const std::string&>();
        }
        i_ = j + 1;
        return true;
    }

    bool literal(std::string_view word) {
        // Needs i_ within the text, since substr throws past the end; callers have peeked at the
        // first letter. What follows the word is left to the caller, which then finds no comma or
        // closing bracket in a text such as nullx.
        if (s_.substr(i_, word.size()) != word) return syntax();
        i_ += word.size();
        return true;
    }

    // A number token at i_, read by the parser unless it is a short plain integer.
    bool number(Json& out) {
        std::size_t j = i_;
        while (j < s_.size() && (std::string_view("+-.eE0123456789").find(s_[j]) != std::string_view::npos)) ++j;
        // The token is the longest run of bytes that can occur in a number, well formed or not.
        // Something like 1-2 is therefore taken whole and left to the parser to judge.
        const auto token = s_.substr(i_, j - i_);
        const bool negative = !token.empty() && token[0] == '-';
        const auto digits = token.substr(negative ? 1 : 0);
        // Eighteen digits stay below the int64 limit of about 9.22e18, so the conversion below
        // can't overflow and its result needs no check. A leading zero, as in 007, is not plain
        // and goes to the parser.
        const bool plain = !digits.empty() && digits.size() <= 18 &&
                           digits.find_first_not_of("0123456789") == std::string_view::npos &&
                           (digits[0] != '0' || digits.size() == 1);
        if (plain) {
            std::int64_t v = 0;
            std::from_chars(token.data(), token.data() + token.size(), v);
            out = v;
        } else {
            auto parsed = parse(token);
            if (!parsed || !parsed->is_number()) return syntax();
            out = std::move(*parsed);
        }
        i_ = j;
        return true;
    }

    // Skips any value, checking it as the parser would.
    bool skip(int depth) {
        const int c = peek();
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            // depth counts the containers already open around this value. At 127 this one would be
            // the 128th, so it is refused before the recursion goes deeper.
            if (depth >= kMaxDepth) return syntax();
            const char close = c == '{' ? '}' : ']';
            ++i_;
            if (peek() == close) {
                ++i_;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    std::string key;
                    if (!string(key) || !eat(':')) return false;
                }
                // After a comma this demands another value, and string demands another key, so a
                // trailing comma before the closing bracket is a syntax fault. Repeated keys
                // inside a skipped object are not looked for.
                if (!skip(depth + 1)) return false;
                const int next = peek();
                ++i_;
                if (next == close) return true;
                if (next != ',') return syntax();
            }
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            Json ignored;
            return number(ignored);
        }
        return syntax();
    }

    // Reads the value at i_ only to name it in a message; objects and arrays are named at their
    // first byte, without reading them.
    bool describe_value(std::string& out, std::size_t& at) {
        const int c = peek();
        at = i_;
        if (c == '{') {
            out = "map";
            return true;
        }
        if (c == '[') {
            out = "sequence";
            return true;
        }
        if (c == '"') {
            std::string text;
            if (!string(text)) return false;
            out = describe_string(text);
        } else if (c == 't' || c == 'f') {
            if (!literal(c == 't' ? "true" : "false")) return false;
            out = describe_bool(c == 't');
        } else if (c == 'n') {
            if (!literal("null")) return false;
            out = "null";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            Json v;
            if (!number(v)) return false;
            out = describe(v);
        } else {
            return syntax();
        }
        // Scalars have been read to their end, so they are reported at their last byte: for 125
        // starting at byte 8, at is 10.
        at = i_ - 1;
        return true;
    }

    bool wrong_type(std::string_view expected) {
        std::string found;
        std::size_t at = 0;
        // The found value must itself be well formed. If a string or number is malformed, its
        // syntax fault stands and no type message is made.
        if (!describe_value(found, at)) return false;
        return decode_at(invalid_type(found, expected), at);
    }

    // ---- records ---------------------------------------------------------------------------

    std::optional<std::size_t> variant_index(std::string_view name) const {
        for (std::size_t k = 0; k < shape_.variants.size(); ++k)
            if (shape_.variants[k].name == name) return k;
        return std::nullopt;
    }

    bool unknown_variant_named(std::string_view name) {
        std::array<std::string_view, 16> names{};
        // The message lists at most 16 names; further variants still decode but are left out of
        // the list.
        const std::size_t n = std::min(shape_.variants.size(), names.size());
        for (std::size_t k = 0; k < n; ++k) names[k] = shape_.variants[k].name;
        // string has just moved i_ past the name, so the fault is placed at the name's closing
        // quote.
        return decode(unknown_variant(name, std::span<const std::string_view>(names.data(), n)));
    }

    std::string struct_name(const TextVariant& v) const {
        return fmt::format("struct variant {}::{}", shape_.name, v.name);
    }

    // `depth`: the objects and arrays open around the value.
    bool tagged(TaggedText& out, int depth) {
        const int c = peek();
        if (c == '"') {
            std::string name;
            if (!string(name)) return false;
            auto k = variant_index(name);
            if (!k) return unknown_variant_named(name);
            // A bare name can stand for a variant without fields and no other, even if every field
            // is optional.
            if (!shape_.variants[*k].fields.empty())
                return decode(invalid_type("unit variant", struct_name(shape_.variants[*k])));
            out.variant = *k;
            return true;
        }
        if (c != '{') return wrong_type(fmt::format("enum {}", shape_.name));
        if (depth >= kMaxDepth) return syntax();
        ++i_;
        if (peek() == '}') {
            ++i_;
            return decode(invalid_value("map", "map with a single key"));
        }
        std::string name;
        if (!string(name)) return false;
        auto k = variant_index(name);
        if (!k) return unknown_variant_named(name);
        if (!eat(':')) return false;
        out.variant = *k;
        const TextVariant& v = shape_.variants[*k];
        // A variant without fields takes null as its body. Any other body, even an empty object,
        // is a type fault.
        if (v.fields.empty()) {
            if (peek() == 'n') {
                if (!literal("null")) return false;
            } else {
                return wrong_type("unit variant");
            }
        } else if (peek() == '{' || peek() == '[') {
            // The outer brace is already open, so the body is container number depth + 2, and its
            // values have that many around them. Each nested record thus adds 2: the 64th level
            // starts at depth 126, where {"Name":null} still fits but a body with fields does not.
            if (depth + 1 >= kMaxDepth) return syntax();
            const bool ok = peek() == '{' ? fields_object(v, out, depth + 2) : fields_array(v, out, depth + 2);
            if (!ok) return false;
        } else {
            return wrong_type(struct_name(v));
        }
        const int next = peek();
        // The fault is placed at the comma, and the second member is not read.
        if (next == ',') {
            ++i_;
            return decode(invalid_value("map", "map with a single key"));
        }
        if (next != '}') return syntax();
        ++i_;
        return true;
    }

    // `depth`: the objects and arrays open around the field's value.
    bool field_value(const TextField& f, TaggedText& record, std::size_t idx, int depth) {
        TextValue& out = record.values[idx];
        const int c = peek();
        if (f.kind == TextFieldKind::Nested) {
            TaggedText inner;
            if (!tagged(inner, depth)) return false;
            // Nested values share this single slot while values[idx] stays none, so a variant may
            // declare at most one Nested field.
            record.nested.assign(1, std::move(inner));
            return true;
        }
        if (f.kind == TextFieldKind::Text) {
            if (c != '"') return wrong_type("a string");
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        // Null is taken for the optional kind alone. For a plain I32 it falls through to the type
        // fault below.
        if (f.kind == TextFieldKind::OptionalI32 && c == 'n') {
            if (!literal("null")) return false;
            out = std::monostate{};
            return true;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) return wrong_type("i32");
        Json v;
        if (!number(v)) return false;
        auto r = read_integer<std::int32_t>(v);
        // The message comes from read_integer, which knows no position; decode adds that of the
        // number's last digit.
        if (!r) return decode(std::move(r.error().message));
        out = *r;
        return true;
    }

    bool fields_object(const TextVariant& v, TaggedText& out, int depth) {
        ++i_;  // '{'
        // Marks the declared fields met so far. Both this and out.values are indexed by field
        // position, so a variant must not declare more than kMaxTextFields fields.
        std::bitset<kMaxTextFields> seen;
        if (peek() == '}') {
            ++i_;
        } else {
            for (;;) {
                std::string key;
                if (!string(key)) return false;
                // An index equal to the field count means an unknown member, which is skipped.
                std::size_t idx = v.fields.size();
                for (std::size_t k = 0; k < v.fields.size(); ++k)
                    if (v.fields[k].name == key) idx = k;
                // Tested before the value is read, so a repeated field is refused at its second
                // key, whatever follows it.
                if (idx < v.fields.size() && seen[idx]) return decode(duplicate_field(key));
                if (!eat(':')) return false;
                if (idx < v.fields.size()) {
                    if (!field_value(v.fields[idx], out, idx, depth)) return false;
                    seen.set(idx);
                } else if (!skip(depth)) {
                    return false;
                }
                const int next = peek();
                ++i_;
                if (next == '}') break;
                if (next != ',') return syntax();
            }
        }
        // Runs in declaration order, so when several required fields are absent the first declared
        // is the one named. The closing brace is the last byte read and gives the position.
        for (std::size_t k = 0; k < v.fields.size(); ++k) {
            if (seen[k]) continue;
            if (v.fields[k].kind == TextFieldKind::OptionalI32) out.values[k] = std::monostate{};
            else return decode(missing_field(v.fields[k].name));
        }
        return true;
    }

    bool fields_array(const TextVariant& v, TaggedText& out, int depth) {
        ++i_;  // '['
        const std::size_t n = v.fields.size();
        std::size_t count = 0;
        if (peek() == ']') {
            ++i_;
        } else {
            for (;;) {
                if (count < n) {
                    if (!field_value(v.fields[count], out, count, depth)) return false;
                } else if (!skip(depth)) {
                    return false;
                }
                ++count;
                const int next = peek();
                ++i_;
                if (next == ']') break;
                if (next != ',') return syntax();
            }
        }
        // For a variant with 2 fields, an array of one element reports length 1 and expects 2,
        // placed at the closing bracket. An optional integer left off the end is not filled in
        // here, unlike in an object.
        if (count < n) return decode(invalid_length(count, fmt::format("{} with {} elements", struct_name(v), n)));
        if (count > n) return decode(invalid_length(count, "fewer elements in array"));
        return true;
    }
};

}  // namespace

// The result owns its strings and does not refer to text. Its variant number has meaning only
// together with the same shape.
Decoded<TaggedText> read_tagged_text(std::string_view text, const TextEnum& shape) {
    return Scanner(text, shape).run();
}

// Goes through the Json writer so that escaping has one source.
std::string quote_json_string(std::string_view text) { return write_compact(Json(std::string(text))); }

// Variant and field names are copied without escaping, so a shape must use names that need none.
// value.variant must be a valid index into shape.variants, as it is not checked.
std::string write_tagged_text(const TextEnum& shape, const TaggedText& value) {
    const TextVariant& v = shape.variants[value.variant];
    std::string out;
    if (v.fields.empty()) {
        out += '"';
        out += v.name;
        out += '"';
        return out;
    }
    out += "{\"";
    out += v.name;
    out += "\":{";
    for (std::size_t k = 0; k < v.fields.size(); ++k) {
        if (k > 0) out += ',';
        out += '"';
        out += v.fields[k].name;
        out += "\":";
        const TextValue& f = value.values[k];
        // A nested record is written by the same rules under the same shape; at(0) throws if the
        // value was never filled in. The other fields are written by what they hold, not by their
        // declared kind, so a Text field left unset comes out as null, which the reader refuses.
        if (v.fields[k].kind == TextFieldKind::Nested) out += write_tagged_text(shape, value.nested.at(0));
        else if (const auto* text = std::get_if<std::string>(&f)) out += quote_json_string(*text);
        else if (const auto* n = std::get_if<std::int32_t>(&f)) out += fmt::format("{}", *n);
        else out += "null";
    }
    out += "}}";
    return out;
}

}  // namespace quilta::json
