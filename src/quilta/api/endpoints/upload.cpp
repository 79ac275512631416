/*
 * Carries out a chunked upload: create a session, send chunks, complete it and query its status.
 * ChunkBody lays out the whole multipart form in one mapped buffer, so a caller can write the
 * chunk's bytes straight into place and fill in the hash afterwards. Buffers recycles those
 * mappings between chunks, and shared ownership lets a request hold a mapping after its ChunkBody
 * is gone. The order for a chunk is construct, fill bytes(), set_hash(), then upload_chunk().
 */
#include "quilta/api/endpoints/upload.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include <fmt/format.h>

#include "base/log.hpp"
#include "quilta/api/endpoints/encode.hpp"

namespace quilta::api {
namespace {
const log::Logger logger("quilta_desktop_lib::api::upload");

// Logs API errors alone; other failures pass without a line here, and the callers return the error
// in both cases.
void warn_api_error(const log::Span& span, const char* message, const ApiCallError& e) {
    if (const auto* api = e.api()) logger.warn(span, message, {{"error_code", api->code}, {"error_text", api->text}});
}

// Name and value are inserted as they are, with no escaping, so the name must be plain text such
// as the literals used below.
std::string text_part(std::string_view boundary, std::string_view name, std::string_view value) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
}

}  // namespace

std::string upload_session_path(std::string_view session_id, std::string_view action) {
    return fmt::format("v1.0/upload/{}/{}/", encode_path_segment(session_id), action);
}

std::string upload_session_form(std::uint64_t size, std::string_view name, std::string_view hash,
                                std::string_view hash_algo, const std::optional<std::string>& org) {
    std::vector<std::pair<std::string, std::string>> pairs{
        {"size", std::to_string(size)}, {"name", std::string(name)}, {"hash", std::string(hash)}, {"hash_algo", std::string(hash_algo)}};
    // Without an org the key is left out altogether; a present but empty one is sent as "org=".
    if (org) pairs.emplace_back("org", *org);
    return form_urlencode(pairs);
}

rt::Task<ApiResult<CreateUploadResponse>> create_upload_session(std::string access_token, std::uint64_t size,
                                                                std::string name, std::string hash,
                                                                std::string hash_algo, std::optional<std::string> org) {
    const std::string path = "v1.0/upload";
    log::Span span("create_upload_session", {{"endpoint", path}, {"size", size}, {"name", name}, {"hash", hash},
                                             {"hash_algo", hash_algo}, {"org", org ? *org : std::string()}});
    auto builder = build_api_request(path, "POST");
    builder.header("accept", "application/json");
    builder.body(upload_session_form(size, name, hash, hash_algo, org), "application/x-www-form-urlencoded");
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<CreateUploadResponse>(std::move(builder));
    if (!answer) warn_api_error(span, "Failed to create upload session", answer.error());
    co_return answer;
}

// Anonymous pages of at least `capacity` bytes, `size` of them in use.
struct ChunkBody::Pages {
    static constexpr std::size_t kPage = 4096;
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    // Whole pages: what the mapping holds anyway, and room for the next chunk's longer order.
    explicit Pages(std::size_t want) : capacity((std::max<std::size_t>(want, 1) + kPage - 1) / kPage * kPage) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data = static_cast<char*>(p);
    }
    ~Pages() { ::munmap(data, capacity); }
    // A copy would unmap the same pages a second time.
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    // Does not check the room left: the caller must have asked for enough capacity beforehand.
    void append(std::string_view s) {
        std::memcpy(data + size, s.data(), s.size());
        size += s.size();
    }
};

// Frees the idle buffers alone. Those still lent out are freed by their own deleter, which finds
// the weak reference expired. No lock is needed, since give() runs only while a shared owner holds
// this object.
ChunkBody::Buffers::~Buffers() {
    for (Pages* p : free_) delete p;
}

std::size_t ChunkBody::Buffers::kept() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

// Takes the first idle buffer that is large enough, not the best fitting one, and maps a new one
// when none fits. `self` must be the shared pointer to this same object, because the deleter
// returns the pages through it.
std::shared_ptr<ChunkBody::Pages> ChunkBody::Buffers::take(const std::shared_ptr<Buffers>& self, std::size_t capacity) {
    Pages* pages = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if ((*it)->capacity < capacity) continue;
            pages = *it;
            free_.erase(it);
            break;
        }
    }
    // Runs after the lock is released, so mapping memory does not hold up other threads.
    if (!pages) pages = new Pages(capacity);
    pages->size = 0;
    // The last owner may be a request ending on any thread, after the upload that made it.
    return std::shared_ptr<Pages>(pages, [weak = std::weak_ptr<Buffers>(self)](Pages* p) {
        if (auto buffers = weak.lock()) return buffers->give(p);
        delete p;
    });
}

// Keeps at most keep_ idle buffers; a surplus one is unmapped below, outside the lock.
void ChunkBody::Buffers::give(Pages* pages) {
    {
        std::lock_guard lock(mutex_);
        if (free_.size() < keep_) {
            free_.push_back(pages);
            return;
        }
    }
    delete pages;
}

// Four 16-digit numbers and three dashes make 67 characters, within the 70 that multipart allows.
// A generator per thread needs no locking.
std::string multipart_boundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", rng(), rng(), rng(), rng());
}

// The parts stand in the order size, hash, hash_algo, order, chunk. The hash starts as a run of
// zeros of the planned length, so a digest of that length can later be written without moving the
// chunk.
ChunkBody::ChunkBody(std::uint64_t size, std::int32_t order, std::string_view hash_algo, const std::shared_ptr<Buffers>& buffers)
    : size_(size), order_(order), hash_algo_(hash_algo), hash_(kHashLength, '0'), boundary_(multipart_boundary()) {
    const std::string head = text_part(boundary_, "size", std::to_string(size)) + fmt::format("--{}\r\nContent-Disposition: form-data; name=\"hash\"\r\n\r\n", boundary_);
    const std::string middle = "\r\n" + text_part(boundary_, "hash_algo", hash_algo_) +
                               text_part(boundary_, "order", std::to_string(order)) +
                               fmt::format("--{}\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
                                           "Content-Type: application/octet-stream\r\n\r\n",
                                           boundary_);
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary_);
    // Must count every piece appended below, since append() does not check for room.
    const std::size_t capacity = head.size() + hash_.size() + middle.size() + size + tail.size();
    body_ = buffers ? buffers->take(buffers, capacity) : std::make_shared<Pages>(capacity);
    Pages& b = *body_;
    b.append(head);
    // The head ends right after the blank line of the hash part, so this offset is the first
    // character of the hash value.
    hash_at_ = b.size;
    b.append(hash_);
    b.append(middle);
    bytes_at_ = b.size;
    // Reserves the chunk's place without writing to it; the caller must fill the whole span before
    // sending, or leftover contents go out.
    b.size += size;  // fresh pages read as zeros, kept ones as they were
    b.append(tail);
}

std::span<char> ChunkBody::bytes() { return {body_->data + bytes_at_, static_cast<std::size_t>(size_)}; }
std::span<const char> ChunkBody::bytes() const { return {body_->data + bytes_at_, static_cast<std::size_t>(size_)}; }

// Replaces the hash and shifts what follows by the difference in length: going from 64 to 40
// characters moves the chunk 24 bytes forward in the buffer. A span from bytes() is then out of
// date and must be fetched again. Call this before shared(), because the change is made in the
// same memory a running request would read.
void ChunkBody::set_hash(std::string_view hash) {
    const std::size_t after = hash_at_ + hash_.size();
    const std::size_t size = body_->size - hash_.size() + hash.size();
    if (size > body_->capacity) {
        // Only a digest longer than the one planned for gets here.
        auto grown = std::make_shared<Pages>(size);
        std::memcpy(grown->data, body_->data, hash_at_);
        std::memcpy(grown->data + hash_at_ + hash.size(), body_->data + after, body_->size - after);
        body_ = std::move(grown);
    } else {
        // The tail moves before the new hash is written, as a longer hash would overwrite its
        // first bytes. The ranges may overlap, hence memmove.
        std::memmove(body_->data + hash_at_ + hash.size(), body_->data + after, body_->size - after);
    }
    std::memcpy(body_->data + hash_at_, hash.data(), hash.size());
    body_->size = size;
    // Needs the old length, so it must come before hash_ is reassigned.
    bytes_at_ = bytes_at_ - hash_.size() + hash.size();
    hash_.assign(hash);
}

std::string_view ChunkBody::encoded() const { return {body_->data, body_->size}; }

// Passes on shared ownership with the view, so the mapping lasts as long as the request needs it.
http::SharedBody ChunkBody::shared() const { return {body_, encoded()}; }

// The body is taken by reference, unlike the strings, so the caller must keep it alive while the
// task runs.
rt::Task<ApiVoidResult> upload_chunk(std::string access_token, std::string session_id, const ChunkBody& body) {
    const std::string path = upload_session_path(session_id, "chunk");
    const log::Fields fields{{"endpoint", path}, {"upload_session_id", session_id}, {"size", body.size()},
                             {"hash", body.hash()}, {"hash_algo", body.hash_algo()}, {"order", body.order()}};
    logger.debug("upload_chunk", fields);
    log::Span span("upload_chunk", fields);
    auto builder = build_api_request(path, "POST");
    builder.header("accept", "application/json");
    builder.shared_body(body.shared(), body.content_type());
    builder.bearer_auth(access_token);
    // Chunks get their own time limit, separate from the other calls here.
    builder.timeout(kChunkRequestTimeout);
    auto answer = co_await send_api_call_value(std::move(builder));
    if (!answer) warn_api_error(span, "Failed to upload chunk", answer.error());
    co_return answer;
}

// Sends a POST without a body; the session id in the path says which upload to finish.
rt::Task<ApiVoidResult> upload_complete(std::string access_token, std::string session_id) {
    const std::string path = upload_session_path(session_id, "complete");
    log::Span span("upload_complete", {{"endpoint", path}, {"upload_session_id", session_id}});
    auto builder = build_api_request(path, "POST");
    builder.header("accept", "application/json");
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call_value(std::move(builder));
    if (!answer) warn_api_error(span, "Failed to complete upload", answer.error());
    co_return answer;
}

rt::Task<ApiResult<UploadStatusResponse>> upload_status(std::string access_token, std::string session_id) {
    const std::string path = upload_session_path(session_id, "details");
    log::Span span("upload_status", {{"endpoint", path}, {"upload_session_id", session_id}});
    auto builder = build_json_api_request(path);
    builder.bearer_auth(access_token);
    auto answer = co_await send_api_call<UploadStatusResponse>(std::move(builder));
    if (!answer) warn_api_error(span, "Failed to get upload status", answer.error());
    co_return answer;
}

}  // namespace quilta::api
