// The pending content stamp a replace upload put on its file's row, released by the job whose
// bytes it describes: settled (the row adopts the stamp as its hash and size) once the upload
// was placed over the file, cleared otherwise. A later edit's stamp is never touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/helpers/transfer_history.hpp"
#include "db/helpers/upload_job.hpp"
#include "runtime/error.hpp"
#include "upload/state.hpp"

namespace quilta::state { class AppState; }

namespace quilta::upload {

// Never fails: an empty stamp, an add target, an unreadable target or no connection do nothing.
// Settled, the file's row takes the placed bytes as the service's content (also under a later
// edit's stamp); true when it did. Not settled, the job's stamp is cleared if it is still the
// row's (true then), and the later edits made on the job's bytes take the job's own base.
bool release_pending_content(const state::AppState& app, const db::UploadJob& job, bool settled);

// The temporary id of the new file a staged copy belongs to: its stem when that begins with
// "temp_" (invalid UTF-8 replaced).
std::optional<std::string> upload_temp_id(std::string_view temp_file_path);

// The server id of an add target's folder: "root" as it is; none while the folder has no server
// id yet (the job waits); a parent without a row is taken as a server id, unless it is a local
// "temp_" id (an error). A share inside a joined workspace is refused.
Result<std::optional<std::string>> resolve_upload_parent_folder(const state::AppState& app, const UploadTarget& target);

struct UploadProcessor;
// After a replace whose bytes the file's row now holds as its hash: the placeholder layer is told
// that the file is in sync (it checks the file's bytes against that hash first).
void complete_replaced_file(const UploadProcessor& processor, const UploadTarget& target);

// How the job ended, in the transfer history ("completed", "failed" or "skipped"); the front
// end hears "transfer-history-changed" whatever happened to the row.
void record_upload_transfer_history(const UploadProcessor& processor, const db::UploadJob& job, std::string_view status,
                                    std::optional<std::string> message = std::nullopt);
// The history row that call inserts, for a writer that inserts it in a transaction of its own.
db::NewTransferHistory upload_transfer_history_row(const UploadProcessor& processor, const db::UploadJob& job,
                                                   std::string_view status, std::optional<std::string> message = std::nullopt);

}  // namespace quilta::upload
