// An in-process fake of the service's HTTP API on 127.0.0.1 (ephemeral port), for tests,
// benchmarks and end-to-end runs (the `fake_service` binary).
//
// Structure
// - FakeAccount (account.hpp): the in-memory account the endpoints read and change. Tests reach
//   it through `service.account()` under its own lock (`with_account`).
// - Endpoint groups: one file each under handlers/ (handlers/ping.cpp serves "current/ping/").
//   A group is a function `void install_<group>_handlers(FakeService&)` that calls `route()`;
//   add it to the list in `install_all_handlers` (handlers/handlers.hpp). Paths are given the way
//   the client writes them, without the leading slash ("v1.0/user/me/details"); a path may hold
//   `{}` for one segment ("v1.0/event/{}/ack/"), handed to the handler in `FakeRequest::params`.
// - Scripts: per path, an ordered list of one-shot or repeating behaviours that override the
//   handler: a status with headers and body, a real delay, a held answer released by the test,
//   a reset or close of the connection before the head, a body cut mid-stream, a zstd-encoded
//   (or corrupt zstd) body. A script with `times` = N applies to the next N requests of that path.
//   `script_matching(pattern, s)` scripts every path of a pattern ("v1.0/{}/{}/storage/{}/list":
//   `{}` is one segment), after the path's own scripts; pattern scripts are tried in the order
//   given, so a fault table of several scripts over one pattern shares its requests out.
//   A script with `every` = K takes one in K of the requests that reach it; the others go on to
//   the scripts after it. `scripts_left()` tells whether a table was spent.
//   `script_nth(n, s)` applies `s` once, to the request with index n (0 = the next one) counted
//   over every path from the call on; it goes before the path's own scripts, and `requests_seen()`
//   tells a fault-injection loop whether its n was reached.
// - Request log: every request (method, path, query, headers, body, arrival on the injected
//   clock), in arrival order, for assertions.
//
// Answers follow the service's envelopes: {"result": true, ...} on success and
// {"result": false, "error": {"code": N, "text": "..."}} on failure (`FakeResponse::ok/error`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service/account.hpp"

namespace quilta::fake {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct FakeRequest {
    std::string method;
    std::string path;  // without the leading slash
    std::multimap<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names lower case
    std::string body;
    // A multipart/form-data body arrives parsed into its parts, in order (`body` stays empty).
    struct FormPart {
        std::string name, filename, content_type, content;
    };
    std::vector<FormPart> parts;
    std::string target;  // the request target as sent (still encoded), without the leading slash
    std::vector<std::string> params;  // the `{}` segments of the route
    Clock::time_point arrival;
    int remote_port = 0;  // the client's end of the connection: requests sharing it share a connection

    std::optional<std::string> header(const std::string& lower_name) const;
    std::optional<std::string> query_value(const std::string& name) const;
    // The token of "authorization: Bearer <token>", if any.
    std::optional<std::string> bearer() const;
    // Fields of a form-encoded body.
    std::multimap<std::string, std::string> form() const;
};

struct FakeResponse {
    // Positional like an aggregate, so callers may leave out the members they do not need.
    FakeResponse(int status_ = 200, std::vector<std::pair<std::string, std::string>> headers_ = {}, std::string body_ = {},
                 std::string content_type_ = "application/json", std::string body_file_ = {})
        : status(status_), headers(std::move(headers_)), body(std::move(body_)), content_type(std::move(content_type_)),
          body_file(std::move(body_file_)) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    // Set: the body is this file, streamed in chunks (large bodies cost no memory); `body` unused.
    std::string body_file;

    static FakeResponse json(int status, const Json& body);
    static FakeResponse ok(Json members = Json::object());             // {"result":true, ...members}
    static FakeResponse error(int status, std::int64_t code, std::string text);  // result false + error
};

enum class Fault {
    None,
    ResetBeforeHead,  // TCP reset after the request was read, before any byte of the answer
    CloseBeforeHead,  // orderly close before any byte of the answer
    TruncateBody,     // head with the full length, then half the body, then close
    Hold,             // keep the answer until release_held() (or hold_limit) — a stall
    ResetAfterAct,    // the route acts, then a TCP reset before any byte of its answer: an answer lost
};

struct Script {
    std::optional<std::string> method;  // none: any method
    int times = 1;                      // requests it applies to; -1: every request
    int every = 1;                      // of the requests that reach it, it takes the every-th, 2·every-th, ...
    Fault fault = Fault::None;
    std::optional<FakeResponse> response;  // none: the route's own answer
    std::chrono::milliseconds delay{0};    // real delay before answering
    std::chrono::milliseconds hold_limit{10'000};  // a held answer is released after this at the latest
    bool zstd = false;          // encode the body with zstd (Content-Encoding: zstd)
    bool corrupt_zstd = false;  // claim zstd but send bytes that do not decode
    // Set: the answer carries the service's rate-limit expiry this long after it is sent.
    std::optional<std::chrono::seconds> limit_expires_in;
    // Set: the body goes without a length (chunked), `piece` bytes at a time with `pause` before
    // each; `endless` sends it over and over until the client leaves or `hold_limit` passes.
    struct Stream {
        std::size_t piece = 64 << 10;
        std::chrono::milliseconds pause{0};
        bool endless = false;
    };
    std::optional<Stream> stream;

    static Script status(int status, std::string body = R"({"result":true})");
    static Script answer(FakeResponse r);
    static Script fault_of(Fault f);
    static Script rate_limited(std::optional<std::int64_t> expires_unix_secs);  // 429
    static Script rate_limited_for(std::chrono::seconds cooldown);  // 429 expiring `cooldown` after the answer
    Script& repeat(int n) { times = n; return *this; }
    Script& one_in(int k) { every = k; return *this; }
    Script& delayed(std::chrono::milliseconds d) { delay = d; return *this; }
    Script& only(std::string m) { method = std::move(m); return *this; }
    Script& streamed(Stream s) { stream = s; return *this; }
};

// How fast the service answers, as one across a network does: an answer leaves no earlier than
// `latency` after its request arrived, plus its body's bytes at `bytes_per_second` (0: no limit).
// Requests are paced apart from one another, so answers to concurrent requests overlap.
struct Pace {
    std::chrono::microseconds latency{0};
    std::uint64_t bytes_per_second = 0;
};

struct ServiceOptions {
    std::string host = "127.0.0.1";
    int port = 0;           // 0: ephemeral
    unsigned threads = 32;  // concurrent connections served (held answers each take one)
    int keep_alive_secs = 1;  // idle connections are closed after this; also bounds stop()
    std::function<Clock::time_point()> now;  // arrival stamps; default steady_clock
    Pace pace;  // none by default: answers leave as soon as they are made
    // The service's wall clock, from which a 429's expiry is counted; default system_clock.
    std::function<std::chrono::system_clock::time_point()> wall_now;
};

struct RouteOptions {
    // Segments are split from the target as sent and decoded one by one, so an encoded "/" stays
    // inside its segment (by default the server decodes the whole path first).
    bool encoded_segments = false;
    // The handler runs without the account lock (it guards its own state), so requests of the
    // route overlap; it is handed a FakeAccount it must only read.
    bool concurrent = false;
    // The request log keeps the body's length only ("<N bytes>"), for large bodies.
    bool log_body_length_only = false;
};

class FakeService {
public:
    using Handler = std::function<FakeResponse(const FakeRequest&, FakeAccount&)>;

    explicit FakeService(ServiceOptions options = {});
    ~FakeService();  // stops and joins
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:PORT/"

    // A later route for the same method and path replaces the earlier one.
    void route(std::string method, std::string path, Handler handler, RouteOptions options = {});
    // Called without the account lock, for answers that wait (a held long poll); the handler
    // takes `with_account` itself.
    using UnlockedHandler = std::function<FakeResponse(const FakeRequest&)>;
    void route_unlocked(std::string method, std::string path, UnlockedHandler handler);
    // Run first by stop(), so handlers that wait can let go.
    void on_stop(std::function<void()> hook);
    void script(const std::string& path, Script s);
    void script_matching(const std::string& pattern, Script s);
    void clear_scripts();  // the N-th request's and the patterns' scripts too
    std::size_t scripts_left() const;  // scripts of paths and patterns not spent yet (a repeating one counts)
    void script_nth(std::size_t n, Script s);
    std::size_t requests_seen() const;  // requests since the last script_nth

    // Releases every held answer (and later ones immediately while `release_all` is set).
    void release_held(bool release_all = false);
    std::size_t held() const;

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(const std::string& path) const;
    std::size_t count(const std::string& path) const;
    void clear_requests();
    // Requests being answered now (held ones included) whose path does not start with one of
    // `except`: a driver of a test clock moves time only while none is on the wire.
    std::size_t in_flight(const std::vector<std::string>& except = {}) const;

    template <class F>
    decltype(auto) with_account(F&& fn) {
        std::lock_guard lock(account_mutex_);
        return fn(account_);
    }

    // Blocks until stop() (for the standalone binary).
    void wait();
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::mutex account_mutex_;
    FakeAccount account_;
    friend struct Impl;
};

}  // namespace quilta::fake
