// Fixed identity of the application, compiled in. The rest of the application configuration
// (window, security, plugins) lives beside it in this folder.
#pragma once

#include <string_view>

namespace quilta::context {

inline constexpr std::string_view kProductName = "Quilta";
inline constexpr std::string_view kVersion = "0.6.1";
// Reverse-domain application identifier: names the data folders and the credential service.
inline constexpr std::string_view kAppIdentifier = "com.quilta.desk";

}  // namespace quilta::context
