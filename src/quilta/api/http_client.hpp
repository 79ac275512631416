// The HTTP client under every service call: one libcurl multi handle (one connection pool) per
// `Client`, driven by the asio runtime through libcurl's socket and timer callbacks. A request is a
// coroutine; abandoning it (cancelling the awaiting task or dropping the Response) removes its
// transfer from the pool at once.
//
// Failures carry the kind of the phase they happened in (connecting, sending the request and
// awaiting the head, reading or decoding the body), whether a time-out caused them and the
// operating-system error behind them, so the retry rule and the failure classes can be decided
// without looking at texts. Their texts come from one table (transport_error.cpp) and hold the
// substrings other areas match on ("connect error", "dns error", "timed out", "os error 111").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/runtime.hpp"

namespace quilta::api::http {

// Phase of a failed exchange.
enum class FailureKind {
    Builder,   // the request could not be built (bad URL, bad header)
    Connect,   // no connection was established
    Request,   // failed while the request was sent and its answer awaited
    Body,      // failed while the body was read (after the head)
    Decode,    // the body's content encoding could not be decoded
    Redirect,  // too many redirects
    Other,
};

// Kind of the operating-system error in a failure's causes.
enum class IoKind { Refused, Reset, Aborted, BrokenPipe, TimedOut, UnexpectedEof, Other };

struct TransportError {
    FailureKind kind = FailureKind::Other;
    bool timeout = false;
    std::optional<IoKind> io;   // set when an operating-system I/O error is in the causes
    int os_errno = 0;           // its number, 0 when unknown
    std::vector<std::string> chain;  // own message first, then each cause

    bool is_connect() const { return kind == FailureKind::Connect; }
    bool is_timeout() const { return timeout; }
    bool is_request() const { return kind == FailureKind::Request; }
    std::string text() const;  // the chain joined by ": "
};

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;  // never printed (authorisation)
};

// A body produced while sending (a file, say). It cannot be replayed, so such a request is never
// retried. `read` fills up to `size` bytes and returns how many; 0 ends the body.
struct BodyStream {
    std::function<std::size_t(char* buffer, std::size_t size)> read;
    std::optional<std::uint64_t> length;  // none: sent chunked
};

// Bytes in memory sent from where they lie, never copied; `owner` keeps them alive, and copies
// of the request (a retry's) share it.
struct SharedBody {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
    explicit operator bool() const { return owner != nullptr; }
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;        // held in memory: the request can be copied
    SharedBody shared_body;
    std::shared_ptr<BodyStream> stream;     // streamed: the request cannot be copied
    std::optional<std::chrono::milliseconds> timeout;  // overrides the client's whole-request time-out
    // Storage the answer's body is read into; only its capacity counts. A caller reading many
    // large bodies one after another hands the previous one back instead of faulting in fresh
    // memory for each. A copy of the request does not carry the capacity along.
    std::string body_buffer;
    // Sees the final answer's body received so far each time more of it arrived, with the
    // answer's status and headers (names lower case). It runs on the pool's strand, so it must be
    // quick; the view is valid during the call only; an exception fails the transfer.
    std::function<void(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body_so_far)>
        body_observer;

    bool copyable() const { return stream == nullptr; }
    // First value of a header, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    void set_header(std::string name, std::string value, bool sensitive = false);
};

namespace detail {
struct Transfer;
}

// The answer's head; the body is read on demand (`text`). Dropping a Response whose body was not
// read abandons the transfer.
class Response {
public:
    Response() = default;
    explicit Response(std::shared_ptr<detail::Transfer> t);
    Response(Response&&) noexcept = default;
    Response& operator=(Response&&) noexcept = default;
    ~Response();

    std::uint16_t status() const { return status_; }
    const std::string& url() const { return url_; }          // final URL after redirects
    const std::string& version() const { return version_; }  // "HTTP/1.1", "HTTP/2.0", ...
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }  // names lower case
    std::optional<std::string> header(std::string_view name) const;  // first value

    // Waits for the rest of the transfer and returns the decoded body. Once only.
    rt::Task<tl::expected<std::string, TransportError>> text();

private:
    std::shared_ptr<detail::Transfer> t_;
    std::uint16_t status_ = 0;
    std::string url_;
    std::string version_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds idle_timeout{30'000};     // pooled connections idle longer are closed
    std::chrono::milliseconds request_timeout{60'000};  // whole request, body included
    std::chrono::seconds keepalive_idle{30};            // TCP keep-alive stands in for HTTP/2 pings
    std::chrono::seconds keepalive_interval{10};
    std::string user_agent;
    long max_redirects = 10;
};

// One connection pool. Cheap to share through ClientHandle; a handle taken before the pool was
// replaced keeps working until its requests end.
class Client : public std::enable_shared_from_this<Client> {
public:
    static tl::expected<std::shared_ptr<Client>, std::string> create(rt::Executor ex, ClientSettings settings);
    ~Client();

    const ClientSettings& settings() const { return settings_; }

    // Sends the request and completes when the answer's head has arrived (redirects followed).
    rt::Task<tl::expected<Response, TransportError>> send(Request request);

    // Connections this pool has opened so far (for benchmarks and tests).
    std::uint64_t connections_opened() const;

    struct Impl;

private:
    Client(ClientSettings settings, std::shared_ptr<Impl> impl);
    ClientSettings settings_;
    std::shared_ptr<Impl> impl_;
};

using ClientHandle = std::shared_ptr<Client>;

// Exchanges sent and not yet ended, in the whole process: a test's clock is moved on only while
// none is on the wire, so no time-out it measures passes during a request.
std::size_t exchanges_on_the_wire();

// Builds the error of a finished transfer from libcurl's result (the one table of texts).
// `head_complete`: the answer's head had arrived; `connected`: the connection was ready.
TransportError map_curl_failure(int curl_code, bool connected, bool head_complete, long os_errno,
                                std::string_view curl_message, std::string_view url);

// The URL with userinfo dropped and every query value replaced, for texts that reach logs.
std::string redact_url(std::string_view url);

// "Connection refused (os error 111)".
std::string os_error_text(int err);

}  // namespace quilta::api::http
