/*
 * Carries out HTTP requests for a page in separate commands: "fetch" checks the configuration and
 * returns a number, "fetch_send" runs the transfer through the runner, and "fetch_read_body" hands
 * over the body and forgets the request. "fetch_cancel" flags a request and drops it. The plugin's
 * mutex guards the request table and its counter, and each request has its own mutex for the state
 * shared with the worker; the two are not held together. Redirects are followed here rather than
 * by libcurl, so the scope is checked on each hop.
 */
#include "platform/shell/http_plugin.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quilta::shell {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Shared by the table and the running job, so it survives removal from the table during a
// transfer. The configuration fields are filled in before the request enters the table and are
// only read after that, which is why they need no lock.
struct HttpPlugin::Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    long connect_timeout_ms = 30'000;
    long max_redirects = 10;
    std::vector<context::Scope> scopes;
    // Atomic because the transfer polls it from the worker without taking the mutex.
    std::atomic<bool> cancelled{false};

    std::mutex mutex;  // guards the fields below
    bool sent = false;
    // Empty until a transfer succeeds, and again once the body has been read.
    std::optional<std::string> answer_body;
};

namespace {

struct Answer {
    long status = 0;
    std::string status_text, url;
    Headers headers;
    std::string body;
};

// Accepts the characters HTTP allows in a method or header name. Spaces, colons and line breaks
// fail, so a name cannot spill into another part of the request.
bool is_token(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// One accepting scope is enough. With no scopes, or none that accepts, the general message is
// returned and not the individual scope's error.
VoidResult in_scope(const std::vector<context::Scope>& scopes, const std::string& url) {
    VoidResult last = fail(fmt::format("url not allowed on the configured scope: {}", url));
    for (const auto& s : scopes)
        if (auto ok = context::check_http_url(s, url); ok) return ok;
    return last;
}

// Reads `clientConfig` into a request; every field the page sends is checked before anything goes out.
Result<std::shared_ptr<HttpPlugin::Request>> parse_config(const json& args) {
    auto cfg = args.find("clientConfig");
    if (cfg == args.end() || !cfg->is_object()) return fail("Invalid fetch request: clientConfig is missing");
    auto r = std::make_shared<HttpPlugin::Request>();
    auto url = cfg->find("url");
    if (url == cfg->end() || !url->is_string()) return fail("Invalid fetch request: url is missing");
    r->url = url->get<std::string>();
    if (auto m = cfg->find("method"); m != cfg->end() && !m->is_null()) {
        if (!m->is_string() || !is_token(m->get<std::string>())) return fail("Invalid fetch request: bad method");
        r->method = m->get<std::string>();
        // Upper case lets later code compare exactly: "post" becomes "POST" and is then recognised
        // by the redirect rules.
        std::transform(r->method.begin(), r->method.end(), r->method.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (auto h = cfg->find("headers"); h != cfg->end() && !h->is_null()) {
        // A list of [name, value] pairs (names may repeat) or an object of names to values.
        std::vector<std::pair<json, json>> given;
        if (h->is_object()) {
            for (const auto& [k, v] : h->items()) given.emplace_back(k, v);
        } else if (h->is_array()) {
            for (const auto& pair : *h) {
                if (!pair.is_array() || pair.size() != 2) return fail("Invalid fetch request: headers must be a list of pairs");
                given.emplace_back(pair[0], pair[1]);
            }
        } else {
            return fail("Invalid fetch request: headers must be a list of pairs");
        }
        for (const auto& [n, v] : given) {
            if (!n.is_string() || !v.is_string()) return fail("Invalid fetch request: headers must be a list of pairs");
            auto name = n.get<std::string>();
            auto value = v.get<std::string>();
            // A line break in a value would start a header (or a request) of the page's choosing.
            if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return fail(fmt::format("Invalid fetch request: bad header {}", json(name).dump()));
            r->headers.emplace_back(std::move(name), std::move(value));
        }
    }
    // A string supplies its own bytes, and an array one byte per number, so [72, 105] becomes
    // "Hi". Null or a missing key leaves the body unset, while "" or [] sets an empty one.
    if (auto d = cfg->find("data"); d != cfg->end() && !d->is_null()) {
        std::string bytes;
        if (d->is_string()) {
            bytes = d->get<std::string>();
        } else if (d->is_array()) {
            for (const auto& b : *d) {
                if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
                    return fail("Invalid fetch request: data must be bytes");
                bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
            }
        } else {
            return fail("Invalid fetch request: data must be bytes");
        }
        r->body = std::move(bytes);
    }
    // A missing or null key keeps the default. The upper bound also makes the cast lossless where
    // long has only 32 bits.
    auto number = [&](const char* key, long& out) -> VoidResult {
        auto it = cfg->find(key);
        if (it == cfg->end() || it->is_null()) return {};
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 86'400'000)
            return fail(fmt::format("Invalid fetch request: bad {}", key));
        out = static_cast<long>(it->get<std::int64_t>());
        return {};
    };
    if (auto ok = number("connectTimeout", r->connect_timeout_ms); !ok) return tl::unexpected(ok.error());
    if (auto ok = number("maxRedirections", r->max_redirects); !ok) return tl::unexpected(ok.error());
    return r;
}

// Handed to the libcurl callbacks as their user pointer. Each hop gets a fresh one, so nothing
// from a redirect's answer leaks into the next.
struct Exchange {
    const HttpPlugin::Request* request = nullptr;
    Answer answer;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    // libcurl's data has no terminating zero, so the length must come from the arguments.
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {  // a new head (after 100 Continue, say): start over
        x->answer.headers.clear();
        auto sp = line.find(' ');
        // The reason phrase follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found",
        // and a line without a second space gives an empty text.
        auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        x->answer.status_text = sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Only the first colon separates name and value, so a value may contain more. The blank
        // line that ends a head has no colon and is skipped.
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        x->answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Any other return value would make libcurl abort the transfer.
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    // Called once per received piece, so the pieces are appended; the whole body is held in
    // memory.
    static_cast<Exchange*>(user)->answer.body.append(data, size * count);
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result stops the transfer with CURLE_ABORTED_BY_CALLBACK, which exchange_once
    // reports as a cancellation.
    return static_cast<Exchange*>(user)->request->cancelled ? 1 : 0;
}

constexpr std::string_view kCancelled = "Request cancelled";

// One request and its answer, redirects not followed.
Result<Answer> exchange_once(const HttpPlugin::Request& r, const std::string& url, const std::string& method,
                             const Headers& headers, const std::optional<std::string>& body) {
    CURL* easy = curl_easy_init();
    if (!easy) return fail("Request failed: could not create a transfer");
    Exchange x{&r, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* list = nullptr;
    // libcurl drops a header written as "Name:" with nothing after it; "Name;" is its form for
    // sending one with an empty value. The list copies each string, so the temporaries may go.
    for (const auto& [name, value] : headers)
        list = curl_slist_append(list, value.empty() ? fmt::format("{};", name).c_str() : fmt::format("{}: {}", name, value).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // With this on, libcurl would request the next address before perform could check it against
    // the scope.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Transfers run on worker threads, where libcurl's use of signals for timeouts would affect
    // the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, r.connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    // HEAD needs NOBODY; as a mere custom method name, libcurl would wait for a body that never
    // comes.
    if (method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        // The explicit size allows zero bytes in the body. libcurl does not copy the data, so body
        // must stay alive until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    // Progress reporting is off by default, and without this line on_progress would never run and
    // cancelling would have no effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    CURLcode code = curl_easy_perform(easy);
    long status = 0;
    // The status has to be read before the handle is cleaned up. It stays 0 if no response
    // arrived.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail(std::string(kCancelled));
    // The buffer holds the more specific text, but libcurl may leave it empty, and then the
    // general text for the code is used.
    if (code != CURLE_OK)
        return fail(fmt::format("Request failed: {}", errbuf[0] ? errbuf : curl_easy_strerror(code)));
    x.answer.status = status;
    x.answer.url = url;
    return std::move(x.answer);
}

std::optional<std::string> header_of(const Headers& headers, std::string_view name) {
    // The first match wins when a name is repeated.
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

// Returns an empty string for a URL that libcurl cannot parse. The host text is allocated by
// libcurl and must be released with curl_free.
std::string host_of(const std::string& url) {
    std::string host;
    if (CURLU* u = curl_url()) {
        char* h = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
            host = h;
            curl_free(h);
        }
        curl_url_cleanup(u);
    }
    return host;
}

// The whole exchange: each hop's URL is checked against the scope before it is requested.
Result<Answer> perform(const HttpPlugin::Request& r) {
    // Working copies, since a redirect may change the address, method, headers and body while the
    // request itself stays constant.
    std::string url = r.url, method = r.method;
    Headers headers = r.headers;
    std::optional<std::string> body = r.body;
    for (long hop = 0;; ++hop) {
        if (auto ok = in_scope(r.scopes, url); !ok) return tl::unexpected(ok.error());
        auto answer = exchange_once(r, url, method, headers, body);
        if (!answer) return answer;
        const long s = answer->status;
        auto location = header_of(answer->headers, "location");
        // With max_redirects at 0 a redirect is not an error: the page gets the 3xx answer itself.
        if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location || r.max_redirects == 0) return answer;
        // hop counts the redirects already followed. With a limit of 10, hops 0 to 9 may redirect
        // and an eleventh redirect fails.
        if (hop >= r.max_redirects) return fail("Request failed: too many redirects");
        auto next = resolve_redirect(url, *location);
        // A location that cannot be resolved ends the chain, and the redirect answer is returned
        // as it is.
        if (next.empty()) return answer;
        // A POST answered with 302 continues as a GET without its body or the headers describing
        // it. 307 and 308 repeat the method and body unchanged, and a HEAD stays a HEAD even after
        // 303.
        if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
            if (method != "HEAD") method = "GET";
            body.reset();
            std::erase_if(headers, [](const auto& h) { return iequals(h.first, "content-type") || iequals(h.first, "content-length"); });
        }
        // Credentials meant for one host do not follow the request to another.
        if (!iequals(host_of(next), host_of(url)))
            std::erase_if(headers, [](const auto& h) {
                return iequals(h.first, "authorization") || iequals(h.first, "cookie") || iequals(h.first, "proxy-authorization");
            });
        // Assigned last, because the host comparison above still needs the old address.
        url = std::move(next);
    }
}

json headers_json(const Headers& headers) {
    json out = json::array();
    // Pairs rather than an object, so repeated names such as Set-Cookie all survive, in order.
    for (const auto& [n, v] : headers) out.push_back(json::array({n, v}));
    return out;
}

}  // namespace

std::string resolve_redirect(const std::string& base, const std::string& location) {
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    char* full = nullptr;
    // Setting a second URL on a handle resolves it against the first: from /x/y, the location "z"
    // gives /x/z on the same host, while an absolute location replaces everything. The result is
    // empty on failure, which perform tests for.
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        out = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return out;
}

HttpPlugin::HttpPlugin(Runner runner) : runner_(std::move(runner)) {
    // The default runner detaches its thread, so a job may still be running when the plugin is
    // gone. Jobs must therefore not touch the plugin's members.
    if (!runner_) runner_ = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

HttpPlugin::~HttpPlugin() {
    std::lock_guard lock(mutex_);
    // Running transfers are told to stop but not waited for; their own shared pointers keep the
    // requests alive.
    for (auto& [rid, r] : requests_) r->cancelled = true;
}

// Sends the rejection itself when it returns null, so callers must just return and not reply
// again. The shared pointer stays valid after the lock is released, even if another command erases
// the entry.
std::shared_ptr<HttpPlugin::Request> HttpPlugin::find(const json& args, const ipc::Reply& reply) {
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_integer()) {
        reply.reject_text("Invalid request: rid is missing");
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = requests_.find(rid->get<std::int64_t>());
    if (it == requests_.end()) {
        reply.reject_text(fmt::format("Request {} not found", rid->get<std::int64_t>()));
        return nullptr;
    }
    return it->second;
}

void HttpPlugin::handle(const std::string& command, const json& args, const ipc::Reply& reply,
                        const context::Admitted& admitted, const context::PermissionTables& tables) {
    if (command == "fetch") {
        auto request = parse_config(args);
        if (!request) {
            reply.reject_text(request.error().message);
            return;
        }
        // Scope ids without an entry in the table are skipped; if none is found, the check below
        // refuses the URL.
        for (auto id : admitted.scope_ids)
            if (auto s = tables.command_scopes.find(id); s != tables.command_scopes.end()) (*request)->scopes.push_back(s->second);
        // Refuses before a number is handed out. perform checks again, because redirects lead to
        // addresses not known yet.
        if (auto ok = in_scope((*request)->scopes, (*request)->url); !ok) {
            reply.reject_text(ok.error().message);
            return;
        }
        std::lock_guard lock(mutex_);
        // The counter and the table change under one lock, so two fetches cannot receive the same
        // number.
        auto rid = next_rid_++;
        requests_[rid] = *request;
        reply.resolve(json(rid));
    } else if (command == "fetch_send") {
        auto r = find(args, reply);
        if (!r) return;
        auto rid = args["rid"].get<std::int64_t>();
        {
            std::lock_guard lock(r->mutex);
            // Testing and setting the flag under one lock lets only one of two simultaneous sends
            // start the transfer. The flag is not cleared after a failure, so trying again takes a
            // new "fetch".
            if (r->sent) {
                reply.reject_text(fmt::format("Request {} was already sent", rid));
                return;
            }
            r->sent = true;
        }
        // Captures the request, the reply and the number, but not the plugin, which may be
        // destroyed before the job ends.
        runner_([r, reply, rid] {
            auto answer = perform(*r);
            if (!answer) {
                reply.reject_text(answer.error().message);
                return;
            }
            {
                std::lock_guard lock(r->mutex);
                // The body is stored before the reply goes out, since the page may ask for it as
                // soon as it sees the status.
                r->answer_body = std::move(answer->body);
            }
            reply.resolve(json{{"status", answer->status}, {"statusText", answer->status_text}, {"url", answer->url},
                               {"headers", headers_json(answer->headers)}, {"rid", rid}});
        });
    } else if (command == "fetch_read_body") {
        auto r = find(args, reply);
        if (!r) return;
        std::optional<std::string> body;
        {
            std::lock_guard lock(r->mutex);
            body = std::move(r->answer_body);
            // Moving from an optional leaves it holding an emptied string. The reset makes a
            // second reader that already has the request see no body.
            r->answer_body.reset();
        }
        if (!body) {
            // The request stays in the table here, so a read that came too early can be repeated
            // after the answer arrives.
            reply.reject_text(fmt::format("Request {} has no answer yet", args["rid"].get<std::int64_t>()));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // A body can be read once; later commands with this number are told that it was not
            // found.
            requests_.erase(args["rid"].get<std::int64_t>());
        }
        json bytes = json::array();
        // Unsigned, so that byte 0xFF is sent as 255 and not as a negative number.
        for (unsigned char c : *body) bytes.push_back(c);
        reply.resolve(bytes);
    } else if (command == "fetch_cancel") {
        auto r = find(args, reply);
        if (!r) return;
        // The worker holds its own pointer and sees the flag after the table entry is gone; its
        // pending "fetch_send" is then rejected with kCancelled. A request not yet sent is simply
        // forgotten.
        r->cancelled = true;
        {
            std::lock_guard lock(mutex_);
            requests_.erase(args["rid"].get<std::int64_t>());
        }
        reply.resolve(json(nullptr));
    } else {
        reply.reject_text(fmt::format("Command plugin:http|{} not found", command));
    }
}

}  // namespace quilta::shell
