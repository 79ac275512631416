// Files on disk whose bytes the service lacks and that nothing will send any more: a placeholder
// of a new file this client made whose upload a delete stopped although the file stands here (a
// delete that was not its own), or whose row that delete took. The cycle's local sweep finds them
// and takes each in again as a new file, under a new temporary id.
#pragma once

#include <filesystem>

#include "cloud_filter/provider_state.hpp"
#include "db/connection.hpp"
#include "local/creates.hpp"

namespace quilta::local {

// Whether the file placeholder at `path` is such a file. Anything that cannot be read is not.
bool is_unsent_placeholder_file(db::DbConnection& conn, const std::filesystem::path& path);

// Takes the file at `path` in again when it still is such a file: a new row, upload and history
// entry (its old row and dead jobs go in the same transaction), and the placeholder takes the new
// identity. Runs under the path's lock, as the create handlers do.
Handled<CreateOutcome> take_in_unsent_file(const cloud_filter::ProviderApp& app, const std::filesystem::path& path);

}  // namespace quilta::local
