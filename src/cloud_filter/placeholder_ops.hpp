// The records in which a difference between the remote and the local tree is applied to the
// sync root (PlaceholderOp, ItemMetadata), and the small primitives that make placeholders of
// them: creation records, batch creation, conversion of existing files, the identity probe, the
// name of a moved-aside copy and the in-sync retry list. The deferred queue and the quarantine
// (deferred_ops.hpp, quarantine.hpp) keep the operations that could not be applied.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud_filter/identity.hpp"
#include "platform/cloudfiles/types.hpp"
#include "runtime/runtime.hpp"
#include "skyvane/errors.hpp"

namespace quilta::cloud_filter {

// ---- a mutex that a failed holder leaves poisoned -------------------------------------------

// Exclusive access to a value guarded by a PoisonLock. When the holder's scope is left by an
// exception the lock is marked poisoned, and every later lock stops the program with its message.
template <class T>
class Locked {
public:
    Locked(std::unique_lock<std::mutex> lock, T& value, bool& poisoned)
        : lock_(std::move(lock)), value_(&value), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
    Locked(Locked&& other) noexcept = default;
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
    bool* poisoned_;
    int exceptions_;
};

template <class T>
class PoisonLock {
public:
    explicit PoisonLock(std::string poisoned_message, T value = T{})
        : message_(std::move(poisoned_message)), value_(std::move(value)) {}
    Locked<T> lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_) rt::fatal(message_);
        return Locked<T>(std::move(lock), value_, poisoned_);
    }

private:
    std::string message_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

// ---- operations of a tree difference --------------------------------------------------------

enum class ItemKind : std::uint8_t { File, Directory };
std::string_view item_kind_name(ItemKind kind);  // "File", "Directory"

struct ItemMetadata {
    std::string name;  // as it will appear in its parent directory
    ItemKind kind = ItemKind::File;
    std::uint64_t size = 0;  // not used for directories
    std::string created_iso;
    std::string modified_iso;
    bool in_sync = false;
    bool operator==(const ItemMetadata&) const = default;
};

// A folder's path held by many operations at once: the Adds of one listing all name one parent,
// and a path of its own in each took ~350 bytes an Add (its text and a list of its components).
class SharedPath {
public:
    SharedPath() : path_(empty()) {}
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, SharedPath> && std::constructible_from<std::filesystem::path, T &&>)
    SharedPath(T&& path) : path_(std::make_shared<const std::filesystem::path>(std::forward<T>(path))) {}
    // A move copies, so a moved-from operation still names its folder.
    SharedPath(const SharedPath&) = default;
    SharedPath& operator=(const SharedPath&) = default;

    operator const std::filesystem::path&() const { return *path_; }
    std::string string() const { return path_->string(); }

    friend bool operator==(const SharedPath& a, const SharedPath& b) { return a.path_ == b.path_ || *a.path_ == *b.path_; }
    friend bool operator==(const SharedPath& a, const std::filesystem::path& b) { return *a.path_ == b; }
    friend std::filesystem::path operator/(const SharedPath& a, const std::filesystem::path& b) { return *a.path_ / b; }

private:
    static const std::shared_ptr<const std::filesystem::path>& empty() {
        static const auto none = std::make_shared<const std::filesystem::path>();
        return none;
    }
    std::shared_ptr<const std::filesystem::path> path_;
};

// Paths are absolute local paths under the sync root; `identifier` is the identity's text form.
struct AddOp {
    SharedPath parent_path;
    std::string identifier;
    ItemMetadata metadata;
    bool operator==(const AddOp&) const = default;
};
struct UpdateOp {
    std::filesystem::path path;
    std::string identifier;
    ItemMetadata metadata;
    bool operator==(const UpdateOp&) const = default;
};
struct DeleteOp {
    std::filesystem::path path;
    bool operator==(const DeleteOp&) const = default;
};
struct RenameOp {
    std::filesystem::path old_path;
    std::filesystem::path new_path;
    std::string identifier;
    bool operator==(const RenameOp&) const = default;
};

// The variant index is the tag: Add 0, Update 1, Delete 2, Rename 3.
using PlaceholderOp = std::variant<AddOp, UpdateOp, DeleteOp, RenameOp>;

// The form used in log lines: the variant and each field by name.
std::string debug_string(const ItemMetadata& metadata);
std::string debug_string(const PlaceholderOp& op);

// The local path an operation acts on: Add's parent joined with the name, Update's and Delete's
// path, Rename's new path.
std::filesystem::path placeholder_op_path(const PlaceholderOp& op);

// An item time text as a file time (100 ns units since 1601-01-01 UTC): RFC 3339 first, then
// "%Y-%m-%d %H:%M:%S%.f" with an optional " UTC", taken as UTC. None when it reads as neither or
// lies before 1601.
std::optional<cf::FileTime> item_time_to_file_time(std::string_view text);

// ---- creation primitives --------------------------------------------------------------------

// One creation record from an identity text and the metadata. The identity is parsed and printed
// again, so a text that is no known identity is stored as "root". The name must already pass the
// local name rules.
cf::PlaceholderCreateInfo build_placeholder_create_info(std::string_view identity_text, const ItemMetadata& metadata);

// Creates the records as children of `base_dir`. Fails only as a whole; each record's own outcome
// stands in its `result`.
cf::CfVoid create_placeholders_in_dir(const std::filesystem::path& base_dir, std::span<cf::PlaceholderCreateInfo> records);

// Converts the open item; the caller chooses the flags (cf::convert_flags).
cf::CfVoid convert_to_placeholder_raw(cf::Handle handle, std::span<const std::uint8_t> identity, std::uint32_t flags);

// Converts an existing local file in place, neither marked in sync nor dehydrated.
// MutationFailed: "open({}): {}" or "CfConvertToPlaceholder({}, file): {}".
skyvane::ProviderResult<void> convert_file_to_placeholder(const std::filesystem::path& path,
                                                          const PlaceholderIdentity& identity);

// Gives the placeholder at `path` another identity; its content and in-sync state stay as they are.
// MutationFailed: "open({}): {}" or "CfUpdatePlaceholder({}, identity): {}".
skyvane::ProviderResult<void> set_placeholder_identity(const std::filesystem::path& path, const PlaceholderIdentity& identity);

// The identity the layer holds for `path`: none when nothing is there (or no folder on the way)
// or it is no placeholder; IdentityUnreadable for any other failure.
skyvane::ProviderResult<std::optional<PlaceholderIdentity>> probe_placeholder_identity(const std::filesystem::path& path);

// "{base} (conflicted copy {stamp}).{ext}", or without the extension when the name has none.
// Callers pass the local time as "%Y-%m-%d %H%M%S".
std::string conflicted_copy_name(std::string_view name, std::string_view stamp);

// ---- in-sync retry list ---------------------------------------------------------------------

struct InSyncRetry {
    std::filesystem::path path;
    std::uint32_t attempts = 0;
    bool operator==(const InSyncRetry&) const = default;
};

inline constexpr std::size_t kInSyncRetryCapacity = 1024;
inline constexpr std::uint32_t kInSyncMaxRetries = 4;

// The process-wide list, oldest first. Hold the guard only to add or take entries.
Locked<std::deque<InSyncRetry>> lock_in_sync_retry_queue();

// Marks the placeholder at `path` in sync. A missing placeholder is skipped; a failure goes to
// the retry list with `attempts + 1`, at most kInSyncMaxRetries times.
void mark_placeholder_in_sync(const std::filesystem::path& path, std::uint32_t attempts);
// Takes the whole retry list and tries each entry once more (once per sync cycle).
void retry_deferred_in_sync_marks();

// The number that moves with every change a program makes to the placeholder at `path`; none
// when it is no placeholder or cannot be read.
std::optional<std::int64_t> placeholder_change_number(const std::filesystem::path& path);
// Marks it in sync in one step with the check that no program changed it since `number` was read
// and none holds it open for writing; whether it was marked. Not retried: a change since is new
// work of the user's.
bool mark_placeholder_in_sync_if_unchanged(const std::filesystem::path& path, std::int64_t number);

}  // namespace quilta::cloud_filter
