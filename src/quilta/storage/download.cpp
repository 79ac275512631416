/*
 * Reads a stored file's content from the service chunk by chunk and sorts a failed read into one
 * of three error kinds. download_file_chunk starts fetch_chunk as a separate task, which computes
 * the byte range, picks the workspace or share endpoint and ends in read_node_content, where the
 * request is built, sent once and its status judged. The result returns through a mutex-guarded
 * block shared by task and waiter. Two tokens link them: one announces completion, after the
 * result is stored, and the other abandons the request. Bytes may reach the caller earlier through
 * the intake's tee.
 */
#include "quilta/storage/download.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/parse.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/endpoints/activity_poll.hpp"
#include "quilta/api/endpoints/encode.hpp"
#include "quilta/api/rate_limit.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/response.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

namespace quilta::storage {
namespace {

const log::Logger download_log("quilta_desktop_lib::storage::download");

log::Value optional_value(const std::optional<std::uint64_t>& v) {
    if (v) return *v;
    return nullptr;
}

log::Field optional_field(std::string key, const std::optional<std::uint64_t>& v) {
    log::Field f(std::move(key), nullptr);
    f.value = optional_value(v);
    return f;
}

// The body observer that shows `tee` the bytes of an answer that is exactly the range from
// `start`, at most `length` of them. Any other answer (an error, or a 200 with the whole file)
// shows nothing: its bytes are not known to belong at the range's place.
auto range_tee(std::uint64_t start, std::uint64_t length, std::function<void(std::string_view)> tee) {
    // decided and exact live in the closure, so the headers are judged on the first call and the
    // verdict holds for the rest of this answer. The closure belongs to one request; reusing it
    // for another would carry the old verdict over.
    return [start, length, tee = std::move(tee), decided = false, exact = false](
               std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body) mutable {
        if (!decided) {
            decided = true;
            // The dash is part of the match: for start 4194304 the prefix is "bytes 4194304-",
            // which a value beginning "bytes 41943040-" does not match.
            const std::string prefix = fmt::format("bytes {}-", start);
            for (const auto& [name, value] : headers)
                if (name == "content-range") exact = status == 206 && value.rfind(prefix, 0) == 0;
        }
        if (exact) tee(body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), length))));
    };
}

// What tells the two read endpoints apart.
struct ReadTarget {
    const char* span_name;
    const char* container_word;   // path word
    const char* container_field;  // log field holding the container id
    const char* success_message;
};

constexpr ReadTarget kWorkspaceRead{"download_workspace_file_content", "workspace", "workspace_folder_name",
                                    "Workspace file content downloaded successfully"};
constexpr ReadTarget kShareRead{"download_share_file_content", "share", "share_name",
                                "Share file content downloaded successfully"};

// A coroutine: the strings are taken by value so that they live in its frame across suspensions.
// target is a reference and must name one of the constants above; a temporary could be gone after
// the first suspension.
rt::Task<ChunkResult> read_node_content(const ReadTarget& target, std::string access_token, std::string container_id,
                                        std::string node_id, std::optional<std::uint64_t> start,
                                        std::optional<std::uint64_t> length,
                                        std::optional<std::string> download_token, ChunkIntake intake) {
    std::string path = fmt::format("v1.0/{}/{}/storage/{}/read", target.container_word,
                                   api::encode_path_segment(container_id), api::encode_path_segment(node_id));
    std::vector<std::string> parts, logged_parts;
    if (start) parts.push_back(fmt::format("start={}", *start));
    if (length) parts.push_back(fmt::format("length={}", *length));
    // Copied before the token is appended; a later copy would carry the credential into the span's
    // endpoint field.
    logged_parts = parts;
    if (download_token) {
        // The token is a credential: escaped on the wire, never in a log field.
        parts.push_back("token=" + api::form_encode_component(*download_token));
        logged_parts.push_back("token=REDACTED");
    }
    auto joined = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& p : v) out += (out.empty() ? "?" : "&") + p;
        return out;
    };
    const std::string endpoint = path + joined(parts);

    log::Fields span_fields{{"endpoint", path + joined(logged_parts)},
                            {"method", "GET"},
                            {target.container_field, container_id},
                            {"node_id", node_id},
                            optional_field("start", start),
                            optional_field("length", length)};
    // The target is recognised by address, so passing a copy of kShareRead would drop this field.
    if (&target == &kShareRead) span_fields.emplace_back("has_download_token", download_token.has_value());
    log::Span span(target.span_name, std::move(span_fields));

    auto builder = api::build_json_api_request(endpoint);
    builder.bearer_auth(access_token);
    // A length of 0 has no inclusive end: range_header would compute start - 1, which for start 0
    // wraps to 18446744073709551615. The query parameters are sent even then.
    if (start && length && *length > 0) builder.header("Range", range_header(ChunkRange{*start, *length}));
    builder.timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kChunkTimeLimit));
    if (builder.error())
        co_return tl::unexpected(DownloadFailure{"Failed to send file download request", *builder.error()});

    api::http::Request request = builder.request();
    request.body_buffer = std::move(intake.buffer);
    if (intake.tee && start && length && *length > 0) request.body_observer = range_tee(*start, *length, std::move(intake.tee));
    auto sent = co_await api::send_once_observed(std::move(request));
    if (!sent) co_return tl::unexpected(DownloadFailure{"Failed to send file download request", sent.error().text()});
    api::handle_rate_limited_response(*sent);
    const std::uint16_t status = sent->status();

    // A 200 carrying the whole file passes here too and its body is returned in full; fetch_chunk
    // compares the size afterwards.
    if (status >= 200 && status <= 299) {
        auto body = co_await sent->text();
        if (!body) co_return tl::unexpected(DownloadFailure{"Failed to read response body", body.error().text()});
        download_log.debug(span, target.success_message,
                     {{target.container_field, container_id}, {"node_id", node_id}, {"size_bytes", body->size()}});
        co_return std::move(*body);
    }

    download_log.warn(span, "File download failed",
                {{"status_code", status}, {target.container_field, container_id}, {"node_id", node_id}});
    // When the error body cannot be read, an empty view is passed on, and build_download_error
    // falls back to the status alone.
    auto text = co_await sent->text();
    auto error = build_download_error(status, text ? std::string_view(*text) : std::string_view());
    co_return tl::unexpected(std::visit([](auto e) -> ChunkError { return e; }, std::move(error)));
}

}  // namespace

ChunkRange chunk_range(std::uint64_t file_size, std::uint64_t index) {
    const std::uint64_t start = index * kChunkSize;
    // Past the end the subtraction would wrap, hence the test. For 10,000,000 bytes, chunk 2
    // starts at 8,388,608 and has 1,611,392 bytes; chunk 3 starts at 12,582,912 and gets length 0.
    const std::uint64_t left = file_size > start ? file_size - start : 0;
    return ChunkRange{start, std::min(left, kChunkSize)};
}

std::string range_header(const ChunkRange& range) {
    return fmt::format("bytes={}-{}", range.start, range.start + range.length - 1);
}

DownloadStatusError build_download_error(std::uint16_t status, std::string_view body) {
    // The envelope is tried before the 401 test, so a 401 that carries one becomes a ZorvApiError
    // with status 401; a caller reacting to failed authentication must check both forms.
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

// The result refers into source and lasts as long as it does. The lambda's explicit return type
// matters: a deduced one would return a copy, and the reference would dangle.
const std::string& source_file_id(const DownloadSource& source) {
    return std::visit([](const auto& s) -> const std::string& { return s.file_id; }, source);
}

std::string source_debug_text(const DownloadSource& source) {
    if (const auto* w = std::get_if<WorkspaceFile>(&source))
        return fmt::format("Workspace {{ workspace_id: \"{}\", file_id: \"{}\" }}", w->workspace_id, w->file_id);
    const auto& s = std::get<ShareFile>(source);
    return fmt::format("Share {{ share_id: \"{}\", file_id: \"{}\" }}", s.share_id, s.file_id);
}

std::string chunk_error_text(const ChunkError& error) {
    if (const auto* api_error = std::get_if<api::ZorvApiError>(&error)) return api_error->display();
    if (std::holds_alternative<AuthPollError>(error)) return std::string(AuthPollError::kText);
    const auto& failure = std::get<DownloadFailure>(error);
    return failure.cause ? failure.message + ": " + *failure.cause : failure.message;
}

rt::Task<ChunkResult> download_workspace_file_content(std::string access_token, std::string workspace_id,
                                                      std::string node_id, std::optional<std::uint64_t> start,
                                                      std::optional<std::uint64_t> length, ChunkIntake intake) {
    co_return co_await read_node_content(kWorkspaceRead, std::move(access_token), std::move(workspace_id),
                                         std::move(node_id), start, length, std::nullopt, std::move(intake));
}

rt::Task<ChunkResult> download_share_file_content(std::string access_token, std::string share_id, std::string node_id,
                                                  std::optional<std::uint64_t> start,
                                                  std::optional<std::uint64_t> length,
                                                  std::optional<std::string> download_token, ChunkIntake intake) {
    co_return co_await read_node_content(kShareRead, std::move(access_token), std::move(share_id), std::move(node_id),
                                         start, length, std::move(download_token), std::move(intake));
}

namespace {

// source is taken by value, and w and s point into this coroutine's own copy, so they stay valid
// while the download is suspended.
rt::Task<ChunkResult> fetch_chunk(std::string access_token, DownloadSource source, std::uint64_t file_size,
                                  std::uint64_t chunk_index, ChunkIntake intake) {
    const ChunkRange range = chunk_range(file_size, chunk_index);
    // A placeholder that both branches overwrite. A default-constructed ChunkResult would instead
    // be a success with an empty body.
    ChunkResult got = tl::unexpected(DownloadFailure{"not sent", std::nullopt});
    if (const auto* w = std::get_if<WorkspaceFile>(&source)) {
        download_log.info("Downloading workspace file chunk", {{"workspace_id", w->workspace_id},
                                                         {"file_id", w->file_id},
                                                         {"chunk_num", chunk_index},
                                                         {"start", range.start},
                                                         {"length", range.length}});
        got = co_await download_workspace_file_content(std::move(access_token), w->workspace_id, w->file_id,
                                                       range.start, range.length, std::move(intake));
    } else {
        const auto& s = std::get<ShareFile>(source);
        download_log.info("Downloading share file chunk", {{"share_id", s.share_id},
                                                     {"file_id", s.file_id},
                                                     {"chunk_num", chunk_index},
                                                     {"start", range.start},
                                                     {"length", range.length}});
        got = co_await download_share_file_content(std::move(access_token), s.share_id, s.file_id, range.start,
                                                   range.length, std::nullopt, std::move(intake));
    }
    // A mismatch is logged and the body still returned, for example 10,000,000 bytes where
    // 4,194,304 were expected; the caller has to check the size before placing the bytes.
    if (got && got->size() != range.length)
        download_log.warn("Downloaded chunk size differs from expected (server may not support Range)",
                    {{"expected_size", range.length}, {"actual_size", got->size()}, {"chunk_num", chunk_index}});
    co_return got;
}

}  // namespace

rt::Task<ChunkResult> download_file_chunk(std::string access_token, DownloadSource source, std::uint64_t file_size,
                                          std::uint64_t chunk_index, ChunkIntake intake) {
    // The chunk runs as a task of its own so that the limit ends the wait at once; the request
    // is abandoned when the limit expires or this call is dropped.
    struct Shared {
        // Guards result, which the task writes and the waiting call reads. The block is held by
        // shared_ptr because the detached task can outlive this call after a timeout.
        std::mutex mutex;
        std::optional<ChunkResult> result;
        rt::CancellationToken done;
        rt::CancellationToken abandon;
    };
    // Fires on a normal return, on timeout and when the waiting coroutine is destroyed early, so
    // the request does not go on without a receiver.
    struct AbandonOnExit {
        rt::CancellationToken token;
        ~AbandonOnExit() { token.cancel(); }
    };
    auto ctx = api::current_api_context();
    auto shared = std::make_shared<Shared>();
    AbandonOnExit abandon{shared->abandon};
    // The lambda captures nothing and takes its state as parameters, because parameters are moved
    // into the coroutine frame while captures would die with the temporary lambda at the end of
    // this statement.
    rt::spawn_detached(
        ctx->executor(),
        [](std::shared_ptr<Shared> shared, rt::Task<ChunkResult> fetch) -> rt::Task<void> {
            auto got = co_await rt::race(shared->abandon, std::move(fetch));
            if (got) {
                std::lock_guard lock(shared->mutex);
                shared->result = std::move(*got);
            }
            // Must follow the store above: announced earlier, the waiter could wake, find no
            // result and report a timeout. It is also reached when the race was lost to abandon.
            shared->done.cancel();
        }(shared, fetch_chunk(std::move(access_token), std::move(source), file_size, chunk_index, std::move(intake))),
        "download_file_chunk");
    // Ends at the limit or as soon as done is cancelled, without telling which; the presence of a
    // result decides. One that arrives just as the limit expires can therefore still be returned.
    co_await ctx->clock().sleep_for(kChunkTimeLimit, shared->done);
    {
        std::lock_guard lock(shared->mutex);
        if (shared->result) co_return std::move(*shared->result);
    }
    co_return tl::unexpected(
        DownloadFailure{fmt::format("Timed out after {}s with no response", kChunkTimeLimit.count()), std::nullopt});
}

}  // namespace quilta::storage
