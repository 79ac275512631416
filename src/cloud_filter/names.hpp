// Whether a name the service gives an item can exist here as a file or folder name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quilta::cloud_filter {

// Longest name the local file system stores, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// None when `name` can be created; otherwise why not: the rules of a Linux file system (no "/",
// at most 255 bytes, not "." or ".."), and no control characters, which tools cannot handle.
// Names that differ only in letter case or Unicode normalisation are separate names here.
std::optional<std::string> check_windows_name(std::string_view name);

}  // namespace quilta::cloud_filter
