/*
 * Adapts the provider's rename and delete requests to the free functions of this namespace: each
 * method unpacks the identity blob and paths and passes them on, and the completions finish their
 * work before the coroutine returns.
 */
#include "placeholders/local_changes.hpp"

#include "skyvane/binding.hpp"

// The provider's completion handler over the local delete and rename handlers.
namespace quilta::placeholders {

namespace cfo = cloud_filter;

std::optional<std::string> LocalChangeHandler::refuse_rename(cfo::ProviderState& state,
                                                             const skyvane::Request<cf::RenameParams>& r) {
    // Before the rename full_path is the source; in on_renamed it is already the new path.
    return rename_refusal(state, r.identity_blob(), r.full_path(), skyvane::rename_target_path(r));
}

rt::Task<void> LocalChangeHandler::on_deleted(cfo::ProviderState& state, const skyvane::Request<cf::DeleteCompletionParams>& r) {
    // The qualified name is needed: unqualified, the member of the same name would hide the free
    // function.
    placeholders::on_deleted(state, r.identity_blob());
    co_return;
}

rt::Task<void> LocalChangeHandler::on_renamed(cfo::ProviderState& state, const skyvane::Request<cf::RenameCompletionParams>& r) {
    placeholders::on_renamed(state, r.identity_blob(), skyvane::rename_source_path(r), r.full_path());
    co_return;
}

}  // namespace quilta::placeholders
