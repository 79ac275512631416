/*
 * Decodes UTF-8 by hand and builds checking, lossy repair, cutting and trimming around it. The
 * lead byte gives a length, the second byte is held to a range that depends on the lead, and later
 * bytes need only the 10xxxxxx pattern. Validation, repair and trimming walk the text with
 * decode_utf8_at, where a length of 0 means ill formed. The index given to it must lie inside the
 * text, as the lead is read unchecked.
 */
#include "json/utf8.hpp"

#include <cstdint>

namespace quilta::json {
namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Bounds of the second byte after each lead, which rule out overlong forms, surrogates and values
// past U+10FFFF in one place.
bool second_byte_ok(std::uint8_t lead, std::uint8_t second) {
    if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
    if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
    if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
    if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
    return second >= 0x80 && second <= 0xBF;
}

// 0 marks a byte that cannot lead: continuation bytes 80 to BF, C0 and C1, which could only begin
// overlong forms, and F5 upwards, which would pass U+10FFFF.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// Bytes from `at` that belong to the maximal prefix of a well-formed sequence (at least 1).
std::size_t ill_formed_length(std::string_view s, std::size_t at) {
    const std::uint8_t lead = byte_at(s, at);
    const std::size_t len = sequence_length(lead);
    // E2 82 41 gives 2, so two bytes become one U+FFFD and the 41 is kept; ED A0 80 gives 1, as A0
    // is refused after ED.
    if (len <= 1) return 1;
    std::size_t n = 1;
    if (at + n < s.size() && second_byte_ok(lead, byte_at(s, at + n))) {
        ++n;
        while (n < len && at + n < s.size() && (byte_at(s, at + n) & 0xC0) == 0x80) ++n;
    }
    return n;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view s, std::size_t at, char32_t& cp) {
    const std::uint8_t lead = byte_at(s, at);
    const std::size_t len = sequence_length(lead);
    // The bound check covers the byte reads below; a sequence cut off by the end of the text gives
    // 0 and leaves cp untouched.
    if (len == 0 || at + len > s.size()) return 0;
    if (len == 1) {
        cp = lead;
        return 1;
    }
    if (!second_byte_ok(lead, byte_at(s, at + 1))) return 0;
    // The mask strips the length bits, leaving 0x0F for three bytes: E2 82 AC starts as 2, becomes
    // 0x82, then 0x20AC.
    char32_t value = lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t b = byte_at(s, at + k);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    return len;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<std::uint8_t>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8_at(text, at, cp);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8_at(text, at, cp);
        if (len != 0) {
            out.append(text.substr(at, len));
            at += len;
        } else {
            out.append(kReplacementCharacter);
            at += ill_formed_length(text, at);
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] exists because the text is longer than max_bytes. With 61 C3 A9 and a limit of 2,
    // A9 is a continuation byte, so the cut moves to 1.
    std::size_t end = max_bytes;
    // Back up over continuation bytes to the start of the sequence the cut falls in.
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

std::string trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8_at(text, begin, cp);
        if (len == 0 || !is_unicode_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t k = end - 1;
        while (k > begin && (static_cast<std::uint8_t>(text[k]) & 0xC0) == 0x80) --k;
        char32_t cp = 0;
        const std::size_t len = decode_utf8_at(text, k, cp);
        // Bytes 20 80 decode at k as a blank of length 1 that stops short of `end`, so a stray
        // trailing byte ends the trim.
        if (len == 0 || k + len != end || !is_unicode_white_space(cp)) break;
        end = k;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace quilta::json
