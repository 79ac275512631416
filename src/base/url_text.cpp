#include "base/url_text.hpp"

namespace quilta::base {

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
