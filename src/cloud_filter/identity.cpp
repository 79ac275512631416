/*
 * Turns a placeholder's identity into short text and back: a prefix for the kind, followed by the
 * row id. One table of prefixes serves both directions, while Root and SharesDir stand outside it
 * because they carry no id. Stored bytes pass a UTF-8 check before the text parser sees them, and
 * whatever fits no form becomes Root. Writing the stored form can fail, when the text exceeds the
 * size limit.
 */
#include "cloud_filter/identity.hpp"

#include <array>

#include <fmt/format.h>

#include "json/messages.hpp"

namespace quilta::cloud_filter {
namespace {

using Kind = PlaceholderIdentity::Kind;

struct Prefix {
    Kind kind;
    std::string_view text;
};

// No text matches two of these: each prefix ends in a colon and none is another's prefix.
constexpr std::array<Prefix, 7> kPrefixes{{
    {Kind::Org, "org:"},
    {Kind::Workspace, "ws:"},
    {Kind::WorkspaceFolder, "wsf:"},
    {Kind::WorkspaceFile, "wsfile:"},
    {Kind::Share, "share:"},
    {Kind::ShareFolder, "shf:"},
    {Kind::ShareFile, "shfile:"},
}};

std::string_view prefix_of(Kind kind) {
    for (const auto& p : kPrefixes)
        if (p.kind == kind) return p.text;
    return {};
}

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        // i + n is the index of the last continuation byte, so a sequence cut off by the end of
        // the input is refused before the loop would read past it.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and then
            // 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses encodings longer than needed, such as E0 80 80 for zero, and values above the
        // Unicode range, such as F4 90 80 80, which gives 0x110000. Overlong two-byte forms are
        // already out, as their lead byte must be at least C2.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

bool PlaceholderIdentity::is_structural() const {
    return kind == Kind::Root || kind == Kind::Org || kind == Kind::Workspace || kind == Kind::SharesDir ||
           kind == Kind::Share;
}

bool PlaceholderIdentity::is_directory() const {
    return kind != Kind::WorkspaceFile && kind != Kind::ShareFile;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Root: return "Root";
        case Kind::Org: return "Org";
        case Kind::Workspace: return "Workspace";
        case Kind::WorkspaceFolder: return "WorkspaceFolder";
        case Kind::WorkspaceFile: return "WorkspaceFile";
        case Kind::SharesDir: return "SharesDir";
        case Kind::Share: return "Share";
        case Kind::ShareFolder: return "ShareFolder";
        case Kind::ShareFile: return "ShareFile";
    }
    return "Root";
}

PlaceholderIdentity parse_placeholder_identity(std::string_view text) {
    if (text == "shares") return PlaceholderIdentity::shares_dir();
    // "wsf:42" gives WorkspaceFolder with the id 42. The id is all that follows the prefix, so it
    // may hold colons or be empty. "root" matches no entry and reads back as Root through the
    // fallback below.
    for (const auto& p : kPrefixes)
        if (text.starts_with(p.text)) return {p.kind, std::string(text.substr(p.text.size()))};
    return PlaceholderIdentity::root();
}

PlaceholderIdentity parse_placeholder_identity_blob(std::optional<std::span<const std::uint8_t>> blob) {
    if (!blob || blob->empty()) return parse_placeholder_identity("");
    if (!valid_utf8(*blob)) return PlaceholderIdentity::root();
    return parse_placeholder_identity(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

std::string fmt_placeholder_identity(const PlaceholderIdentity& identity) {
    switch (identity.kind) {
        case Kind::Root: return "root";
        case Kind::SharesDir: return "shares";
        default: return std::string(prefix_of(identity.kind)) + identity.id;
    }
}

Result<std::vector<std::uint8_t>> placeholder_identity_blob(const PlaceholderIdentity& identity) {
    std::string text = fmt_placeholder_identity(identity);
    // The prefix counts towards the limit: "wsf:" takes 4 bytes and leaves 4092 for the id.
    if (text.size() > kMaxIdentityBytes)
        return fail(fmt::format("blob size must not exceed {} bytes, got {} bytes", kMaxIdentityBytes, text.size()));
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string log_placeholder_identity(const PlaceholderIdentity& identity) {
    if (identity.kind == Kind::Root || identity.kind == Kind::SharesDir) return std::string(kind_name(identity.kind));
    return fmt::format("{}({})", kind_name(identity.kind), quote_literal(identity.id));
}

std::string quote_literal(std::string_view text) {
    // The reader's quoted form without its "string " lead.
    return json::describe_string(text).substr(std::string_view("string ").size());
}

}  // namespace quilta::cloud_filter
