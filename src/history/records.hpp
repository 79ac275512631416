// The per-node file history: the record format of a `file_history` row (the change type, the
// origin and the JSON change record), appending an entry on the caller's connection and reading a
// stored change record back. The subsystems that apply changes record; the history views read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "db/helpers/db_time.hpp"
#include "json/record.hpp"

namespace quilta::history {

// Stored in file_history.change_type; always the kind of the change record. The daily clean-up
// relies on 2 meaning a deletion.
enum class ChangeType : std::int32_t {
    Created = 1,
    Deleted = 2,
    Renamed = 3,
    Moved = 4,
    RenamedAndMoved = 5,
    UploadCompleted = 6,
    DownloadCompleted = 7,
    ConflictResolved = 8,
};
std::string_view change_type_name(ChangeType type);

enum class Origin : std::int32_t { Local = 1, Remote = 2 };

enum class CreatedReason { Upload, Mkdir, Download, RemoteAdd };
enum class ConflictResolution { KeptRemote, KeptLocal, Renamed };
enum class ConflictReason { NameChangedRemotely, ParentChangedRemotely, ContentChangedRemotely, ContentBaseUnknown };
enum class LocalIntent { Rename, Move, RenameAndMove };

inline auto describe_json(json::type_tag<CreatedReason>) {
    using json::variant;
    return json::enumeration(variant("upload", CreatedReason::Upload), variant("mkdir", CreatedReason::Mkdir),
                             variant("download", CreatedReason::Download), variant("remote_add", CreatedReason::RemoteAdd));
}
inline auto describe_json(json::type_tag<ConflictResolution>) {
    using json::variant;
    return json::enumeration(variant("kept_remote", ConflictResolution::KeptRemote),
                             variant("kept_local", ConflictResolution::KeptLocal),
                             variant("renamed", ConflictResolution::Renamed));
}
inline auto describe_json(json::type_tag<ConflictReason>) {
    using json::variant;
    return json::enumeration(variant("name_changed_remotely", ConflictReason::NameChangedRemotely),
                             variant("parent_changed_remotely", ConflictReason::ParentChangedRemotely),
                             variant("content_changed_remotely", ConflictReason::ContentChangedRemotely),
                             variant("content_base_unknown", ConflictReason::ContentBaseUnknown));
}
inline auto describe_json(json::type_tag<LocalIntent>) {
    using json::variant;
    return json::enumeration(variant("rename", LocalIntent::Rename), variant("move", LocalIntent::Move),
                             variant("rename_and_move", LocalIntent::RenameAndMove));
}

// Each payload lists its fields once, in the order they are written; reading uses the same list.
using OptText = std::optional<std::string>;

struct CreatedData {
    CreatedReason reason = CreatedReason::Upload;
    std::string name;
    OptText parent_id, hash, local_modified, remote_modified;
    static auto describe() {
        using json::field;
        return json::record("CreatedData", field("reason", &CreatedData::reason), field("name", &CreatedData::name),
                            field("parent_id", &CreatedData::parent_id), field("hash", &CreatedData::hash),
                            field("local_modified", &CreatedData::local_modified),
                            field("remote_modified", &CreatedData::remote_modified));
    }
    bool operator==(const CreatedData&) const = default;
};

struct DeletedData {
    OptText last_known_name, last_known_parent_id, last_known_hash;
    static auto describe() {
        using json::field;
        return json::record("DeletedData", field("last_known_name", &DeletedData::last_known_name),
                            field("last_known_parent_id", &DeletedData::last_known_parent_id),
                            field("last_known_hash", &DeletedData::last_known_hash));
    }
    bool operator==(const DeletedData&) const = default;
};

struct RenamedData {
    std::string old_name, new_name;
    static auto describe() {
        using json::field;
        return json::record("RenamedData", field("old_name", &RenamedData::old_name), field("new_name", &RenamedData::new_name));
    }
    bool operator==(const RenamedData&) const = default;
};

struct MovedData {
    std::string old_parent_id, new_parent_id;
    OptText old_path, new_path;
    static auto describe() {
        using json::field;
        return json::record("MovedData", field("old_parent_id", &MovedData::old_parent_id),
                            field("new_parent_id", &MovedData::new_parent_id), field("old_path", &MovedData::old_path),
                            field("new_path", &MovedData::new_path));
    }
    bool operator==(const MovedData&) const = default;
};

struct RenamedAndMovedData {
    std::string old_name, new_name, old_parent_id, new_parent_id;
    OptText old_path, new_path;
    static auto describe() {
        using json::field;
        using D = RenamedAndMovedData;
        return json::record("RenamedAndMovedData", field("old_name", &D::old_name), field("new_name", &D::new_name),
                            field("old_parent_id", &D::old_parent_id), field("new_parent_id", &D::new_parent_id),
                            field("old_path", &D::old_path), field("new_path", &D::new_path));
    }
    bool operator==(const RenamedAndMovedData&) const = default;
};

struct UploadCompletedData {
    std::string server_id;
    OptText hash;
    std::optional<std::int64_t> size;
    std::optional<std::int32_t> upload_job_id;
    static auto describe() {
        using json::field;
        using D = UploadCompletedData;
        return json::record("UploadCompletedData", field("server_id", &D::server_id), field("hash", &D::hash),
                            field("size", &D::size), field("upload_job_id", &D::upload_job_id));
    }
    bool operator==(const UploadCompletedData&) const = default;
};

struct DownloadCompletedData {
    OptText hash;
    std::optional<std::int64_t> size;
    OptText remote_modified;
    static auto describe() {
        using json::field;
        using D = DownloadCompletedData;
        return json::record("DownloadCompletedData", field("hash", &D::hash), field("size", &D::size),
                            field("remote_modified", &D::remote_modified));
    }
    bool operator==(const DownloadCompletedData&) const = default;
};

struct ConflictResolvedData {
    ConflictResolution resolution = ConflictResolution::KeptRemote;
    std::optional<std::int32_t> mutation_job_id;
    OptText note;
    std::vector<ConflictReason> reasons;  // in the order given; a record without the key has none
    std::optional<LocalIntent> local_intent;
    OptText local_name, remote_name, local_parent_id, remote_parent_id, base_name, base_parent_id;
    static auto describe() {
        using json::field;
        using D = ConflictResolvedData;
        return json::record("ConflictResolvedData", field("resolution", &D::resolution),
                            field("mutation_job_id", &D::mutation_job_id), field("note", &D::note),
                            field("reasons", &D::reasons).or_default(), field("local_intent", &D::local_intent),
                            field("local_name", &D::local_name), field("remote_name", &D::remote_name),
                            field("local_parent_id", &D::local_parent_id), field("remote_parent_id", &D::remote_parent_id),
                            field("base_name", &D::base_name), field("base_parent_id", &D::base_parent_id));
    }
    bool operator==(const ConflictResolvedData&) const = default;
};

// The alternatives stand in ChangeType order: index + 1 is the change type.
using ChangeData = std::variant<CreatedData, DeletedData, RenamedData, MovedData, RenamedAndMovedData, UploadCompletedData,
                                DownloadCompletedData, ConflictResolvedData>;

ChangeType change_type_of(const ChangeData& change);

// The subject of an entry, built by the recorder.
struct HistoryTarget {
    std::string local_id;
    OptText server_id, workspace_id, share_id, current_path;
    bool is_folder = false;
};

// Compact JSON: "kind" first, then every payload field in order, absent values as null. Texts that
// are not valid UTF-8 (Linux paths) are written with U+FFFD per ill-formed sequence.
std::string write_change_data(const ChangeData& change);

// Appends one entry on the caller's connection, inside whatever transaction it has open. Never
// fails its caller: a failure is logged as a warning and nothing is written.
void record_file_history(db::DbConnection& conn, const HistoryTarget& target, Origin origin, const ChangeData& change,
                         db::WallTime now = db::wall_now());

// Reads a stored change record; the error text says what is wrong ("missing field `kind`", ...).
tl::expected<ChangeData, std::string> parse_change_data(std::string_view text);

// The longest prefix holding at most 12 characters, never cutting a multi-byte character.
std::string_view truncate_to_12_chars(std::string_view text);

}  // namespace quilta::history
