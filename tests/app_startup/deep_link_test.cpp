#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "app/deep_link.hpp"
#include "runtime/runtime.hpp"
#include "tests/app_startup/fake_shell.hpp"

namespace quilta::app::testing {
namespace {

TEST(UrlParser, WritesBackNonSpecialUrlsAsTheUrlRulesDo) {
    struct Case {
        std::string input, href, host, path;
        std::optional<std::string> query, fragment;
    };
    // Spaces and control characters are trimmed at the ends, and tabs and line breaks vanish
    // anywhere. The scheme is lower-cased but the host keeps its case, as this is not a special
    // scheme; for the same reason a backslash is not a separator. "%2e" counts as a dot segment,
    // yet "%2F" stays escaped and does not split the path.
    const Case cases[] = {
        {"quilta://history/abc?kind=folder", "quilta://history/abc?kind=folder", "history", "/abc", "kind=folder", {}},
        {"  quilta://history/abc \x01", "quilta://history/abc", "history", "/abc", {}, {}},
        {"quil\nta://hi\tstory/a\r", "quilta://history/a", "history", "/a", {}, {}},
        {"QUILTA://History/A", "quilta://History/A", "History", "/A", {}, {}},
        {"quilta://history/a b", "quilta://history/a%20b", "history", "/a%20b", {}, {}},
        {"quilta://history/a/./b/../c", "quilta://history/a/c", "history", "/a/c", {}, {}},
        {"quilta://history/%2e/x/%2E%2e", "quilta://history/", "history", "/", {}, {}},
        {"quilta://history/a/..", "quilta://history/", "history", "/", {}, {}},
        {"quilta://history/\xC3\xBC{}", "quilta://history/%C3%BC%7B%7D", "history", "/%C3%BC%7B%7D", {}, {}},
        {"quilta://history/a%2Fb", "quilta://history/a%2Fb", "history", "/a%2Fb", {}, {}},
        {"quilta://history/a?b c'\"#d e`", "quilta://history/a?b%20c'%22#d%20e%60", "history", "/a", "b%20c'%22", "d%20e%60"},
        {"quilta://history?x=1", "quilta://history?x=1", "history", "", "x=1", {}},
        {"quilta://history/a\\b", "quilta://history/a\\b", "history", "/a\\b", {}, {}},
        {"quilta://u:p@history:8080/x", "quilta://u:p@history:8080/x", "history", "/x", {}, {}},
        {"quilta://a@b@history/", "quilta://a%40b@history/", "history", "/", {}, {}},
        {"quilta://history:/x", "quilta://history/x", "history", "/x", {}, {}},
        {"quilta://%41/", "quilta://%41/", "%41", "/", {}, {}},
        {"quilta://", "quilta://", "", "", {}, {}},
        {"quilta://history", "quilta://history", "history", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->href(), c.href);
        EXPECT_EQ(url->scheme, "quilta");
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->path_text(), c.path);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
    }
    // Without "//" after the scheme there is no host, and the rest is an opaque path whose inner
    // space is kept as written.
    auto opaque = parse_url("quilta:history now");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->host);
    EXPECT_EQ(opaque->href(), "quilta:history now");
}

TEST(UrlParser, RefusesWhatTheRulesRefuse) {
    // The message is part of the contract, since a history link's problem passes it on to the log.
    // Text without a valid scheme counts as relative, including one that starts with a digit or
    // lacks the colon.
    const std::pair<std::string, std::string> cases[] = {
        {"/history/abc", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"1quilta://history", "relative URL without a base"},
        {"quilta//history", "relative URL without a base"},
        {"quilta://history:99999/", "invalid port number"},
        {"quilta://history:8a/", "invalid port number"},
        {"quilta://hist ory/", "invalid domain character"},
        {"quilta://hi<st/", "invalid domain character"},
        {"quilta://user@/x", "invalid credentials"},
        {"quilta://:80/", "empty host"},
        {"https://history/", "special scheme not supported"},
    };
    for (const auto& [input, error] : cases) {
        SCOPED_TRACE(input);
        auto url = parse_url(input);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().message, error);
    }
}

TEST(FormUrlencoded, DecodesPlusEscapesAndBadUtf8) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Empty pieces between "&" are dropped, and only the first "=" splits, so "a==b" gives "=b".
    // Incomplete escapes stay as text. Bytes that are not UTF-8 become U+FFFD: FF and a lone C3
    // give two, while the cut-off sequence E2 82 gives one.
    const std::pair<std::string, Pairs> cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a+b=c%20d+e", {{"a b", "c d e"}}},
        {"&&a&", {{"a", ""}}},
        {"=x&a==b", {{"", "x"}, {"a", "=b"}}},
        {"a=%zz%4", {{"a", "%zz%4"}}},
        {"a=%C3%BC%2B", {{"a", "\xC3\xBC+"}}},
        {"a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        {"a=%E2%82", {{"a", "\xEF\xBF\xBD"}}},
        {"", {}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(parse_form_urlencoded(query), expected);
    }
}

TEST(HistoryLink, RouteTakesTheIdAndReEncodesTheValues) {
    // The route always lists kind, workspace and share in that order, whatever the order in the
    // link. The last duplicate wins, so kind=x&kind=folder gives folder. A missing kind becomes
    // file, but an empty one stays empty. Unknown names, and "Kind" with a capital, are ignored,
    // and slashes around the id are stripped.
    const std::pair<std::string, std::string> cases[] = {
        {"quilta://history/abc?kind=folder&workspace=w1", "/history/abc?kind=folder&workspace=w1"},
        {"quilta://history/abc?share=s%201&kind=x&kind=folder", "/history/abc?kind=folder&share=s%201"},
        {"quilta://history/abc", "/history/abc?kind=file"},
        {"quilta://history/abc?kind=", "/history/abc?kind="},
        {"quilta://history/abc?Kind=folder&other=1", "/history/abc?kind=file"},
        {"quilta://history/abc?share=s&workspace=w", "/history/abc?kind=file&workspace=w&share=s"},
        {"quilta://history/a/b/", "/history/a/b?kind=file"},
        {"quilta://history//a%20b//", "/history/a%20b?kind=file"},
        // A crafted value cannot add parameters or a fragment to the route.
        {"quilta://history/abc?kind=file%26share%3Devil&workspace=a%23b+c",
         "/history/abc?kind=file%26share%3Devil&workspace=a%23b%20c"},
    };
    for (const auto& [link, path] : cases) {
        SCOPED_TRACE(link);
        auto route = history_route_for(link);
        ASSERT_TRUE(std::holds_alternative<HistoryRoute>(route));
        EXPECT_EQ(std::get<HistoryRoute>(route).path, path);
    }
    // A path of nothing but slashes holds no id, even when a query follows.
    for (std::string link : {"quilta://history", "quilta://history/", "quilta://history//?kind=file"}) {
        auto route = history_route_for(link);
        ASSERT_TRUE(std::holds_alternative<HistoryLinkProblem>(route)) << link;
        EXPECT_EQ(std::get<HistoryLinkProblem>(route).kind, HistoryLinkProblem::Kind::MissingLocalId) << link;
    }
    // A link the parser refuses is a different problem from a missing id and carries the parser's
    // message.
    auto bad = history_route_for("quilta://history:x/abc");
    ASSERT_TRUE(std::holds_alternative<HistoryLinkProblem>(bad));
    EXPECT_EQ(std::get<HistoryLinkProblem>(bad).error, "invalid port number");
}

// A callback anywhere in the arguments beats a history link, even one that comes earlier; among
// history links the first wins. An empty argument list is valid input and gives no link.
TEST(InstanceArguments, CallbackFirstThenHistoryWhateverTheOrder) {
    using K = InstanceLink::Kind;
    struct Case {
        std::vector<std::string> argv;
        K kind;
        std::string link;
    };
    const Case cases[] = {
        {{"/usr/bin/quilta"}, K::None, ""},
        {{}, K::None, ""},
        {{"/usr/bin/quilta", "--flag", "https://x"}, K::None, ""},
        {{"/usr/bin/quilta", "quilta://history/h", "quilta://callback?code=1"}, K::Callback, "quilta://callback?code=1"},
        {{"/usr/bin/quilta", "quilta://callback?code=1", "quilta://history/h"}, K::Callback, "quilta://callback?code=1"},
        {{"/usr/bin/quilta", "quilta://history/h1", "quilta://history/h2"}, K::History, "quilta://history/h1"},
        // The program path itself is never taken for a link.
        {{"quilta://callback?code=9", "quilta://history/h"}, K::History, "quilta://history/h"},
        // The test is on the prefix and case-sensitive.
        {{"/usr/bin/quilta", "QUILTA://callback?code=1", "quilta://historyx"}, K::History, "quilta://historyx"},
    };
    for (const auto& c : cases) {
        auto picked = pick_instance_link(c.argv);
        EXPECT_EQ(picked.kind, c.kind);
        EXPECT_EQ(picked.link, c.link);
    }
}

// Everything after the "?" or "#" of a callback link is replaced, as the login code may sit in
// either part. The separator stays, so the log still shows which form arrived; a bare callback and
// history links have nothing to hide and pass unchanged.
TEST(InstanceArguments, LoggedArgumentsHideTheCallbackCode) {
    std::vector<std::string> argv{"/usr/bin/quilta", "quilta://callback?code=SECRET&state=s", "quilta://callback#code=SECRET",
                                  "quilta://history/a?kind=file", "quilta://callback"};
    EXPECT_EQ(redact_argv_for_log(argv),
              (std::vector<std::string>{"/usr/bin/quilta", "quilta://callback?[redacted]", "quilta://callback#[redacted]",
                                        "quilta://history/a?kind=file", "quilta://callback"}));
}

// Completions run on an io_context the test drives, so "everything spawned has finished" is exact.
struct Harness {
    boost::asio::io_context io;
    FakeShell shell;
    Application app;
    std::atomic<int> finishes{0};
    std::vector<std::string> finished_links;
    std::mutex mutex;
    VoidResult finish_result;

    Harness() {
        app.shell = &shell;
        app.executor = io.get_executor();
        // Stands in for the real login: it records the link and returns whatever finish_result
        // holds at that moment. It captures this, so the harness must outlive the spawned work.
        app.services->finish_oauth_login = [this](std::string link) -> rt::Task<VoidResult> {
            {
                // The inner block releases the lock before the coroutine goes on to its result.
                std::lock_guard lock(mutex);
                finished_links.push_back(link);
            }
            ++finishes;
            co_return finish_result;
        };
    }
    void run_spawned() {
        // run() returns when no work is left, which also leaves the context stopped; restart() is
        // needed before it can run again.
        io.run();
        io.restart();
    }
};

TEST(SecondInstance, CallbackLinkCompletesTheLoginOnce) {
    // The event that lists the arguments is looked up below, so capture starts at debug level.
    log::Capture capture(log::Level::Debug);
    Harness h;
    h.shell.has_window = true;
    route_second_instance(h.app, {"/usr/bin/quilta", "quilta://callback?code=SECRET&state=st"}, "/home");
    h.run_spawned();
    EXPECT_EQ(h.finishes.load(), 1);
    EXPECT_EQ(h.finished_links, std::vector<std::string>{"quilta://callback?code=SECRET&state=st"});
    EXPECT_EQ(h.shell.payloads("auth-complete"), std::vector<nlohmann::json>{nullptr});
    EXPECT_TRUE(h.shell.payloads("auth-error").empty());
    // The facility still tells the front end, without routing the link a second time.
    EXPECT_EQ(h.shell.payloads("deep-link://new-url"),
              std::vector<nlohmann::json>{nlohmann::json::array({"quilta://callback?code=SECRET&state=st"})});
    // The stored link keeps its code in full; redaction applies only to what is logged.
    EXPECT_EQ(current_deep_link(), "quilta://callback?code=SECRET&state=st");
    EXPECT_EQ(h.shell.window.calls(), (std::vector<std::string>{"show", "focus"}));
    auto debug = events(capture, "New app instance opened with deep link event");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].fields["argv"], nlohmann::json::array({"/usr/bin/quilta", "quilta://callback?[redacted]"}));
    // Searches every captured line, not just the argument event, so that no other message on this
    // path can leak the code.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST(SecondInstance, FailedCallbackEmitsTheErrorAndLeavesTheWindow) {
    log::Capture capture;
    Harness h;
    // Has to be set before the link is routed, because the coroutine reads it when it runs.
    h.finish_result = fail("Missing 'code' parameter in callback URL");
    route_second_instance(h.app, {"/usr/bin/quilta", "quilta://callback"}, "/");
    h.run_spawned();
    EXPECT_EQ(h.shell.payloads("auth-error"), std::vector<nlohmann::json>{"Missing 'code' parameter in callback URL"});
    EXPECT_TRUE(h.shell.payloads("auth-complete").empty());
    // A failed login must not bring the window forward; showing and focusing belong to success.
    EXPECT_TRUE(h.shell.window.calls().empty());
    auto failed = events(capture, "OAuth callback failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "ERROR");
    EXPECT_EQ(failed[0].fields["error"], "Missing 'code' parameter in callback URL");
}

// A history link is handled directly, so no run of the io_context is needed before checking.
TEST(SecondInstance, HistoryLinkNavigatesOnceAndPlainStartShowsTheWindow) {
    Harness h;
    route_second_instance(h.app, {"/usr/bin/quilta", "quilta://history/abc?kind=folder&workspace=w1"}, "/");
    EXPECT_EQ(h.shell.payloads("navigate-to"), std::vector<nlohmann::json>{"/history/abc?kind=folder&workspace=w1"});
    EXPECT_EQ(h.shell.payloads("deep-link://new-url").size(), 1u);
    EXPECT_EQ(h.shell.window.calls(), (std::vector<std::string>{"show", "focus"}));

    Harness plain;
    // Both calls are made to fail to show that a failed show does not stop the focus attempt and
    // that each failure gets its own log event.
    plain.shell.window.show_error = "no display";
    plain.shell.window.focus_error = "no focus";
    log::Capture capture;
    route_second_instance(plain.app, {"/usr/bin/quilta"}, "/");
    EXPECT_TRUE(plain.shell.events().empty());
    EXPECT_EQ(plain.shell.window.calls(), (std::vector<std::string>{"show", "focus"}));
    auto show = events(capture, "Failed to show window");
    auto focus = events(capture, "Failed to focus window");
    ASSERT_EQ(show.size(), 1u);
    ASSERT_EQ(focus.size(), 1u);
    EXPECT_EQ(show[0].fields["error"], "no display");
    EXPECT_EQ(focus[0].fields["error"], "no focus");
}

// A bad history link ends in a log entry alone: no route is emitted and the window is left as it
// is. A missing id logs the link, a parse failure logs the parser's error.
TEST(HistoryLink, ProblemsAreLoggedAndNothingIsShown) {
    log::Capture capture;
    Harness h;
    handle_history_deep_link(h.app, "quilta://history/");
    handle_history_deep_link(h.app, "quilta://history:x/a");
    EXPECT_TRUE(h.shell.events().empty());
    EXPECT_TRUE(h.shell.window.calls().empty());
    auto missing = events(capture, "history deep link missing local_id");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].fields["url"], "quilta://history/");
    auto unparsable = events(capture, "Failed to parse history deep link");
    ASSERT_EQ(unparsable.size(), 1u);
    EXPECT_EQ(unparsable[0].fields["error"], "invalid port number");

    // Without a main window the route is still emitted.
    h.shell.has_window = false;
    // The front end must get the route even when there is no window to show or focus.
    handle_history_deep_link(h.app, "quilta://history/abc");
    EXPECT_EQ(h.shell.payloads("navigate-to"), std::vector<nlohmann::json>{"/history/abc?kind=file"});
}

// One event may carry several links, and each is routed on its own; a foreign scheme is skipped
// without stopping the rest. Unlike the argument check, which compares the raw prefix, an
// upper-case scheme is accepted here.
TEST(OpenUrlEvent, RoutesEveryLinkOfTheEvent) {
    Harness h;
    handle_open_url_event(h.app, {"quilta://history/one", "https://elsewhere/", "QUILTA://callback?code=c"});
    h.run_spawned();
    EXPECT_EQ(h.shell.payloads("navigate-to"), std::vector<nlohmann::json>{"/history/one?kind=file"});
    // The link is taken as the parser writes it back (scheme in lower case).
    EXPECT_EQ(h.finished_links, std::vector<std::string>{"quilta://callback?code=c"});
}

}  // namespace
}  // namespace quilta::app::testing
