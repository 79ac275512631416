// File writes of the outbox and the session marker: under a temporary name, then renamed into
// place, so a reader sees the whole file or none of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::bugsnag {

// Writes "{path}.tmp" (flushed to disk first when `sync`) and renames it onto `path`. On a failure
// after the temporary file was written, that file stays.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view text, bool sync);

// The whole file; the error text (errno's) when it cannot be opened or read. `missing` is set when
// it does not exist.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr);

}  // namespace quilta::bugsnag
