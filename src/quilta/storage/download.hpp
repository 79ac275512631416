// Pieces of the ranged file-content download: the chunk arithmetic and the error made of a
// non-success answer of the read endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quilta/api/error.hpp"

namespace quilta::storage {

inline constexpr std::uint64_t kChunkSize = 4'194'304;  // 4 MiB

struct ChunkRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool operator==(const ChunkRange&) const = default;
};

// Chunk `index` of a file of `file_size` bytes; the last chunk is shorter.
ChunkRange chunk_range(std::uint64_t file_size, std::uint64_t index);

// "bytes=START-END" with the inclusive end.
std::string range_header(const ChunkRange& range);

// A 401 whose body is not the service's error envelope.
struct AuthPollError {
    static constexpr std::string_view kText = "Authentication failed (401 Unauthorized)";
};

using DownloadStatusError = std::variant<api::ZorvApiError, AuthPollError>;

// The error of an answer outside 200-299: the decoded envelope with the status; else for 401
// AuthPollError; else code 0 with the body text, or "File download failed with status ..." when
// the body is empty.
DownloadStatusError build_download_error(std::uint16_t status, std::string_view body);

}  // namespace quilta::storage
