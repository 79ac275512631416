/*
 * Drives the HTTP plugin through its commands and checks that the granted scope decides which
 * addresses are reached. A request moves in stages joined by ids: fetch checks the configuration
 * and answers with an id, fetch_send uses it and answers with the status, headers, final url and
 * an id for the body, and fetch_read_body hands that body over once. The harness seeks admission
 * for a command before passing it on, and the reply lands in an Answer. Tests that really send do
 * so to a server on the loopback address, with the scopes rewritten to allow its port.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "context/permissions.hpp"
#include "platform/shell/http_plugin.hpp"
#include "tests/ipc/fakes.hpp"

namespace quilta {
namespace {

using ipc::testing::Answer;
using ipc::testing::RecordingChannel;
using nlohmann::json;

const context::CallOrigin kMain{"main", "main", true};

// Sends run inline on the test's thread, so every answer is there when `call` returns.
struct PluginHarness {
    // Empty until a test assigns it, which has to happen before the first call.
    context::PermissionTables tables;
    shell::HttpPlugin plugin{[](std::function<void()> fn) { fn(); }};

    // Goes the way of a page's call: "fetch" becomes the key "plugin:http|fetch", the tables admit
    // or refuse it, and a refusal travels through the same reply as the plugin's own errors.
    // Reading the answer right after is sound only because the runner is inline.
    Answer call(const std::string& command, json args) {
        auto answer = std::make_shared<Answer>();
        auto key = "plugin:http|" + command;
        ipc::Reply reply(std::make_shared<RecordingChannel>(answer), key);
        auto admitted = context::decide_access(tables, key, kMain);
        if (!admitted) reply.reject_text(admitted.error().message);
        else plugin.handle(command, args, reply, *admitted, tables);
        return *answer;
    }
    Answer fetch(json config) { return call("fetch", {{"clientConfig", std::move(config)}}); }
};

// Errors arrive as JSON strings, so parsing removes the quotes and escapes. It throws if the
// answer is not a string.
std::string text_of(const Answer& a) { return json::parse(a.json).get<std::string>(); }

TEST(HttpPlugin, ScopeAndRequestChecksComeBeforeAnythingIsSent) {
    PluginHarness h;
    h.tables = context::build_permission_tables({"svc.test", "dev.test", "rel.svc.test"});
    // The first host is not listed itself and passes as a subdomain of svc.test.
    for (const char* url : {"https://api.svc.test/v1/me", "https://svc.test/", "https://rel.svc.test/desktop/x.json"}) {
        auto a = h.fetch({{"url", url}});
        EXPECT_TRUE(a.ok) << url << " " << a.json;
        // The answer is only an id for a later fetch_send, so these hosts need not exist.
        EXPECT_TRUE(json::parse(a.json).is_number_integer()) << a.json;
    }
    // Each differs from the allowed hosts in one respect: the scheme, the domain, an allowed name
    // used as a mere prefix, the port, or a file instead of a host.
    for (const char* url : {"http://api.svc.test/", "https://evil.test/", "https://svc.test.evil.test/", "https://svc.test:8443/",
                            "file:///etc/passwd"}) {
        auto a = h.fetch({{"url", url}});
        ASSERT_FALSE(a.ok) << url;
        EXPECT_EQ(text_of(a), std::string("url not allowed on the configured scope: ") + url);
    }
    // The urls given here are in scope, so the refusal comes from the other field. A line break in
    // a header value would start a second header, a space in the method would alter the request
    // line, and 256 is one more than a byte holds. Headers may be an object or a list of pairs;
    // the explicit json::array keeps the pair from being read as an object.
    const std::pair<json, std::string> bad[] = {
        {{{"url", "https://svc.test/"}, {"headers", {{"x-a", "1\r\nx-injected: 2"}}}}, "Invalid fetch request: bad header \"x-a\""},
        {{{"url", "https://svc.test/"}, {"headers", json::array({json::array({"bad name", "1"})})}}, "Invalid fetch request: bad header \"bad name\""},
        {{{"url", "https://svc.test/"}, {"method", "GET /x HTTP/1.1"}}, "Invalid fetch request: bad method"},
        {{{"url", "https://svc.test/"}, {"data", {1, 256}}}, "Invalid fetch request: data must be bytes"},
        {{{"method", "GET"}}, "Invalid fetch request: url is missing"},
    };
    for (const auto& [config, message] : bad) {
        auto a = h.fetch(config);
        ASSERT_FALSE(a.ok) << config.dump();
        EXPECT_EQ(text_of(a), message);
    }
    // Without a scope on the grant nothing is in scope.
    context::Admitted unscoped;
    auto refused = std::make_shared<Answer>();
    // Bypasses the harness, which would attach the scope from the tables. The same url passed
    // above and the same tables are handed over, so the refusal shows that the scope on the grant
    // is what counts.
    h.plugin.handle("fetch", {{"clientConfig", {{"url", "https://svc.test/"}}}},
                    ipc::Reply(std::make_shared<RecordingChannel>(refused)), unscoped, h.tables);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->json, json("url not allowed on the configured scope: https://svc.test/").dump());
    EXPECT_EQ(h.call("fetch_send", {{"rid", 999}}).json, json("Request 999 not found").dump());
}

class LoopbackServer {
public:
    // Binding first makes the port known before the thread starts. Waiting until the server runs
    // keeps a request, or the stop in the destructor, from coming before it listens.
    LoopbackServer() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        // Stopping makes the listening call return. Without that the join would never finish, and
        // a thread left unjoined would end the program on destruction.
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    int port = 0;
    std::thread thread;
};

TEST(HttpPlugin, SendsInScopeAndRefusesARedirectLeavingIt) {
    LoopbackServer srv;
    // Raised on a server thread and read on the test's, hence atomic.
    std::atomic<int> outside_hits{0};
    srv.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("x-seen", req.get_header_value("x-token"));
        res.set_content("got:" + req.body, "text/plain");
    });
    srv.server.Get("/hop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(srv.url("/landed")); });
    srv.server.Get("/landed", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    // The target is this same server under another host name, so a wrongly followed redirect would
    // succeed and be counted.
    srv.server.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://localhost:" + std::to_string(srv.port) + "/outside");
    });
    srv.server.Get("/outside", [&](const httplib::Request&, httplib::Response& res) {
        ++outside_hits;
        res.set_content("leaked", "text/plain");
    });

    PluginHarness h;
    h.tables = context::build_permission_tables();
    context::Scope loopback;
    loopback.allow = {"http://127.0.0.1:" + std::to_string(srv.port)};
    // Every command gets the loopback scope, port included, in place of its default one.
    for (auto& [id, scope] : h.tables.command_scopes) scope = loopback;

    // The method is given in lower case and must still reach the POST route. The bytes 104 and 105
    // are "hi", so the echo answers "got:hi".
    auto rid = h.fetch({{"url", srv.url("/echo")}, {"method", "post"}, {"headers", {{"x-token", "t1"}}}, {"data", {104, 105}}});
    ASSERT_TRUE(rid.ok) << rid.json;
    auto head = h.call("fetch_send", {{"rid", json::parse(rid.json)}});
    ASSERT_TRUE(head.ok) << head.json;
    auto h1 = json::parse(head.json);
    EXPECT_EQ(h1["status"], 201);
    EXPECT_EQ(h1["url"], srv.url("/echo"));
    // Headers come back as a list of name and value pairs, so the whole pair is searched for.
    EXPECT_NE(std::find(h1["headers"].begin(), h1["headers"].end(), json::array({"x-seen", "t1"})), h1["headers"].end())
        << h1["headers"].dump();
    // Uses the id from the send's answer, not the one fetch gave.
    auto body = h.call("fetch_read_body", {{"rid", h1["rid"]}});
    ASSERT_TRUE(body.ok);
    // A char is stored as a number in json, so this compares with the byte list 103, 111, 116, 58,
    // 104, 105.
    EXPECT_EQ(json::parse(body.json), json::array({'g', 'o', 't', ':', 'h', 'i'}));
    EXPECT_FALSE(h.call("fetch_read_body", {{"rid", h1["rid"]}}).ok);  // handed over once

    // A redirect inside the scope is followed; the answer names where it ended.
    auto hop = h.call("fetch_send", {{"rid", json::parse(h.fetch({{"url", srv.url("/hop")}}).json)}});
    ASSERT_TRUE(hop.ok) << hop.json;
    EXPECT_EQ(json::parse(hop.json)["url"], srv.url("/landed"));

    // One that leaves it is refused before the other host is asked.
    auto away = h.call("fetch_send", {{"rid", json::parse(h.fetch({{"url", srv.url("/away")}}).json)}});
    ASSERT_FALSE(away.ok);
    EXPECT_EQ(text_of(away), "url not allowed on the configured scope: http://localhost:" + std::to_string(srv.port) + "/outside");
    EXPECT_EQ(outside_hits, 0);

    // A cancelled request is gone.
    auto cancelled = json::parse(h.fetch({{"url", srv.url("/landed")}}).json);
    EXPECT_TRUE(h.call("fetch_cancel", {{"rid", cancelled}}).ok);
    EXPECT_FALSE(h.call("fetch_send", {{"rid", cancelled}}).ok);
}

// Records the thread that answered, for the default runner.
class ThreadChannel : public ipc::ReplyChannel {
public:
    // The thread id is taken inside the call, so it names the thread that replies. A promise can
    // be set only once, so a second answer would throw.
    void resolve(std::string json) override { done.set_value({true, std::move(json), std::this_thread::get_id()}); }
    void reject(std::string json) override { done.set_value({false, std::move(json), std::this_thread::get_id()}); }
    struct Outcome {
        bool ok;
        std::string json;
        std::thread::id thread;
    };
    std::promise<Outcome> done;
};

TEST(HttpPlugin, SendsAreAnsweredFromAThreadOfTheirOwn) {
    LoopbackServer srv;
    srv.server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    auto tables = context::build_permission_tables();
    for (auto& [id, scope] : tables.command_scopes) scope.allow = {"http://127.0.0.1:" + std::to_string(srv.port)};
    // No runner is passed, unlike in the harness, so the answer to a send may come after handle
    // has returned.
    shell::HttpPlugin plugin;  // the default runner
    auto fetch = std::make_shared<Answer>();
    plugin.handle("fetch", {{"clientConfig", {{"url", srv.url("/ping")}}}},
                  ipc::Reply(std::make_shared<RecordingChannel>(fetch)), *context::decide_access(tables, "plugin:http|fetch", kMain),
                  tables);
    // Read without waiting: fetch has to answer before handle returns even with this runner, and
    // only the send moves to another thread.
    ASSERT_TRUE(fetch->ok) << fetch->json;
    auto channel = std::make_shared<ThreadChannel>();
    auto outcome = channel->done.get_future();
    plugin.handle("fetch_send", {{"rid", json::parse(fetch->json)}}, ipc::Reply(channel),
                  *context::decide_access(tables, "plugin:http|fetch_send", kMain), tables);
    // Blocks until the channel is answered, with no time limit, so a lost reply shows as a hang.
    auto answer = outcome.get();
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_NE(answer.thread, std::this_thread::get_id());
}

TEST(HttpPlugin, RedirectTargetsResolveAgainstTheAnsweringUrl) {
    // From /x/y, a path with a leading slash replaces the whole path, while a bare "z" replaces
    // only the last segment and gives /x/z. A full url is taken as it is, query included, and one
    // starting with two slashes keeps just the scheme.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"https://a.test/x/y", "/z", "https://a.test/z"},
        {"https://a.test/x/y", "z", "https://a.test/x/z"},
        {"https://a.test/x/y", "https://b.test/q?r=1", "https://b.test/q?r=1"},
        {"https://a.test/x/y", "//c.test/p", "https://c.test/p"},
    };
    for (auto [base, location, expected] : cases) EXPECT_EQ(shell::resolve_redirect(base, location), expected) << location;
}

}  // namespace
}  // namespace quilta
