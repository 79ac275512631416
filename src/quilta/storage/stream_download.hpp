// Fetching a whole file into the download cache chunk by chunk, handing every range to an
// optional sink as it arrives: a complete cached copy of the same version is used instead of the
// network, one download per cache file runs at a time, the cache is kept small, content goes to a
// partial file published under the final name only at the exact size, a failed chunk is
// classified (gone, refused, other) and a rejected token is refreshed once.
//
//   DownloadAuth auth{[&] { return session.access_token(); }, [&](std::string t) { return session.refresh(t); }};
//   auto path = co_await stream_download(auth, request, cache_dir, sink);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quilta/storage/download.hpp"
#include "quilta/storage/download_cache.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quilta::storage {

struct DownloadRequest {
    DownloadSource source;
    std::string hash;       // names the version in the cache; empty: the cache is bypassed
    std::string name;       // only its extension is used
    std::uint64_t size = 0;
};

enum class DownloadErrorKind {
    Other = 0,
    Gone = 1,     // the file no longer exists at the service
    Refused = 2,  // the service refused the file for a reason other than the credentials
};

struct DownloadError {
    std::string message;
    DownloadErrorKind kind = DownloadErrorKind::Other;
};

// Receives each range at its offset in the file; an error text stops the download.
using ChunkSink = std::function<tl::expected<void, std::string>(std::uint64_t offset, std::string_view bytes)>;
// Receives the number of bytes received so far.
using ProgressCallback = std::function<void(std::uint64_t received)>;

enum class RefreshOutcome { Refreshed, SessionExpired, Failed };

// The login session as the download needs it: the current access token, and the refresh to run
// once after the service rejected one. The refresh is given the token that was rejected, so a
// refresh that another task already made is not made again.
struct DownloadAuth {
    std::function<std::optional<std::string>()> current_access_token;
    std::function<rt::Task<RefreshOutcome>(std::string rejected)> refresh_after_rejection;
};

// The process-wide bookkeeping of the cache: the sweep gate and the in-flight registry (cache
// path -> the lock that serialises downloads of that file). The registry mutex is held only to
// look up, insert or remove.
class DownloadCacheState {
public:
    static DownloadCacheState& process();

    SweepGate sweep_gate;

    // The entry for `path`, created when missing.
    std::shared_ptr<rt::AsyncMutex> enter(const std::filesystem::path& path);
    // Drops `mine` and removes the entry when no other download refers to it.
    void leave(const std::filesystem::path& path, std::shared_ptr<rt::AsyncMutex>& mine);
    std::size_t entries() const;
    // Downloads holding or waiting for the entry of `path`.
    std::size_t users(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<rt::AsyncMutex>> entries_;
};

// A ZorvApiError with a status that is 403, or 401 with an API code above 0 that is not an
// authentication code.
bool is_refusal_error(const ChunkError& error);

// Refused, Gone (API code 132102, status 404 or 410) or Other, with `message`.
DownloadError classify_download_error(const ChunkError& error, std::string message);

// `progress` hears of each chunk once it is in; `arriving`, of the bytes of a chunk as they arrive
// (on the HTTP client's strand), so that a slow chunk still shows signs of life.
// The cache file path on success. Without a hash the file is fetched into a name of its own that
// no later request can hit.
rt::Task<tl::expected<std::filesystem::path, DownloadError>> stream_download(
    DownloadAuth app, DownloadRequest request, std::filesystem::path cache_dir, ChunkSink sink = {},
    ProgressCallback progress = {}, DownloadCacheState* state = nullptr, ProgressCallback arriving = {});

}  // namespace quilta::storage
