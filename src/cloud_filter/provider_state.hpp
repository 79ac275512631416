// The provider state every callback reaches: the application, the in-flight fetch map, the
// delete-in-flight set and the run entry. What each callback does is a `ProviderOperations`
// body; the bodies of enumeration, hydration and the change callbacks replace the defaults, which
// answer with a failure, an empty listing or a refusal, so nothing a user has is touched.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_filter/delete_in_flight.hpp"
#include "runtime/sync.hpp"
#include "skyvane/binding.hpp"

namespace quilta::state { class AppState; }
namespace quilta::ipc { class AppHandle; }

namespace quilta::cloud_filter {

// The application as the provider reaches it: AppState (session, database, mount state) and the
// window shell for events to the front end (none in tests).
struct ProviderApp {
    std::shared_ptr<state::AppState> state;
    ipc::AppHandle* shell = nullptr;
};

// Full path of an item -> the cancellation token of the FETCH_DATA running for it, with the
// transfer key of that fetch's ticket (0: not known).
class InFlightFetches {
public:
    // Adds the entry; an entry it replaces has its token cancelled.
    void insert(const std::string& full_path, rt::CancellationToken token, cf::TransferKey transfer = 0);
    // Removes the entry only while it still holds `token` (a newer fetch keeps its own).
    void remove(const std::string& full_path, const rt::CancellationToken& token);
    // Cancels the token of the path's entry; false when there is none. With a transfer key, only
    // the fetch of that ticket: a cancellation of an older fetch that arrives after a newer
    // fetch of the same file started must not stop the newer one.
    bool cancel(const std::string& full_path, cf::TransferKey transfer = 0);
    std::optional<rt::CancellationToken> find(const std::string& full_path) const;

private:
    struct Entry {
        rt::CancellationToken token;
        cf::TransferKey transfer = 0;
    };
    mutable std::mutex mutex_;  // held only for one insert, lookup or removal
    std::map<std::string, Entry> entries_;
};

class ProviderState;

// The callbacks' bodies. Each default is what a provider without that feature must answer.
class ProviderOperations {
public:
    virtual ~ProviderOperations() = default;

    // Fails with Unsuccessful: there is nothing to serve content from.
    virtual rt::Task<skyvane::Outcome> fetch_data(ProviderState& state, const skyvane::Request<cf::FetchDataParams>& r);
    // Fires the token of the fetch running for the path.
    virtual rt::Task<void> cancel_fetch_data(ProviderState& state, const skyvane::Request<cf::CancelFetchDataParams>& r);
    // Answers an empty listing, the way the enumeration answers a folder with nothing in it.
    virtual rt::Task<skyvane::Outcome> fetch_placeholders(ProviderState& state,
                                                          const skyvane::Request<cf::FetchPlaceholdersParams>& r);
    virtual rt::Task<void> cancel_fetch_placeholders(ProviderState& state,
                                                     const skyvane::Request<cf::CancelFetchPlaceholdersParams>& r);
    virtual rt::Task<void> opened(ProviderState& state, const skyvane::Request<cf::OpenCompletionParams>& r);
    virtual rt::Task<void> closed(ProviderState& state, const skyvane::Request<cf::CloseCompletionParams>& r);
    // Deletes, renames and dehydrations are refused (AccessDenied) until they can be carried out.
    virtual rt::Task<skyvane::Outcome> dehydrate(ProviderState& state, const skyvane::Request<cf::DehydrateParams>& r);
    virtual rt::Task<void> dehydrated(ProviderState& state, const skyvane::Request<cf::DehydrateCompletionParams>& r);
    virtual rt::Task<skyvane::Outcome> delete_(ProviderState& state, const skyvane::Request<cf::DeleteParams>& r);
    virtual rt::Task<void> deleted(ProviderState& state, const skyvane::Request<cf::DeleteCompletionParams>& r);
    virtual rt::Task<skyvane::Outcome> rename(ProviderState& state, const skyvane::Request<cf::RenameParams>& r);
    virtual rt::Task<void> renamed(ProviderState& state, const skyvane::Request<cf::RenameCompletionParams>& r);
    // A batch of changed paths under the root from the session thread: logged at trace
    // ("state_changed", field `changes`), nothing else.
    virtual rt::Task<void> state_changed(ProviderState& state, std::vector<std::string> changes);
};

// Shared by reference counting: the connection, every running callback and the session thread
// each hold a strong reference; the context registered with the layer is a weak one.
class ProviderState final : public skyvane::Filter, public std::enable_shared_from_this<ProviderState> {
public:
    ProviderState(ProviderApp app, std::shared_ptr<ProviderOperations> operations);

    const ProviderApp& app() const { return app_; }
    const std::shared_ptr<InFlightFetches>& fetches() const { return fetches_; }
    DeleteInFlightSet& delete_in_flight() { return delete_in_flight_; }
    ProviderOperations& operations() { return *operations_; }

    rt::Task<skyvane::Outcome> fetch_data(const skyvane::Request<cf::FetchDataParams>& r) override;
    rt::Task<void> cancel_fetch_data(const skyvane::Request<cf::CancelFetchDataParams>& r) override;
    rt::Task<skyvane::Outcome> fetch_placeholders(const skyvane::Request<cf::FetchPlaceholdersParams>& r) override;
    rt::Task<void> cancel_fetch_placeholders(const skyvane::Request<cf::CancelFetchPlaceholdersParams>& r) override;
    rt::Task<void> opened(const skyvane::Request<cf::OpenCompletionParams>& r) override;
    rt::Task<void> closed(const skyvane::Request<cf::CloseCompletionParams>& r) override;
    rt::Task<skyvane::Outcome> dehydrate(const skyvane::Request<cf::DehydrateParams>& r) override;
    rt::Task<void> dehydrated(const skyvane::Request<cf::DehydrateCompletionParams>& r) override;
    rt::Task<skyvane::Outcome> delete_(const skyvane::Request<cf::DeleteParams>& r) override;
    rt::Task<void> deleted(const skyvane::Request<cf::DeleteCompletionParams>& r) override;
    rt::Task<skyvane::Outcome> rename(const skyvane::Request<cf::RenameParams>& r) override;
    rt::Task<void> renamed(const skyvane::Request<cf::RenameCompletionParams>& r) override;

    // The session thread's notification, run through the run entry.
    void state_changed(std::vector<std::string> changes);

private:
    ProviderApp app_;
    std::shared_ptr<ProviderOperations> operations_;
    std::shared_ptr<InFlightFetches> fetches_;
    DeleteInFlightSet delete_in_flight_;
};

}  // namespace quilta::cloud_filter
