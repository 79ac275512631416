// Filling a placeholder file's content when a program reads it (FETCH_DATA): from the staged copy
// of a file not uploaded yet, from a complete copy in the download cache, or from the service
// chunk by chunk into the ticket as the chunks arrive. CANCEL_FETCH_DATA and a newer fetch of the
// same path stop a running fetch; every other failure answers the ticket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_filter/identity.hpp"
#include "quilta/storage/stream_download.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "skyvane/binding.hpp"
#include "skyvane/errors.hpp"
#include "state/digest.hpp"

namespace quilta::state { class AppState; }

namespace quilta::cloud_filter {

class ProviderState;

inline constexpr std::uint64_t kTransferSlice = 1'048'576;    // 1 MiB
inline constexpr std::uint64_t kProgressStep = 16'777'216;    // 16 MiB
// While a chunk of the download arrives, progress is reported at least this often (in bytes), so
// a slow connection that still delivers keeps the reader's ticket alive.
inline constexpr std::uint64_t kArrivalStep = 16'384;  // 16 KiB
inline constexpr std::uint64_t kTransferAlignment = 4'096;

struct HydrationOptions {
    // Refreshes the login after the service rejected `token`; none: the download fails.
    std::function<rt::Task<storage::RefreshOutcome>(std::string token)> refresh;
    // The download bookkeeping (the process-wide one when none).
    storage::DownloadCacheState* cache = nullptr;
};

// Writes [start, end) of a local file into the ticket, in slices of at most 1 MiB; only a slice
// that reaches the end of the file may end off the 4 KiB alignment.
skyvane::ProviderResult<void> stream_to_ticket(const std::filesystem::path& path, const skyvane::Ticket& ticket,
                                               std::uint64_t start, std::uint64_t end, std::uint64_t file_size,
                                               const rt::CancellationToken& token);

// The sink the streaming download writes each chunk through: into the ticket, in 1 MiB slices,
// with a progress report after every 16 MiB. A failed write marks the ticket invalidated.
//
// The bytes come in order from the start. With the content's hash known (the file's row), the
// last of them go into the ticket only once the whole file is seen to be that content: the read
// endpoint serves the service's current version, and a file changed at the service since its row
// was listed would otherwise be filled with the first bytes of another version.
class TicketSink {
public:
    TicketSink(skyvane::Ticket ticket, rt::CancellationToken token, std::uint64_t total, std::string hash = {},
               std::string hash_algo = {});
    tl::expected<void, std::string> operator()(std::uint64_t offset, std::string_view bytes);

    std::uint64_t transferred() const { return transferred_; }
    bool invalidated() const { return invalidated_; }
    // The bytes were not the content the row names: the service's file changed.
    bool stale() const { return stale_; }

private:
    skyvane::Ticket ticket_;
    rt::CancellationToken token_;
    std::uint64_t total_ = 0;
    std::uint64_t transferred_ = 0;
    std::uint64_t last_report_ = 0;
    bool invalidated_ = false;
    std::string hash_;
    std::optional<state::ContentDigest> digest_;
    bool stale_ = false;
};

// The service's current content of the file `identity` names, fetched whole into the download
// cache as a hydration fetches it; the cached copy's path, or why it could not be had.
rt::Task<tl::expected<std::filesystem::path, std::string>> fetch_current_content(const state::AppState& app,
                                                                   PlaceholderIdentity identity,
                                                                   HydrationOptions options = {});

// The FETCH_DATA operation. Success means the ticket has been answered, or the fetch was
// cancelled by the system (which wants no answer).
rt::Task<skyvane::Outcome> fetch_data(ProviderState& state, const skyvane::Request<cf::FetchDataParams>& request,
                                      const HydrationOptions& options = {});
// CANCEL_FETCH_DATA: fires the token of the fetch running for the path.
rt::Task<void> cancel_fetch_data(ProviderState& state, const skyvane::Request<cf::CancelFetchDataParams>& request);

}  // namespace quilta::cloud_filter
