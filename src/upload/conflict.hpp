// The guard before a replace upload overwrites the cloud copy: the service's current content is
// compared with the base the edit started from; when the cloud moved on, or the edit knows no
// base, the upload becomes a conflicted copy beside the cloud file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "db/helpers/upload_job.hpp"
#include "history/records.hpp"
#include "quilta/api/response.hpp"
#include "quilta/records/content.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "upload/processor.hpp"
#include "upload/state.hpp"

namespace quilta::upload {

// CannotCompare: the service's digest is in another algorithm than the base's and its bytes
// could not be read to hash them in the base's.
enum class ConflictReason { ServerMovedOn, BaseUnknown, CannotCompare };
std::string_view conflict_reason_name(ConflictReason reason);

struct ConflictVerdict {
    ConflictReason reason = ConflictReason::ServerMovedOn;
    std::optional<std::string> remote_hash;
};

// What the service holds of a node now. `hash` is absent when the answer names none.
struct NodeContent {
    std::string id;
    std::optional<std::string> hash;
    std::string hash_algo;
    std::uint64_t size = 0;
};

// GET "details/" of the node. A refusal by the service is logged at debug level and returned.
rt::Task<api::ApiResult<NodeContent>> lookup_node_content(std::string access_token, UploadTarget target);

// The hash and algorithm the last listing stored for the replaced file; none for add targets,
// without a connection, row or non-empty hash.
std::optional<std::pair<std::string, std::string>> load_listed_content_state(const state::AppState& app,
                                                                             const UploadTarget& target,
                                                                             std::string_view file_id);

// The service's bytes of the replaced file hashed in `algorithm` (lower-case hex); none when the
// algorithm is not known here or the bytes cannot be read whole.
rt::Task<std::optional<std::string>> hash_remote_content(std::string access_token, UploadTarget target, std::uint64_t size,
                                                         std::string algorithm);

// What the service holds of the replaced file now, or the text of why it could not be read.
using ReplacedContent = tl::expected<NodeContent, std::string>;
rt::Task<ReplacedContent> read_replaced_content(std::string access_token, UploadTarget target);

// None: the upload may overwrite. Digests in different algorithms are settled by hashing the
// service's bytes in the base's algorithm, or else the edit is kept beside the cloud copy. An
// error: what the service holds could not be told (its details refused or unreadable, or naming
// no hash), so nothing is compared and the replace waits like any passing failure. An edit
// without a base is kept beside the cloud copy whatever the service said.
rt::Task<Result<std::optional<ConflictVerdict>>> check_replace_conflict(const UploadProcessor& processor,
                                                                        const db::UploadJob& job, const UploadTarget& target,
                                                                        const ReplacedContent& remote);

// Rewrites the job into the upload of "{stem} (conflicted copy {stamp}).{ext}" beside the file,
// and records that the edit's bytes go up as that copy.
VoidResult divert_to_conflicted_copy(const UploadProcessor& processor, const db::UploadJob& job, const UploadTarget& target,
                                     const ConflictVerdict& verdict);

// "{note} (edited from {base12}, cloud had {remote12})"; an empty hash reads "unknown".
history::ChangeData annotate_conflict_note(history::ChangeData change, std::string_view base_hash,
                                           std::string_view remote_hash);

}  // namespace quilta::upload
