/*
 * Runs an HTTP server inside the test process that answers from registered routes and lets tests
 * script faults. Each request becomes a FakeRequest, is logged, is offered to the scripts, and
 * then gets either a scripted response or that of its route, which may be delayed, paced, encoded,
 * streamed or cut short on its way out. One mutex guards the routes, scripts, log and held
 * requests, and a second guards the account. Route handlers run outside the first, so they may
 * block or call back into the service. Stopping runs the stop hooks and wakes held requests before
 * it joins the server thread.
 */
#include "tests/support/fake_service/fake_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <thread>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <httplib.h>

#include "tests/support/fake_service/handlers/handlers.hpp"

namespace quilta::fake {

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char above 127 may have; hence
    // the cast.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Decodes query and form text: "a%20b+c" becomes "a b c". A percent sign without two hex digits
// after it is kept as it stands, so "100%" comes through unchanged.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            auto hex = std::string(s.substr(i + 1, 2));
            char* end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(v);
                i += 2;
            } else {
                out += s[i];
            }
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. Repeated names are all
// kept, empty parts are skipped, and a name without "=" gets an empty value: "a=1&&b" gives a with
// "1" and b with "".
std::multimap<std::string, std::string> parse_pairs(std::string_view text) {
    std::multimap<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto amp = text.find('&', pos);
        auto part = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            auto eq = part.find('=');
            out.emplace(url_decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

// The server-side socket of the connection a request came in on (httplib does not hand it out).
int find_connection_fd(int local_port, int remote_port) {
    int found = -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (auto* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        // Skips the standard streams, and also "." and "..", which atoi turns into 0.
        if (fd <= 2) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof(local), pl = sizeof(peer);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        // Both ports must match in this direction. A client in the same process has a socket with
        // the two swapped, so its end of the connection is not taken for the server's. IPv6
        // sockets were already passed over above.
        if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// httplib listens with a backlog of 5; a burst of connections would then wait on SYN retries.
void raise_listen_backlog(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (auto* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_in local{};
        socklen_t ll = sizeof(local);
        int listening = 0;
        socklen_t ol = sizeof(listening);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
        // Accepted connections share the listener's local port; SO_ACCEPTCONN tells the listening
        // socket from them.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ol) != 0 || !listening) continue;
        // Calling listen again on a listening socket changes its backlog and keeps it listening;
        // the kernel may cap the number.
        if (ntohs(local.sin_port) == port) ::listen(fd, 4096);
    }
    closedir(dir);
}

std::string zstd_encode(const std::string& body) {
    // The bound is the largest size the compressed form can take, so one call is enough; the
    // string is then cut to the real length, or to nothing on an error.
    std::string out(ZSTD_compressBound(body.size()), '\0');
    auto n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// A route has either `handler` or `unlocked` set, depending on which method registered it, and
// dispatch looks at `unlocked` first.
struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{}" matches one segment
    bool trailing_slash = false;
    FakeService::Handler handler;
    RouteOptions options;
    FakeService::UnlockedHandler unlocked;
};

// Percent escapes only: "+" is a plus in a path.
std::string decode_path_segment(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits are checked before std::stoi runs, since it would throw on text that is no
        // number.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keeps empty segments, so a trailing slash counts: "a/b/" gives "a", "b" and "", which does not
// match the pattern "a/b". An empty path gives one empty segment.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void stream_file(httplib::Response& hres, const std::string& path, const std::string& content_type) {
    // The stream and the buffer are shared with the provider, which httplib calls after this
    // function has returned.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    in->seekg(0, std::ios::end);
    // tellg gives -1 for a file that could not be opened; the size is then 0 instead of a huge
    // unsigned number.
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in->tellg(), 0));
    in->seekg(0);
    auto chunk = std::make_shared<std::string>(1 << 20, '\0');
    // httplib calls this with a growing offset until the declared size is sent. At most 1 MiB goes
    // out per call, so a file of 2.5 MiB takes three calls and is never whole in memory. Reading
    // nothing returns false, which ends the transfer as failed.
    hres.set_content_provider(size, content_type, [in, chunk](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(chunk->data(), static_cast<std::streamsize>(std::min(length, chunk->size())));
        const auto got = static_cast<std::size_t>(in->gcount());
        return got > 0 && sink.write(chunk->data(), got);
    });
}

// Sends a body in chunks without declaring a length, in pieces of at most `how.piece` bytes with a
// pause before each. It ends when the body is used up or, for an endless one, when `limit` has
// passed since this call.
void stream_unsized(httplib::Response& hres, std::string body, const std::string& content_type, Script::Stream how,
                    std::chrono::milliseconds limit) {
    auto full = std::make_shared<std::string>(std::move(body));
    const auto until = std::chrono::steady_clock::now() + limit;
    hres.set_chunked_content_provider(content_type, [full, how, until](std::size_t offset, httplib::DataSink& sink) {
        if (how.pause.count() > 0) std::this_thread::sleep_for(how.pause);
        // An endless body starts over by the remainder. With 10 bytes and pieces of 4, the writes
        // are 4, 4 and 2 bytes long, and offset 10 then reads from position 0 again.
        const std::size_t at = how.endless && !full->empty() ? offset % full->size() : offset;
        if (at >= full->size() || std::chrono::steady_clock::now() > until) {
            sink.done();
            return true;
        }
        return sink.write(full->data() + at, std::min(how.piece, full->size() - at));
    });
}

}  // namespace

// Names are stored in lower case when the request is built, so a name with capitals finds nothing
// here.
std::optional<std::string> FakeRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeRequest::query_value(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> FakeRequest::bearer() const {
    auto h = header("authorization");
    // The prefix is matched with its exact case. A header holding just the prefix gives an empty
    // token, which differs from having no token at all.
    if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
    return h->substr(7);
}

std::multimap<std::string, std::string> FakeRequest::form() const { return parse_pairs(body); }

FakeResponse FakeResponse::json(int status, const Json& body) {
    FakeResponse r;
    r.status = status;
    r.body = body.dump();
    return r;
}

// Members are copied over the initial object, so a "result" among them replaces the true set here.
FakeResponse FakeResponse::ok(Json members) {
    Json body = Json::object();
    body["result"] = true;
    for (auto& [k, v] : members.items()) body[k] = v;
    return json(200, body);
}

FakeResponse FakeResponse::error(int status, std::int64_t code, std::string text) {
    return json(status, Json{{"result", false}, {"error", {{"code", code}, {"text", std::move(text)}}}});
}

Script Script::status(int status, std::string body) {
    Script s;
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    s.response = std::move(r);
    return s;
}

Script Script::answer(FakeResponse r) {
    Script s;
    s.response = std::move(r);
    return s;
}

Script Script::fault_of(Fault f) {
    Script s;
    s.fault = f;
    return s;
}

// The expiry is a fixed instant in Unix seconds, chosen when the script is made; without one the
// answer carries no expiry header.
Script Script::rate_limited(std::optional<std::int64_t> expires_unix_secs) {
    auto r = FakeResponse::error(429, 1667, "Too many requests");
    if (expires_unix_secs) r.headers.emplace_back("x-zv-limit-expires", std::to_string(*expires_unix_secs));
    return answer(std::move(r));
}

// Stores a duration, not an instant: handle adds it to the wall clock as the answer is built, so
// the cooldown starts then, however long the script has waited.
Script Script::rate_limited_for(std::chrono::seconds cooldown) {
    Script s = answer(FakeResponse::error(429, 1667, "Too many requests"));
    s.limit_expires_in = cooldown;
    return s;
}

namespace {

// A script as the service keeps it: with the count of requests that reached it, for `every`.
struct Armed {
    Script script;
    int reached = 0;
};

struct PatternScript {
    std::vector<std::string> segments;  // "{}" matches one segment
    Armed armed;
};

// Whether the armed script takes this request; a spent one is to be dropped (`spent`).
bool takes(Armed& a, const FakeRequest& req, bool& spent) {
    spent = false;
    // Comes before the count, so requests with another method do not use up turns of `every`.
    if (a.script.method && *a.script.method != req.method) return false;
    // With `every` at 3, the third, sixth and ninth matching requests are taken. Values below 1
    // are treated as 1, which also avoids a remainder by zero.
    if (++a.reached % std::max(a.script.every, 1) != 0) return false;
    // With `times` at 2, the first use leaves 1 and the second reaches 0 and marks the script
    // spent. A `times` of 0 is not counted down, so such a script stays until it is cleared.
    spent = a.script.times > 0 && --a.script.times == 0;
    return true;
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments) {
    if (pattern.size() != segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (pattern[i] != "{}" && pattern[i] != segments[i]) return false;
    return true;
}

}  // namespace

struct FakeService::Impl {
    explicit Impl(FakeService& owner, ServiceOptions o) : owner(owner), options(std::move(o)) {
        // Callers may supply their own clocks; the system ones fill in where none was given, so
        // the rest of the code can call both without a check.
        if (!options.now) options.now = [] { return Clock::now(); };
        if (!options.wall_now) options.wall_now = [] { return std::chrono::system_clock::now(); };
    }

    // Counts a request as being answered for as long as it lives.
    struct Answering {
        Impl& impl;
        // Several requests to one path can be answered at the same time. Erasing through the
        // iterator removes this request's entry alone, where erasing by path would remove them
        // all.
        std::multiset<std::string>::iterator at;
        Answering(Impl& i, const std::string& path) : impl(i) {
            std::lock_guard lock(impl.mutex);
            at = impl.answering.insert(path);
        }
        ~Answering() {
            std::lock_guard lock(impl.mutex);
            impl.answering.erase(at);
        }
    };

    // Dissolving the association of a connected TCP socket sends a reset.
    static void reset_connection(const httplib::Request& hreq) {
        int fd = find_connection_fd(hreq.local_port, hreq.remote_port);
        if (fd < 0) return;
        sockaddr addr{};
        addr.sa_family = AF_UNSPEC;
        ::connect(fd, &addr, sizeof(addr));
    }

    FakeService& owner;
    ServiceOptions options;
    httplib::Server server;
    std::thread thread;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable held_cv;
    // Grows with each release. A held request remembers the value it began with and leaves once
    // the value differs.
    std::uint64_t release_generation = 0;
    bool release_all = false;
    bool stopping = false;
    std::size_t held_now = 0;
    std::vector<Route> routes;
    std::vector<std::function<void()>> stop_hooks;
    std::map<std::string, std::deque<Armed>> scripts;
    std::vector<PatternScript> pattern_scripts;  // in the order given
    std::vector<FakeRequest> log;
    // The request index it waits for, counted from the call that set it, and the script to use.
    std::optional<std::pair<std::size_t, Script>> nth_script;
    std::size_t seen_since_nth = 0;
    std::multiset<std::string> answering;  // paths of the requests being answered

    // Picks at most one script per request: first the one waiting for this index, then those
    // queued for the exact path, then the patterns in the order they were given.
    std::optional<Script> take_script(const FakeRequest& req) {
        std::lock_guard lock(mutex);
        // Counted for each request, whether or not a script takes it, so the index means the
        // position among all requests.
        const std::size_t index = seen_since_nth++;
        if (nth_script && nth_script->first == index) {
            // Used once and removed; its `method`, `times` and `every` are not looked at on this
            // way.
            Script out = std::move(nth_script->second);
            nth_script.reset();
            return out;
        }
        bool spent = false;
        if (auto it = scripts.find(req.path); it != scripts.end()) {
            auto& queue = it->second;
            for (auto s = queue.begin(); s != queue.end(); ++s) {
                // A script that declines lets the next in the queue try, though its own count may
                // have moved on.
                if (!takes(*s, req, spent)) continue;
                // Copied before the erase, which destroys the element `s` points to.
                Script out = s->script;
                if (spent) queue.erase(s);
                return out;
            }
        }
        const auto segments = split_path(req.path);
        for (auto p = pattern_scripts.begin(); p != pattern_scripts.end(); ++p) {
            if (!matches(p->segments, segments) || !takes(p->armed, req, spent)) continue;
            Script out = p->armed.script;
            if (spent) pattern_scripts.erase(p);
            return out;
        }
        return std::nullopt;
    }

    // Under `mutex`: the route a request goes to, with its `{}` segments; null when none.
    const Route* find_route(const FakeRequest& req, std::vector<std::string>& params) const {
        // Two views of the same path. For "files/a%2Fb" the decoded path has three segments, while
        // the raw target, split first and decoded after, has two: "files" and "a/b". A route picks
        // its view through `encoded_segments`.
        const auto decoded_segs = split_path(req.path);
        auto encoded_segs = split_path(req.target.substr(0, req.target.find('?')));
        for (auto& seg : encoded_segs) seg = decode_path_segment(seg);
        for (const auto& r : routes) {
            const auto& segs = r.options.encoded_segments ? encoded_segs : decoded_segs;
            if (r.method != req.method || r.segments.size() != segs.size()) continue;
            // Drops what a route that failed part way had collected, so the parameters belong to
            // the matching route alone. Routes are tried in stored order and the first match wins.
            params.clear();
            bool match = true;
            for (std::size_t i = 0; i < segs.size() && match; ++i) {
                if (r.segments[i] == "{}") params.push_back(segs[i]);
                else match = r.segments[i] == segs[i];
            }
            if (match) return &r;
        }
        return nullptr;
    }

    // Runs the matching route in one of three ways: unlocked without the account, concurrent on a
    // copy of it, or one at a time on the account itself. An empty result means that no route
    // matched.
    std::optional<FakeResponse> dispatch(FakeRequest& req) {
        Handler handler;
        bool concurrent = false;
        FakeService::UnlockedHandler unlocked;
        {
            // The handler is copied out under the lock and called after it, because the route may
            // be replaced meanwhile and the handler may itself use methods that take this mutex.
            std::lock_guard lock(mutex);
            std::vector<std::string> params;
            if (const Route* r = find_route(req, params)) {
                req.params = std::move(params);
                handler = r->handler;
                concurrent = r->options.concurrent;
                unlocked = r->unlocked;
            }
        }
        if (unlocked) return unlocked(req);
        if (!handler) return std::nullopt;
        if (concurrent) {
            // The copy lets slow handlers overlap, at the price that whatever they change in the
            // account is lost.
            FakeAccount snapshot;
            {
                std::lock_guard lock(owner.account_mutex_);
                snapshot = owner.account_;
            }
            return handler(req, snapshot);
        }
        std::lock_guard lock(owner.account_mutex_);
        return handler(req, owner.account_);
    }

    // Blocks until the next release, the stop of the service or the limit, whichever comes first.
    // Requests that arrive after a release read the new generation and are held afresh, unless
    // `release_all` lets them straight through.
    void hold(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (release_all || stopping) return;
        auto gen = release_generation;
        ++held_now;
        held_cv.wait_for(lock, limit, [&] { return release_generation != gen || stopping; });
        --held_now;
    }

    // The route's options for a request, or the defaults when none matches.
    RouteOptions options_for(const FakeRequest& req) {
        std::lock_guard lock(mutex);
        std::vector<std::string> params;
        const Route* r = find_route(req, params);
        return r ? r->options : RouteOptions{};
    }

    // Waits until an answer of `bytes` may leave under the pace, counted from `received`.
    void pace_answer(std::chrono::steady_clock::time_point received, std::uint64_t bytes) const {
        const auto& pace = options.pace;
        if (pace.latency.count() == 0 && pace.bytes_per_second == 0) return;
        auto leaves = received + pace.latency;
        if (pace.bytes_per_second > 0) leaves += std::chrono::microseconds(bytes * 1'000'000 / pace.bytes_per_second);
        std::this_thread::sleep_until(leaves);
    }

    // Carries one request from arrival to answer. Only POST passes `raw_body` and `parts`, having
    // read the body itself; the other methods use the body httplib read.
    void handle(const httplib::Request& hreq, httplib::Response& hres, const std::string* raw_body = nullptr,
                std::vector<FakeRequest::FormPart>* parts = nullptr) {
        const auto received = std::chrono::steady_clock::now();
        FakeRequest req;
        if (parts) req.parts = std::move(*parts);
        req.method = hreq.method;
        // Routes, scripts and the log use paths without the leading slash.
        req.path = hreq.path.empty() ? "" : hreq.path.substr(1);
        auto q = hreq.target.find('?');
        // Taken from the raw target, so the names and values are split while still escaped.
        if (q != std::string::npos) req.query = parse_pairs(std::string_view(hreq.target).substr(q + 1));
        for (const auto& [k, v] : hreq.headers) req.headers.emplace(lower(k), v);
        req.body = raw_body ? *raw_body : hreq.body;
        req.target = hreq.target.empty() ? "" : hreq.target.substr(1);
        req.arrival = options.now();
        req.remote_port = hreq.remote_port;
        // Entered before the request is logged, so a test that sees it in the log can rely on its
        // having been counted as in flight. The count ends when this function returns; a body
        // streamed afterwards is not covered.
        const Answering answering(*this, req.path);
        // Looked up before the lock below, since options_for takes the same mutex, which is not
        // recursive.
        const bool short_log = options_for(req).log_body_length_only;
        {
            std::lock_guard lock(mutex);
            log.push_back(req);
            if (short_log) {
                // Just the logged copy is shortened; the route still gets the full body and parts.
                log.back().body = "<" + req.header("content-length").value_or("?") + " bytes>";
                log.back().parts.clear();
            }
        }

        auto script = take_script(req);
        FakeResponse answer;
        if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
        // The request stays held here and then continues to its usual answer; a hold does not fail
        // it.
        if (script && script->fault == Fault::Hold) hold(script->hold_limit);
        // The route has not run at this point, so the account is unchanged when the client sees
        // the connection drop. The close variant uses shutdown, because httplib still owns the
        // descriptor and closes it itself.
        if (script && (script->fault == Fault::ResetBeforeHead || script->fault == Fault::CloseBeforeHead)) {
            if (script->fault == Fault::ResetBeforeHead) {
                reset_connection(hreq);
            } else if (int fd = find_connection_fd(hreq.local_port, hreq.remote_port); fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
            hres.status = 500;
            return;  // httplib's write of this answer fails on the dead socket
        }
        // Here the route does run first, so the change is made although the client gets no answer:
        // the case in which a retry meets work already done.
        if (script && script->fault == Fault::ResetAfterAct) {
            (void)dispatch(req);
            reset_connection(hreq);
            hres.status = 500;
            return;
        }

        // A scripted response takes the place of the route, which then does not run. A script
        // without one, say with just a delay, leaves the real answer in use.
        if (script && script->response) {
            answer = *script->response;
        } else if (auto routed = dispatch(req)) {
            answer = std::move(*routed);
        } else {
            answer = FakeResponse::error(404, 404, "Not found: " + req.path);
        }

        if (script && script->limit_expires_in) {
            const auto expires = options.wall_now() + *script->limit_expires_in;
            answer.headers.emplace_back(
                "x-zv-limit-expires",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()));
        }
        hres.status = answer.status;
        for (const auto& [k, v] : answer.headers) hres.set_header(k, v);
        std::string body = answer.body;
        if (script && script->zstd) {
            body = zstd_encode(body);
            hres.set_header("Content-Encoding", "zstd");
        } else if (script && script->corrupt_zstd) {
            // The header promises zstd but the bytes are not a valid frame, so a client fails
            // while decoding, not on the status or headers.
            body = std::string("\x28\xb5\x2f\xfd not really zstd", 21);
            hres.set_header("Content-Encoding", "zstd");
        }
        // Streamed answers skip the pace, and `hold_limit` serves here as the longest time the
        // stream may last.
        if (script && script->stream) {
            if (!answer.body_file.empty()) body = read_whole_file(answer.body_file);
            stream_unsized(hres, std::move(body), answer.content_type, *script->stream, script->hold_limit);
            return;
        }
        if (!answer.body_file.empty() && !(script && script->fault == Fault::TruncateBody)) {
            std::error_code ec;
            pace_answer(received, std::filesystem::file_size(answer.body_file, ec));
            stream_file(hres, answer.body_file, answer.content_type);
            return;
        }
        if (script && script->fault == Fault::TruncateBody) {
            if (!answer.body_file.empty()) body = read_whole_file(answer.body_file);
            pace_answer(received, body.size());
            auto full = std::make_shared<std::string>(body);
            // Declares the full length but writes half of it, then fails the next call. Of 1,000
            // declared bytes the client receives 500 before the connection ends.
            hres.set_content_provider(full->size(), answer.content_type,
                [full](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset == 0) {
                        sink.write(full->data(), full->size() / 2);
                        return true;
                    }
                    return false;  // cut the connection mid-body
                });
            return;
        }
        pace_answer(received, body.size());
        hres.set_content(body, answer.content_type.c_str());
    }
};

// Sets up the server, installs the routes, binds the port and starts listening, in that order, so
// the first request already finds its route. It returns once the server runs, and throws if the
// port can't be bound.
FakeService::FakeService(ServiceOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
    auto& svr = impl_->server;
    unsigned threads = impl_->options.threads;
    // httplib takes ownership of the pool. A held request or a waiting poll occupies one of these
    // threads, so their number limits how many can wait while others are still answered.
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    svr.set_tcp_nodelay(true);  // head and body are written separately
    svr.set_keep_alive_max_count(100000);
    svr.set_keep_alive_timeout(impl_->options.keep_alive_secs);
    auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    svr.Get(".*", h);
    // A multipart body reaches the routes as its parts in order, each with its own headers.
    svr.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        std::vector<FakeRequest::FormPart> parts;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    parts.push_back({f.name, f.filename, f.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    // The content callback follows the header callback of its part and may come
                    // several times, so the data is appended to the part added last.
                    parts.back().content.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char* data, std::size_t n) {
                body.append(data, n);
                return true;
            });
        }
        impl_->handle(req, res, &body, &parts);
    });
    svr.Put(".*", h);
    svr.Patch(".*", h);
    svr.Delete(".*", h);
    svr.Options(".*", h);
    install_all_handlers(*this);
    // Port 0 lets the system choose a free port, so several services can run side by side; `port_`
    // then holds the chosen one.
    if (impl_->options.port == 0) {
        port_ = svr.bind_to_any_port(impl_->options.host);
    } else {
        port_ = svr.bind_to_port(impl_->options.host, impl_->options.port) ? impl_->options.port : -1;
    }
    if (port_ <= 0) throw std::runtime_error("fake service: could not bind " + impl_->options.host);
    // Needs the bound socket, which httplib has put into the listening state by now; earlier there
    // would be nothing to find.
    raise_listen_backlog(port_);
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

// May be called more than once, as the destructor calls it again: the thread is joined the first
// time only, but the hooks run each time and must bear that.
void FakeService::stop() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(impl_->mutex);
        // Copied so that the hooks run without the mutex and may call methods of the service that
        // take it.
        hooks = impl_->stop_hooks;
    }
    for (auto& hook : hooks) hook();
    {
        std::lock_guard lock(impl_->mutex);
        // Set before the wake-up, or held requests would find no reason to leave and go back to
        // waiting; the join below waits for requests still being answered.
        impl_->stopping = true;
    }
    impl_->held_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeService::wait() {
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeService::route(std::string method, std::string path, Handler handler, RouteOptions options) {
    Route r;
    r.options = options;
    r.method = std::move(method);
    r.segments = split_path(path);
    r.handler = std::move(handler);
    std::lock_guard lock(impl_->mutex);
    // A second registration of the same method and pattern replaces the first, so a test can
    // override a standard route. The new one goes to the end, behind other patterns that may match
    // the same path.
    std::erase_if(impl_->routes, [&](const Route& old) { return old.method == r.method && old.segments == r.segments; });
    impl_->routes.push_back(std::move(r));
}

void FakeService::route_unlocked(std::string method, std::string path, UnlockedHandler handler) {
    Route r;
    r.method = std::move(method);
    r.segments = split_path(path);
    r.unlocked = std::move(handler);
    std::lock_guard lock(impl_->mutex);
    // Compares method and pattern alone, so this also replaces a route that was registered with a
    // normal handler, and the other way round.
    std::erase_if(impl_->routes, [&](const Route& old) { return old.method == r.method && old.segments == r.segments; });
    impl_->routes.push_back(std::move(r));
}

void FakeService::on_stop(std::function<void()> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_hooks.push_back(std::move(hook));
}

// Scripts for one path queue up, and the earliest that accepts a request is used. The path must
// equal the request's decoded path, without leading slash or query.
void FakeService::script(const std::string& path, Script s) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[path].push_back({std::move(s)});
}

void FakeService::script_matching(const std::string& pattern, Script s) {
    std::lock_guard lock(impl_->mutex);
    impl_->pattern_scripts.push_back({split_path(pattern), {std::move(s)}});
}

// Tells a test whether its scripts were all used up. Those without a limit on `times` stay counted
// until cleared, and a script set by script_nth is not included.
std::size_t FakeService::scripts_left() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = impl_->pattern_scripts.size();
    for (const auto& [path, queue] : impl_->scripts) n += queue.size();
    return n;
}

// Replaces an earlier one and restarts the count at 0, so an `n` of 2 means the third request from
// now.
void FakeService::script_nth(std::size_t n, Script s) {
    std::lock_guard lock(impl_->mutex);
    impl_->nth_script.emplace(n, std::move(s));
    impl_->seen_since_nth = 0;
}

// Counts from the last script_nth, or from the start if there was none; clearing scripts or the
// log does not reset it.
std::size_t FakeService::requests_seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen_since_nth;
}

void FakeService::clear_scripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
    impl_->pattern_scripts.clear();
    impl_->nth_script.reset();
}

// With false, the requests held now go on and later ones are held again. With true, later ones
// pass too, until a call with false.
void FakeService::release_held(bool release_all) {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->release_generation;
        impl_->release_all = release_all;
    }
    impl_->held_cv.notify_all();
}

std::size_t FakeService::held() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->held_now;
}

// Returns a copy, so the caller can read it without the lock while new requests are still being
// logged.
std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<FakeRequest> FakeService::requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeService::count(const std::string& path) const { return requests_to(path).size(); }

// Counts requests whose handling has not finished. The entries of `except` are prefixes:
// "v1.0/activity/" leaves out held polls, so a test can wait for the rest to become quiet. An
// empty prefix would leave out everything.
std::size_t FakeService::in_flight(const std::vector<std::string>& except) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->answering.begin(), impl_->answering.end(), [&](const std::string& p) {
        return std::none_of(except.begin(), except.end(), [&](const std::string& e) { return p.rfind(e, 0) == 0; });
    }));
}

// Empties the log alone; scripts, their counts and requests in flight are untouched.
void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace quilta::fake
