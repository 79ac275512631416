/*
 * Checks which commands a window may call and which URLs those commands may reach.
 * `build_permission_tables` makes the tables and `decide_access` matches a command and its origin
 * against them. A URL is judged in a separate step, by `check_http_url` against one scope or by
 * `check_open_url` against the tables. The tests share only the constant origin `kMain`; those
 * that need tables build their own.
 */
#include <gtest/gtest.h>

#include "context/permissions.hpp"

namespace quilta::context {
namespace {

// The origin of the accepted calls. Another label or foreign content is enough for a refusal, as
// the test of other windows shows.
const CallOrigin kMain{"main", "main", true};

TEST(Permissions, PluginCommandsFromTheMainWindow) {
    auto tables = build_permission_tables();
    // The exact number makes a command added to or taken from the grant fail here, even one that
    // the samples below leave out.
    EXPECT_EQ(tables.allowed.size(), 144u);
    EXPECT_TRUE(tables.denied.empty());
    // What the front end calls, and a sample of the rest of the grant.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                            "plugin:store|load", "plugin:store|get", "plugin:store|set", "plugin:store|save",
                            "plugin:resources|close", "plugin:opener|open_url", "plugin:autostart|enable",
                            "plugin:autostart|disable", "plugin:autostart|is_enabled", "plugin:os|platform",
                            "plugin:window|title", "plugin:notification|notify", "plugin:dialog|open"})
        EXPECT_TRUE(decide_access(tables, key, kMain)) << key;
    // Defined by the plugins but left out of the grant, or not existing at all: one message.
    for (const char* key : {"plugin:window|set_theme", "plugin:window|show", "plugin:opener|open_path",
                            "plugin:os|hostname", "plugin:deep-link|register", "plugin:webview|print",
                            "plugin:nothing|at_all", "plugin:store|", "plugin:", "plugin:store|get "}) {
        // The whole key has to match: `plugin:store|get ` with a trailing space is refused
        // although `plugin:store|get` is granted.
        auto d = decide_access(tables, key, kMain);
        ASSERT_FALSE(d) << key;
        EXPECT_EQ(d.error().message, std::string("Command ") + key + " not allowed by ACL");
    }
}

TEST(Permissions, OtherWindowsAndForeignOriginsAreRefusedEverything) {
    auto tables = build_permission_tables();
    // Labels are compared with regard to case, so `Main` is not `main`, and the right label with
    // foreign content fails too. The keys tried include the program's own commands as well as
    // plugin ones.
    const CallOrigin others[] = {{"settings", "settings", true}, {"Main", "Main", true}, {"main", "main", false}, {"", "", true}};
    for (const auto& o : others) {
        for (const char* key : {"plugin:store|get", "plugin:event|listen", "get_sync_status", "quit_app"}) {
            auto d = decide_access(tables, key, o);
            ASSERT_FALSE(d) << key << " from " << o.window_label << " own=" << o.own_content;
            EXPECT_EQ(d.error().message, std::string("Command ") + key + " not allowed by ACL");
        }
    }
    // The program's own commands need no table entry from the main window's own content.
    EXPECT_TRUE(decide_access(tables, "get_sync_status", kMain));
    EXPECT_TRUE(decide_access(tables, "no_such_command", kMain));  // the dispatcher reports it as not found
}

TEST(Permissions, HttpCommandsCarryTheirScopes) {
    // Each host given here admits https to itself and to its subdomains at any depth.
    auto tables = build_permission_tables({"svc.test", "dev.test", "rel.svc.test"});
    auto d = decide_access(tables, "plugin:http|fetch_read_body", kMain);
    ASSERT_TRUE(d);
    // The decision carries ids and not the scopes themselves; an id is the key into
    // `command_scopes`.
    ASSERT_EQ(d->scope_ids, std::vector<std::uint64_t>{3});
    const auto& scope = tables.command_scopes.at(3);
    // The host is compared without regard to case, and an explicit 443 equals no port, being the
    // https default.
    for (const char* url : {"https://svc.test", "https://api.svc.test/v1/x?y=1", "https://a.b.svc.test/", "https://dev.test/",
                            "https://x.dev.test", "https://rel.svc.test/desktop/linux-x86_64.json", "https://SVC.test/",
                            "https://svc.test:443/a"})
        EXPECT_TRUE(check_http_url(scope, url)) << url;
    // `svc.test.evil.com` only starts with the host and `evilsvc.test` only ends with it; a
    // subdomain needs a dot before the host. Another scheme, another port, a user name before the
    // host or a missing scheme each lead to a refusal as well.
    for (const char* url : {"http://svc.test/", "https://svc.test.evil.com/", "https://evilsvc.test/", "https://svc.test:8443/",
                            "https://user@svc.test/", "ftp://svc.test/", "https://other.test/", "svc.test"}) {
        auto r = check_http_url(scope, url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message, std::string("url not allowed on the configured scope: ") + url);
    }
}

TEST(Permissions, HttpPatternNamingAPortAdmitsThatPortOnly) {
    Scope scope{{"http://127.0.0.1:8080", "https://[::1]:8443"}, {}};
    for (const char* url : {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "https://[::1]:8443/x"})
        EXPECT_TRUE(check_http_url(scope, url)) << url;
    for (const char* url : {"http://127.0.0.1/", "http://127.0.0.1:80/", "http://127.0.0.1:8081/", "https://127.0.0.1:8080/",
                            "https://[::1]/", "http://[::1]:8080/"})
        EXPECT_FALSE(check_http_url(scope, url)) << url;
}

TEST(Permissions, OpenerScope) {
    auto tables = build_permission_tables();
    auto d = decide_access(tables, "plugin:opener|open_url", kMain);
    ASSERT_TRUE(d);
    // The opener's limits come with the decision as a pointer, where the http commands use scope
    // ids.
    ASSERT_NE(d->global_scope, nullptr);
    for (const char* url : {"mailto:a@b.c", "tel:+1", "http://x.test/", "https://x.test/a"})
        EXPECT_TRUE(check_open_url(tables, url)) << url;
    auto r = check_open_url(tables, "file:///etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not allowed to open url file:///etc/passwd");
    // The third argument names the program to open with, and the refusal then mentions it.
    r = check_open_url(tables, "javascript:alert(1)", "firefox");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not allowed to open url javascript:alert(1) with firefox");
}

TEST(Permissions, GlobMatching) {
    EXPECT_TRUE(glob_match("main", "main"));
    // A pattern must cover the whole text, not just its start.
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("ma*", "main"));
    EXPECT_TRUE(glob_match("*", ""));
    // The first `*` can take `X` and the second `YbZ`, leaving the final `c`. The next text ends
    // in `Z`, so no split fits.
    EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(glob_match("a*b*c", "aXbYbZ"));
    EXPECT_TRUE(glob_match("m?in", "main"));
}

}  // namespace
}  // namespace quilta::context
