/*
 * Bridges the synchronous sync-root callbacks to the coroutine operations of a Filter.
 * CallbackTable hands each callback to ticketed() or notification(), which turn the weak context
 * into a strong reference, copy the request and pass a drive_* coroutine to Filter::run;
 * validate_data takes a shorter path of its own. The coroutine writes its result into the caller's
 * frame, so run() has to finish before finish_ticketed() reads it. Only failures are answered
 * here, through the execute_* call that matches the callback type. The remaining functions convert
 * contexts, names and flag words.
 */
#include "skyvane/binding.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "skyvane/tickets.hpp"

namespace quilta::skyvane {
namespace {

const log::Logger logger("quilta_desktop_lib::skyvane::filter");

using cf::CallbackType;

// An operation that ends by throwing has no outcome; it is answered as a plain failure so the
// waiting I/O is released.
void log_escape(CallbackType type, std::string_view what) {
    logger.error("provider operation ended abnormally",
                 {{"callback", std::string(cf::callback_name(type))}, {"error", std::string(what)}});
}

// Leaves the operation's result in `outcome`. All three references point at objects owned by
// ticketed(), so the coroutine has to end before that function returns. Exceptions stop here,
// which lets ticketed() go on to finish_ticketed() and answer the ticket.
template <class P>
rt::Task<void> drive_ticketed(Filter& filter, rt::Task<Outcome> (Filter::*op)(const Request<P>&),
                              const Request<P>& request, Outcome& outcome, CallbackType type) {
    try {
        outcome = co_await (filter.*op)(request);
    } catch (const std::exception& e) {
        log_escape(type, e.what());
        outcome = failed(CallbackFailure::Unsuccessful);
    } catch (...) {
        // Catches what is not derived from std::exception, which has no what() to log.
        log_escape(type, "unknown exception");
        outcome = failed(CallbackFailure::Unsuccessful);
    }
}

// Counterpart of drive_ticketed for callbacks without a ticket: there is no one to answer, so an
// exception is logged and then dropped.
template <class P>
rt::Task<void> drive_notification(Filter& filter, rt::Task<void> (Filter::*op)(const Request<P>&),
                                  const Request<P>& request, CallbackType type) {
    try {
        co_await (filter.*op)(request);
    } catch (const std::exception& e) {
        log_escape(type, e.what());
    } catch (...) {
        log_escape(type, "unknown exception");
    }
}

// Fixed result for VALIDATE_DATA. Being a failure, it makes finish_ticketed() answer the ticket
// with the NotSupported status.
rt::Task<Outcome> validate_data_operation() { co_return failed(CallbackFailure::NotSupported); }

// Adapts the Outcome task to the Task<void> that run() accepts, passing the result out by
// reference.
rt::Task<void> drive_validate(Outcome& outcome) { outcome = co_await validate_data_operation(); }

// The failure answer of each ticketed callback: no flags, the status, nothing transferred.
cf::CfVoid answer_failure(CallbackType type, const Ticket& ticket, cf::NtStatus status) {
    switch (type) {
        case CallbackType::FetchData:
            return execute_transfer_data(ticket, 0, status, {}, 0, 0);
        case CallbackType::ValidateData:
            return execute_ack_data(ticket, 0, status, 0, 0);
        case CallbackType::FetchPlaceholders:
            return execute_transfer_placeholders(ticket, 0, status, 0, {});
        case CallbackType::NotifyDehydrate:
            return execute_ack_dehydrate(ticket, 0, status, {});
        case CallbackType::NotifyDelete:
            return execute_ack_delete(ticket, 0, status);
        case CallbackType::NotifyRename:
            return execute_ack_rename(ticket, 0, status);
        // Not reached from finish_ticketed's callers here, since the six types they pass each have
        // a case above. A new ticketed callback needs a case both here and in
        // ticketed_callback_name().
        default:
            return {};
    }
}

void finish_ticketed(CallbackType type, const Ticket& ticket, const Outcome& outcome) {
    // On success the operation has already answered its ticket, so a second answer must not be
    // sent.
    if (outcome) return;
    auto answer = answer_failure(type, ticket, callback_failure_status(outcome.error()));
    report_rejected_failure(ticketed_callback_name(type), answer);
}

template <class P>
void ticketed(CallbackType type, const cf::CallbackInfo& info, const P& params,
              rt::Task<Outcome> (Filter::*op)(const Request<P>&)) {
    // The strong reference is held until this function returns, so the provider cannot be
    // destroyed while its operation runs.
    auto filter = upgrade_callback_context(info.callback_context);
    if (!filter) return;
    // Copies the info and parameters, because the operation receives only a reference. The copy
    // stays alive past run(), as its ticket is read afterwards.
    auto request = std::make_unique<Request<P>>(Request<P>{info, params});
    // Starts as a failure because a default-constructed Outcome means success: if run() returned
    // without the coroutine storing a result, the ticket would still be answered.
    Outcome outcome = failed(CallbackFailure::Unsuccessful);
    filter->run(drive_ticketed(*filter, op, *request, outcome, type));
    finish_ticketed(type, request->ticket(), outcome);
}

// Same sequence as ticketed(), without an outcome or a final answer.
template <class P>
void notification(CallbackType type, const cf::CallbackInfo& info, const P& params,
                  rt::Task<void> (Filter::*op)(const Request<P>&)) {
    auto filter = upgrade_callback_context(info.callback_context);
    if (!filter) return;
    auto request = std::make_unique<Request<P>>(Request<P>{info, params});
    filter->run(drive_notification(*filter, op, *request, type));
}

// Holds no state: the Filter is looked up from the callback's own context on every call, so one
// table does not belong to a particular provider.
class CallbackTable final : public cf::SyncRootCallbacks {
public:
    void fetch_data(const cf::CallbackInfo& i, const cf::FetchDataParams& p) override {
        ticketed(CallbackType::FetchData, i, p, &Filter::fetch_data);
    }
    void validate_data(const cf::CallbackInfo& i, const cf::ValidateDataParams&) override {
        // No Filter operation exists for this callback, so the context is upgraded here only to
        // reach run().
        auto filter = upgrade_callback_context(i.callback_context);
        if (!filter) return;
        Outcome outcome = failed(CallbackFailure::Unsuccessful);
        filter->run(drive_validate(outcome));
        // No Request was built, so the ticket is put together directly from the two keys.
        finish_ticketed(CallbackType::ValidateData, Ticket{i.connection_key, i.transfer_key}, outcome);
    }
    void cancel_fetch_data(const cf::CallbackInfo& i, const cf::CancelFetchDataParams& p) override {
        notification(CallbackType::CancelFetchData, i, p, &Filter::cancel_fetch_data);
    }
    void fetch_placeholders(const cf::CallbackInfo& i, const cf::FetchPlaceholdersParams& p) override {
        ticketed(CallbackType::FetchPlaceholders, i, p, &Filter::fetch_placeholders);
    }
    void cancel_fetch_placeholders(const cf::CallbackInfo& i, const cf::CancelFetchPlaceholdersParams& p) override {
        notification(CallbackType::CancelFetchPlaceholders, i, p, &Filter::cancel_fetch_placeholders);
    }
    void notify_file_open_completion(const cf::CallbackInfo& i, const cf::OpenCompletionParams& p) override {
        notification(CallbackType::NotifyFileOpenCompletion, i, p, &Filter::opened);
    }
    void notify_file_close_completion(const cf::CallbackInfo& i, const cf::CloseCompletionParams& p) override {
        notification(CallbackType::NotifyFileCloseCompletion, i, p, &Filter::closed);
    }
    void notify_dehydrate(const cf::CallbackInfo& i, const cf::DehydrateParams& p) override {
        ticketed(CallbackType::NotifyDehydrate, i, p, &Filter::dehydrate);
    }
    void notify_dehydrate_completion(const cf::CallbackInfo& i, const cf::DehydrateCompletionParams& p) override {
        notification(CallbackType::NotifyDehydrateCompletion, i, p, &Filter::dehydrated);
    }
    void notify_delete(const cf::CallbackInfo& i, const cf::DeleteParams& p) override {
        ticketed(CallbackType::NotifyDelete, i, p, &Filter::delete_);
    }
    void notify_delete_completion(const cf::CallbackInfo& i, const cf::DeleteCompletionParams& p) override {
        notification(CallbackType::NotifyDeleteCompletion, i, p, &Filter::deleted);
    }
    void notify_rename(const cf::CallbackInfo& i, const cf::RenameParams& p) override {
        ticketed(CallbackType::NotifyRename, i, p, &Filter::rename);
    }
    void notify_rename_completion(const cf::CallbackInfo& i, const cf::RenameCompletionParams& p) override {
        notification(CallbackType::NotifyRenameCompletion, i, p, &Filter::renamed);
    }
};

}  // namespace

// An override must also finish the operation before it returns, because the coroutine refers to
// locals of the calling function.
void Filter::run(rt::Task<void> operation) { block_on_provider_future(std::move(operation)); }

void block_on_provider_future(rt::Task<void> operation) {
    if (rt::on_runtime_worker()) rt::detail::block_on_worker_fatal();
    // Driven here, on the caller's thread, so a callback never waits for a free runtime worker
    // (a worker may itself be blocked on I/O under the root that raised it); what the operation
    // spawns on the runtime runs there.
    rt::asio::io_context local(1);
    std::exception_ptr error;
    // This only queues the operation; its body starts inside local.run(). The handler stores the
    // exception, or null on success, in the local above.
    rt::asio::co_spawn(local, std::move(operation), [&error](std::exception_ptr e) { error = std::move(e); });
    // Returns once the context has no work left. The spawned coroutine counts as work even while
    // it waits for something on another executor, so the loop does not end early.
    local.run();
    // Rethrown on the calling thread, so the caller sees the exception as if it had made a plain
    // call.
    if (error) std::rethrow_exception(error);
}

std::weak_ptr<void> callback_context(const std::shared_ptr<Filter>& filter) {
    // Aliasing: the weak reference tracks the filter's own count, so it expires with the filter.
    return std::weak_ptr<void>(std::shared_ptr<void>(filter, filter.get()));
}

// Counterpart of callback_context(). lock() is atomic with respect to the last release, so the
// result is either a full strong reference or null.
std::shared_ptr<Filter> upgrade_callback_context(const std::weak_ptr<void>& context) {
    auto strong = context.lock();
    if (!strong) return nullptr;
    // The cast is valid because callback_context() stored a Filter pointer as void. A context
    // built from a derived class pointer could hold a different address and must not be passed
    // here.
    return std::shared_ptr<Filter>(strong, static_cast<Filter*>(strong.get()));
}

std::shared_ptr<cf::SyncRootCallbacks> make_callback_table() { return std::make_shared<CallbackTable>(); }

std::string_view ticketed_callback_name(cf::CallbackType type) {
    switch (type) {
        case CallbackType::FetchData: return "fetch_data";
        case CallbackType::ValidateData: return "validate_data";
        case CallbackType::FetchPlaceholders: return "fetch_placeholders";
        case CallbackType::NotifyDehydrate: return "notify_dehydrate";
        case CallbackType::NotifyDelete: return "notify_delete";
        case CallbackType::NotifyRename: return "notify_rename";
        default: return {};
    }
}

// The enumerators count from 0 while the raw values count from 1, so a plain cast would be off by
// one: raw 1 would become LowSpace instead of UserManually.
std::optional<DehydrationReason> dehydration_reason(std::uint32_t value) {
    switch (value) {
        case 1: return DehydrationReason::UserManually;
        case 2: return DehydrationReason::LowSpace;
        case 3: return DehydrationReason::Inactive;
        case 4: return DehydrationReason::OsUpgrade;
        default: return std::nullopt;
    }
}

std::string_view dehydration_reason_name(DehydrationReason reason) {
    switch (reason) {
        case DehydrationReason::UserManually: return "UserManually";
        case DehydrationReason::LowSpace: return "LowSpace";
        case DehydrationReason::Inactive: return "Inactive";
        case DehydrationReason::OsUpgrade: return "OsUpgrade";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new reason has no name.
    return {};
}

std::string CancelFetchDataInfo::file_range() const { return fmt::format("{}..{}", range_start, range_end); }

// Bit 0x1 is the timeout and bit 0x2 the user's cancel; they are tested separately, so flags of 3
// set both. The range end is exclusive: offset 4096 with length 8192 gives "4096..12288".
CancelFetchDataInfo cancel_fetch_data_info(const cf::CancelFetchDataParams& p) {
    return {(p.flags & 0x1) != 0, (p.flags & 0x2) != 0, p.file_offset, p.file_offset + p.length};
}
CancelFetchPlaceholdersInfo cancel_fetch_placeholders_info(const cf::CancelFetchPlaceholdersParams& p) {
    return {(p.flags & 0x1) != 0, (p.flags & 0x2) != 0};
}
OpenedInfo opened_info(const cf::OpenCompletionParams& p) { return {(p.flags & 0x1) != 0, (p.flags & 0x2) != 0}; }
// The same bits mean different things per callback: 0x1 is `background` here and in
// dehydrated_info(), but `metadata_corrupt` in opened_info(). A reason of 0 leaves the optional
// empty.
DehydrateInfo dehydrate_info(const cf::DehydrateParams& p) { return {(p.flags & 0x1) != 0, dehydration_reason(p.reason)}; }
DehydratedInfo dehydrated_info(const cf::DehydrateCompletionParams& p) {
    return {(p.flags & 0x1) != 0, (p.flags & 0x2) != 0, dehydration_reason(p.reason)};
}

}  // namespace quilta::skyvane
