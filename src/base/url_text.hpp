// URLs as a log may show them.
#pragma once

#include <string>
#include <string_view>

namespace quilta::base {

// `url` without the user information of its authority ("https://user:password@host/" gives
// "https://host/"); a text without "://" is returned as it is.
std::string url_without_credentials(std::string_view url);

}  // namespace quilta::base
