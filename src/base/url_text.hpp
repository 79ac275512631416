// URLs as a log may show them.
#pragma once

#include <string>
#include <string_view>

namespace quilta::base {

// This machine only: "localhost", 127.0.0.0/8 in dotted form, or "[::1]". Plain http is accepted
// for nothing else, since tokens, and the manifest that names the update package, travel over it.
bool is_loopback_host(std::string_view host);

// `url` without the user information of its authority ("https://user:password@host/" gives
// "https://host/"); a text without "://" is returned as it is.
std::string url_without_credentials(std::string_view url);

}  // namespace quilta::base
