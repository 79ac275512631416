// Upload sessions at the service: create one for a file, send its chunks (in any order, several
// at once), complete it, ask which chunks it holds. The callers store the session id and pass
// it back; it goes into the paths as one encoded segment, whatever it holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "quilta/api/http_client.hpp"
#include "quilta/api/response.hpp"
#include "quilta/records/content.hpp"

namespace quilta::api {

using records::CreateUploadResponse;

struct UploadSession {
    std::map<std::string, std::uint64_t> chunks;  // chunk order as text -> the service's value
    static auto describe() { return json::record("UploadSession", json::field("chunks", &UploadSession::chunks)); }
};

struct UploadStatusResponse {
    UploadSession session;
    static auto describe() {
        return json::record("UploadStatusResponse", json::field("session", &UploadStatusResponse::session));
    }
};

// "v1.0/upload/{session}/{action}/" with the session id as one encoded segment.
std::string upload_session_path(std::string_view session_id, std::string_view action);

// size=..&name=..&hash=..&hash_algo=..[&org=..], form-encoded.
std::string upload_session_form(std::uint64_t size, std::string_view name, std::string_view hash,
                                std::string_view hash_algo, const std::optional<std::string>& org);

rt::Task<ApiResult<CreateUploadResponse>> create_upload_session(std::string access_token, std::uint64_t size,
                                                                std::string name, std::string hash,
                                                                std::string hash_algo, std::optional<std::string> org);

// The multipart body of one chunk request, built once with its length known: the fields size,
// hash, hash_algo and order, then the file part "chunk". The chunk's bytes are read straight
// into bytes() and the digest set after; every attempt of the request sends this one buffer.
// The buffer is mapped from the kernel and unmapped with the last copy of the request: the
// allocator's per-thread heaps would keep a freed buffer of several MiB each for reuse, so a
// long upload's resident memory would grow with the threads that ever held one.
class ChunkBody {
    struct Pages;

public:
    static constexpr std::size_t kHashLength = 96;  // SHA-384 in hex

    // Buffers of bodies whose last request ended, handed to the next bodies made with them: fresh
    // pages cost a fault and a clearing each, more than reading a chunk into them does. Keeps at
    // most `keep` and unmaps them when it goes, so what an upload holds ends with it.
    class Buffers {
    public:
        explicit Buffers(std::size_t keep) : keep_(keep) {}
        ~Buffers();
        Buffers(const Buffers&) = delete;
        Buffers& operator=(const Buffers&) = delete;
        std::size_t kept() const;

    private:
        friend class ChunkBody;
        std::shared_ptr<Pages> take(const std::shared_ptr<Buffers>& self, std::size_t capacity);
        void give(Pages* pages);
        mutable std::mutex mutex_;
        std::size_t keep_;
        std::vector<Pages*> free_;
    };

    // A fresh random boundary per body. With `buffers`, a kept buffer is used when one is large
    // enough, and this one is kept there after use; bytes() then holds what it held before.
    ChunkBody(std::uint64_t size, std::int32_t order, std::string_view hash_algo = "sha384",
              const std::shared_ptr<Buffers>& buffers = nullptr);

    std::span<char> bytes();
    std::span<const char> bytes() const;
    // Any length; a digest of kHashLength characters is written in place.
    void set_hash(std::string_view hash);

    std::uint64_t size() const { return size_; }
    std::int32_t order() const { return order_; }
    const std::string& hash() const { return hash_; }
    const std::string& hash_algo() const { return hash_algo_; }
    const std::string& boundary() const { return boundary_; }
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
    // The whole body as sent.
    std::string_view encoded() const;
    // The body for a request, sharing this buffer.
    http::SharedBody shared() const;

private:
    std::uint64_t size_;
    std::int32_t order_;
    std::string hash_algo_;
    std::string hash_;
    std::string boundary_;
    std::shared_ptr<Pages> body_;
    std::size_t hash_at_ = 0;   // where the hash part's content starts
    std::size_t bytes_at_ = 0;  // where the chunk's bytes start
};

// Four random 64-bit numbers in 16 lower-case hex digits each, joined by "-".
std::string multipart_boundary();

inline constexpr std::chrono::seconds kChunkRequestTimeout{300};

rt::Task<ApiVoidResult> upload_chunk(std::string access_token, std::string session_id, const ChunkBody& body);
rt::Task<ApiVoidResult> upload_complete(std::string access_token, std::string session_id);
rt::Task<ApiResult<UploadStatusResponse>> upload_status(std::string access_token, std::string session_id);

}  // namespace quilta::api
