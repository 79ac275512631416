// The provider's side of the callback table: every callback of the layer is received here, its
// provider operation is run to completion on the layer's callback thread, and a failed ticketed
// operation is answered through its ticket with the failure's status. The provider (cloud_filter)
// implements `Filter`; the connection registers `make_callback_table()` with a weak context made
// by `callback_context`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/cloudfiles/types.hpp"
#include "runtime/runtime.hpp"
#include "skyvane/errors.hpp"

namespace quilta::skyvane {

// The two keys a ticketed callback is answered with.
struct Ticket {
    cf::ConnectionKey connection_key = 0;
    cf::TransferKey transfer_key = 0;
    bool operator==(const Ticket&) const = default;
};

// One callback's request: the copied callback information and the copied parameters. It lives on
// the callback thread until the operation has finished, so operations may keep references to it.
template <class Params>
struct Request {
    cf::CallbackInfo info;
    Params params;

    Ticket ticket() const { return Ticket{info.connection_key, info.transfer_key}; }
    // The item's absolute path under the sync-root path.
    const std::string& full_path() const { return info.full_path; }
    std::span<const std::uint8_t> identity_blob() const { return info.file_identity; }
    std::int64_t file_size() const { return info.file_size; }
    const cf::ProcessInfo& process_info() const { return info.process_info; }
};
// NOTIFY_RENAME's target and NOTIFY_RENAME_COMPLETION's source.
inline const std::string& rename_target_path(const Request<cf::RenameParams>& r) { return r.params.target_path; }
inline const std::string& rename_source_path(const Request<cf::RenameCompletionParams>& r) { return r.params.source_path; }

// How a ticketed operation ended: success (it answered the ticket itself) or the failure the
// binding answers the ticket with.
using Outcome = tl::expected<void, CallbackFailure>;
inline Outcome failed(CallbackFailure failure) { return tl::unexpected(failure); }
inline Outcome failed(ProviderError error) { return tl::unexpected(provider_error_to_failure(std::move(error))); }

// ---- presented flag words -------------------------------------------------------------------
enum class DehydrationReason { UserManually, LowSpace, Inactive, OsUpgrade };
// 1..4; 0 and anything above 4 give none.
std::optional<DehydrationReason> dehydration_reason(std::uint32_t value);
std::string_view dehydration_reason_name(DehydrationReason reason);

struct CancelFetchDataInfo {
    bool timeout = false;
    bool user_cancelled = false;
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;
    std::string file_range() const;  // "{start}..{end}"
};
CancelFetchDataInfo cancel_fetch_data_info(const cf::CancelFetchDataParams& p);
struct CancelFetchPlaceholdersInfo {
    bool timeout = false;
    bool user_cancelled = false;
};
CancelFetchPlaceholdersInfo cancel_fetch_placeholders_info(const cf::CancelFetchPlaceholdersParams& p);
struct OpenedInfo {
    bool metadata_corrupt = false;
    bool metadata_unsupported = false;
};
OpenedInfo opened_info(const cf::OpenCompletionParams& p);
struct DehydrateInfo {
    bool background = false;
    std::optional<DehydrationReason> reason;
};
DehydrateInfo dehydrate_info(const cf::DehydrateParams& p);
struct DehydratedInfo {
    bool background = false;
    bool already_hydrated = false;
    std::optional<DehydrationReason> reason;
};
DehydratedInfo dehydrated_info(const cf::DehydrateCompletionParams& p);

// ---- the provider's operations -----------------------------------------------------------------
// One operation per callback of the table (VALIDATE_DATA takes the binding's fixed answer). A
// ticketed operation that succeeds has answered its ticket itself.
class Filter {
public:
    virtual ~Filter() = default;

    virtual rt::Task<Outcome> fetch_data(const Request<cf::FetchDataParams>& request) = 0;
    virtual rt::Task<void> cancel_fetch_data(const Request<cf::CancelFetchDataParams>& request) = 0;
    virtual rt::Task<Outcome> fetch_placeholders(const Request<cf::FetchPlaceholdersParams>& request) = 0;
    virtual rt::Task<void> cancel_fetch_placeholders(const Request<cf::CancelFetchPlaceholdersParams>& request) = 0;
    virtual rt::Task<void> opened(const Request<cf::OpenCompletionParams>& request) = 0;
    virtual rt::Task<void> closed(const Request<cf::CloseCompletionParams>& request) = 0;
    virtual rt::Task<Outcome> dehydrate(const Request<cf::DehydrateParams>& request) = 0;
    virtual rt::Task<void> dehydrated(const Request<cf::DehydrateCompletionParams>& request) = 0;
    virtual rt::Task<Outcome> delete_(const Request<cf::DeleteParams>& request) = 0;
    virtual rt::Task<void> deleted(const Request<cf::DeleteCompletionParams>& request) = 0;
    virtual rt::Task<Outcome> rename(const Request<cf::RenameParams>& request) = 0;
    virtual rt::Task<void> renamed(const Request<cf::RenameCompletionParams>& request) = 0;

    // The run entry: drives one operation to completion on the calling thread.
    virtual void run(rt::Task<void> operation);
};

// Runs `operation` to completion on the calling thread and returns when it is done, without a
// time limit. The operation may await the runtime's timers and work and spawn tasks on the
// runtime. Called on a runtime worker it stops the program (a worker waiting for work that needs
// a worker can deadlock the runtime).
void block_on_provider_future(rt::Task<void> operation);

// The context given to CfConnectSyncRoot: a weak reference, so the connection never keeps the
// provider alive.
std::weak_ptr<void> callback_context(const std::shared_ptr<Filter>& filter);
// A strong reference for one callback, or none once the provider has been released.
std::shared_ptr<Filter> upgrade_callback_context(const std::weak_ptr<void>& context);

// The thirteen callbacks, each a trampoline into the context's Filter.
std::shared_ptr<cf::SyncRootCallbacks> make_callback_table();

// The names the failure report gives the ticketed callbacks ("fetch_data", ...); empty for the
// callbacks without a ticket.
std::string_view ticketed_callback_name(cf::CallbackType type);

}  // namespace quilta::skyvane
