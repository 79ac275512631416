// Where an upload's file goes (UploadTarget, the job row's target_json) and where the job stands
// (UploadState, its state_json). The tree syncs, the mutation queue, the placeholder code and the
// commands read and write stored rows through these too, so every writer keeps one compact form.
#pragma once

#include <cstdint>
#include <memory>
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

struct UploadState;

// A state held inside another (Retrying and Paused resume it); copies are deep.
class NestedUploadState {
public:
    NestedUploadState();
    NestedUploadState(UploadState state);
    NestedUploadState(const NestedUploadState& other);
    NestedUploadState(NestedUploadState&&) noexcept = default;
    NestedUploadState& operator=(const NestedUploadState& other);
    NestedUploadState& operator=(NestedUploadState&&) noexcept = default;
    ~NestedUploadState();

    const UploadState& operator*() const { return *state_; }
    UploadState& operator*() { return *state_; }
    const UploadState* operator->() const { return state_.get(); }
    UploadState* operator->() { return state_.get(); }
    bool operator==(const NestedUploadState& other) const;

private:
    std::unique_ptr<UploadState> state_;
};

struct UploadState {
    struct Pending { bool operator==(const Pending&) const = default; };
    struct Hashing { bool operator==(const Hashing&) const = default; };
    struct CreatingSession { bool operator==(const CreatingSession&) const = default; };
    struct Uploading {
        std::int32_t next_chunk_order = 1;  // the lowest order still to send; orders count from 1
        bool operator==(const Uploading&) const = default;
    };
    struct Finishing { bool operator==(const Finishing&) const = default; };
    struct Completed { bool operator==(const Completed&) const = default; };
    struct Retrying {
        NestedUploadState resume_from;
        std::int32_t retry_count = 0;
        std::string last_error;
        bool operator==(const Retrying&) const = default;
    };
    struct Paused {
        NestedUploadState resume_from;
        bool operator==(const Paused&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Pending, Hashing, CreatingSession, Uploading, Finishing, Completed, Retrying, Paused, Failed> value;

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    bool operator==(const UploadState&) const = default;
};

// "Failed to parse UploadState: {reader's message at line L column C}". At most 127 objects and
// arrays nested in each other are read (each Retrying or Paused level takes two).
Result<UploadState> parse_upload_state(std::string_view text);
// "Pending", {"Uploading":{"next_chunk_order":3}}, {"Paused":{"resume_from":"Hashing"}}, ...
std::string upload_state_to_json(const UploadState& state);
// "active" (Pending to Finishing), "completed", "retrying", "paused" or "failed": the state's own
// variant decides, never the state it resumes.
std::string_view status_category_for_state(const UploadState& state);
UploadState clone_upload_state(const UploadState& state);
// For log fields: `Retrying { resume_from: Uploading { next_chunk_order: 3 }, retry_count: 2, last_error: "x" }`.
std::string upload_state_log_form(const UploadState& state);

// The reader's message (with its line and column) when the text is not a target.
Result<UploadTarget> parse_upload_target(std::string_view text);
// {"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"F1"}}: compact, fields in order.
std::string serialize_upload_target_json(const UploadTarget& target);
// The container the file goes to, as the container-state map keys it.
state::ContainerKey upload_target_container(const UploadTarget& target);

}  // namespace quilta::upload
