// The one table from libcurl results to our failure kinds and texts. Later areas look for
// substrings of these texts ("connect error", "dns error", "timed out", "os error 111"), so the
// wording is part of the contract: change it only together with them.
#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include "base/url_text.hpp"
#include "quilta/api/http_client.hpp"

namespace quilta::api::http {

namespace {

// Zero means that no errno is known, which differs from Other, a known errno without a kind of its
// own.
std::optional<IoKind> io_kind_of(int err) {
    switch (err) {
        case 0: return std::nullopt;
        case ECONNREFUSED: return IoKind::Refused;
        case ECONNRESET: return IoKind::Reset;
        case ECONNABORTED: return IoKind::Aborted;
        case EPIPE: return IoKind::BrokenPipe;
        case ETIMEDOUT: return IoKind::TimedOut;
        default: return IoKind::Other;
    }
}

// libcurl does not always keep the errno of a failed read or write; its message still names it.
int errno_from_message(std::string_view msg) {
    struct Known { std::string_view text; int err; };
    static constexpr Known known[] = {
        {"Connection reset by peer", ECONNRESET}, {"Broken pipe", EPIPE},
        {"Connection refused", ECONNREFUSED},     {"Software caused connection abort", ECONNABORTED},
        {"Connection timed out", ETIMEDOUT},
    };
    // The first text found anywhere in the message wins. A message with none of them gives 0, and
    // the caller then shows the message itself.
    for (const auto& k : known)
        if (msg.find(k.text) != std::string_view::npos) return k.err;
    return 0;
}

// Failure groups that share one treatment in map_curl_failure. The group alone doesn't settle the
// resulting kind: how far the request got also counts.
enum class Row { Dns, Connect, Tls, Proxy, Timeout, Exchange, EmptyReply, Partial, Decode, Redirect, Builder, BodySource, Other };

// Codes that aren't listed become Row::Other, so a libcurl code unknown to this table still yields
// an error with a text.
Row row_of(int code) {
    switch (static_cast<CURLcode>(code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Row::Dns;
        case CURLE_COULDNT_CONNECT: return Row::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return Row::Tls;
        case CURLE_PROXY: return Row::Proxy;
        case CURLE_OPERATION_TIMEDOUT: return Row::Timeout;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_WEIRD_SERVER_REPLY: return Row::Exchange;
        case CURLE_GOT_NOTHING: return Row::EmptyReply;
        case CURLE_PARTIAL_FILE: return Row::Partial;
        case CURLE_BAD_CONTENT_ENCODING: return Row::Decode;
        case CURLE_TOO_MANY_REDIRECTS: return Row::Redirect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return Row::Builder;
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK: return Row::BodySource;
        default: return Row::Other;
    }
}

}  // namespace

std::string redact_url(std::string_view url) {
    std::string out(url.substr(0, url.find('#')));
    // userinfo (user:password@) never reaches a log
    out = base::url_without_credentials(out);
    auto q = out.find('?');
    if (q == std::string::npos) return out;
    std::string query = out.substr(q + 1);
    // Erases from after the question mark, so an empty query still leaves the "?" in place.
    out.erase(q + 1);
    std::size_t pos = 0;
    bool first = true;
    // The bound includes query.size(), because after a trailing "&" pos equals the size; substr
    // accepts that position and returns an empty part, and the loop then breaks.
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        auto part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!part.empty()) {
            if (!first) out += '&';
            first = false;
            auto eq = part.find('=');
            out += part.substr(0, eq);
            if (eq != std::string::npos) out += "=REDACTED";
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

// On Linux, ECONNREFUSED gives "Connection refused (os error 111)", one of the substrings that
// other areas search for.
std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Builds the failure in two stages. With head_complete set, every row ends as a Decode or Body
// failure; otherwise the row picks the kind, and for several rows connected decides between
// Connect and Request. The chain runs from the outermost description to the innermost cause.
TransportError map_curl_failure(int curl_code, bool connected, bool head_complete, long os_errno,
                                std::string_view curl_message, std::string_view url) {
    TransportError e;
    // Texts carry the URL without its query values: they end up in log fields.
    const std::string shown = redact_url(url);
    const std::string sending = "error sending request for url (" + shown + ")";
    const std::string reading = "error reading a body from connection";
    const std::string msg(curl_message);
    int err = static_cast<int>(os_errno);
    // An errno reported by libcurl takes precedence; the message is searched only when there is
    // none.
    if (err == 0) err = errno_from_message(curl_message);

    // Ends the chain with the OS error when one is known, and then also fills io and os_errno;
    // otherwise the fallback text ends it and both fields stay as they were. Branches that don't
    // call this record no errno, even if err is set.
    auto with_os = [&](std::vector<std::string> chain, std::string fallback) {
        if (err != 0) {
            e.io = io_kind_of(err);
            e.os_errno = err;
            chain.push_back(os_error_text(err));
        } else {
            chain.push_back(std::move(fallback));
        }
        e.chain = std::move(chain);
    };

    Row row = row_of(curl_code);
    // Tested before the row, since the same code means something else once the head is in: a
    // time-out here is a Body failure, not a Connect or Request one.
    if (head_complete) {
        // The answer arrived; what failed is reading its body.
        switch (row) {
            case Row::Decode:
                e.kind = FailureKind::Decode;
                e.chain = {"error decoding response body", msg};
                return e;
            case Row::Timeout:
                e.kind = FailureKind::Body;
                e.timeout = true;
                e.chain = {reading, "operation timed out"};
                return e;
            // The body ended early without an OS error to show, so the kind of I/O failure is set
            // by hand.
            case Row::Partial:
                e.kind = FailureKind::Body;
                e.io = IoKind::UnexpectedEof;
                e.chain = {reading, "end of file before message length reached"};
                return e;
            // Takes in the remaining rows, including Dns and Tls. A receive error with ECONNRESET
            // gives "error reading a body from connection" followed by the OS error text.
            default:
                e.kind = FailureKind::Body;
                with_os({reading}, msg);
                return e;
        }
    }

    switch (row) {
        // Name lookup failures end with libcurl's message; err isn't consulted.
        case Row::Dns:
            e.kind = FailureKind::Connect;
            e.chain = {sending, "client error (Connect)", "dns error", msg};
            return e;
        // A refused connection on Linux yields the texts "client error (Connect)", "tcp connect
        // error" and "Connection refused (os error 111)" after the sending text, with io set to
        // Refused.
        case Row::Connect:
            e.kind = FailureKind::Connect;
            with_os({sending, "client error (Connect)", "tcp connect error"}, msg);
            return e;
        case Row::Tls:
            e.kind = FailureKind::Connect;
            e.chain = {sending, "client error (Connect)", "tls connect error", msg};
            return e;
        case Row::Proxy:
            e.kind = FailureKind::Connect;
            e.chain = {sending, "client error (Connect)", "proxy connect error", msg};
            return e;
        case Row::Timeout:
            // Set for both cases below, so callers can recognise a time-out without reading the
            // texts; the kind tells whether a connection existed. Only the unconnected chain
            // contains "connect error".
            e.timeout = true;
            if (!connected) {
                e.kind = FailureKind::Connect;
                e.chain = {sending, "client error (Connect)", "connect error", "operation timed out"};
            } else {
                e.kind = FailureKind::Request;
                e.chain = {sending, "operation timed out"};
            }
            return e;
        // The peer closed without sending an answer. A known errno explains it better than a plain
        // end of file, so UnexpectedEof is used only when err is 0.
        case Row::EmptyReply:
            e.kind = connected ? FailureKind::Request : FailureKind::Connect;
            if (err != 0) {
                with_os({sending, "connection error"}, msg);
            } else {
                e.io = IoKind::UnexpectedEof;
                e.chain = {sending, "connection closed before message completed"};
            }
            return e;
        // Partial gets here only when the head is incomplete, so it counts as a broken exchange
        // and not as a short body. With connected set and ECONNRESET, the kind is Request, io is
        // Reset and the chain has "connection error" before the OS text.
        case Row::Exchange:
        case Row::Partial:
            e.kind = connected ? FailureKind::Request : FailureKind::Connect;
            with_os({sending, connected ? "connection error" : "client error (Connect)"}, msg);
            return e;
        case Row::Decode:
            e.kind = FailureKind::Decode;
            e.chain = {"error decoding response body", msg};
            return e;
        // Starts with its own text in place of the sending one, but still shows the redacted URL.
        case Row::Redirect:
            e.kind = FailureKind::Redirect;
            e.chain = {"error following redirect for url (" + shown + ")", msg};
            return e;
        case Row::Builder:
            e.kind = FailureKind::Builder;
            e.chain = {"builder error", msg};
            return e;
        // The failure came from our side of the transfer, either reading the upload data or a
        // callback that aborted, so the kind is Request whatever connected says.
        case Row::BodySource:
            e.kind = FailureKind::Request;
            e.chain = {sending, "error reading the request body", msg};
            return e;
        // Leaves the switch for the general ending below, where an unconnected failure becomes
        // Other and not Connect, as its cause isn't known to be the connection.
        case Row::Other:
            break;
    }
    e.kind = connected ? FailureKind::Request : FailureKind::Other;
    with_os({sending}, msg);
    return e;
}

}  // namespace quilta::api::http
