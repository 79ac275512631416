/*
 * Carries tree-difference records to the cloud-files layer and reads back what that layer holds.
 * Functions that open an item by path make one layer call on the handle and close it before they
 * look at the result, so failures do not leak handles. An identity travels as the bytes of its
 * printed text, stored by the create, convert and update paths and parsed again by the probe. Sync
 * marks that fail go to one process-wide queue, which the retry function empties and sends back
 * through the same marking function until its retry limit is reached.
 */
#include "cloud_filter/placeholder_ops.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "json/time.hpp"
#include "platform/cloudfiles/cfapi.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::placeholder_ops");

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 11'644'473'600;
// One file time unit is 100 ns, which is why the sub-second part is divided by 100 before it is
// added.
constexpr std::int64_t kFileTimeUnitsPerSecond = 10'000'000;

// Two codes mean absence, because the item itself or a folder above it can be the part that is
// gone.
bool is_missing(const cf::CfError& e) { return e.code == cf::hr::kFileNotFound || e.code == cf::hr::kPathNotFound; }

}  // namespace

std::string_view item_kind_name(ItemKind kind) { return kind == ItemKind::File ? "File" : "Directory"; }

std::string debug_string(const ItemMetadata& m) {
    return fmt::format(
        "ItemMetadata {{ name: {}, kind: {}, size: {}, created_iso: {}, modified_iso: {}, in_sync: {} }}",
        quote_literal(m.name), item_kind_name(m.kind), m.size, quote_literal(m.created_iso),
        quote_literal(m.modified_iso), m.in_sync);
}

// The visitor has one overload for each alternative and no catch-all, so a new kind of operation
// does not compile until it is given a text here. Add's SharedPath reaches `q` through its
// conversion to a path.
std::string debug_string(const PlaceholderOp& op) {
    struct Visitor {
        static std::string q(const std::filesystem::path& p) { return quote_literal(p.string()); }
        std::string operator()(const AddOp& o) const {
            return fmt::format("Add {{ parent_path: {}, identifier: {}, metadata: {} }}", q(o.parent_path),
                               quote_literal(o.identifier), debug_string(o.metadata));
        }
        std::string operator()(const UpdateOp& o) const {
            return fmt::format("Update {{ path: {}, identifier: {}, metadata: {} }}", q(o.path),
                               quote_literal(o.identifier), debug_string(o.metadata));
        }
        std::string operator()(const DeleteOp& o) const { return fmt::format("Delete {{ path: {} }}", q(o.path)); }
        std::string operator()(const RenameOp& o) const {
            return fmt::format("Rename {{ old_path: {}, new_path: {}, identifier: {} }}", q(o.old_path), q(o.new_path),
                               quote_literal(o.identifier));
        }
    };
    return std::visit(Visitor{}, op);
}

std::filesystem::path placeholder_op_path(const PlaceholderOp& op) {
    struct Visitor {
        // Parent "/root/Docs" and name "a.txt" give "/root/Docs/a.txt". Path joining drops the
        // left side when the right side is absolute, so the name must be a plain one without a
        // leading "/".
        std::filesystem::path operator()(const AddOp& o) const { return o.parent_path / o.metadata.name; }
        std::filesystem::path operator()(const UpdateOp& o) const { return o.path; }
        std::filesystem::path operator()(const DeleteOp& o) const { return o.path; }
        std::filesystem::path operator()(const RenameOp& o) const { return o.new_path; }
    };
    return std::visit(Visitor{}, op);
}

std::optional<cf::FileTime> item_time_to_file_time(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t) t = parse_utc_display(text);
    if (!t) return std::nullopt;
    // Moves the count from the 1970 epoch to the 1601 one: 1970-01-01T00:00:00Z is 0 seconds there
    // and 11'644'473'600 here, which becomes 116'444'736'000'000'000 units.
    std::int64_t seconds = t->seconds.time_since_epoch().count() + kFileTimeEpochOffset;
    // The quotient is 922'337'203'685, and taking one off leaves room for a whole second of
    // fraction, so the multiplication and the addition below cannot overflow.
    if (seconds < 0 || seconds > (INT64_MAX / kFileTimeUnitsPerSecond) - 1) return std::nullopt;
    // The division cuts off what is finer than 100 ns: 123'456'789 ns become 1'234'567 units.
    return seconds * kFileTimeUnitsPerSecond + static_cast<std::int64_t>(t->nanos / 100);
}

cf::PlaceholderCreateInfo build_placeholder_create_info(std::string_view identity_text, const ItemMetadata& metadata) {
    auto identity = parse_placeholder_identity(identity_text);
    auto text = fmt_placeholder_identity(identity);
    // A time that cannot be read or is out of range becomes 0 instead of failing the record. The
    // same value serves as write time and change time.
    auto modified = item_time_to_file_time(metadata.modified_iso).value_or(0);

    cf::PlaceholderCreateInfo rec;
    rec.relative_file_name = metadata.name;
    rec.creation_time = item_time_to_file_time(metadata.created_iso).value_or(0);
    rec.last_access_time = 0;
    rec.last_write_time = modified;
    rec.change_time = modified;
    bool dir = metadata.kind == ItemKind::Directory;
    rec.file_attributes = dir ? cf::attributes::kDirectory : cf::attributes::kNormal;
    rec.file_size = dir ? 0 : static_cast<std::int64_t>(metadata.size);
    // Never cut: a shortened id could name another item. The layer refuses an over-long identity
    // in this record's result alone.
    rec.file_identity.assign(text.begin(), text.end());
    rec.flags = 0;
    // These two kinds of folder keep population on demand, so their children can be asked for when
    // the folder is listed. Other folders get the disabling flag, which means their children have
    // to be created by separate records.
    bool populates_on_demand =
        identity.kind == PlaceholderIdentity::Kind::SharesDir || identity.kind == PlaceholderIdentity::Kind::Share;
    if (dir && !populates_on_demand) rec.flags |= cf::create_flags::kDisableOnDemandPopulation;
    if (metadata.in_sync) rec.flags |= cf::create_flags::kMarkInSync;
    return rec;
}

cf::CfVoid create_placeholders_in_dir(const std::filesystem::path& base_dir, std::span<cf::PlaceholderCreateInfo> records) {
    // The null argument declines a count of processed entries. Outcomes are written into the
    // caller's records, which is why the span is mutable.
    return cf::CfCreatePlaceholders(base_dir.string(), records, 0, nullptr);
}

cf::CfVoid convert_to_placeholder_raw(cf::Handle handle, std::span<const std::uint8_t> identity, std::uint32_t flags) {
    return cf::CfConvertToPlaceholder(handle, identity, flags);
}

namespace {

// Opens the item at `path` and hands the handle and the identity's bytes to `apply`, whose failure
// reads "{what}({path}, {kind}): {}".
template <class F>
skyvane::ProviderResult<void> apply_identity(const std::filesystem::path& path, const PlaceholderIdentity& identity,
                                             std::string_view what, std::string_view kind, F&& apply) {
    auto handle = cf::CreateFileW(path.string());
    if (!handle)
        return tl::unexpected(
            skyvane::ProviderError::mutation_failed(fmt::format("open({}): {}", path.string(), handle.error().text())));
    auto text = fmt_placeholder_identity(identity);
    // The text is stored without a terminating zero, the same form that
    // build_placeholder_create_info writes, so the probe can parse identities from either source.
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto applied = apply(*handle, std::span<const std::uint8_t>(bytes));
    // One close serves success and failure alike. The error text below comes from `applied` and
    // does not need the handle.
    cf::CloseHandle(*handle);
    if (!applied)
        return tl::unexpected(skyvane::ProviderError::mutation_failed(
            fmt::format("{}({}, {}): {}", what, path.string(), kind, applied.error().text())));
    return {};
}

}  // namespace

skyvane::ProviderResult<void> convert_file_to_placeholder(const std::filesystem::path& path,
                                                          const PlaceholderIdentity& identity) {
    return apply_identity(path, identity, "CfConvertToPlaceholder", "file",
                          [](cf::Handle h, std::span<const std::uint8_t> bytes) { return convert_to_placeholder_raw(h, bytes, 0); });
}

skyvane::ProviderResult<void> set_placeholder_identity(const std::filesystem::path& path, const PlaceholderIdentity& identity) {
    return apply_identity(path, identity, "CfUpdatePlaceholder", "identity", [](cf::Handle h, std::span<const std::uint8_t> bytes) {
        // Null metadata keeps size and times, the empty range list drops no content, and flags of
        // 0 leave the sync state alone, so the identity is the one thing replaced.
        return cf::CfUpdatePlaceholder(h, nullptr, bytes, {}, 0);
    });
}

skyvane::ProviderResult<std::optional<PlaceholderIdentity>> probe_placeholder_identity(const std::filesystem::path& path) {
    auto handle = cf::CreateFileW(path.string());
    if (!handle) {
        if (is_missing(handle.error())) return std::nullopt;
        return tl::unexpected(skyvane::ProviderError::identity_unreadable(
            fmt::format("CreateFileW({}): {}", path.string(), handle.error().text())));
    }
    auto info = cf::CfGetPlaceholderInfo(*handle);
    cf::CloseHandle(*handle);
    if (!info) {
        // An ordinary local file is an answer, not an error. It gives the same empty result as a
        // missing path, so a caller that must tell the two apart needs a check of its own.
        if (info.error().code == cf::hr::kNotACloudFile) return std::nullopt;
        return tl::unexpected(skyvane::ProviderError::identity_unreadable(
            fmt::format("CfGetPlaceholderInfo({}): {}", path.string(), info.error().text())));
    }
    // The span only borrows from `info`, which stays alive until the parse has returned.
    std::span<const std::uint8_t> blob(info->identity);
    return parse_placeholder_identity_blob(blob);
}

std::string conflicted_copy_name(std::string_view name, std::string_view stamp) {
    std::optional<std::string_view> stem;
    std::optional<std::string_view> extension;
    auto dot = name.rfind('.');
    // The last dot splits the name: "a.tar.gz" with stamp S becomes "a.tar (conflicted copy
    // S).gz". A leading dot does not start an extension, so ".profile" becomes ".profile
    // (conflicted copy S)".
    if (name == "." || name == ".." || dot == std::string_view::npos || dot == 0) {
        stem = name;
    } else {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    // A part that is not valid UTF-8 is given up: the whole name stands in for such a stem, and
    // such an extension is left out.
    if (stem && !base::is_valid_utf8(*stem)) stem.reset();
    if (extension && !base::is_valid_utf8(*extension)) extension.reset();
    auto base = stem.value_or(name);
    if (extension) return fmt::format("{} (conflicted copy {}).{}", base, stamp, *extension);
    return fmt::format("{} (conflicted copy {})", base, stamp);
}

Locked<std::deque<InSyncRetry>> lock_in_sync_retry_queue() {
    // Built on first use and shared by the process. The guard holds a non-recursive mutex, so
    // mark_placeholder_in_sync, which may lock it too, must not be called while a guard is alive.
    static PoisonLock<std::deque<InSyncRetry>> queue("in-sync retry mutex poisoned");
    return queue.lock();
}

void mark_placeholder_in_sync(const std::filesystem::path& path, std::uint32_t attempts) {
    // Nothing else may hold the file while its state changes.
    constexpr std::uint32_t kExclusiveWrite = cf::open_flags::kExclusive | cf::open_flags::kWriteAccess;
    std::string error;
    auto handle = cf::CfOpenFileWithOplock(path.string(), kExclusiveWrite);
    if (!handle) {
        error = fmt::format("CfOpenFileWithOplock({}): {}", path.string(), handle.error().text());
    } else {
        auto marked = cf::CfUpdatePlaceholder(*handle, nullptr, {}, {}, cf::update_flags::kMarkInSync);
        cf::CfCloseHandle(*handle);
        if (marked) {
            logger.info("cleared in-sync overlay", {{"path", path.string()}});
            return;
        }
        error = fmt::format("CfUpdatePlaceholder({}): {}", path.string(), marked.error().text());
    }
    // Looked at only after a failure: an item deleted in the meantime has nothing left to mark and
    // must not use up retries. lstat asks about the entry itself, so a link whose target is gone
    // still counts as present.
    struct stat st{};
    auto backing = cf::BackingPathOf(path.string());
    if (!backing || ::lstat(backing->c_str(), &st) != 0) {
        logger.debug("in-sync mark skipped: placeholder no longer exists", {{"path", path.string()}});
        return;
    }
    const std::uint32_t next = attempts + 1;
    // With a limit of 4, calls with `attempts` 0 to 3 queue the item as 1 to 4. The call with 4
    // makes `next` 5 and gives up, five tries in all.
    if (next > kInSyncMaxRetries) {
        logger.warn(
            "in-sync mark failed and retries exhausted — Explorer will keep showing this item as syncing until the OS "
            "rebuilds the placeholder",
            {{"path", path.string()}, {"attempts", next}, {"error", error}});
        return;
    }
    logger.warn("in-sync mark failed — queued for retry on the next sync cycle",
                {{"path", path.string()}, {"attempts", next}, {"error", error}});
    // Moved out of the queue so that the warning can be logged after the lock is released.
    std::optional<InSyncRetry> dropped;
    {
        auto queue = lock_in_sync_retry_queue();
        if (queue->size() >= kInSyncRetryCapacity) {
            dropped = std::move(queue->front());
            queue->pop_front();
        }
        queue->push_back(InSyncRetry{path, next});
    }
    if (dropped) logger.warn("in-sync retry queue full, dropping oldest entry", {{"dropped", dropped->path.string()}});
}

// Read this number before comparing the item. If it were read afterwards, a change made during the
// comparison would already be counted in it and the later mark would not notice.
std::optional<std::int64_t> placeholder_change_number(const std::filesystem::path& path) {
    auto handle = cf::CreateFileW(path.string());
    if (!handle) return std::nullopt;
    auto info = cf::CfGetPlaceholderInfo(*handle);
    cf::CloseHandle(*handle);
    if (!info) return std::nullopt;
    return info->usn;
}

bool mark_placeholder_in_sync_if_unchanged(const std::filesystem::path& path, std::int64_t number) {
    constexpr std::uint32_t kExclusiveWrite = cf::open_flags::kExclusive | cf::open_flags::kWriteAccess;
    auto handle = cf::CfOpenFileWithOplock(path.string(), kExclusiveWrite);
    if (!handle) {
        logger.debug("in-sync mark skipped: the placeholder is held", {{"path", path.string()}, {"error", handle.error().text()}});
        return false;
    }
    // The layer compares the number and sets the mark in the same call, leaving no gap for a
    // change between the two. `number` is this function's own copy, so the caller's value stays as
    // it was.
    auto marked = cf::CfUpdatePlaceholder(*handle, nullptr, {}, {}, cf::update_flags::kMarkInSync, &number);
    cf::CfCloseHandle(*handle);
    if (!marked) {
        logger.debug("in-sync mark skipped: the placeholder changed since it was compared",
                     {{"path", path.string()}, {"error", marked.error().text()}});
        return false;
    }
    logger.info("cleared in-sync overlay", {{"path", path.string()}});
    return true;
}

void retry_deferred_in_sync_marks() {
    std::deque<InSyncRetry> due;
    // The guard lives only to the end of this statement. The marks then run without the lock, and
    // entries that fail again land in the emptied queue, where they wait for the next call instead
    // of being retried in this loop.
    due.swap(*lock_in_sync_retry_queue());
    if (due.empty()) return;
    logger.debug("retrying deferred in-sync marks", {{"count", due.size()}});
    for (const auto& entry : due) mark_placeholder_in_sync(entry.path, entry.attempts);
}

}  // namespace quilta::cloud_filter
