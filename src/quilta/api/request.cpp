/*
 * Builds requests against the configured API base URL and sends them, retrying failures that are
 * worth another try. A builder carries its context, client, request and any URL error;
 * send_api_request takes it over, reports that error before any I/O, and otherwise loops over
 * attempts. Each attempt stamps the context's success or failure time. Failures also feed the
 * fault burst or the stall counter, which sit in the same context and are shared by the requests
 * sent through it. An HTTP answer of any status ends the loop as a success, so callers must judge
 * the status themselves.
 */
#include "quilta/api/request.hpp"

#include <openssl/evp.h>

#include "base/log.hpp"
#include "quilta/api/stall.hpp"

namespace quilta::api {

namespace {

const log::Logger logger("quilta_desktop_lib::quilta::api::request");

// Truncates to whole milliseconds, so 1.9 ms gives 1. A negative span gives 0, because the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_ms(rt::Clock::Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Counts an HTTP error status as answered, since the service was reached. Works on the context of
// the request itself, not on the current one as record_send_outcome does.
void note_outcome(ApiContext& ctx, bool answered) {
    if (answered) {
        ctx.last_api_success_ms.store(ctx.monotonic_millis());
    } else {
        // The time is stored before the signal, so that whoever wakes on it finds the new value.
        ctx.last_api_failure_ms.store(ctx.monotonic_millis());
        ctx.api_failure_signal.notify();
    }
}

// Runs detached, so it takes the shared pointer by value: the coroutine frame keeps the context
// alive through the sleep. It logs only if flush hands back a closed burst.
rt::Task<void> flush_fault_burst_later(std::shared_ptr<ApiContext> ctx) {
    co_await ctx->clock().sleep_for(ctx->config().burst_window);
    if (auto closed = ctx->fault_burst.flush(ctx->clock().now()))
        log_fault_burst_summary(closed->cls, closed->folded, closed->window_ms);
}

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builder

RequestBuilder::RequestBuilder(std::shared_ptr<ApiContext> context, http::ClientHandle client, http::Request request,
                               std::optional<std::string> error)
    : context_(std::move(context)), client_(std::move(client)), request_(std::move(request)), error_(std::move(error)) {}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
    request_.set_header(std::move(name), std::move(value));
    return *this;
}

RequestBuilder& RequestBuilder::bearer_auth(std::string_view token) {
    request_.set_header("authorization", "Bearer " + std::string(token), true);
    return *this;
}

// Sets the fragment aside and puts it back at the end, since a query must come before '#'. Adding
// k=v to "/p#top" gives "/p?k=v#top", and a second pair x=1 then gives "/p?k=v&x=1#top". Encoding
// leaves only visible ASCII, so the URL check made when the builder was created still holds.
RequestBuilder& RequestBuilder::query(std::string_view name, std::string_view value) {
    auto hash = request_.url.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = request_.url.substr(hash);
        request_.url.erase(hash);
    }
    request_.url += request_.url.find('?') == std::string::npos ? '?' : '&';
    request_.url += form_encode_component(name) + "=" + form_encode_component(value) + fragment;
    return *this;
}

// The request holds one kind of body at a time: this and the two setters below each clear the
// other two kinds, so the last call wins. Without a content type, a content-type header set
// earlier stays in place.
RequestBuilder& RequestBuilder::body(std::string body, std::optional<std::string> content_type) {
    request_.body = std::move(body);
    request_.shared_body = {};
    request_.stream.reset();
    if (content_type) request_.set_header("content-type", std::move(*content_type));
    return *this;
}

RequestBuilder& RequestBuilder::shared_body(http::SharedBody body, std::optional<std::string> content_type) {
    request_.shared_body = std::move(body);
    request_.body.reset();
    request_.stream.reset();
    if (content_type) request_.set_header("content-type", std::move(*content_type));
    return *this;
}

// Retries depend on request_.copyable(): a request that cannot be copied gets a single attempt in
// send_api_request.
RequestBuilder& RequestBuilder::stream_body(std::shared_ptr<http::BodyStream> stream, std::optional<std::string> content_type) {
    request_.stream = std::move(stream);
    request_.body.reset();
    request_.shared_body = {};
    if (content_type) request_.set_header("content-type", std::move(*content_type));
    return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds t) {
    request_.timeout = t;
    return *this;
}

http::ClientHandle get_shared_http_client() { return current_api_context()->shared_client(); }

http::ClientHandle build_api_http_client() { return current_api_context()->build_client(); }

namespace {
// The client takes absolute http(s) URLs only.
std::optional<std::string> url_error(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "relative URL without a base";
    auto scheme = url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return "URL scheme is not allowed";
    auto rest = url.substr(scheme_end + 3);
    if (rest.empty() || rest.front() == '/') return "empty host";
    for (unsigned char c : url)
        if (c <= 32 || c == 127) return "invalid URL character";
    return std::nullopt;
}
}  // namespace

// Joins base URL and path as they are, so the slash between them must come from one of the two. A
// bad URL still yields a builder; the error waits in it until sending.
RequestBuilder build_api_request(std::string_view path, std::string_view method) {
    auto ctx = current_api_context();
    std::string url = ctx->config().api_base_url + std::string(path);
    logger.trace("Making API Call", {{"to", redact_url(url)}, {"request_type", std::string(method)}});
    http::Request req;
    req.method = std::string(method);
    req.url = url;
    auto err = url_error(url);
    if (err) *err = "builder error: " + *err;
    // Fetched in its own statement because ctx is moved from in the next one, and the order in
    // which call arguments are evaluated is not fixed.
    auto client = ctx->shared_client();
    return RequestBuilder(std::move(ctx), std::move(client), std::move(req), std::move(err));
}

RequestBuilder build_json_api_request(std::string_view path) {
    auto b = build_api_request(path, "GET");
    b.header("accept", "application/json");
    return b;
}

RequestBuilder post_form_api_request(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto b = build_api_request(path, "POST");
    b.header("accept", "application/json");
    b.body(form_urlencode(fields), "application/x-www-form-urlencoded");
    return b;
}

// A map iterates by key, so the fields go out sorted by name; use the vector overload where order
// matters.
RequestBuilder post_form_api_request(std::string_view path, const std::map<std::string, std::string>& fields) {
    return post_form_api_request(path, std::vector<std::pair<std::string, std::string>>(fields.begin(), fields.end()));
}

// ---------------------------------------------------------------------------------------------
// Sending

void log_fault_burst_summary(const std::string& cls, std::uint32_t folded, std::uint64_t window_ms) {
    logger.warn("Further API requests failed on the same fault — one connection, many requests",
                {{"class", cls}, {"folded", folded}, {"window_ms", window_ms}});
}

// Takes the builder by value so that it lives in the coroutine frame across suspensions. Makes at
// most one attempt more than the backoff table has entries.
rt::Task<SendResult> send_api_request(RequestBuilder builder) {
    auto ctx = builder.context();
    // Returns before note_outcome, so a malformed URL does not count as a connectivity failure.
    if (builder.error()) co_return tl::unexpected(GeneralError(*builder.error()).context("Failed to build API request"));

    http::Request request = builder.request();
    auto client = builder.client();
    // These are taken before the loop because each send moves the request away, while the logs and
    // the final error still need them.
    const std::string method = request.method;
    const std::string url = request.url;
    const std::string log_url = redact_url(url);
    const std::string fp = sent_token_fingerprint(request.header("authorization"));
    const auto& backoff = ctx->config().backoff;
    std::size_t retry = 0;

    for (;;) {
        std::optional<http::Request> copy;
        // Must come before the send, which consumes the request. Without a copy there is nothing
        // to send again, so the first failure is final.
        if (request.copyable()) copy = request;
        auto start = ctx->clock().now();
        auto result = co_await client->send(std::move(request));
        note_outcome(*ctx, result.has_value());
        // Covers this attempt only; earlier attempts and backoff pauses are not included.
        auto elapsed_ms = whole_ms(ctx->clock().now() - start);

        if (result) {
            if (retry > 0)
                logger.info("API request succeeded after retry",
                            {{"method", method}, {"url", log_url}, {"retry", retry}, {"elapsed_ms", elapsed_ms}});
            reset_stall_counter(*ctx);
            co_return SentResponse{std::move(*result), fp};
        }

        auto err = GeneralError::from_transport(std::move(result.error()));
        // Dereferenced without a check: it relies on an error built by from_transport carrying its
        // transport failure.
        const auto& t = *err.transport();
        auto chain = format_error_chain(err);
        auto cls = classify_send_failure(err);
        bool idempotent = method == "GET" || method == "HEAD";
        // A failed connect means the service never got the request, so any method may be repeated.
        // After a timeout or a request failure the service may already have acted, so only GET and
        // HEAD go again; a repeated POST could take effect twice.
        bool retryable = copy && (t.is_connect() || (idempotent && (t.is_timeout() || t.is_request())));

        // With a table of three delays, retry runs 0, 1, 2 and picks each delay in turn; the
        // fourth failure finds retry at 3 and gives up.
        if (retryable && retry < backoff.size()) {
            auto delay = backoff[retry];
            ++retry;
            // Many requests can fail on one fault. Only a failure that is not folded into the open
            // burst warns; the folded ones log at debug level and are counted for the summary.
            auto step = ctx->fault_burst.on_retryable_failure(ctx->clock().now(), cls);
            if (step.folded) {
                logger.debug("Connection-level API failure, retrying (folded into burst)",
                             {{"method", method}, {"url", log_url}, {"class", cls}, {"elapsed_ms", elapsed_ms},
                              {"retry", retry}, {"error", chain}});
            } else {
                // The previous burst's summary goes out first, so the log shows it before the
                // warning that opens the next one.
                if (step.summary) log_fault_burst_summary(step.summary->cls, step.summary->folded, step.summary->window_ms);
                // Started only for an unfolded failure, which gives one timer per burst instead of
                // one per failed request.
                rt::spawn_detached(ctx->executor(), flush_fault_burst_later(ctx), "flush_fault_burst_later");
                logger.warn("Connection-level API failure, retrying",
                            {{"method", method}, {"url", log_url}, {"class", cls}, {"elapsed_ms", elapsed_ms},
                             {"retry", retry}, {"backoff_ms", static_cast<std::uint64_t>(delay.count())}, {"error", chain}});
            }
            co_await ctx->clock().sleep_for(delay);
            // The copy surely exists here, since retryable requires it. The next round copies
            // again before sending.
            request = std::move(*copy);
            continue;
        }

        // Counts the first send too, so two retries report "failed after 3".
        auto attempts = retry + 1;
        // Reached only when the request is given up; failures that are retried do not touch the
        // stall counter.
        track_deadline_stall(*ctx, cls);
        logger.warn("API request failed with no retry left",
                    {{"method", method}, {"url", log_url}, {"class", cls}, {"elapsed_ms", elapsed_ms}, {"attempts", attempts}});
        co_return tl::unexpected(err.context(method + " " + url + " failed after " + std::to_string(attempts) + " (" + cls +
                                             ", " + std::to_string(elapsed_ms) + "ms): " + chain));
    }
}

std::uint64_t monotonic_millis() { return api_context().monotonic_millis(); }

// The order of the tests decides the class: a refused connection for which is_connect() holds is
// "connect", and "refused" is left for other failures. The text also groups failures into bursts
// and goes to the stall tracker, so renaming a class affects more than the logs.
std::string classify_send_failure(const GeneralError& error) {
    const auto* t = error.transport();
    if (!t) return "other";
    if (t->is_connect()) return "connect";
    if (t->is_timeout()) return "deadline";
    if (t->io) {
        switch (*t->io) {
            case http::IoKind::Refused: return "refused";
            case http::IoKind::Reset: return "reset";
            case http::IoKind::Aborted: return "aborted";
            case http::IoKind::BrokenPipe: return "broken_pipe";
            // Same class as is_timeout() above, so both forms of a timeout are counted together.
            case http::IoKind::TimedOut: return "deadline";
            case http::IoKind::UnexpectedEof: return "eof";
            case http::IoKind::Other: return "io";
        }
    }
    switch (t->kind) {
        case http::FailureKind::Request: return "send";
        case http::FailureKind::Body: return "body";
        case http::FailureKind::Decode: return "decode";
        default: return "other";
    }
}

// ---------------------------------------------------------------------------------------------
// Secrets in logs

std::string token_fingerprint(std::string_view token) {
    // Gives a missing token its own word, since hashing it would yield an ordinary-looking
    // fingerprint.
    if (token.empty()) return "empty";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "sha256:";
    // Four bytes make eight hex digits, a byte 0xa3 giving "a3". At 32 bits, equal fingerprints
    // suggest the same token but do not prove it.
    for (int i = 0; i < 4; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

std::string sent_token_fingerprint(const std::optional<std::string>& authorization) {
    if (!authorization) return "none";
    const auto& v = *authorization;
    // The prefix must match exactly, including case and the single space. A bare "Bearer " passes
    // and yields "empty", which tells a blank token apart from a missing header ("none").
    if (!visible_ascii(v) || v.size() < 7 || v.compare(0, 7, "Bearer ") != 0) return "none";
    return token_fingerprint(std::string_view(v).substr(7));
}

std::string form_encode_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: with a signed char, bytes above 127 would give negative indexes
    // into hex. "a b&c" becomes "a+b%26c", and a literal '+' becomes "%2B", which keeps it
    // distinct from a space.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        // Testing the output for emptiness is enough, because each pair adds at least '='. An
        // empty pair followed by a=1 gives "=&a=1".
        if (!out.empty()) out += '&';
        out += form_encode_component(k) + "=" + form_encode_component(v);
    }
    return out;
}

}  // namespace quilta::api
