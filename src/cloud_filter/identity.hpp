// What a placeholder stands for, stored as its file identity: a short text such as "wsf:{id}".
// Parsing never fails: anything unrecognised (and the sync root's empty identity) reads as Root,
// a structural kind, so a damaged identity can never lead to a delete or rename of a node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::cloud_filter {

// The platform's limit for a stored file identity, in bytes.
inline constexpr std::size_t kMaxIdentityBytes = 4096;

struct PlaceholderIdentity {
    // Numbered 0 to 8 in this order.
    enum class Kind : std::uint8_t {
        Root,
        Org,
        Workspace,
        WorkspaceFolder,
        WorkspaceFile,
        SharesDir,
        Share,
        ShareFolder,
        ShareFile,
    };

    Kind kind = Kind::Root;
    // Row id as stored, unescaped; may be empty or hold any character. Always empty for Root and
    // SharesDir.
    std::string id;

    static PlaceholderIdentity root() { return {}; }
    static PlaceholderIdentity shares_dir() { return {Kind::SharesDir, {}}; }
    static PlaceholderIdentity org(std::string id) { return {Kind::Org, std::move(id)}; }
    static PlaceholderIdentity workspace(std::string id) { return {Kind::Workspace, std::move(id)}; }
    static PlaceholderIdentity workspace_folder(std::string id) { return {Kind::WorkspaceFolder, std::move(id)}; }
    static PlaceholderIdentity workspace_file(std::string id) { return {Kind::WorkspaceFile, std::move(id)}; }
    static PlaceholderIdentity share(std::string id) { return {Kind::Share, std::move(id)}; }
    static PlaceholderIdentity share_folder(std::string id) { return {Kind::ShareFolder, std::move(id)}; }
    static PlaceholderIdentity share_file(std::string id) { return {Kind::ShareFile, std::move(id)}; }

    // The account's fixed skeleton: Root, Org, Workspace, SharesDir, Share.
    bool is_structural() const;
    // Everything but the two file kinds.
    bool is_directory() const;

    friend bool operator==(const PlaceholderIdentity&, const PlaceholderIdentity&) = default;
};

// "Root", "WorkspaceFolder", ...
std::string_view kind_name(PlaceholderIdentity::Kind kind);

PlaceholderIdentity parse_placeholder_identity(std::string_view text);
// Absent or empty bytes read as the empty text; bytes that are not UTF-8 read as Root.
PlaceholderIdentity parse_placeholder_identity_blob(std::optional<std::span<const std::uint8_t>> blob);

// The text form ("root", "org:{id}", ...): the stored identity and the in-memory key.
std::string fmt_placeholder_identity(const PlaceholderIdentity& identity);
// The stored form: the text's UTF-8 bytes, refused when longer than kMaxIdentityBytes.
Result<std::vector<std::uint8_t>> placeholder_identity_blob(const PlaceholderIdentity& identity);
// For log fields: `Root`, or `Workspace("a\"b")` with the id quoted and escaped.
std::string log_placeholder_identity(const PlaceholderIdentity& identity);

// `text` as a double-quoted literal: quotes, backslashes and control characters escaped.
std::string quote_literal(std::string_view text);

}  // namespace quilta::cloud_filter
