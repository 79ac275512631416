// A staged local file becomes a queued upload. Local change detection calls this for a new file
// (inside its immediate transaction, next to the file's temporary row) and for a modified one;
// the staged copy is the pipeline's from then on. The callers wake the processor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "runtime/error.hpp"
#include "upload/state.hpp"

namespace quilta::upload {

// The hash and size of the bytes on disk, when the caller could hash them, and the algorithm of
// the hash (the file's own, as its row named it then).
struct PendingContent {
    std::string hash;
    std::int64_t size = 0;
    std::string algo;
};

// True when a row was inserted; false for a target the user is deleting (the copy is removed).
// An error only when the insert fails.
Result<bool> insert_upload_job(db::DbConnection& conn, std::string_view file_name, std::string_view staged_path,
                               const UploadTarget& target, const std::optional<PendingContent>& pending,
                               db::WallTime now = db::wall_now());

// "report (2).pdf" -> "report.pdf", "report (2)" -> "report"; any other name as it is.
std::string strip_rename_suffix(std::string_view name);

}  // namespace quilta::upload
