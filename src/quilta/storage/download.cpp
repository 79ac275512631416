#include "quilta/storage/download.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "quilta/api/response.hpp"

namespace quilta::storage {

ChunkRange chunk_range(std::uint64_t file_size, std::uint64_t index) {
    const std::uint64_t start = index * kChunkSize;
    const std::uint64_t left = file_size > start ? file_size - start : 0;
    return ChunkRange{start, std::min(left, kChunkSize)};
}

std::string range_header(const ChunkRange& range) {
    return fmt::format("bytes={}-{}", range.start, range.start + range.length - 1);
}

DownloadStatusError build_download_error(std::uint16_t status, std::string_view body) {
    if (auto envelope = json::decode_text<api::ApiErrorResponse>(body))
        return api::ZorvApiError{std::move(envelope->error), status};
    if (status == 401) return AuthPollError{};
    api::ApiError error;
    if (!body.empty()) {
        error.text = std::string(body);
    } else {
        std::string phrase = api::status_with_reason(status);
        if (phrase == std::to_string(status)) phrase += " <unknown status code>";
        error.text = "File download failed with status " + phrase;
    }
    return api::ZorvApiError{std::move(error), status};
}

}  // namespace quilta::storage
