/*
 * Turns JSON text into a value in one pass, by recursive descent with a strict grammar and a
 * nesting limit. The three entry points at the end each build a fresh Parser; they differ in the
 * object order of the result and in what happens to repeated keys. The reading methods share the
 * position i_ and leave it just behind what they have read. On a fault they record it and return
 * false, which each caller passes up unchanged until run turns the record into the returned error.
 */
#include "json/parse.hpp"

#include <charconv>
#include <cmath>

namespace quilta::json {

namespace {

// What insert does when an object repeats a key: overwrite the earlier value, fail the whole
// parse, or store both members side by side.
enum class Duplicates { LastWins, Reject, Keep };

constexpr int kMaxDepth = 128;  // the 128th nested array or object is refused

struct SyntaxError {
    std::string_view code;
    std::ptrdiff_t offset;  // byte of the fault; the last byte read for faults at the end
};

// One object parses one text: position, depth and recorded fault are not reset, so run is to be
// called once. The text is only viewed and has to stay alive meanwhile.
template <class J, Duplicates Mode>
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Decoded<J> run() {
        J out;
        if (!value(out)) return failure();
        skip_blanks();
        if (i_ != s_.size()) {
            fail("trailing characters", i_);
            return failure();
        }
        return out;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    // Levels left: enter takes one and the closing bracket gives it back. After a fault it is not
    // restored, as parsing ends there.
    int depth_ = kMaxDepth;
    std::optional<SyntaxError> syntax_;
    std::string message_;  // a fault that is not about a position (a repeated key)

    tl::unexpected<DecodeError> failure() const {
        if (!syntax_) return decode_failure(message_);
        std::size_t line = 1;
        std::ptrdiff_t line_start = -1;
        for (std::ptrdiff_t k = 0; k < syntax_->offset && k < static_cast<std::ptrdiff_t>(s_.size()); ++k) {
            if (s_[static_cast<std::size_t>(k)] == '\n') {
                ++line;
                line_start = k;
            }
        }
        return decode_failure(
            fmt::format("{} at line {} column {}", syntax_->code, line, syntax_->offset - line_start));
    }

    bool fail(std::string_view code, std::size_t offset) {
        syntax_ = SyntaxError{code, static_cast<std::ptrdiff_t>(offset)};
        return false;
    }
    bool fail_eof(std::string_view code) { return fail_at(code, static_cast<std::ptrdiff_t>(s_.size()) - 1); }
    bool fail_at(std::string_view code, std::ptrdiff_t offset) {
        syntax_ = SyntaxError{code, offset};
        return false;
    }

    bool at_end() const { return i_ >= s_.size(); }

    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool value(J& out) {
        skip_blanks();
        if (at_end()) return fail_eof("EOF while parsing a value");
        switch (s_[i_]) {
            case 'n': return ident("null", out, J(nullptr));
            case 't': return ident("true", out, J(true));
            case 'f': return ident("false", out, J(false));
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = std::move(text);
                return true;
            }
            case '[': return array(out);
            case '{': return object(out);
            default:
                if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return number(out);
                return fail("expected value", i_);
        }
    }

    bool ident(std::string_view word, J& out, J v) {
        // "nul" is reported as an early end of the text and "nulx" fails at the x; in "nullx" the
        // word matches and the x is left for the caller to refuse.
        for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (s_[i_] != word[k]) return fail("expected ident", i_);
        }
        out = std::move(v);
        return true;
    }

    bool enter() {
        // Each nested container is one more round of recursion, so this limit also bounds the
        // stack in use. The offset is that of the opening bracket, as i_ moves on only afterwards.
        if (--depth_ == 0) return fail("recursion limit exceeded", i_);
        ++i_;
        return true;
    }

    bool array(J& out) {
        if (!enter()) return false;
        out = J::array();
        skip_blanks();
        if (!at_end() && s_[i_] == ']') {
            ++i_;
            ++depth_;
            return true;
        }
        for (;;) {
            J element;
            if (!value(element)) return false;
            out.push_back(std::move(element));
            skip_blanks();
            if (at_end()) return fail_eof("EOF while parsing a list");
            if (s_[i_] == ']') break;
            if (s_[i_] != ',') return fail("expected `,` or `]`", i_);
            ++i_;
            skip_blanks();
            // Without this check "[1,]" would go round again and be reported as "expected value"
            // rather than as a trailing comma.
            if (!at_end() && s_[i_] == ']') return fail("trailing comma", i_);
        }
        ++i_;
        ++depth_;
        return true;
    }

    bool object(J& out) {
        if (!enter()) return false;
        out = J::object();
        skip_blanks();
        if (!at_end() && s_[i_] == '}') {
            ++i_;
            ++depth_;
            return true;
        }
        for (;;) {
            skip_blanks();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s_[i_] != '"') return fail("key must be a string", i_);
            std::string key;
            if (!string(key)) return false;
            skip_blanks();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s_[i_] != ':') return fail("expected `:`", i_);
            ++i_;
            J member;
            if (!value(member)) return false;
            // Runs after the member's value is read, so under Reject a syntax fault inside a
            // repeated member is reported before the repetition.
            if (!insert(out, std::move(key), std::move(member))) return false;
            skip_blanks();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s_[i_] == '}') break;
            if (s_[i_] != ',') return fail("expected `,` or `}`", i_);
            ++i_;
            skip_blanks();
            if (!at_end() && s_[i_] == '}') return fail("trailing comma", i_);
        }
        ++i_;
        ++depth_;
        return true;
    }

    bool insert(J& obj, std::string key, J member) {
        if constexpr (Mode == Duplicates::Keep) {
            // ordered_map is a vector of pairs; appending directly keeps a repeated key.
            auto& map = *obj.template get_ptr<typename J::object_t*>();
            // ordered_map's own emplace looks for the key first and would drop the second member;
            // the cast reaches the vector underneath.
            static_cast<typename J::object_t::Container&>(map).emplace_back(std::move(key), std::move(member));
        } else if constexpr (Mode == Duplicates::Reject) {
            auto [it, inserted] = obj.emplace(std::move(key), std::move(member));
            if (!inserted) {
                // The name comes from the stored member, as key has been handed to emplace.
                // syntax_ stays empty, which makes failure use this text without a position.
                message_ = duplicate_field(it.key());
                return false;
            }
        } else {
            obj[std::move(key)] = std::move(member);
        }
        return true;
    }

    // Reads exactly four digits, each moving the earlier ones up by 4 bits: "00e9" gives 0, 0, 14,
    // 233. i_ ends behind the last digit, so callers report i_ - 1.
    bool hex4(unsigned& out) {
        out = 0;
        for (int k = 0; k < 4; ++k, ++i_) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            const char c = s_[i_];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return fail("invalid escape", i_);
            out = out * 16 + d;
        }
        return true;
    }

    // Splits the code into groups of six bits, with the length marked in the first byte: 0xE9
    // gives C3 A9. The argument must be a whole code point, so escape joins surrogate pairs
    // beforehand.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of the UTF-8 sequence starting at i_, or 0 when it is not a valid one.
    std::size_t utf8_length() const {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
        const unsigned char c = b(0);
        std::size_t n;
        unsigned cp;
        // 0x80 to 0xC1 cannot start a sequence: they are continuation bytes or, for C0 and C1,
        // overlong forms of ASCII.
        if (c < 0xC2) return 0;
        if (c < 0xE0) n = 2, cp = c & 0x1F;
        else if (c < 0xF0) n = 3, cp = c & 0x0F;
        else if (c < 0xF5) n = 4, cp = c & 0x07;
        else return 0;
        // Has to come before the loop: b does not check bounds, so a sequence cut off by the end
        // of the text must be refused here.
        if (i_ + n > s_.size()) return 0;
        for (std::size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (b(k) & 0x3F);
        }
        // Refuses forms longer than needed, surrogates and codes past the Unicode range: E0 80 80
        // decodes to 0, ED A0 80 to 0xD800, F4 90 80 80 to 0x110000.
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return 0;
        }
        return n;
    }

    bool string(std::string& out) {
        ++i_;  // opening quote
        for (;;) {
            const std::size_t start = i_;
            // Copies runs of plain ASCII in one append and stops at each byte that needs a
            // decision: quote, backslash, control character or part of a multi-byte sequence.
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20 &&
                   static_cast<unsigned char>(s_[i_]) < 0x80) {
                ++i_;
            }
            out.append(s_.substr(start, i_ - start));
            if (at_end()) return fail_eof("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
            if (c >= 0x80) {
                const std::size_t n = utf8_length();
                if (n == 0) return fail("invalid unicode code point", i_);
                out.append(s_.substr(i_, n));
                i_ += n;
                continue;
            }
            if (!escape(out)) return false;
        }
    }

    bool escape(std::string& out) {
        ++i_;  // backslash
        if (at_end()) return fail_eof("EOF while parsing a string");
        const char e = s_[i_++];
        switch (e) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail("invalid escape", i_ - 1);
        }
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_ - 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
                return fail("unexpected end of hex escape", i_);
            }
            i_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", i_ - 1);
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(out, cp);
        return true;
    }

    bool number(J& out) {
        const std::size_t start = i_;
        const bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (at_end()) return fail_eof("EOF while parsing a value");
        // The grammar is checked by hand before from_chars runs, since from_chars alone would
        // accept forms such as "01". A leading zero may be followed only by a point, an exponent
        // or the end of the number.
        if (s_[i_] == '0') {
            ++i_;
            if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number", i_);
        } else if (s_[i_] >= '1' && s_[i_] <= '9') {
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        } else {
            return fail("invalid number", i_);
        }
        bool is_float = false;
        if (!at_end() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", i_);
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", i_);
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        // Non-negative integers are stored as unsigned and negative ones as signed, which covers
        // both 64-bit ranges. 18446744073709551615 stays exact, while the next integer overflows
        // and goes on to the double conversion.
        if (!is_float) {
            if (negative) {
                std::int64_t v;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    out = v;
                    return true;
                }
            }
            // Integers beyond 64 bits are read as floating point.
        }
        double d = 0;
        const auto res = std::from_chars(first, last, d);
        if (res.ec == std::errc::result_out_of_range) {
            // Tiny values round to zero; huge ones are out of range.
            bool tiny = false;
            // from_chars reports the same error for too large and too small, so the exponent's
            // sign decides: 1e-400 becomes 0.0, -1e-400 becomes -0.0, and 1e400 is refused.
            for (const char* p = first; p != last; ++p) {
                if ((*p == 'e' || *p == 'E') && p + 1 != last && p[1] == '-') tiny = true;
            }
            if (!tiny) return fail("number out of range", i_ - 1);
            d = negative ? -0.0 : 0.0;
        } else if (!std::isfinite(d)) {
            return fail("number out of range", i_ - 1);
        }
        out = d;
        return true;
    }
};

}  // namespace

Decoded<Json> parse(std::string_view text) { return Parser<Json, Duplicates::LastWins>(text).run(); }

Decoded<Json> parse_strict(std::string_view text) { return Parser<Json, Duplicates::Reject>(text).run(); }

// Keep needs OrderedJson: insert relies on its object type being a vector of pairs, which the
// sorted map of Json is not.
Decoded<OrderedJson> parse_in_text_order(std::string_view text) {
    return Parser<OrderedJson, Duplicates::Keep>(text).run();
}

}  // namespace quilta::json
