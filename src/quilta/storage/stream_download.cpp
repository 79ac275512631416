#include "quilta/storage/stream_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "quilta/api/context.hpp"

namespace quilta::storage {
namespace fs = std::filesystem;

namespace {

const log::Logger stream_log("quilta_desktop_lib::storage::stream_download");

using StreamResult = tl::expected<fs::path, DownloadError>;

constexpr std::size_t kWritePiece = 256 * 1024;
// Chunks asked for at once: the next request's round trips overlap the bytes of the one before.
constexpr std::size_t kChunksInFlight = 3;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

tl::unexpected<DownloadError> failure(std::string message) {
    return tl::unexpected(DownloadError{std::move(message), DownloadErrorKind::Other});
}

CacheKind cache_kind(const DownloadSource& source) {
    return std::holds_alternative<ShareFile>(source) ? CacheKind::Share : CacheKind::Workspace;
}

std::uint64_t chunk_count(std::uint64_t size) { return size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0); }

// A file of its own for a download that cannot be cached; the prefix is one no cache name has.
std::string uncached_name(const std::string& file_name) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    std::string name = fmt::format("uncached_{:x}-{}", seed, counter.fetch_add(1));
    std::string ext = fs::path(file_name).extension().string();
    if (ext.size() > 1) {
        std::string clean = sanitize_cache_component(ext.substr(1));
        if (!clean.empty() && clean.find('.') == std::string::npos) name += "." + clean;
    }
    return name;
}

class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() { close(); }

    bool open(const fs::path& path, bool truncate) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Writes all of `bytes` at `offset`; the error text on failure.
    std::optional<std::string> write_all(std::string_view bytes, std::uint64_t offset) {
        return write_at(fd_, bytes, offset);
    }

    static std::optional<std::string> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
        while (!bytes.empty()) {
            ssize_t n = ::pwrite(fd, bytes.data(), std::min<std::size_t>(bytes.size(), kWritePiece),
                                 static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return system_text(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
};

// Writes a chunk's bytes into the partial file while they arrive, in pieces of kWritePiece or
// more, so that the disk works while the rest of the chunk is still on the way. Called on the
// HTTP client's strand; `close` ends it, and nothing is written after that (a late call of an
// abandoned request included). It has a descriptor of its own, so it never writes into one the
// download closed and the system reused. A failed write only stops it: the download writes what
// it did not. A writer made unarmed writes nothing until `arm`: a chunk asked for ahead of the
// one still arriving waits its turn, so the partial file never holds bytes past a gap.
class ChunkWriter {
public:
    ChunkWriter(int fd, std::uint64_t offset, bool armed = true)
        : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), offset_(offset), armed_(armed) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    // `received`: the chunk's bytes so far.
    void write(std::string_view received) {
        std::lock_guard lock(mutex_);
        if (!armed_ || closed_ || fd_ < 0 || received.size() < written_ + kWritePiece) return;
        if (PartFile::write_at(fd_, received.substr(written_), offset_ + written_)) {
            closed_ = true;
            return;
        }
        written_ = received.size();
    }

    // From now on the bytes go out as they arrive, those already in at the next arrival.
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }

    // The bytes written from the offset on; a prefix of the chunk's bytes.
    std::uint64_t close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        return written_;
    }

private:
    std::mutex mutex_;
    int fd_;
    std::uint64_t offset_;
    bool armed_;
    std::uint64_t written_ = 0;
    bool closed_ = false;
};

// A chunk asked for ahead, fetched by a task of its own; shared with that task, which may
// outlive the download.
struct InFlight {
    std::string token;
    std::shared_ptr<ChunkWriter> writer;
    std::atomic<bool> began{false};    // bytes of exactly its range have begun to arrive
    std::optional<ChunkResult> result;  // under Flights::mutex
};

// What the download and its chunks' tasks share: a wake-up for each arrival or end, and the
// token that abandons every chunk still on its way.
struct Flights {
    std::mutex mutex;
    rt::WakeSignal changed;
    rt::CancellationToken abandon;
};

std::string refusal_text(const ChunkError& error) {
    if (const auto* e = std::get_if<api::ZorvApiError>(&error)) {
        auto api_text = fmt::format("API error {}: {}", e->api_error.code, e->api_error.text);
        if (e->http_status) return fmt::format("HTTP {} · {}", *e->http_status, api_text);
        return api_text;
    }
    return chunk_error_text(error);
}

bool is_token_rejection(const ChunkError& error) {
    if (std::holds_alternative<AuthPollError>(error)) return true;
    const auto* e = std::get_if<api::ZorvApiError>(&error);
    return e && api::is_auth_failure_code(e->api_error.code);
}

std::optional<std::string> current_token(const DownloadAuth& app) {
    if (!app.current_access_token) return std::nullopt;
    return app.current_access_token();
}

// One download after its cache file's lock is held.
class Download {
public:
    Download(DownloadAuth& app, const DownloadRequest& request, fs::path cache_path, bool cacheable, ChunkSink& sink,
             ProgressCallback& progress, ProgressCallback& arriving)
        : app_(app), request_(request), cache_path_(std::move(cache_path)), part_path_(partial_path(cache_path_)),
          cacheable_(cacheable), sink_(sink), progress_(progress), arriving_(arriving), chunks_(chunk_count(request.size)) {}

    rt::Task<StreamResult> run() {
        if (!part_.open(part_path_, !cacheable_)) co_return failure("Open .part failed: " + system_text(errno));
        struct stat st {};
        if (::fstat(part_.fd(), &st) != 0) co_return failure("Stat .part failed: " + system_text(errno));
        const std::uint64_t resume =
            cacheable_ ? resume_chunk(static_cast<std::uint64_t>(st.st_size), request_.size, static_cast<bool>(sink_)) : 0;
        const auto offset = static_cast<off_t>(resume * kChunkSize);
        if (::ftruncate(part_.fd(), offset) != 0)
            co_return failure("Truncate .part to chunk boundary failed: " + system_text(errno));
        if (::lseek(part_.fd(), offset, SEEK_SET) < 0)
            co_return failure("Seek .part to resume offset failed: " + system_text(errno));

        stream_log.info("Streaming download starting", {{"target", source_debug_text(request_.source)},
                                                    {"file_size", request_.size},
                                                    {"chunks", chunks_},
                                                    {"resume_from", resume},
                                                    {"streamed", static_cast<bool>(sink_)}});
        std::uint64_t received = resume * kChunkSize;
        next_ = resume;

        for (std::uint64_t i = resume; i < chunks_; ++i) {
            auto flight = co_await next_arrived();
            if (!flight)
                co_return interrupted(i, {fmt::format("Chunk {}/{} has no usable auth token: {}", i, chunks_,
                                                      "not logged in — no auth token available"),
                                          DownloadErrorKind::Other});
            teed_ = flight->writer->close();
            ChunkResult got = std::move(*flight->result);
            std::string bytes;
            if (got) {
                bytes = std::move(*got);
            } else {
                auto recovered = co_await after_failure(i, received, flight->token, got.error());
                if (!recovered) co_return interrupted(i, std::move(recovered.error()));
                bytes = std::move(*recovered);
            }

            if (bytes.size() == request_.size && chunks_ >= 2) {
                if (i != 0) {
                    discard();
                    co_return failure(fmt::format("Chunk {}/{} returned the whole file mid-resume; discarding .part", i,
                                                chunks_));
                }
                stream_log.info("Server returned full file in single chunk, writing all and skipping remaining chunks",
                            {{"file_size", request_.size}});
                stop_flights();
                if (auto e = write_rest(bytes, 0)) co_return failure("Write full-file chunk failed: " + *e);
                if (sink_)
                    if (auto r = sink_(0, bytes); !r) co_return failure("Chunk sink failed: " + r.error());
                break;
            }

            if (auto e = write_rest(bytes, received))
                co_return failure(fmt::format("Write chunk {} failed: {}", i, *e));
            if (sink_)
                if (auto r = sink_(received, bytes); !r) co_return failure("Chunk sink failed: " + r.error());
            received += bytes.size();
            if (progress_) progress_(received);
            spares_.push_back(std::move(bytes));
        }

        stop_flights();
        if (::fsync(part_.fd()) != 0) co_return failure("sync_all failed: " + system_text(errno));
        part_.close();
        if (auto published = publish_partial(part_path_, cache_path_, request_.size); !published)
            co_return failure(published.error().message);
        co_return cache_path_;
    }

    ~Download() { stop_flights(); }

private:
    // Asks for chunk `index` on a task of its own. Its bytes go to the partial file as they arrive
    // only once it is the next chunk to be taken in (`armed`).
    std::shared_ptr<InFlight> ask(std::string token, std::uint64_t index, bool armed) {
        auto flight = std::make_shared<InFlight>();
        flight->token = token;
        const std::uint64_t at = index * kChunkSize;
        flight->writer = std::make_shared<ChunkWriter>(part_.fd(), at, armed);
        std::string buffer;
        if (!spares_.empty()) {
            buffer = std::move(spares_.back());
            spares_.pop_back();
        }
        // Copies only: the request may outlive this download.
        auto tee = [flights = flights_, flight, arriving = arriving_, at](std::string_view received) {
            flight->writer->write(received);
            if (!flight->began.exchange(true)) flights->changed.notify();
            if (arriving) arriving(at + received.size());
        };
        auto fetch = download_file_chunk(std::move(token), request_.source, request_.size, index,
                                         ChunkIntake{std::move(buffer), std::move(tee)});
        rt::spawn_detached(
            api::current_api_context()->executor(),
            [](std::shared_ptr<Flights> flights, std::shared_ptr<InFlight> flight,
               rt::Task<ChunkResult> fetch) -> rt::Task<void> {
                auto got = co_await rt::race(flights->abandon, std::move(fetch));
                if (got) {
                    std::lock_guard lock(flights->mutex);
                    flight->result = std::move(*got);
                }
                flights->changed.notify();
            }(flights_, flight, std::move(fetch)),
            "stream_download chunk");
        return flight;
    }

    // Keeps up to kChunksInFlight chunks asked for. The next is asked for only once the bytes of
    // the newest flow: an answer that is an error or the whole file stops the download before
    // more requests went out.
    void ask_ahead() {
        while (queue_.size() < kChunksInFlight && next_ < chunks_ && (queue_.empty() || queue_.back()->began)) {
            auto token = current_token(app_);
            if (!token) return;
            queue_.push_back(ask(std::move(*token), next_++, queue_.empty()));
        }
    }

    // The next chunk in order once its request ended; none when no token was at hand to ask for it.
    rt::Task<std::shared_ptr<InFlight>> next_arrived() {
        for (;;) {
            ask_ahead();
            if (queue_.empty()) co_return nullptr;
            queue_.front()->writer->arm();
            {
                std::lock_guard lock(flights_->mutex);
                if (queue_.front()->result) {
                    auto flight = std::move(queue_.front());
                    queue_.pop_front();
                    co_return flight;
                }
            }
            co_await flights_->changed.wait();
        }
    }

    // Nothing asked for ahead writes from here on.
    void stop_flights() {
        flights_->abandon.cancel();
        for (auto& flight : queue_) flight->writer->close();
        queue_.clear();
    }

    // Chunk `i`, its bytes written from `at` on as they arrive as far as that went (`teed_`).
    rt::Task<ChunkResult> fetch(std::string token, std::uint64_t i, std::uint64_t at, std::string buffer) {
        // Closed on every way out, an abandoned download included: the request may outlive it.
        struct Closing {
            std::shared_ptr<ChunkWriter> writer;
            ~Closing() { writer->close(); }
        } closing{std::make_shared<ChunkWriter>(part_.fd(), at)};
        // The arrival callback is copied in, as the request may outlive this download.
        ChunkIntake intake{std::move(buffer), [w = closing.writer, arriving = arriving_, at](std::string_view received) {
                               w->write(received);
                               if (arriving) arriving(at + received.size());
                           }};
        auto got = co_await download_file_chunk(std::move(token), request_.source, request_.size, i, std::move(intake));
        teed_ = closing.writer->close();
        co_return got;
    }

    // Writes what the last fetch did not write already of `bytes`, which go at `at`.
    std::optional<std::string> write_rest(std::string_view bytes, std::uint64_t at) {
        const auto done = static_cast<std::size_t>(std::min<std::uint64_t>(teed_, bytes.size()));
        return part_.write_all(bytes.substr(done), at + done);
    }

    // The chunk-error steps: a refusal is final, a rejected token is refreshed and the chunk
    // tried once more, anything else is classified. The bytes of a successful retry, or the error.
    rt::Task<tl::expected<std::string, DownloadError>> after_failure(std::uint64_t i, std::uint64_t at,
                                                                     const std::string& rejected,
                                                                     const ChunkError& error) {
        if (is_refusal_error(error)) {
            stream_log.warn("Server refused this file — not a credential problem, not retrying",
                        {{"chunk_num", i}, {"chunks", chunks_}, {"error", chunk_error_text(error)}});
            co_return tl::unexpected(DownloadError{
                fmt::format("Chunk {}/{} refused by the server: {}", i, chunks_, refusal_text(error)),
                DownloadErrorKind::Refused});
        }
        if (!is_token_rejection(error))
            co_return tl::unexpected(classify_download_error(
                error, fmt::format("Chunk {}/{} download failed: {}", i, chunks_, chunk_error_text(error))));

        stream_log.warn("Auth token rejected mid-download, waiting for a refreshed one", {{"chunk_num", i}, {"chunks", chunks_}});
        std::optional<std::string> reason;
        // Another task may have refreshed while this chunk was on its way: its token is used as it is.
        std::optional<std::string> fresh = current_token(app_);
        if (!fresh || *fresh == rejected) {
            RefreshOutcome outcome = RefreshOutcome::Failed;
            if (app_.refresh_after_rejection) {
                auto refresh = app_.refresh_after_rejection(rejected);
                outcome = co_await std::move(refresh);
            }
            if (outcome == RefreshOutcome::SessionExpired) reason = "session expired — the user must sign in again";
            else if (outcome == RefreshOutcome::Failed) reason = "token refresh failed";
            else {
                fresh = current_token(app_);
                if (!fresh || *fresh == rejected) reason = "token refresh did not yield a different token";
            }
        }
        if (reason)
            co_return tl::unexpected(DownloadError{
                fmt::format("Chunk {}/{} failed: token rejected and not refreshed: {}", i, chunks_, *reason),
                DownloadErrorKind::Other});

        auto retried = co_await fetch(*fresh, i, at, {});
        if (retried) co_return std::move(*retried);
        co_return tl::unexpected(classify_download_error(
            retried.error(),
            fmt::format("Chunk {}/{} download failed after token refresh: {}", i, chunks_, chunk_error_text(retried.error()))));
    }

    // A chunk that failed leaves the partial file for a later resume.
    tl::unexpected<DownloadError> interrupted(std::uint64_t i, DownloadError error) {
        const std::uint64_t kept = i * kChunkSize;
        stream_log.warn("Download interrupted; .part kept for resume",
                    {{"kept_bytes", kept}, {"error", error.message}, {"gone", error.kind == DownloadErrorKind::Gone}});
        error.message += fmt::format(" ({} bytes kept for resume)", kept);
        return tl::unexpected(std::move(error));
    }

    void discard() {
        stop_flights();
        part_.close();
        std::error_code ec;
        fs::remove(part_path_, ec);
    }

    DownloadAuth& app_;
    const DownloadRequest& request_;
    fs::path cache_path_;
    fs::path part_path_;
    bool cacheable_;
    ChunkSink& sink_;
    ProgressCallback& progress_;
    ProgressCallback& arriving_;
    std::uint64_t chunks_;
    PartFile part_;
    std::uint64_t teed_ = 0;
    std::shared_ptr<Flights> flights_ = std::make_shared<Flights>();
    std::deque<std::shared_ptr<InFlight>> queue_;  // in chunk order
    std::uint64_t next_ = 0;                       // the next chunk to ask for
    // Chunks' storage handed back for the next bodies.
    std::vector<std::string> spares_;
};

}  // namespace

DownloadCacheState& DownloadCacheState::process() {
    static DownloadCacheState state;
    return state;
}

std::shared_ptr<rt::AsyncMutex> DownloadCacheState::enter(const fs::path& path) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[path];
    if (!entry) entry = std::make_shared<rt::AsyncMutex>();
    return entry;
}

void DownloadCacheState::leave(const fs::path& path, std::shared_ptr<rt::AsyncMutex>& mine) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second == mine && it->second.use_count() == 2) entries_.erase(it);
    mine.reset();
}

std::size_t DownloadCacheState::entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t DownloadCacheState::users(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    return it == entries_.end() ? 0 : static_cast<std::size_t>(it->second.use_count() - 1);
}

bool is_refusal_error(const ChunkError& error) {
    const auto* e = std::get_if<api::ZorvApiError>(&error);
    if (!e || !e->http_status) return false;
    if (*e->http_status == 403) return true;
    return *e->http_status == 401 && e->api_error.code > 0 && !api::is_auth_failure_code(e->api_error.code);
}

DownloadError classify_download_error(const ChunkError& error, std::string message) {
    DownloadErrorKind kind = DownloadErrorKind::Other;
    if (is_refusal_error(error)) {
        kind = DownloadErrorKind::Refused;
    } else if (const auto* e = std::get_if<api::ZorvApiError>(&error)) {
        if (e->api_error.code == 132102 || e->http_status == 404 || e->http_status == 410) kind = DownloadErrorKind::Gone;
    }
    return DownloadError{std::move(message), kind};
}

rt::Task<StreamResult> stream_download(DownloadAuth app, DownloadRequest request, fs::path cache_dir, ChunkSink sink,
                                  ProgressCallback progress, DownloadCacheState* state, ProgressCallback arriving) {
    DownloadCacheState& cache = state ? *state : DownloadCacheState::process();
    if (auto made = base::make_private_folder(cache_dir); !made)
        co_return failure("Failed to create temp dir: " + made.error().message);

    const auto now = std::chrono::system_clock::now();
    if (cache.sweep_gate.try_begin(now)) sweep_old_cache_files(cache_dir, now);

    const CacheKind kind = cache_kind(request.source);
    const auto name = cache_file_name(kind, source_file_id(request.source), request.hash, request.name);
    if (!name) {
        // Without a hash a cached copy cannot be told from another version of the file.
        stream_log.info("Downloading without the cache: the file has no content hash",
                    {{"target", source_debug_text(request.source)}});
        Download download(app, request, cache_dir / uncached_name(request.name), false, sink, progress, arriving);
        co_return co_await download.run();
    }
    const fs::path cache_path = cache_dir / *name;

    if (check_cached_file(cache_path, request.size)) {
        stream_log.info("Cache hit", {{"path", cache_path.string()}});
        co_return cache_path;
    }

    auto entry = cache.enter(cache_path);
    auto guard = co_await entry->lock();
    StreamResult outcome = cache_path;
    if (check_cached_file(cache_path, request.size)) {
        stream_log.info("Cache hit after waiting for in-flight download", {{"path", cache_path.string()}});
    } else {
        remove_stale_versions(cache_dir, kind, source_file_id(request.source), request.hash);
        Download download(app, request, cache_path, true, sink, progress, arriving);
        outcome = co_await download.run();
    }
    guard.unlock();
    cache.leave(cache_path, entry);
    co_return outcome;
}

}  // namespace quilta::storage
