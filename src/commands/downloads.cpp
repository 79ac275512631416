/*
 * Parses, bounds and stores the download concurrency, and works out the large-file slots a value
 * gives. Reading and writing treat the range differently: a stored number outside it is clamped,
 * while a new one is refused and nothing is stored. Both commands reach the table through
 * `connect`, where an unset function and a null table alike count as no database. The bounds and
 * effect commands use no state at all.
 */
#include "commands/downloads.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/settings_table.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::commands {
namespace {

const log::Logger logger("quilta_desktop_lib::commands::downloads");

}  // namespace

std::uint32_t parse_download_concurrency(const std::optional<std::string>& stored) {
    if (!stored) return kDefaultConcurrentDownloads;
    std::string_view text = *stored;
    // One sign is dropped at most: "+7" gives 7, while "++7" fails the digit test and gives the
    // default 5.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kDefaultConcurrentDownloads;
    std::uint64_t value = 0;
    // With digits only, what can still fail is a number over 64 bits. That gives the default 5,
    // not the maximum, whereas "20" is clamped to 8 and "0" to 1.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultConcurrentDownloads;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, kMinConcurrentDownloads, kMaxConcurrentDownloads));
}

ipc::DownloadConcurrencyBounds download_concurrency_bounds() {
    return {kMinConcurrentDownloads, kMaxConcurrentDownloads, kDefaultConcurrentDownloads};
}

ipc::DownloadConcurrencyEffect download_concurrency_effect(std::uint32_t value) {
    // Rounds up without adding first, so a value near the 32-bit limit cannot wrap: 5 gives 1, 6
    // and 8 give 2. The next line lifts the 0 that a value of 0 gives to 1.
    std::uint32_t large = value / kLargeFileDivisor + (value % kLargeFileDivisor != 0 ? 1 : 0);
    return {value, std::max<std::uint32_t>(large, 1)};
}

void register_download_commands(ipc::Dispatcher& dispatcher) {
    dispatcher.handle<ipc::cmd::GetMaxConcurrentDownloads, UserSettings>(
        [](const ipc::CallContext&, std::shared_ptr<UserSettings> settings) -> Result<std::uint32_t> {
            auto table = settings->connect ? settings->connect() : nullptr;
            if (!table) return fail(std::string(kNoDatabaseConnection));
            auto stored = table->load(KEY_MAX_CONCURRENT_DOWNLOADS);
            // A failed read counts as nothing stored, so the caller gets the default and not an
            // error.
            return parse_download_concurrency(stored ? *stored : std::nullopt);
        });
    dispatcher.handle<ipc::cmd::GetMaxConcurrentDownloadsBounds>(
        [](const ipc::CallContext&) { return download_concurrency_bounds(); });
    dispatcher.handle<ipc::cmd::GetDownloadConcurrencyEffect>(
        [](const ipc::CallContext&, std::uint32_t value) { return download_concurrency_effect(value); });
    dispatcher.handle<ipc::cmd::SetMaxConcurrentDownloads, UserSettings>(
        [](const ipc::CallContext&, std::shared_ptr<UserSettings> settings, std::uint32_t value) -> VoidResult {
            // The database is asked for first, so a logged-out caller learns that before the range.
            auto table = settings->connect ? settings->connect() : nullptr;
            if (!table) return fail(std::string(kNoDatabaseConnection));
            if (value < kMinConcurrentDownloads || value > kMaxConcurrentDownloads)
                return fail(fmt::format("Concurrency must be between {} and {}", kMinConcurrentDownloads, kMaxConcurrentDownloads));
            if (auto stored = table->store(KEY_MAX_CONCURRENT_DOWNLOADS, std::to_string(value)); !stored)
                return fail(fmt::format("Failed to save download concurrency: {}", stored.error().message));
            logger.info("Download concurrency changed",
                        {{"max_concurrent", value}, {"large_files", download_concurrency_effect(value).large_files}});
            return {};
        });
}

}  // namespace quilta::commands
