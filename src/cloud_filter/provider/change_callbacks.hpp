// The provider's answers before a placeholder is deleted, renamed or dehydrated, the log-only
// notifications, and `ProviderCallbacks`: every callback body of the provider in one set of
// operations for connect_provider.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud_filter/provider/hydration.hpp"
#include "cloud_filter/provider_state.hpp"

namespace quilta::cloud_filter {

// What follows a completed local delete or rename (database changes, mutations). The provider
// hands the completion over and answers nothing.
class CompletionHandler {
public:
    virtual ~CompletionHandler() = default;
    virtual rt::Task<void> on_deleted(ProviderState& state, const skyvane::Request<cf::DeleteCompletionParams>& r) = 0;
    virtual rt::Task<void> on_renamed(ProviderState& state, const skyvane::Request<cf::RenameCompletionParams>& r) = 0;
    // Why a rename or move about to happen could not be carried to the service, so that it is
    // refused before it happens; none lets it through. Blocking: the database is read.
    virtual std::optional<std::string> refuse_rename(ProviderState&, const skyvane::Request<cf::RenameParams>&) {
        return std::nullopt;
    }
};

// NOTIFY_DELETE: structural placeholders are refused unless the provider itself removes them.
rt::Task<skyvane::Outcome> check_delete(ProviderState& state, const skyvane::Request<cf::DeleteParams>& r);
// NOTIFY_RENAME: structural placeholders as for deletes; a note may not leave its container; and
// whatever the completion handler says it could not carry.
rt::Task<skyvane::Outcome> check_rename(ProviderState& state, const skyvane::Request<cf::RenameParams>& r,
                                        CompletionHandler* completions = nullptr);
// NOTIFY_DEHYDRATE: refused for a file whose upload has not finished.
rt::Task<skyvane::Outcome> answer_dehydrate(ProviderState& state, const skyvane::Request<cf::DehydrateParams>& r);

class ProviderCallbacks : public ProviderOperations {
public:
    // Without a completion handler a completed delete only leaves the delete-in-flight set.
    explicit ProviderCallbacks(std::shared_ptr<CompletionHandler> completions = nullptr, HydrationOptions hydration = {})
        : completions_(std::move(completions)), hydration_(std::move(hydration)) {}

    rt::Task<skyvane::Outcome> fetch_data(ProviderState& state, const skyvane::Request<cf::FetchDataParams>& r) override;
    rt::Task<void> cancel_fetch_data(ProviderState& state, const skyvane::Request<cf::CancelFetchDataParams>& r) override;
    rt::Task<skyvane::Outcome> fetch_placeholders(ProviderState& state,
                                                  const skyvane::Request<cf::FetchPlaceholdersParams>& r) override;
    rt::Task<void> cancel_fetch_placeholders(ProviderState& state,
                                             const skyvane::Request<cf::CancelFetchPlaceholdersParams>& r) override;
    rt::Task<void> opened(ProviderState& state, const skyvane::Request<cf::OpenCompletionParams>& r) override;
    rt::Task<void> closed(ProviderState& state, const skyvane::Request<cf::CloseCompletionParams>& r) override;
    rt::Task<skyvane::Outcome> dehydrate(ProviderState& state, const skyvane::Request<cf::DehydrateParams>& r) override;
    rt::Task<void> dehydrated(ProviderState& state, const skyvane::Request<cf::DehydrateCompletionParams>& r) override;
    rt::Task<skyvane::Outcome> delete_(ProviderState& state, const skyvane::Request<cf::DeleteParams>& r) override;
    rt::Task<void> deleted(ProviderState& state, const skyvane::Request<cf::DeleteCompletionParams>& r) override;
    rt::Task<skyvane::Outcome> rename(ProviderState& state, const skyvane::Request<cf::RenameParams>& r) override;
    rt::Task<void> renamed(ProviderState& state, const skyvane::Request<cf::RenameCompletionParams>& r) override;

private:
    std::shared_ptr<CompletionHandler> completions_;
    HydrationOptions hydration_;
};

}  // namespace quilta::cloud_filter
