// Download concurrency: the stored setting, its bounds and what a value means for the two
// download queues (small files, and the far tighter large-file queue).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/records.hpp"

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

inline constexpr std::string_view KEY_MAX_CONCURRENT_DOWNLOADS = "max_concurrent_downloads";
inline constexpr std::uint32_t kMinConcurrentDownloads = 1;
inline constexpr std::uint32_t kMaxConcurrentDownloads = 8;
inline constexpr std::uint32_t kDefaultConcurrentDownloads = 5;
// One large-file slot per this many small-file slots, rounded up.
inline constexpr std::uint32_t kLargeFileDivisor = 5;

// An unsigned decimal (optional leading '+', digits only, within 64 bits) clamped to 1..8;
// anything else, or nothing, gives the default.
std::uint32_t parse_download_concurrency(const std::optional<std::string>& stored);
ipc::DownloadConcurrencyBounds download_concurrency_bounds();
ipc::DownloadConcurrencyEffect download_concurrency_effect(std::uint32_t value);

// get_max_concurrent_downloads (the stored setting as parsed above, or "No database
// connection"), the bounds, the effect of a value, and set_max_concurrent_downloads (1 to 8,
// stored as decimal text).
void register_download_commands(ipc::Dispatcher& dispatcher);

}  // namespace quilta::commands
