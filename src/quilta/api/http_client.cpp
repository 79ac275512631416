// libcurl multi interface on asio. Every libcurl call of a pool runs on the pool's strand; socket
// readiness and libcurl's timer come back through asio handlers bound to that strand. Waiting
// tasks are resumed by posting to their own executor, never from inside a libcurl callback.
#include "quilta/api/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quilta::api::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A stored waiter; calling it posts the completion to the waiting task's own executor.
using Waiter = std::function<void(error_code)>;

// The most a body's announced length reserves up front.
constexpr curl_off_t kMaxBodyReserve = curl_off_t{64} << 20;
// libcurl's receive buffer for ranged reads (its default is 16 KiB).
constexpr long kContentReadBuffer = 256 * 1024;
// libcurl's send buffer for bodies of file content (its default is 64 KiB): a body is copied
// through it, and every fill is a turn of the event loop.
constexpr long kContentSendBuffer = 1 << 20;

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

void Request::set_header(std::string name, std::string value, bool sensitive) {
    for (auto& h : headers) {
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            h.sensitive = sensitive;
            return;
        }
    }
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
}

std::string TransportError::text() const {
    std::string out;
    for (const auto& part : chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The pool

struct SocketEntry {
    explicit SocketEntry(asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
        : descriptor(strand, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_* mask libcurl asked for
    bool read_pending = false;
    bool write_pending = false;
    bool removed = false;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    explicit Impl(rt::Executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
    }

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> transfers;
    // Exchanges whose head arrived in the socket action under way. Their callers are woken when
    // it returns: a short answer has ended by then, and its caller needs no second wake for it.
    std::vector<std::shared_ptr<detail::Transfer>> heads_arrived;
    std::atomic<std::uint64_t> connections{0};
    bool shut = false;

    // -- everything below runs on the strand
    void socket_action(curl_socket_t fd, int events);
    void check_done();
    void arm(const std::shared_ptr<SocketEntry>& entry);
    void arm_one(const std::shared_ptr<SocketEntry>& entry, int direction);
    void release_socket(curl_socket_t fd);
    void shutdown();

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* userp);
    static curl_socket_t on_open(void* clientp, curlsocktype purpose, struct curl_sockaddr* address);
    static int on_close(void* clientp, curl_socket_t fd);
};

namespace detail {

// One exchange. Owned by the pool while libcurl runs it, by the Response afterwards.
std::atomic<std::size_t> g_on_the_wire{0};

struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer() {
        off_the_wire();
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }

    std::shared_ptr<Client> client;  // keeps the pool alive while the exchange runs
    std::shared_ptr<Client::Impl> pool;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Request request;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Filled by libcurl callbacks on the strand.
    bool connected = false;  // the connection was ready and the request about to go out
    bool head_complete = false;
    bool location_in_block = false;
    bool added = false;
    bool done = false;
    // Set once the exchange ended as libcurl finished it (not abandoned), after the body and the
    // error are final: a caller that sees it reads them without a turn on the strand.
    std::atomic<bool> finished{false};
    bool abandoned = false;
    std::optional<TransportError> error;
    std::vector<std::pair<std::string, std::string>> block_headers;
    std::string body;
    bool body_sized = false;
    std::uint16_t status = 0;
    std::string final_url;
    std::string version;

    std::optional<Waiter> head_waiter;
    std::optional<Waiter> done_waiter;
    bool on_the_wire = false;  // counted in g_on_the_wire

    void onto_the_wire() {
        on_the_wire = true;
        g_on_the_wire.fetch_add(1);
    }
    void off_the_wire() {
        if (!on_the_wire) return;
        on_the_wire = false;
        g_on_the_wire.fetch_sub(1);
    }

    void wake(std::optional<Waiter>& waiter, error_code ec) {
        if (!waiter) return;
        auto h = std::move(*waiter);
        waiter.reset();
        h(ec);
    }

    void finish(CURLcode code) {
        done = true;
        request.body_observer = nullptr;  // nothing more to see; let go of what it holds
        // Out of the pool, curl reads no more of the body: a large one goes back now, not when
        // the answer is dropped on the strand later.
        request.body.reset();
        request.shared_body = {};
        if (code != CURLE_OK) {
            long os_errno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
            std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
            error = map_curl_failure(code, connected, head_complete, os_errno, message, request.url);
        } else if (!head_complete) {
            capture_head();
        }
        finished.store(true, std::memory_order_release);
        off_the_wire();
        wake(head_waiter, {});
        wake(done_waiter, {});
    }

    // Removes the exchange from the pool (strand only).
    void abandon() {
        if (done) return;
        done = true;
        abandoned = true;
        request.body_observer = nullptr;
        if (added) {
            curl_multi_remove_handle(pool->multi, easy);
            pool->transfers.erase(easy);
        }
        if (!error) error = TransportError{FailureKind::Other, false, std::nullopt, 0, {"request abandoned"}};
        off_the_wire();
        wake(head_waiter, asio::error::operation_aborted);
        wake(done_waiter, asio::error::operation_aborted);
    }

    void capture_head() {
        head_complete = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = static_cast<std::uint16_t>(code);
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        final_url = url ? url : request.url;
        long v = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v);
        switch (v) {
            case CURL_HTTP_VERSION_1_0: version = "HTTP/1.0"; break;
            case CURL_HTTP_VERSION_2_0: version = "HTTP/2.0"; break;
            case CURL_HTTP_VERSION_3: version = "HTTP/3.0"; break;
            default: version = "HTTP/1.1"; break;
        }
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::string_view line(data, size * n);
        if (line.rfind("HTTP/", 0) == 0) {  // status line: a new block begins
            t->block_headers.clear();
            t->location_in_block = false;
            return size * n;
        }
        auto body = trim(line);
        if (body.empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            bool informational = code < 200;
            bool followed = t->location_in_block &&
                            (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
            if (!informational && !followed && !t->head_complete) {
                t->capture_head();
                t->pool->heads_arrived.push_back(t->shared_from_this());
            }
            return size * n;
        }
        auto colon = body.find(':');
        if (colon != std::string_view::npos) {
            auto name = lower(trim(body.substr(0, colon)));
            auto value = std::string(trim(body.substr(colon + 1)));
            if (name == "location") t->location_in_block = true;
            t->block_headers.emplace_back(std::move(name), std::move(value));
        }
        return size * n;
    }

    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        if (!t->body_sized) t->size_body();
        t->body.append(data, size * n);
        if (t->head_complete && t->request.body_observer) {
            try {
                t->request.body_observer(t->status, t->block_headers, t->body);
            } catch (...) {
                return 0;  // fails the transfer
            }
        }
        return size * n;
    }

    // Room for the whole announced body at once, so that a large body is neither copied while it
    // grows nor left with twice its size in spare capacity. A length beyond the cap grows as it
    // arrives: the header alone never commits memory.
    void size_body() {
        body_sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
        const auto wanted = static_cast<std::size_t>(std::min<curl_off_t>(length, kMaxBodyReserve));
        if (wanted > body.capacity()) body.reserve(wanted);
    }

    static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        try {
            return t->request.stream->read(buffer, size * n);
        } catch (...) {
            return CURL_READFUNC_ABORT;
        }
    }

    static int on_prereq(void* userp, char*, char*, int, int) {
        static_cast<Transfer*>(userp)->connected = true;
        return CURL_PREREQFUNC_OK;
    }

    static int on_sockopt(void* clientp, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

    std::optional<TransportError> setup(const ClientSettings& s) {
        easy = curl_easy_init();
        auto builder_error = [&](std::string what) {
            return TransportError{FailureKind::Builder, false, std::nullopt, 0,
                                  {"builder error", std::move(what)}};
        };
        if (!easy) return builder_error("could not create a transfer");
        curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
            return builder_error("relative URL without a base");
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, s.max_redirects);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
        auto total = request.timeout.value_or(s.request_timeout);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long>(1, static_cast<long>(s.idle_timeout.count() / 1000))));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keepalive_idle.count()));
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keepalive_interval.count()));
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        // Over TLS the handshake tells whether a connection multiplexes; waiting for it lets new
        // requests share one HTTP/2 connection. Plain HTTP/1.1 would wait for a whole answer.
        if (request.url.rfind("https://", 0) == 0) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);  // debug output would print headers
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Client::Impl::on_open);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, pool.get());
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, pool.get());
        // Ranged reads must see the stored bytes, not a re-encoded stream; being file content,
        // megabytes of it, they also read the socket in fewer, larger pieces.
        if (!request.header("range")) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "zstd");
        else curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kContentReadBuffer);

        const auto& m = request.method;
        bool has_body = request.body.has_value() || static_cast<bool>(request.shared_body) || request.stream != nullptr;
        if (m == "GET" && !has_body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (m == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
            if (request.body || request.shared_body) {
                const std::string_view in_memory = request.body ? std::string_view(*request.body) : request.shared_body.bytes;
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, in_memory.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(in_memory.size()));
                if (request.shared_body && in_memory.size() >= static_cast<std::size_t>(kContentSendBuffer))
                    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kContentSendBuffer);
            } else if (request.stream) {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
                curl_easy_setopt(easy, CURLOPT_READDATA, this);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 request.stream->length ? static_cast<curl_off_t>(*request.stream->length) : curl_off_t(-1));
            } else if (m == "POST" || m == "PUT" || m == "PATCH") {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
            }
        }
        bool has_content_type = false;
        for (const auto& h : request.headers) {
            if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
                return builder_error("invalid header " + h.name);
            if (iequals(h.name, "content-type")) has_content_type = true;
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            headers = curl_slist_append(headers, line.c_str());
        }
        if (has_body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        return std::nullopt;
    }
};

}  // namespace detail

void Client::Impl::socket_action(curl_socket_t fd, int events) {
    if (shut) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    check_done();
    auto arrived = std::move(heads_arrived);
    heads_arrived.clear();
    for (auto& t : arrived) t->wake(t->head_waiter, {});
}

void Client::Impl::check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = transfers.find(easy);
        curl_multi_remove_handle(multi, easy);
        if (it == transfers.end()) continue;
        auto t = it->second;
        transfers.erase(it);
        t->added = false;
        t->finish(code);
    }
}

void Client::Impl::arm(const std::shared_ptr<SocketEntry>& entry) {
    arm_one(entry, CURL_POLL_IN);
    arm_one(entry, CURL_POLL_OUT);
}

// One readiness wait per direction libcurl asked for; re-armed after each action.
void Client::Impl::arm_one(const std::shared_ptr<SocketEntry>& entry, int direction) {
    bool& pending = direction == CURL_POLL_IN ? entry->read_pending : entry->write_pending;
    if (!(entry->wanted & direction) || pending) return;
    pending = true;
    auto wait = direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    int select = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    entry->descriptor.async_wait(wait, asio::bind_executor(strand, [self = shared_from_this(), entry, direction, select](error_code ec) {
        (direction == CURL_POLL_IN ? entry->read_pending : entry->write_pending) = false;
        if (entry->removed || self->shut) return;
        if (ec) {
            // Cancelled when libcurl stopped watching the socket; a transfer that took the
            // connection up again meanwhile found this wait still pending and armed none.
            if (ec == asio::error::operation_aborted) self->arm(entry);
            return;
        }
        if (entry->wanted & direction) {
            self->socket_action(entry->fd, select);
            if (!entry->removed) self->arm(entry);
        }
    }));
}

void Client::Impl::release_socket(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    auto entry = it->second;
    sockets.erase(it);
    entry->removed = true;
    error_code ec;
    entry->descriptor.cancel(ec);
    entry->descriptor.release();  // libcurl owns and closes the descriptor
}

int Client::Impl::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
        auto it = self->sockets.find(fd);
        if (it != self->sockets.end()) {
            it->second->wanted = 0;
            error_code ec;
            it->second->descriptor.cancel(ec);
        }
        return 0;
    }
    auto it = self->sockets.find(fd);
    std::shared_ptr<SocketEntry> entry;
    if (it == self->sockets.end()) {
        entry = std::make_shared<SocketEntry>(self->strand, fd);
        self->sockets.emplace(fd, entry);
    } else {
        entry = it->second;
    }
    entry->wanted = what;
    self->arm(entry);
    return 0;
}

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
        self->timer.cancel();
        return 0;
    }
    auto weak = self->weak_from_this();
    if (timeout_ms == 0) {
        // "At once" (every new transfer asks it): a turn on the strand, not a timer the reactor
        // arms and fires. A timer still pending from before only brings a check of nothing.
        asio::post(self->strand, [weak] {
            if (auto s = weak.lock()) s->socket_action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait(asio::bind_executor(self->strand, [weak](error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
}

curl_socket_t Client::Impl::on_open(void* clientp, curlsocktype, struct curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(clientp);
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    self->connections.fetch_add(1, std::memory_order_relaxed);
    // libcurl can still ask to watch a socket of an abandoned transfer after closing it; what is
    // kept under this number belongs to that closed socket and would never see this one ready.
    self->release_socket(fd);
    return fd;
}

int Client::Impl::on_close(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    self->release_socket(fd);
    return ::close(fd);
}

void Client::Impl::shutdown() {
    if (shut) return;
    shut = true;
    for (auto& [easy, t] : std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>>(transfers)) t->abandon();
    transfers.clear();
    timer.cancel();
    if (multi) {
        curl_multi_cleanup(multi);  // closes the pooled connections through on_close
        multi = nullptr;
    }
    for (auto& [fd, entry] : std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>>(sockets)) release_socket(fd);
}

// ---------------------------------------------------------------------------------------------

tl::expected<std::shared_ptr<Client>, std::string> Client::create(rt::Executor ex, ClientSettings settings) {
    global_init();
    auto impl = std::make_shared<Impl>(ex);
    impl->multi = curl_multi_init();
    if (!impl->multi) return tl::unexpected(std::string("could not create a connection pool"));
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
    curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    return std::shared_ptr<Client>(new Client(std::move(settings), std::move(impl)));
}

Client::Client(ClientSettings settings, std::shared_ptr<Impl> impl)
    : settings_(std::move(settings)), impl_(std::move(impl)) {}

Client::~Client() {
    auto impl = impl_;
    asio::post(impl->strand, [impl] { impl->shutdown(); });
}

std::uint64_t Client::connections_opened() const { return impl_->connections.load(); }

namespace {

// Completes when the transfer reached the wanted point (head or end), on the caller's executor.
template <class Token>
auto wait_for(std::shared_ptr<detail::Transfer> t, bool want_done, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [t, want_done](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto strand = t->pool->strand;
            auto ex = asio::get_associated_executor(handler, strand);
            auto hp = std::make_shared<std::decay_t<decltype(handler)>>(std::move(handler));
            // The caller's slot is assigned here and cleared just before its handler runs, both
            // on the caller's executor, where its parent emits the signal: touched from the
            // transfer's strand it raced the emit, which then ran a handler already freed.
            if (slot.is_connected()) {
                std::weak_ptr<detail::Transfer> weak = t;
                slot.assign([weak, strand](asio::cancellation_type) {
                    asio::post(strand, [weak] {
                        if (auto tt = weak.lock()) tt->abandon();
                    });
                });
            }
            Waiter w = [ex, hp, slot](error_code ec) {
                asio::post(ex, [hp, ec, slot]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move(*hp)(ec);
                });
            };
            asio::dispatch(strand, [t, want_done, h = std::move(w)]() mutable {
                bool ready = want_done ? t->done : (t->done || t->head_complete);
                auto& waiter = want_done ? t->done_waiter : t->head_waiter;
                waiter = std::move(h);
                if (ready) {
                    t->wake(waiter, t->abandoned ? error_code(asio::error::operation_aborted) : error_code());
                    return;
                }
                if (!t->added && !t->done) {
                    if (t->pool->shut) {
                        t->abandon();
                        return;
                    }
                    t->added = true;
                    t->pool->transfers.emplace(t->easy, t);
                    curl_multi_add_handle(t->pool->multi, t->easy);
                }
            });
        },
        token);
}

}  // namespace

rt::Task<tl::expected<Response, TransportError>> Client::send(Request request) {
    auto t = std::make_shared<detail::Transfer>();
    t->client = shared_from_this();
    t->pool = impl_;
    t->request = std::move(request);
    t->body = std::move(t->request.body_buffer);
    t->body.clear();
    if (auto err = t->setup(settings_)) co_return tl::unexpected(std::move(*err));
    t->onto_the_wire();
    // Head fields and the error are written before the waiter is woken and never after.
    co_await wait_for(t, false, asio::use_awaitable);
    if (!t->head_complete) {
        auto err = t->error.value_or(TransportError{FailureKind::Other, false, std::nullopt, 0, {"no answer"}});
        co_return tl::unexpected(std::move(err));
    }
    co_return Response(t);
}

std::size_t exchanges_on_the_wire() { return detail::g_on_the_wire.load(); }

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {
    status_ = t_->status;
    url_ = t_->final_url;
    version_ = t_->version;
    headers_ = t_->block_headers;
}

Response::~Response() {
    if (!t_) return;
    auto t = std::move(t_);
    auto strand = t->pool->strand;
    asio::post(strand, [t] { t->abandon(); });
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

rt::Task<tl::expected<std::string, TransportError>> Response::text() {
    if (!t_) co_return tl::unexpected(TransportError{FailureKind::Body, false, std::nullopt, 0, {"body already read"}});
    auto t = t_;
    // A short answer has mostly ended by the time its head is read.
    if (!t->finished.load(std::memory_order_acquire)) co_await wait_for(t, true, asio::use_awaitable);
    if (t->error) co_return tl::unexpected(*t->error);
    co_return std::move(t->body);
}

}  // namespace quilta::api::http
