/*
 * Fetches a folder's children one page at a time, carrying the cursor from each answer into the
 * next request, and sorts the nodes into files, notes and folders once the last page is in.
 * Failures split two ways: an error reported by the service ends the listing, or restarts it if
 * the cursor was invalid, while other failures are retried after a growing pause. The breaker is
 * shared with other listings, so its counter and flag are atomic and can change during a wait. A
 * caller gets either the complete listing or an error, not a partial result.
 */
#include "quilta/storage/folder_list.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/request.hpp"
#include "quilta/api/rate_limit.hpp"
#include "quilta/records/listing.hpp"

namespace quilta::storage {
namespace {

using namespace std::chrono_literals;

log::Logger listing_log("quilta_desktop_lib::storage::folder_list");

// Pause before each retry of a page, indexed by the failures in a row so far; from the fifth on it
// stays at 30 s.
constexpr std::array<std::chrono::milliseconds, 5> kPauses{1000ms, 2000ms, 5000ms, 10000ms, 30000ms};
// Covers the whole listing, restarts included. It only decides whether another pause still fits; a
// request already under way is not cut short.
constexpr auto kBudget = 240s;
constexpr std::int64_t kCursorInvalid = 175408;
constexpr std::uint32_t kRestartsAllowed = 2;

using Outcome = tl::expected<FolderListing, FolderListError>;

tl::unexpected<FolderListError> other(std::string message, std::optional<std::string> cause = std::nullopt) {
    return tl::unexpected(FolderListError{FolderListError::Other{std::move(message), std::move(cause)}});
}

// Billing codes are looked up first, so a code known there is reported as a billing error whatever
// the later tests would say. A code that fits no case keeps its debug text.
FolderListError classify(const api::ApiError& e) {
    if (auto kind = api::billing_error_kind_from_code(e.code)) return {api::BillingError{*kind, e.text}};
    if (e.code == 10008 || e.code == 10011) return {FolderListError::AuthExpired{}};
    return {FolderListError::Api{e.debug_text()}};
}

ListedFile listed_file(records::File f, bool is_note) {
    // The values are matched to the struct's fields by position, so a field added or reordered in
    // ListedFile must be changed here too. Several neighbours share a type, and the compiler would
    // not notice a swap.
    return ListedFile{std::move(f.id),        std::move(f.name),     std::move(f.version),  std::move(f.created),
                      std::move(f.modified),  f.restricted,          f.dmca,                f.locked,
                      std::move(f.lock_info), f.size,                std::move(f.hash),     std::move(f.hash_algo),
                      std::move(f.mimetype),  std::move(f.mimecategory), std::move(f.metadata), is_note};
}

ListedFolder listed_folder(records::Folder f) {
    return ListedFolder{std::move(f.id),       std::move(f.name), std::move(f.version), std::move(f.created),
                        std::move(f.modified), f.restricted,      f.dmca,               f.locked,
                        std::move(f.lock_info), f.is_share_root,  std::move(f.share_id)};
}

// Takes the nodes by value and moves their records out. The node type picks the record to read,
// and the two must agree, since std::get throws on a mismatch; a type that is neither folder nor
// note is read as a file.
FolderListing complete(const std::string& endpoint, std::vector<records::Node> nodes) {
    FolderListing out;
    std::vector<ListedFile> notes;
    for (auto& node : nodes) {
        if (node.type == records::NodeType::Folder) out.folders.push_back(listed_folder(std::get<records::Folder>(std::move(node.record))));
        else if (node.type == records::NodeType::Note) notes.push_back(listed_file(std::get<records::File>(std::move(node.record)), true));
        else out.files.push_back(listed_file(std::get<records::File>(std::move(node.record)), false));
    }
    // Logged before the notes are appended, so file_count leaves them out.
    listing_log.debug("Storage folder list complete", {{"endpoint", endpoint},
                                                  {"file_count", out.files.size()},
                                                  {"note_count", notes.size()},
                                                  {"folder_count", out.folders.size()}});
    // Notes go after the files, each group keeping the order in which the pages delivered it.
    for (auto& n : notes) out.files.push_back(std::move(n));
    return out;
}

}  // namespace

std::string FolderListError::text() const {
    struct Visitor {
        std::string operator()(const api::BillingError& b) const {
            return fmt::format("{}: {}", api::billing_error_kind_name(b.kind), b.message);
        }
        std::string operator()(const AuthExpired&) const { return "authentication expired"; }
        std::string operator()(const Api& a) const { return a.text; }
        std::string operator()(const Other& o) const { return o.cause ? o.message + ": " + *o.cause : o.message; }
    };
    return std::visit(Visitor{}, value);
}

// The breaker is held by reference across suspensions, so it must outlive the task; the other
// arguments are copies owned by the coroutine.
rt::Task<Outcome> folder_list(ContainerRef container, std::string access_token, std::string folder_id,
                              ListingBreaker& breaker) {
    const std::string endpoint = storage_endpoint_path(container, folder_id, "list");
    log::Span span("folder_list", {{"endpoint", endpoint},
                                   {"container", std::string(container.word())},
                                   {"container_id", container.id},
                                   {"folder_id", folder_id}});
    rt::Clock& clock = api::api_context().clock();
    // Set once and not extended by a successful page or a restart.
    const auto deadline = clock.now() + kBudget;
    std::vector<records::Node> collected;
    std::optional<std::string> cursor;
    std::uint32_t pages = 0;
    std::uint32_t restarts = 0;
    std::size_t attempt = 0;

    for (;;) {
        // Tested before every request, as another listing may have tripped the breaker while this
        // one slept or waited for a page.
        if (breaker.tripped.load()) co_return other(fmt::format("{}: abandoned at page {} — listing breaker tripped", endpoint, pages));

        std::string query = "sort_by=name&sort_dir=asc&page_size=500";
        if (cursor) query += "&cursor=" + api::form_encode_component(*cursor);
        auto builder = api::build_json_api_request(endpoint + "?" + query);
        builder.bearer_auth(access_token);
        // Only a starting value, since the result type needs one; both branches below replace it.
        api::ApiResult<records::PagedNodesResponse> answer = tl::unexpected(api::ApiCallError(api::GeneralError("not sent")));
        auto sent = co_await api::send_api_request(std::move(builder));
        if (!sent) {
            answer = tl::unexpected(api::ApiCallError(std::move(sent.error())));
        } else {
            // Must run before the response is moved into the parser.
            api::handle_rate_limited_response(sent->response);
            answer = co_await api::parse_api_response<records::PagedNodesResponse>(std::move(sent->response),
                                                                                  std::move(sent->sent_access_fp));
        }

        if (!answer && !answer.error().is_api()) {
            const std::string failure = answer.error().text();
            const auto breaker_text = fmt::format("{}: breaker tripped on page {} after {} items", endpoint, pages + 1, collected.size());
            // The breaker may have been tripped elsewhere during the request; this failure is then
            // reported without being counted.
            if (breaker.tripped.load()) co_return other(breaker_text, failure);
            // fetch_add returns the old count, hence the 1. With the default threshold of 12, the
            // twelfth failure in a row across all sharers trips the breaker, even if each listing
            // failed only once or twice.
            const std::uint32_t count = breaker.failures.fetch_add(1) + 1;
            if (count >= breaker.threshold) {
                breaker.tripped.store(true);
                listing_log.warn(span, "Storage listing breaker tripped — abandoning this walk",
                            {{"failures", count}, {"threshold", breaker.threshold}});
                co_return other(breaker_text, failure);
            }
            const auto pause = kPauses[std::min(attempt, kPauses.size() - 1)];
            const auto now = clock.now();
            // Clamped so that a request that ran past the deadline leaves zero rather than a
            // negative time. With 20 s left and a 30 s pause due, the listing gives up at once
            // instead of sleeping.
            const auto left = now < deadline ? deadline - now : rt::Clock::Duration::zero();
            if (left < pause)
                co_return other(fmt::format("{}: {}s retry budget exhausted on page {} after {} items", endpoint,
                                            kBudget.count(), pages + 1, collected.size()),
                                failure);
            ++attempt;
            listing_log.warn(span, "Storage listing page failed, retrying from the same cursor",
                        {{"endpoint", endpoint},
                         {"page", pages + 1},
                         {"attempt", attempt},
                         {"backoff_ms", pause.count()},
                         {"collected", collected.size()},
                         {"error", failure}});
            // The cursor and the collected nodes are untouched, so the next round asks for the
            // same page again.
            co_await clock.sleep_for(pause);
            continue;
        }

        // Any answer from the service, even an error, shows that it can be reached, so it ends the
        // run of failures for every listing on this breaker. The tripped flag is not cleared.
        breaker.failures.store(0);
        attempt = 0;

        if (!answer) {
            const api::ApiError& e = *answer.error().api();
            // A restart makes sense only if a cursor was sent; on the first page, or after two
            // restarts, the same code is returned as an error.
            if (e.code == kCursorInvalid && cursor && restarts < kRestartsAllowed) {
                ++restarts;
                listing_log.info(span, "Pagination cursor invalidated, restarting listing",
                            {{"endpoint", endpoint}, {"page", pages + 1}, {"restarts", restarts}, {"discarded", collected.size()}});
                // The listing begins again at the first page, so keeping the old nodes would list
                // them twice.
                collected.clear();
                cursor.reset();
                pages = 0;
                continue;
            }
            listing_log.warn(span, "Failed to list storage folder", {{"endpoint", endpoint}, {"error_code", e.code}, {"error_text", e.text}});
            co_return tl::unexpected(classify(e));
        }

        ++pages;
        const std::size_t in_page = answer->nodes.items.size();
        for (auto& node : answer->nodes.items) collected.push_back(std::move(node));
        const bool has_more = answer->pagination.has_more;
        listing_log.debug(span, "Page retrieved", {{"endpoint", endpoint},
                                              {"page", pages},
                                              {"nodes_in_page", in_page},
                                              {"total_nodes", collected.size()},
                                              {"has_more", has_more}});
        if (!has_more) co_return complete(endpoint, std::move(collected));
        // Without this check the empty cursor would request the first page again and collect its
        // nodes a second time.
        if (!answer->pagination.next_cursor)
            co_return other(fmt::format("{}: truncated at page {} after {} items", endpoint, pages, collected.size()),
                            "has_more with no cursor");
        cursor = std::move(answer->pagination.next_cursor);
    }
}

}  // namespace quilta::storage
