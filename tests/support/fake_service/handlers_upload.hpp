// Upload sessions of the fake service: "v1.0/upload" creates one, "v1.0/upload/{}/chunk/" takes
// a chunk (a strict multipart form: size, hash, hash_algo, order, then the file part; `size` and
// the chunk's SHA-384 are checked; any order, several at once, a re-send replaces the chunk),
// "…/complete/" assembles the chunks by order and checks the whole file's SHA-384 against the
// creation's (a second completion answers the same), "…/details/" lists the chunks held.
//
// - Chunks are kept as files in a temporary folder of the endpoints, removed with them; the log
//   keeps a chunk body's length and digest only, so large uploads cost no memory.
// - Knobs: sessions answered as expired (10507), the N-th chunk request refused or held until
//   release_held_chunks() (completions too, with `hold_completes`), and the high-water mark of
//   chunk requests in progress at once.
// - Session ids are "us-1", "us-2", ... unless `next_session_ids` names the next ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quilta::fake {

class FakeService;

struct UploadedChunk {
    std::uint64_t size = 0;
    std::string sha384;
    std::filesystem::path file;
};

struct FakeUploadSession {
    std::string id;
    std::uint64_t size = 0;
    std::string name, hash, hash_algo;
    std::optional<std::string> org;
    std::map<std::int32_t, UploadedChunk> chunks;  // by order
    bool completed = false;
    std::uint64_t assembled_size = 0;
    std::string assembled_sha384;
    std::string assembled_sha256;  // what a listing of the placed file names as its "sha256"
    std::filesystem::path assembled;  // the completed file's bytes
};

// One chunk request as the fake saw it.
struct ChunkRequestLog {
    std::string session_id;
    std::int32_t order = 0;
    std::uint64_t body_length = 0;
    std::string body_sha384;    // of the chunk's bytes
    std::string content_type;
    std::optional<std::string> content_length;
    int status = 0;             // what the fake answered
};

struct UploadEndpoints {
    UploadEndpoints();
    ~UploadEndpoints();

    std::mutex mutex;
    std::condition_variable changed;
    std::filesystem::path dir;
    std::map<std::string, FakeUploadSession> sessions;
    std::deque<std::string> next_session_ids;
    std::uint64_t next_id = 1;
    std::set<std::string> expired;  // answered 10507 on chunk, complete and details
    bool expire_all = false;
    std::vector<ChunkRequestLog> chunk_log;

    // The N-th chunk request from now (1 = the next) is refused with this status and code.
    struct Refusal {
        std::uint64_t nth = 0;
        int status = 500;
        std::int64_t code = 1;
        std::string text = "Chunk refused";
        bool every_from_nth = false;
    };
    std::optional<Refusal> refuse;
    // Chunk requests from the N-th on (1 = the next) wait until release_held_chunks().
    std::optional<std::uint64_t> hold_from;
    std::uint64_t chunk_requests = 0;  // counted for refuse and hold
    std::size_t held_now = 0;
    std::uint64_t release_generation = 0;
    int in_flight = 0;
    int high_water = 0;
    std::uint64_t complete_requests = 0;
    // While set, completion requests wait until release_held_chunks() (which clears it).
    bool hold_completes = false;
    std::size_t held_completes_now = 0;
    // Called, with `mutex` held, once a session's chunks were assembled (the storage endpoints
    // take the bytes from there for addfile and update/).
    std::function<void(const FakeUploadSession&)> on_completed;

    // Call without `mutex` held.
    void release_held_chunks();
    // Blocks until `n` chunk requests are held (no time limit: a failure hangs the test runner).
    void wait_held(std::size_t n);
    // With `mutex` held: how many chunk requests logged from index `from` on sent a chunk of
    // `held` (chunk orders by session) again.
    std::size_t sent_again(const std::map<std::string, std::set<std::int32_t>>& held, std::size_t from) const;
};

// Registers the routes and returns their shared state.
std::shared_ptr<UploadEndpoints> install_upload_handlers(FakeService& service);

struct StorageEndpoints;
// Completed sessions hand their assembled bytes to `storage`, whose addfile and update/ place them.
void place_completed_uploads_in(UploadEndpoints& uploads, std::shared_ptr<StorageEndpoints> storage);

// The SHA-384 of a file in lower-case hex.
std::string file_sha384(const std::filesystem::path& path);
// The SHA-384 and the SHA-256 of bytes in lower-case hex.
std::string sha384_of(std::string_view data);
std::string sha256_of(std::string_view data);

}  // namespace quilta::fake
