#include "base/url_text.hpp"

#include <algorithm>
#include <string>

#include "base/ascii.hpp"

namespace quilta::base {

// This machine only: "localhost", 127.0.0.0/8 in dotted form, or [::1].
bool is_loopback_host(std::string_view host) {
    if (lower_ascii(host) == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::size_t start = 0; start <= host.size(); ++parts) {
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255)
            return false;
        start = end + 1;
    }
    return parts == 4;
}

std::string url_without_credentials(std::string_view url) {
    std::string out(url);
    const auto scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const auto host_start = scheme + 3;
    const auto host_end = out.find_first_of("/?#", host_start);
    const auto at = out.rfind('@', host_end == std::string::npos ? out.size() : host_end);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
    return out;
}

}  // namespace quilta::base
