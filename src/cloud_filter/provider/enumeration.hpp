// Listing a directory of the sync root from the local database when the platform asks for its
// children (FETCH_PLACEHOLDERS): one placeholder record per child, handed over in batches of 50.
// Every failure answers the request, so a program listing the folder never waits for nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_filter/identity.hpp"
#include "db/connection.hpp"
#include "db/helpers/mutation_jobs.hpp"
#include "local/reconcile.hpp"
#include "platform/cloudfiles/types.hpp"
#include "runtime/runtime.hpp"
#include "skyvane/binding.hpp"
#include "skyvane/errors.hpp"

namespace quilta::cloud_filter {

class ProviderState;
class DeleteInFlightSet;

inline constexpr std::size_t kPlaceholderBatchSize = 50;

// The queued local changes laid over a listing (local change detection owns them).
using local::build_pending_overlay;
using local::load_non_terminal_for_children;
using local::PendingOverlay;

// The creation records of a child: time texts that read as no time give 0.
cf::PlaceholderCreateInfo build_folder_placeholder(std::string name, const PlaceholderIdentity& identity,
                                                   std::string_view created, std::string_view modified);
cf::PlaceholderCreateInfo build_file_placeholder(std::string name, const PlaceholderIdentity& identity,
                                                 std::string_view created, std::string_view modified,
                                                 std::int64_t size);

// Records waiting for the next transfer of one request, with the count already transferred.
class PlaceholderBatch {
public:
    PlaceholderBatch(skyvane::Ticket ticket, std::string directory);

    // Appends; a full batch is passed at once.
    skyvane::ProviderResult<void> queue(cf::PlaceholderCreateInfo record);
    // Transfers what is queued (nothing when empty); on failure the batch stays as it was.
    skyvane::ProviderResult<void> pass();
    // The answer of a request that transferred nothing: one empty transfer.
    skyvane::ProviderResult<void> pass_empty();

    std::size_t transferred() const { return transferred_; }
    std::size_t queued() const { return records_.size(); }
    const std::string& directory() const { return directory_; }

private:
    skyvane::Ticket ticket_;
    std::string directory_;  // full path, where a refused child name is recorded
    std::vector<cf::PlaceholderCreateInfo> records_;
    std::size_t transferred_ = 0;
};

// Lists one workspace or share directory (parent id = the container id for its top) into the batch.
skyvane::ProviderResult<void> enumerate_workspace(db::DbConnection& conn, std::string_view workspace_id,
                                                  std::string_view parent_id, PlaceholderBatch& batch,
                                                  const DeleteInFlightSet& in_flight);
skyvane::ProviderResult<void> enumerate_share(db::DbConnection& conn, std::string_view share_id,
                                              std::string_view parent_id, PlaceholderBatch& batch,
                                              const DeleteInFlightSet& in_flight);

// The FETCH_PLACEHOLDERS operation. Success means the ticket has been answered.
rt::Task<skyvane::Outcome> fetch_placeholders(ProviderState& state,
                                              const skyvane::Request<cf::FetchPlaceholdersParams>& request);

}  // namespace quilta::cloud_filter
