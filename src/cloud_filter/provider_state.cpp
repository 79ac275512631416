/*
 * Routes system callbacks to a replaceable set of operations and tracks which content fetch is
 * running for each path. ProviderState forwards a request, passing itself along, to the
 * ProviderOperations it was built with; the defaults here refuse or do nothing, apart from
 * answering a listing as empty, cancelling a fetch and logging state changes. InFlightFetches is
 * the shared part: a fetch inserts its path with a token, a cancel fires that token, and the fetch
 * removes its entry when done.
 */
#include "cloud_filter/provider_state.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "skyvane/tickets.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::provider");

using skyvane::CallbackFailure;
using skyvane::Outcome;
using skyvane::Request;

// Paths need not be valid UTF-8; such bytes are replaced rather than failing the log line.
log::Raw json_list(const std::vector<std::string>& items) {
    return log::Raw{nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

// ---- in-flight fetches ----------------------------------------------------------------------

void InFlightFetches::insert(const std::string& full_path, rt::CancellationToken token, cf::TransferKey transfer) {
    std::optional<rt::CancellationToken> replaced;
    {
        std::lock_guard lock(mutex_);
        // try_emplace leaves an existing entry untouched, so the old token can be taken out before
        // it is overwritten. The Entry built here copies `token`, which is why it can still be
        // moved from below. If a fetch with key 7 is followed by one with key 9 on the same path,
        // the entry ends up holding 9 and the first fetch's token is cancelled.
        auto [it, inserted] = entries_.try_emplace(full_path, Entry{token, transfer});
        if (!inserted) {
            replaced = it->second.token;
            it->second = Entry{std::move(token), transfer};
        }
    }
    // Cancelled outside the lock: cancellation runs the token's handlers on this thread.
    if (replaced) replaced->cancel();
}

void InFlightFetches::remove(const std::string& full_path, const rt::CancellationToken& token) {
    std::lock_guard lock(mutex_);
    // The token test protects a newer fetch: once B has replaced A, A's late remove finds B's
    // token and leaves the entry, so B can still be cancelled. A path with no entry is ignored.
    if (auto it = entries_.find(full_path); it != entries_.end() && it->second.token.same_as(token)) entries_.erase(it);
}

bool InFlightFetches::cancel(const std::string& full_path, cf::TransferKey transfer) {
    std::optional<rt::CancellationToken> token;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(full_path);
        if (it == entries_.end()) return false;
        // A key of 0 on either side matches whatever is running. With 7 stored, a cancel for 7 or
        // 0 goes through and one for 9 is refused, so a late cancel does not stop the fetch that
        // took over the path.
        if (transfer != 0 && it->second.transfer != 0 && it->second.transfer != transfer) return false;
        // Copied out so that the cancel runs after the lock is released; a handler that came back
        // into this object would otherwise meet a mutex its own thread holds. The entry stays
        // until the fetch removes it.
        token = it->second.token;
    }
    token->cancel();
    return true;
}

std::optional<rt::CancellationToken> InFlightFetches::find(const std::string& full_path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(full_path);
    if (it == entries_.end()) return std::nullopt;
    // A copy, so it remains usable after the entry is replaced or removed, though its fetch may
    // have ended by then.
    return it->second.token;
}

// ---- default operations -----------------------------------------------------------------------

rt::Task<Outcome> ProviderOperations::fetch_data(ProviderState&, const Request<cf::FetchDataParams>&) {
    co_return skyvane::failed(CallbackFailure::Unsuccessful);
}

rt::Task<void> ProviderOperations::cancel_fetch_data(ProviderState& state, const Request<cf::CancelFetchDataParams>& r) {
    state.fetches()->cancel(r.full_path(), r.info.transfer_key);
    co_return;
}

// Answers with zero entries and turns off on-demand population, so the system takes the directory
// as complete and does not ask for its children again.
rt::Task<Outcome> ProviderOperations::fetch_placeholders(ProviderState&, const Request<cf::FetchPlaceholdersParams>& r) {
    auto answer = skyvane::execute_transfer_placeholders(
        r.ticket(), cf::transfer_placeholders_flags::kDisableOnDemandPopulation, cf::status::kSuccess, 0, {});
    if (!answer) {
        logger.warn("empty listing answer failed", {{"path", r.full_path()}, {"error", answer.error().text()}});
        co_return skyvane::failed(CallbackFailure::Unsuccessful);
    }
    co_return Outcome{};
}

rt::Task<void> ProviderOperations::cancel_fetch_placeholders(ProviderState&,
                                                             const Request<cf::CancelFetchPlaceholdersParams>&) {
    co_return;
}
rt::Task<void> ProviderOperations::opened(ProviderState&, const Request<cf::OpenCompletionParams>&) { co_return; }
rt::Task<void> ProviderOperations::closed(ProviderState&, const Request<cf::CloseCompletionParams>&) { co_return; }

// Dehydrate, delete and rename are refused by default, so an operation set has to override them
// before the system may carry them out.
rt::Task<Outcome> ProviderOperations::dehydrate(ProviderState&, const Request<cf::DehydrateParams>&) {
    co_return skyvane::failed(skyvane::ProviderError::not_permitted());
}
rt::Task<void> ProviderOperations::dehydrated(ProviderState&, const Request<cf::DehydrateCompletionParams>&) {
    co_return;
}
rt::Task<Outcome> ProviderOperations::delete_(ProviderState&, const Request<cf::DeleteParams>&) {
    co_return skyvane::failed(skyvane::ProviderError::not_permitted());
}
rt::Task<void> ProviderOperations::deleted(ProviderState&, const Request<cf::DeleteCompletionParams>&) { co_return; }
rt::Task<Outcome> ProviderOperations::rename(ProviderState&, const Request<cf::RenameParams>&) {
    co_return skyvane::failed(skyvane::ProviderError::not_permitted());
}
rt::Task<void> ProviderOperations::renamed(ProviderState&, const Request<cf::RenameCompletionParams>&) { co_return; }

rt::Task<void> ProviderOperations::state_changed(ProviderState&, std::vector<std::string> changes) {
    logger.trace("state_changed", {{"changes", json_list(changes)}});
    co_return;
}

// ---- state --------------------------------------------------------------------------------------

ProviderState::ProviderState(ProviderApp app, std::shared_ptr<ProviderOperations> operations)
    : app_(std::move(app)),
      operations_(operations ? std::move(operations) : std::make_shared<ProviderOperations>()),
      fetches_(std::make_shared<InFlightFetches>()) {}

// The forwarding methods hold `r` and this object by reference across the await, so both must
// outlive the returned task.
rt::Task<Outcome> ProviderState::fetch_data(const Request<cf::FetchDataParams>& r) {
    co_return co_await operations_->fetch_data(*this, r);
}
rt::Task<void> ProviderState::cancel_fetch_data(const Request<cf::CancelFetchDataParams>& r) {
    co_await operations_->cancel_fetch_data(*this, r);
}
rt::Task<Outcome> ProviderState::fetch_placeholders(const Request<cf::FetchPlaceholdersParams>& r) {
    co_return co_await operations_->fetch_placeholders(*this, r);
}
rt::Task<void> ProviderState::cancel_fetch_placeholders(const Request<cf::CancelFetchPlaceholdersParams>& r) {
    co_await operations_->cancel_fetch_placeholders(*this, r);
}
rt::Task<void> ProviderState::opened(const Request<cf::OpenCompletionParams>& r) { co_await operations_->opened(*this, r); }
rt::Task<void> ProviderState::closed(const Request<cf::CloseCompletionParams>& r) { co_await operations_->closed(*this, r); }
rt::Task<Outcome> ProviderState::dehydrate(const Request<cf::DehydrateParams>& r) {
    co_return co_await operations_->dehydrate(*this, r);
}
rt::Task<void> ProviderState::dehydrated(const Request<cf::DehydrateCompletionParams>& r) {
    co_await operations_->dehydrated(*this, r);
}
rt::Task<Outcome> ProviderState::delete_(const Request<cf::DeleteParams>& r) {
    co_return co_await operations_->delete_(*this, r);
}
rt::Task<void> ProviderState::deleted(const Request<cf::DeleteCompletionParams>& r) {
    co_await operations_->deleted(*this, r);
}
rt::Task<Outcome> ProviderState::rename(const Request<cf::RenameParams>& r) {
    co_return co_await operations_->rename(*this, r);
}
rt::Task<void> ProviderState::renamed(const Request<cf::RenameCompletionParams>& r) {
    co_await operations_->renamed(*this, r);
}

void ProviderState::state_changed(std::vector<std::string> changes) {
    // This method is not a coroutine and cannot await, so the task is handed to `run`; the changes
    // are moved into it.
    run(operations_->state_changed(*this, std::move(changes)));
}

}  // namespace quilta::cloud_filter
