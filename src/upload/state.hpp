// Where an upload's file goes (UploadTarget), stored as the job row's target_json. The tree
// syncs, the mutation queue and the placeholder code read stored targets through these too.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "runtime/error.hpp"
#include "state/container_state.hpp"

namespace quilta::upload {

struct UploadTarget {
    struct AddToWorkspace {
        std::string workspace_id, parent_folder_id;
        bool operator==(const AddToWorkspace&) const = default;
    };
    struct ReplaceInWorkspace {
        std::string workspace_id, file_id;
        bool operator==(const ReplaceInWorkspace&) const = default;
    };
    struct AddToShare {
        std::string share_id, parent_folder_id;
        bool operator==(const AddToShare&) const = default;
    };
    struct ReplaceInShare {
        std::string share_id, file_id;
        bool operator==(const ReplaceInShare&) const = default;
    };

    std::variant<AddToWorkspace, ReplaceInWorkspace, AddToShare, ReplaceInShare> value;

    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    // The folder an "Add" target creates its file in; null for the "Replace" targets.
    const std::string* parent_folder_id() const;
    std::string* parent_folder_id();
    bool operator==(const UploadTarget&) const = default;
};

// The reader's message (with its line and column) when the text is not a target.
Result<UploadTarget> parse_upload_target(std::string_view text);
// {"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F1"}}: compact, fields in order.
std::string serialize_upload_target_json(const UploadTarget& target);
// The container the file goes to, as the container-state map keys it.
state::ContainerKey upload_target_container(const UploadTarget& target);

}  // namespace quilta::upload
