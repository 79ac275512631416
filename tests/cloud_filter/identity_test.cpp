/*
 * Checks the text form in which a placeholder carries its identity: parsing, printing, the stored
 * blob and the form used in logs. Text and blob parsing have no error result; what they can't read
 * becomes the root identity. Storing can fail, since a blob has a size limit. The kind flags
 * checked at the end separate structural items from ordinary ones, and directories from files.
 */
#include "cloud_filter/identity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quilta::cloud_filter {
namespace {

using Id = PlaceholderIdentity;

struct ParseCase {
    std::string text;
    Id expected;
    std::string printed;  // what the parsed value prints back as
};

TEST(PlaceholderIdentity, ParsesAndPrintsEveryForm) {
    // Only the first colon separates the kind from the id, so "ws:a:b" is the workspace "a:b". An
    // empty id is kept as it is: "org:" stays an org and does not become the root. Kinds match
    // exactly, including case and leading spaces.
    const std::vector<ParseCase> cases = {
        {"root", Id::root(), "root"},
        {"", Id::root(), "root"},
        {"shares", Id::shares_dir(), "shares"},
        {"org:o1", Id::org("o1"), "org:o1"},
        {"org:", Id::org(""), "org:"},
        {"ws:a:b", Id::workspace("a:b"), "ws:a:b"},
        {"wsf:x", Id::workspace_folder("x"), "wsf:x"},
        {"wsfile:x", Id::workspace_file("x"), "wsfile:x"},
        {"share:", Id::share(""), "share:"},
        {"share:s9", Id::share("s9"), "share:s9"},
        {"shf:f \"q\"", Id::share_folder("f \"q\""), "shf:f \"q\""},
        {"shfile:7", Id::share_file("7"), "shfile:7"},
        // Malformed or foreign texts fall back to the sync root.
        {"SHARES", Id::root(), "root"},
        {"Org:1", Id::root(), "root"},
        {"sharesX", Id::root(), "root"},
        {"shares:1", Id::root(), "root"},
        {"ws", Id::root(), "root"},
        {"wsfil:1", Id::root(), "root"},
        {" org:1", Id::root(), "root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Id parsed = parse_placeholder_identity(c.text);
        EXPECT_EQ(parsed, c.expected);
        EXPECT_EQ(fmt_placeholder_identity(parsed), c.printed);
        // Printing must lose nothing. This holds for fallback rows too: "Org:1" parses to root,
        // prints "root" and parses to root again.
        EXPECT_EQ(parse_placeholder_identity(fmt_placeholder_identity(parsed)), parsed);
    }
}

TEST(PlaceholderIdentity, BlobsReadAsTextAndBadBytesAsRoot) {
    const std::string text = "wsf:\xC3\xA9t\xC3\xA9";
    std::vector<std::uint8_t> good(text.begin(), text.end());
    EXPECT_EQ(parse_placeholder_identity_blob(good), Id::workspace_folder("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(parse_placeholder_identity_blob(std::nullopt), Id::root());
    EXPECT_EQ(parse_placeholder_identity_blob(std::vector<std::uint8_t>{}), Id::root());

    // Each blob breaks UTF-8 in its own way: a byte that never occurs, a missing continuation
    // byte, an overlong zero, a surrogate (U+D800) and a code point past U+10FFFF. The readable
    // prefix does not save the blob; the whole of it reads as root.
    for (const std::string bad : {"wsf:\xFF", "wsf:\xC3", "wsf:\xC0\x80", "wsf:\xED\xA0\x80", "org:\xF4\x90\x80\x80"}) {
        SCOPED_TRACE(bad);
        std::vector<std::uint8_t> bytes(bad.begin(), bad.end());
        EXPECT_EQ(parse_placeholder_identity_blob(bytes), Id::root());
    }
}

TEST(PlaceholderIdentity, StoredFormIsLimitedTo4096Bytes) {
    // The prefix "shfile:" takes 7 bytes, so 4089 more fill the 4096 exactly. One more x below
    // gives 4097 and is refused rather than cut short.
    Id at_limit = Id::share_file(std::string(kMaxIdentityBytes - 7, 'x'));
    auto blob = placeholder_identity_blob(at_limit);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), kMaxIdentityBytes);
    EXPECT_EQ(parse_placeholder_identity_blob(*blob), at_limit);

    auto over = placeholder_identity_blob(Id::share_file(std::string(kMaxIdentityBytes - 6, 'x')));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "blob size must not exceed 4096 bytes, got 4097 bytes");
}

TEST(PlaceholderIdentity, KindsAndLogForm) {
    struct Case {
        Id id;
        bool structural;
        bool directory;
        std::string log;
    };
    // The two flags are independent: a workspace is structural and a directory, a folder inside it
    // is only a directory, and a file is neither. Ids are quoted and escaped in the log form, so a
    // newline in a name can't split a log line.
    const std::vector<Case> cases = {
        {Id::root(), true, true, "Root"},
        {Id::org("1"), true, true, "Org(\"1\")"},
        {Id::workspace("w"), true, true, "Workspace(\"w\")"},
        {Id::workspace_folder("a\"b\\c"), false, true, "WorkspaceFolder(\"a\\\"b\\\\c\")"},
        {Id::workspace_file("f\n"), false, false, "WorkspaceFile(\"f\\n\")"},
        {Id::shares_dir(), true, true, "SharesDir"},
        {Id::share("s"), true, true, "Share(\"s\")"},
        {Id::share_folder(""), false, true, "ShareFolder(\"\")"},
        {Id::share_file("7"), false, false, "ShareFile(\"7\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(c.id.is_structural(), c.structural);
        EXPECT_EQ(c.id.is_directory(), c.directory);
        EXPECT_EQ(log_placeholder_identity(c.id), c.log);
    }
}

}  // namespace
}  // namespace quilta::cloud_filter
