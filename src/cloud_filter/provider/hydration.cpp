/*
 * Answers a read of a placeholder by finding the file's row, choosing where its content comes from
 * and writing that content into the request's ticket. fetch_data drives this: it loads the row,
 * registers a cancellation token for the path, then streams a staged local copy or awaits
 * run_network_fetch, where a TicketSink passes chunks on as they download. The helpers report
 * trouble as a ProviderError; fetch_data turns it into the outcome and, for some kinds, schedules
 * the placeholder's removal. The database connection is released before content moves, and the
 * path's entry is removed once the transfer ends.
 */
#include "cloud_filter/provider/hydration.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/identity.hpp"
#include "cloud_filter/provider/self_heal.hpp"
#include "cloud_filter/provider_state.hpp"
#include "db/helpers/file_nodes.hpp"
#include "db/helpers/settings.hpp"
#include "db/sql.hpp"
#include "db/temp_ids.hpp"
#include "skyvane/tickets.hpp"
#include "state/app_state.hpp"
#include "state/dirty_marks.hpp"

namespace quilta::cloud_filter {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::cloud_filter::hydration");

using skyvane::CallbackFailure;
using skyvane::ProviderError;
using skyvane::ProviderResult;
using Kind = PlaceholderIdentity::Kind;

// What a fetch needs of the file's row, from either table.
struct FileRow {
    bool share = false;
    std::string container_id;
    std::string file_id;
    // Empty when the row has no server id; together with a temporary file_id, fetch_data takes
    // this as content still waiting to be uploaded.
    std::optional<std::string> server_file_id;
    std::string hash;
    std::string hash_algo;
    std::string name;
    // Signed, as the row carries it. Each use clamps a negative value to 0 before the cast, since
    // -1 would become the largest unsigned 64-bit number.
    std::int64_t size = 0;
};

template <class Row>
FileRow file_row(const Row& r, bool share, const std::string& container_id) {
    return FileRow{share, container_id, r.file_id, r.server_file_id, r.hash, r.hash_algo, r.name, r.size};
}

ProviderResult<FileRow> load_file_row(db::DbConnection& conn, const PlaceholderIdentity& identity) {
    // Only a row confirmed absent is "not found"; a failing query is a query error.
    auto missing = [](const Error& e, std::string text) {
        // fetch_data hands a NotFound to the self-heal, which may delete the placeholder, so a
        // passing database failure must not look like one.
        return db::is_not_found(e) ? ProviderError::not_found(std::move(text)) : ProviderError::db_query(e);
    };
    if (identity.kind == Kind::WorkspaceFile) {
        auto row = db::load_workspace_file_by_file_id(conn, identity.id);
        if (!row) return tl::unexpected(missing(row.error(), "wsfile:" + identity.id));
        return file_row(*row, false, row->workspace_id);
    }
    if (identity.kind == Kind::ShareFile) {
        auto row = db::load_share_file_by_file_id(conn, identity.id);
        if (!row) return tl::unexpected(missing(row.error(), "shfile:" + identity.id));
        return file_row(*row, true, row->share_id);
    }
    // Another identity kind becomes NotFound too, so fetch_data answers InvalidRequest and leaves
    // the placeholder to the self-heal.
    return tl::unexpected(ProviderError::not_found(
        fmt::format("fetch_data on non-file identifier: {}", log_placeholder_identity(identity))));
}

std::string os_error(int err) { return std::strerror(err); }

// Best effort: the result is dropped, so a failed report does not end a transfer.
void report_progress(const skyvane::Ticket& ticket, std::uint64_t total, std::uint64_t completed) {
    (void)skyvane::report_provider_progress(ticket.connection_key, ticket.transfer_key, static_cast<std::int64_t>(total),
                                            static_cast<std::int64_t>(completed));
}

// The file descriptor, closed on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly `n` bytes at `offset`; an interrupted read is retried.
tl::expected<void, std::string> read_exact(int fd, char* out, std::uint64_t n, std::uint64_t offset) {
    std::uint64_t got = 0;
    while (got < n) {
        // pread may return fewer bytes than asked, so the loop asks for the rest: for 8192 bytes,
        // a first read of 5000 is followed by one for 3192 at offset + 5000.
        auto r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(os_error(errno));
        }
        if (r == 0) return tl::unexpected(std::string("failed to fill whole buffer"));
        got += static_cast<std::uint64_t>(r);
    }
    return {};
}

storage::DownloadRequest download_request(const FileRow& row) {
    // file_id stands in only for a row without a server id. value_or returns a temporary, which
    // the const reference keeps alive to the end of the function.
    const auto& id = row.server_file_id.value_or(row.file_id);
    storage::DownloadSource source = row.share ? storage::DownloadSource{storage::ShareFile{row.container_id, id}}
                                               : storage::DownloadSource{storage::WorkspaceFile{row.container_id, id}};
    return storage::DownloadRequest{std::move(source), row.hash, row.name,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0))};
}

// `app` is held by the caller for as long as the download runs.
storage::DownloadAuth download_auth(const state::AppState* app, const HydrationOptions& options) {
    return storage::DownloadAuth{
        [app]() -> std::optional<std::string> {
            // The session is asked each time a token is wanted, so one renewed during a long
            // download is picked up.
            if (auto s = app->get_auth_session()) return s->access_token;
            return std::nullopt;
        },
        [refresh = options.refresh](std::string rejected) -> rt::Task<storage::RefreshOutcome> {
            // This lambda is a coroutine that reads `refresh` from its own closure, so the
            // DownloadAuth holding it must live until the task has finished.
            if (!refresh) co_return storage::RefreshOutcome::Failed;
            co_return co_await refresh(std::move(rejected));
        }};
}

rt::Task<ProviderResult<void>> run_network_fetch(ProviderState& state, const skyvane::Request<cf::FetchDataParams>& r,
                                                 const FileRow& row, const rt::CancellationToken& token,
                                                 const HydrationOptions& options) {
    const auto& app = state.app().state;
    // Being signed out is reported as DbUnavailable as well: fetch_data answers that with a plain
    // failure, and schedule_self_heal ignores it, so no placeholder is removed for it.
    if (!app || !app->get_auth_session()) co_return tl::unexpected(ProviderError::db_unavailable());
    const auto cache_dir = base::resolve_local_data_path("cloud_filter_downloads");
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));

    auto sink = std::make_shared<TicketSink>(r.ticket(), token, size, row.hash, row.hash_algo);
    auto auth = download_auth(app.get(), options);
    auto* cache = options.cache ? options.cache : &storage::DownloadCacheState::process();
    // Named, not a temporary inside the co_await expression (g++ 12 would destroy it twice and
    // free the sink while the download still writes through it).
    auto write_chunk = [sink](std::uint64_t offset, std::string_view bytes) { return (*sink)(offset, bytes); };
    // Reported as bytes arrive, not only once a chunk is in: what renews the ticket's time-out.
    auto arrived = [ticket = r.ticket(), size, last = std::make_shared<std::atomic<std::uint64_t>>(0)](
                       std::uint64_t received) {
        // With the last report at 0, 10000 received bytes are passed over, 20000 are reported, and
        // the next report waits for 36384. The exchange lets just one of several simultaneous
        // callers report a step; the shared counter keeps copies of this callback in agreement.
        auto before = last->load();
        if (received < before + kArrivalStep || !last->compare_exchange_strong(before, received)) return;
        report_progress(ticket, size, received);
    };
    auto download = storage::stream_download(std::move(auth), download_request(row), cache_dir, write_chunk, {}, cache,
                                             arrived);
    auto raced = co_await rt::race(token, std::move(download));
    // An empty result means the token won the race. The token is asked again because a cancel can
    // land just as the download ends, and a sink that stopped for it sets no flag.
    if (!raced || token.is_cancelled()) co_return tl::unexpected(ProviderError::cancelled());
    auto& downloaded = *raced;
    if (!downloaded) {
        const auto& error = downloaded.error();
        // An error raised by the sink comes back as a download error, so its flags are asked
        // before the error's kind. Cancelled without a fired token is how fetch_data recognises a
        // failed ticket write.
        if (sink->invalidated()) {
            logger.info("run_network_fetch: ticket invalidated mid-write — treating as cancellation",
                        {log::Field{"error", error.message}});
            co_return tl::unexpected(ProviderError::cancelled());
        }
        if (sink->stale()) {
            // The placeholder stands for an older version: the container's next listing brings
            // the current one, which a later read fills whole.
            logger.warn("run_network_fetch: the service holds another version of this file than its placeholder — not filled; "
                        "its container is listed again",
                        {log::Field{"error", error.message}, log::Field{"path", r.full_path()}});
            app->dirty_marks->mark_container_dirty(row.share ? state::share_key(row.container_id)
                                                             : state::workspace_key(row.container_id));
            co_return tl::unexpected(ProviderError::download_failed(error.message));
        }
        if (error.kind == storage::DownloadErrorKind::Gone) {
            logger.warn("run_network_fetch: remote node gone (404/410) — treating as stale placeholder",
                        {log::Field{"error", error.message}});
            co_return tl::unexpected(ProviderError::remote_gone(error.message));
        }
        co_return tl::unexpected(ProviderError::download_failed(error.message));
    }
    const auto start = static_cast<std::uint64_t>(r.params.required_file_offset);
    const auto end = start + static_cast<std::uint64_t>(r.params.required_length);
    // Nothing passed through the sink when a complete cached copy was used, or when the file is
    // empty, so the requested range is streamed from the returned path. Otherwise the sink has
    // already written the content and only the closing report is left.
    if (sink->transferred() == 0) co_return stream_to_ticket(*downloaded, r.ticket(), start, end, size, token);
    report_progress(r.ticket(), size, sink->transferred());
    co_return ProviderResult<void>{};
}

}  // namespace

// ---- writing into the ticket ------------------------------------------------------------------

TicketSink::TicketSink(skyvane::Ticket ticket, rt::CancellationToken token, std::uint64_t total, std::string hash,
                       std::string hash_algo)
    : ticket_(ticket), token_(std::move(token)), total_(total), hash_(base::lower_ascii(hash)) {
    // Only a hash that is a digest of its algorithm can be checked.
    digest_ = state::ContentDigest::named(hash_algo);
    // An empty hash passes this test, so it is the length comparison that rejects it. Without a
    // usable digest the bytes are written unchecked.
    const bool hex = std::all_of(hash_.begin(), hash_.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (digest_ && (!hex || hash_.size() != digest_->hex_length())) digest_.reset();
}

tl::expected<void, std::string> TicketSink::operator()(std::uint64_t offset, std::string_view bytes) {
    // transferred_ counts the bytes already written, so equality means this chunk follows the last
    // one without a gap. The hash is compared before the chunk that reaches total_ is written: for
    // 10 MiB in 4 MiB chunks, those at 0 and 4 MiB go straight in, and the one at 8 MiB waits
    // until the hash agrees.
    if (digest_ && offset == transferred_) {
        digest_->update(bytes);
        if (offset + bytes.size() >= total_) {
            auto got = digest_->hex();
            digest_.reset();
            if (got != hash_) {
                stale_ = true;
                return tl::unexpected(fmt::format("the content at the service is not the version of this file's row "
                                                  "(hash {}, the service's bytes {})",
                                                  hash_.substr(0, 12), got.substr(0, 12)));
            }
        }
    } else {
        digest_.reset();  // out of order: nothing can be told
    }
    // A chunk of 2.5 MiB goes out as 1, 1 and 0.5 MiB, with the token looked at before each slice,
    // so a cancel need not wait for the whole chunk.
    for (std::uint64_t pos = 0; pos < bytes.size(); pos += kTransferSlice) {
        if (token_.is_cancelled()) return tl::unexpected(std::string("cancelled"));
        const auto n = std::min<std::uint64_t>(kTransferSlice, bytes.size() - pos);
        const auto at = static_cast<std::int64_t>(offset + pos);
        auto written = skyvane::execute_transfer_data(
            ticket_, 0, cf::status::kSuccess,
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + pos), n), at, static_cast<std::int64_t>(n));
        if (!written) {
            invalidated_ = true;
            return tl::unexpected(fmt::format("write_at({}): {}", at, written.error().text()));
        }
        transferred_ += n;
        // True from 16 MiB after the last report, so the sixteenth full slice triggers one.
        // Measuring a distance, not a multiple, still works once a short slice has put the total
        // off the 1 MiB grid.
        if (transferred_ - last_report_ > kProgressStep - 1) {
            last_report_ = transferred_;
            report_progress(ticket_, total_, transferred_);
        }
    }
    return {};
}

ProviderResult<void> stream_to_ticket(const fs::path& path, const skyvane::Ticket& ticket, std::uint64_t start,
                                      std::uint64_t end, std::uint64_t file_size, const rt::CancellationToken& token) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return tl::unexpected(ProviderError::download_failed(fmt::format("Open cache {}: {}", path.string(), os_error(errno))));
    // The reads below use pread and do not depend on this position; the call turns away an offset
    // the file does not accept, such as one that is negative as off_t.
    if (::lseek(file.fd, static_cast<off_t>(start), SEEK_SET) < 0)
        return tl::unexpected(ProviderError::download_failed(fmt::format("Seek: {}", os_error(errno))));

    const std::uint64_t total = end > start ? end - start : 0;
    std::uint64_t done = 0;
    std::vector<char> buffer(kTransferSlice);
    for (std::uint64_t pos = start; pos < end;) {
        if (token.is_cancelled()) return tl::unexpected(ProviderError::cancelled());
        std::uint64_t n = std::min<std::uint64_t>(end - pos, kTransferSlice);
        // Rounded down to 4096 unless the slice reaches the end of the file. For 0..10000 of a
        // 20000-byte file the first slice is 8192; the remaining 1808 round to 0 and the call
        // fails below. So the range's length must be a multiple of 4096, or the range must run to
        // the end of the file.
        if (pos + n < file_size) n -= n % kTransferAlignment;
        if (n == 0)
            return tl::unexpected(ProviderError::download_failed(
                fmt::format("Cannot align write at offset {} (remaining {})", pos, end - pos)));
        if (auto read = read_exact(file.fd, buffer.data(), n, pos); !read)
            return tl::unexpected(ProviderError::download_failed("Read cache: " + read.error()));
        auto written = skyvane::execute_transfer_data(ticket, 0, cf::status::kSuccess,
                                                      std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), n),
                                                      static_cast<std::int64_t>(pos), static_cast<std::int64_t>(n));
        if (!written) {
            logger.info("stream_to_ticket: write_at failed — treating as cancellation",
                        {{"error", written.error().text()}, {"offset", pos}});
            return tl::unexpected(ProviderError::cancelled());
        }
        pos += n;
        done += n;
        // Only the last slice can be shorter than 1 MiB, so `done` meets the multiples of 16 MiB
        // exactly; the report after the loop covers the rest.
        if (done % kProgressStep == 0) report_progress(ticket, total, done);
    }
    report_progress(ticket, total, done);
    return {};
}

// ---- the operations ---------------------------------------------------------------------------

rt::Task<tl::expected<fs::path, std::string>> fetch_current_content(const state::AppState& app,
                                                                   PlaceholderIdentity identity,
                                                                   HydrationOptions options) {
    if (!app.get_auth_session()) co_return tl::unexpected(std::string("not signed in"));
    std::optional<FileRow> row;
    {
        auto conn = app.get_db_connection();
        if (!conn) co_return tl::unexpected(std::string("no database connection"));
        auto loaded = load_file_row(*conn, identity);
        if (!loaded) co_return tl::unexpected(loaded.error().message());
        row = std::move(*loaded);
    }
    auto* cache = options.cache ? options.cache : &storage::DownloadCacheState::process();
    // The sink is empty, so no ticket is involved and the result is the cached file. download_auth
    // keeps a bare pointer to `app`, which the caller must keep alive until this task ends.
    auto download = storage::stream_download(download_auth(&app, options), download_request(*row),
                                             base::resolve_local_data_path("cloud_filter_downloads"), {}, {}, cache);
    auto downloaded = co_await std::move(download);
    if (!downloaded) co_return tl::unexpected(downloaded.error().message);
    co_return std::move(*downloaded);
}

rt::Task<skyvane::Outcome> fetch_data(ProviderState& state, const skyvane::Request<cf::FetchDataParams>& r,
                                      const HydrationOptions& options) {
    const auto identity = parse_placeholder_identity_blob(r.identity_blob());
    const auto kind = log_placeholder_identity(identity);
    const auto start = static_cast<std::uint64_t>(r.params.required_file_offset);
    const auto end = start + static_cast<std::uint64_t>(r.params.required_length);
    logger.info("fetch_data", {{"kind", kind}, {"range", fmt::format("{}..{}", start, end)}});
    const auto& path = r.full_path();

    rt::CancellationToken token;
    ProviderResult<void> result;
    bool registered = false;
    {
        std::optional<FileRow> row;
        std::optional<fs::path> staged;
        {
            std::optional<db::DbConnection> conn;
            if (state.app().state) conn = state.app().state->get_db_connection();
            if (!conn) {
                result = tl::unexpected(ProviderError::db_unavailable());
            } else if (!db::load_setting_value(*conn, db::kInitialSyncCompleteKey)) {
                // Asked before the row is looked up: in a database not filled yet a missing row
                // proves nothing, and a NotFound could cost the placeholder.
                logger.info("fetch_data deferred — initial sync not complete", {{"path", path}});
                result = tl::unexpected(ProviderError::initial_sync_incomplete());
            } else if (auto loaded = load_file_row(*conn, identity); !loaded) {
                result = tl::unexpected(loaded.error());
            } else {
                row = std::move(*loaded);
            }
        }  // the connection goes back to the pool before any content moves
        // With no server id and a temporary file_id, the service cannot supply this content yet,
        // so it has to come from the copy staged for upload.
        if (row && !row->server_file_id && db::is_temp_id(row->file_id)) {
            auto copy = base::resolve_local_data_path("uploads") / (row->file_id + ".tmp");
            std::error_code ec;
            if (!fs::is_regular_file(copy, ec)) {
                result = tl::unexpected(ProviderError::mutation_failed(
                    fmt::format("upload still in flight for {} (staged copy missing)", row->file_id)));
                // Emptying the row skips the transfer below, which would otherwise overwrite this
                // error.
                row.reset();
            } else {
                logger.info("fetch_data: serving staged upload content", {{"file_id", row->file_id}});
                staged = std::move(copy);
            }
        }
        if (row) {
            // Registered before any bytes move, so that a cancel can find the token. This also
            // cancels an older fetch of the same path.
            state.fetches()->insert(path, token, r.info.transfer_key);
            registered = true;
            const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(row->size, 0));
            // The staged copy serves just the requested range, while a download writes the file
            // from its beginning, whatever range was asked for.
            if (staged) result = stream_to_ticket(*staged, r.ticket(), start, end, size, token);
            else result = co_await run_network_fetch(state, r, *row, token, options);
        }
    }
    // The token goes along so that a newer fetch which has taken over the path's entry keeps it.
    if (registered) state.fetches()->remove(path, token);
    if (result) co_return skyvane::Outcome{};

    const auto& error = result.error();
    switch (error.kind()) {
        case ProviderError::Kind::Cancelled:
            if (token.is_cancelled()) {
                // The system (or a newer fetch of the same file) withdrew the request: no answer.
                logger.info("fetch_data cancelled by OS — suppressing failure report", {{"kind", kind}});
                co_return skyvane::Outcome{};
            }
            // A write into the ticket failed: the reader still waits for an answer.
            logger.warn("fetch_data: ticket write failed — answering with a failure", {{"kind", kind}, {"path", path}});
            co_return skyvane::failed(CallbackFailure::Unsuccessful);
        case ProviderError::Kind::IdentityParse:
        case ProviderError::Kind::DbUnavailable:
        case ProviderError::Kind::NotFound:
        case ProviderError::Kind::RemoteGone:
            logger.warn("fetch_data: stale placeholder — answering with a failure",
                        {{"error", error.message()}, {"kind", kind}, {"path", path}});
            // DbUnavailable shares this branch, but schedule_self_heal drops it and the reader
            // gets Unsuccessful instead of InvalidRequest. shared_from_this keeps the state alive
            // for the pool and requires that a shared_ptr owns it.
            schedule_self_heal(state.shared_from_this(), path, error);
            co_return skyvane::failed(error.kind() == ProviderError::Kind::DbUnavailable ? CallbackFailure::Unsuccessful
                                                                                         : CallbackFailure::InvalidRequest);
        default:
            // An unfinished first sync, a failed download and a missing staged copy end here: the
            // placeholder is kept, and the error itself decides the failure code.
            logger.error("fetch_data failed", {{"error", error.message()}, {"kind", kind}});
            co_return skyvane::failed(error);
    }
}

// The transfer key goes with the path, so a cancel meant for a replaced fetch leaves its successor
// running. Finding no match is ordinary, for instance when the fetch has just finished, so the
// result is dropped.
rt::Task<void> cancel_fetch_data(ProviderState& state, const skyvane::Request<cf::CancelFetchDataParams>& r) {
    const auto info = skyvane::cancel_fetch_data_info(r.params);
    logger.info("cancel_fetch_data",
                {{"path", r.full_path()},
                 {"info", fmt::format("CancelFetchData {{ timeout: {}, user_cancelled: {}, file_range: {} }}",
                                      info.timeout, info.user_cancelled, info.file_range())}});
    (void)state.fetches()->cancel(r.full_path(), r.info.transfer_key);
    logger.info("cancel_fetch_data: token fired", {{"path", r.full_path()}});
    co_return;
}

}  // namespace quilta::cloud_filter
