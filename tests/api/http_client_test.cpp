/*
 * Sends requests through the context's shared client to a fake service running beside the test,
 * then checks both ends: the answer or transport error the caller got, and the requests the
 * service recorded. A test first scripts a path with an answer or a fault, then sends; an
 * unscripted path such as `current/ping/` gets the service's own answer. A send ends when the head
 * has arrived, and the body is read in a second step that can fail on its own. The last two tests
 * cut requests off midway and then send one more, to show that the client still works.
 */
#include <gmock/gmock.h>

#include "api_test_support.hpp"
#include "quilta/api/http_client.hpp"
#include "runtime/sync.hpp"

namespace quilta::api::testing {
namespace {

using ::testing::HasSubstr;
using fake::Fault;
using fake::Script;

class HttpClientTest : public ApiFixture {
protected:
    // `base_url()` ends in a slash, so paths are given without a leading one. The method is left
    // at its default, and a test sets another on the returned request.
    http::Request get(const std::string& path) {
        http::Request r;
        r.url = fake->base_url() + path;
        return r;
    }
    // Blocks until the coroutine is done, so requests sent one after another reach the service in
    // that order. The request is taken by value, which lets a test pass a named one and keep it.
    tl::expected<http::Response, http::TransportError> send(http::Request r) {
        return run(ctx->shared_client()->send(std::move(r)));
    }
};


TEST_F(HttpClientTest, AnswerCarriesHeadBodyAndFinalUrlAfterRedirect) {
    fake::FakeResponse moved;
    moved.status = 302;
    // The target is a path without a host: the client has to resolve it against the address it
    // called, which the final URL below proves.
    moved.headers = {{"Location", "/current/ping/"}};
    fake->script("old/place/", Script::answer(moved));
    auto req = get("old/place/");
    req.set_header("x-extra", "1");
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status(), 200);
    EXPECT_EQ(res->url(), fake->base_url() + "current/ping/");
    EXPECT_EQ(res->version(), "HTTP/1.1");
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    auto body = run(res->text());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, R"({"result":true})");

    auto pings = fake->requests_to("current/ping/");
    ASSERT_EQ(pings.size(), 1u);
    // These headers belong to the second hop, so the client's own defaults must be present on the
    // request that follows the redirect too.
    EXPECT_EQ(pings[0].header("user-agent"), "quilta-desktop/0.6.1 (Linux)");
    EXPECT_EQ(pings[0].header("accept-encoding"), "zstd");
    EXPECT_EQ(fake->requests_to("old/place/").at(0).header("x-extra"), "1");
}

TEST_F(HttpClientTest, BodiesAndMethodsReachTheService) {
    auto post = get("echo/");
    post.method = "POST";
    post.body = "a=1&b=2";
    post.set_header("content-type", "application/x-www-form-urlencoded");
    ASSERT_TRUE(send(post));
    auto put = get("echo/");
    put.method = "PUT";
    // The reader holds a share of the text, so the bytes live as long as the stream, whichever
    // copy of the request is dropped first.
    auto text = std::make_shared<std::string>("streamed bytes");
    put.stream = std::make_shared<http::BodyStream>(http::BodyStream{
        [text, pos = std::size_t(0)](char* buf, std::size_t n) mutable {
            // `pos` moves with each call. With a buffer of 8 the 14 bytes go out as 8, then 6, and
            // the call after that copies nothing and returns 0.
            auto k = std::min(n, text->size() - pos);
            std::memcpy(buf, text->data() + pos, k);
            pos += k;
            return k;
        },
        text->size()});
    ASSERT_TRUE(send(put));
    auto del = get("echo/");
    del.method = "DELETE";
    ASSERT_TRUE(send(del));

    auto seen = fake->requests_to("echo/");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "a=1&b=2");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, "streamed bytes");
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].body, "");
}

// One fault with the three views of it that must agree: the transport's kind, the class text from
// `classify_send_failure`, and a part of the message.
struct FailureCase {
    const char* name;
    Fault fault;
    http::FailureKind kind;
    std::string cls;
    std::string text_part;
};

TEST_F(HttpClientTest, FailuresBeforeTheHeadAreClassifiedByPhaseAndOsError) {
    // The kind is `Request` in all three rows, so only the class tells them apart. On Linux, error
    // 104 is a connection reset by the peer.
    const FailureCase cases[] = {
        {"reset", Fault::ResetBeforeHead, http::FailureKind::Request, "reset", "os error 104"},
        {"close", Fault::CloseBeforeHead, http::FailureKind::Request, "eof", "error sending request for url"},
        {"stall", Fault::Hold, http::FailureKind::Request, "deadline", "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own path, such as `fail/reset/`, so a script left over from one case
        // cannot answer another.
        std::string path = std::string("fail/") + c.name + "/";
        fake->script(path, Script::fault_of(c.fault));
        auto res = send(get(path));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, c.kind);
        auto err = GeneralError::from_transport(res.error());
        EXPECT_EQ(classify_send_failure(err), c.cls);
        EXPECT_THAT(err.text(), HasSubstr(c.text_part));
    }
    // The stalled request is still held by the service although the client has given up on it, so
    // it is let go before the test ends.
    fake->release_held();
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailureNamingTheOsError) {
    http::Request r;
    // The connection has to fail before any request is written, which is why this error is a
    // connect failure and not one of kind `Request`.
    r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/current/ping/";
    auto res = send(r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is_connect());
    EXPECT_EQ(res.error().io, http::IoKind::Refused);
    auto text = res.error().text();
    EXPECT_THAT(text, HasSubstr("connect error"));
    EXPECT_THAT(text, HasSubstr("Connection refused (os error 111)"));
}

TEST_F(HttpClientTest, ZstdBodiesAreDecodedAndBrokenOnesFailWhileReadingTheBody) {
    fake->script("z/ok/", Script::answer(fake::FakeResponse::ok({{"n", 7}})));
    auto s = Script::answer(fake::FakeResponse::ok({{"n", 7}}));
    s.zstd = true;
    // Scripts for one path are used up in the order they were added: the first send gets the plain
    // answer, the second the compressed one.
    fake->script("z/ok/", s);
    auto plain = send(get("z/ok/"));
    auto packed = send(get("z/ok/"));
    ASSERT_TRUE(plain && packed);
    EXPECT_EQ(packed->header("content-encoding"), "zstd");
    EXPECT_EQ(*run(packed->text()), *run(plain->text()));

    auto corrupt = Script::status(200);
    corrupt.corrupt_zstd = true;
    fake->script("z/bad/", corrupt);
    auto bad = send(get("z/bad/"));
    ASSERT_TRUE(bad) << "the head arrived: the send is an answer";
    auto body = run(bad->text());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, http::FailureKind::Decode);

    // This body is not compressed, so what breaks is the transfer itself. That gives kind `Body`,
    // where damaged compressed data gives `Decode`.
    auto cut = Script::answer(fake::FakeResponse::ok({{"padding", std::string(2000, 'x')}}));
    cut.fault = Fault::TruncateBody;
    fake->script("z/cut/", cut);
    auto partial = send(get("z/cut/"));
    ASSERT_TRUE(partial);
    auto rest = run(partial->text());
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, http::FailureKind::Body);
}

TEST_F(HttpClientTest, RangeRequestsDoNotAskForZstd) {
    auto r = get("blob/");
    // A range counts bytes of the body as encoded. Ten bytes cut from a zstd frame could not be
    // decoded alone, so the client must not offer zstd here.
    r.set_header("range", "bytes=0-9");
    ASSERT_TRUE(send(r));
    auto seen = fake->requests_to("blob/").at(0);
    EXPECT_EQ(seen.header("accept-encoding"), std::nullopt);
    EXPECT_EQ(seen.header("range"), "bytes=0-9");
}

TEST_F(HttpClientTest, AbandonedRequestEndsAtOnceAndThePoolKeepsWorking) {
    fake->script("slow/", Script::fault_of(Fault::Hold));
    // With 30 seconds to spare, it is the token and not the client's own timeout that ends the
    // request.
    install([](ApiConfig& c) { c.client.request_timeout = 30s; });
    auto client = ctx->shared_client();
    rt::CancellationToken token;
    auto outcome = run([](http::ClientHandle client, std::string url, rt::CancellationToken token,
                          fake::FakeService* fake) -> rt::Task<bool> {
        http::Request r;
        r.url = url;
        // The cancelling coroutine gets its token and service as parameters, which are kept in its
        // frame. Captures would sit in the lambda object, and that is gone once the spawn
        // statement ends while the coroutine runs on.
        auto ex = co_await rt::asio::this_coro::executor;
        // Cancel once the service holds the request.
        rt::spawn_detached(ex, [](rt::CancellationToken t, fake::FakeService* f) -> rt::Task<void> {
            while (f->held() == 0) co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::asio::use_awaitable);
            // The loop above suspends through `post` on each pass, so the send gets its turns on
            // the executor. A loop that did not suspend would keep the thread to itself.
            t.cancel();
        }(token, fake), "cancel");
        auto r2 = co_await rt::race(token, client->send(std::move(r)));
        co_return r2.has_value();
    }(client, fake->base_url() + "slow/", token, fake.get()));
    EXPECT_FALSE(outcome) << "the race ended the request";
    fake->release_held();
    auto again = send(get("current/ping/"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status(), 200);
}

// A deadline that runs out as the answer comes in: the loser's cancellation is emitted on the
// caller's side while the pool wakes the caller on its own. Under the sanitizer a slot cleared from
// the pool's side showed as a use after free within a few hundred rounds.
TEST_F(HttpClientTest, DeadlinesEndingAsAnswersArriveLeaveEveryRequestWholeOrGone) {
    auto client = ctx->shared_client();
    int answered = 0;
    // The wait of `i % 60 * 50` runs from 0 to 2950 µs in steps of 50 and goes through that range
    // ten times. Round 61, for example, waits 50 µs.
    for (int i = 0; i < 600; ++i) {
        SCOPED_TRACE(i);
        auto outcome = run([](http::ClientHandle client, http::Request r, int wait_us) -> rt::Task<std::optional<int>> {
            // There are two layers: the outer value is empty when the time ran out, the inner one
            // is the result of the send. A transport error becomes -1, which fails the check for
            // 200 below.
            auto res = co_await rt::with_timeout(std::chrono::microseconds(wait_us), client->send(std::move(r)));
            if (!res) co_return std::nullopt;
            co_return *res ? (*res)->status() : -1;
        }(client, get("current/ping/"), i % 60 * 50));
        if (outcome) {
            EXPECT_EQ(*outcome, 200);
            ++answered;
        }
    }
    // How many rounds are answered depends on the speed of the machine, so the number is recorded
    // and not checked.
    RecordProperty("answered", answered);
    auto again = send(get("current/ping/"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status(), 200);
}

}  // namespace
}  // namespace quilta::api::testing
