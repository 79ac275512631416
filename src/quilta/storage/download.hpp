// The ranged file-content download: the chunk arithmetic, one ranged GET of a node's read
// endpoint, and the error made of a non-success answer. No retry, refresh or caching here; the
// streaming download does those from the error kinds returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "quilta/api/error.hpp"
#include "runtime/runtime.hpp"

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

// The time limit over one chunk, request and whole body.
inline constexpr std::chrono::seconds kChunkTimeLimit{300};

// The file a chunk is read from.
struct WorkspaceFile {
    std::string workspace_id;
    std::string file_id;
};
struct ShareFile {
    std::string share_id;
    std::string file_id;
};
using DownloadSource = std::variant<WorkspaceFile, ShareFile>;

const std::string& source_file_id(const DownloadSource& source);
// Workspace { workspace_id: "W1", file_id: "F1" }
std::string source_debug_text(const DownloadSource& source);

// A failure without an answer of the service: "Failed to send file download request", "Failed to
// read response body" (both with the client's error as cause) or the time-limit message.
struct DownloadFailure {
    std::string message;
    std::optional<std::string> cause;
};

using ChunkError = std::variant<api::ZorvApiError, AuthPollError, DownloadFailure>;

// "API error {code}: {text}", the AuthPollError text, or the message followed by its cause.
std::string chunk_error_text(const ChunkError& error);

using ChunkResult = tl::expected<std::string, ChunkError>;

// How a caller that fetches chunk after chunk takes the bytes in.
struct ChunkIntake {
    // The previous chunk's bytes handed back: the body is read into their storage, so that one
    // allocation serves the whole file.
    std::string buffer;
    // Sees the bytes of the range asked for received so far, each time more arrived, so that
    // they can be written out while the rest is still on the way. Only an answer that is exactly
    // that range (206 with a Content-Range from its start) is shown, and no byte beyond the
    // range's length. Runs on the HTTP client's strand; the view is valid during the call only.
    std::function<void(std::string_view received)> tee;
};

// One ranged GET of "v1.0/workspace/{}/storage/{}/read" (ids escaped as path segments), with
// "start"/"length" in the query and the inclusive Range header when both are given.
rt::Task<ChunkResult> download_workspace_file_content(std::string access_token, std::string workspace_id,
                                                      std::string node_id, std::optional<std::uint64_t> start,
                                                      std::optional<std::uint64_t> length, ChunkIntake intake = {});
// The share twin; a download token, when given, goes into the query as "token".
rt::Task<ChunkResult> download_share_file_content(std::string access_token, std::string share_id, std::string node_id,
                                                  std::optional<std::uint64_t> start,
                                                  std::optional<std::uint64_t> length,
                                                  std::optional<std::string> download_token, ChunkIntake intake = {});

// Chunk `chunk_index` of the file within kChunkTimeLimit (measured on the API context's clock).
// A body of another length than asked for is returned as it is, with a warning.
rt::Task<ChunkResult> download_file_chunk(std::string access_token, DownloadSource source, std::uint64_t file_size,
                                          std::uint64_t chunk_index, ChunkIntake intake = {});

}  // namespace quilta::storage
