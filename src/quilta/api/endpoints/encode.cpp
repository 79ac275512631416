/*
 * Builds and reads the small pieces of text the endpoint code shares: escaped path segments,
 * status lines for error messages, and decoded form values. The functions keep no state and work
 * on bytes, not characters, so a multi-byte UTF-8 character is escaped or restored one byte at a
 * time. Encoding and decoding here are not inverses: the encoder writes a space as "%20" and a
 * plus as "%2B", while the decoder also reads a bare "+" as a space.
 */
#include "quilta/api/endpoints/encode.hpp"

#include <fmt/format.h>

namespace quilta::api {

// For example "a/b c" becomes "a%2Fb%20c", so the slash stays inside the one segment. Empty input
// gives an empty segment. A "%" is itself escaped, so text that is already encoded gets encoded a
// second time: "%2F" becomes "%252F".
std::string encode_path_segment(std::string_view text) {
    // "." and ".." would be dot segments, which the client collapses into a parent path.
    if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
    std::string out;
    // Reading as unsigned char keeps bytes from 0x80 up positive, so "é" in UTF-8 formats as
    // "%C3%A9" with two hex digits per byte.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The views point at string literals, so they stay valid for the life of the program and callers
// may keep them.
std::optional<std::string_view> status_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

// A code missing from the table, such as 599, yields just "599".
std::string status_with_reason(std::uint16_t status) {
    const auto reason = status_reason_phrase(status);
    return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

namespace {
// Returns 0 to 15 for a hex digit in either case and -1 for other characters; form_decode_bytes
// uses the sign to tell a real escape from a stray "%".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string form_decode_bytes(std::string_view text) {
    std::string out;
    // Decoding never makes the text longer, so this one reservation is enough.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%4a" gives 4 * 16 + 10 = 74, the letter "J". The loop's own step covers the "%",
            // and the extra 2 below skips the digits so that they are not copied as text.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace quilta::api
