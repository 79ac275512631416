// The pending content stamp a replace upload put on its file's row, released by the job whose
// bytes it describes: settled (the row adopts the stamp as its hash and size) once the upload
// was placed over the file, cleared otherwise. A later edit's stamp is never touched.
#pragma once

#include "db/helpers/upload_job.hpp"

namespace quilta::state { class AppState; }

namespace quilta::upload {

// Never fails: an empty stamp, an add target, an unreadable target or no connection do nothing.
void release_pending_content(const state::AppState& app, const db::UploadJob& job, bool settled);

}  // namespace quilta::upload
