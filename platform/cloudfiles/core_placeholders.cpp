// The layer's own placeholder work: creation, conversion, update, info and attributes. Raises
// nothing.
#include "platform/cloudfiles/core_internal.hpp"

#include <fcntl.h>

namespace quilta::cf {

using namespace core_detail;

namespace {

// Numbers created placeholders across the whole process, starting from 1. It feeds create_usn
// alone; the number that update compares and placeholder_info reports is the record's change time.
std::atomic<std::int64_t> g_next_usn{1};

}  // namespace

// Creates one placeholder inside an open folder and writes its record. After the item exists, a
// failure that is checked removes it again, so no half-made item keeps the name.
HResult SyncRootCore::create_one(int dir, PlaceholderCreateInfo& rec, bool listed) {
    if (!valid_name(rec.relative_file_name) || rec.file_size < 0 || rec.file_identity.size() > kMaxIdentityLength)
        return hr::kInvalidArg;
    const char* name = rec.relative_file_name.c_str();
    const bool is_dir = rec.file_attributes & attributes::kDirectory;
    int fd = -1;
    if (is_dir) {
        // mkdir fails if the name is taken, and O_EXCL does the same for files, so an existing
        // item is never adopted or overwritten.
        if (::mkdirat(dir, name, 0755) != 0) return error_from_errno(errno, "mkdir").code;
        fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return error_from_errno(errno, "open").code;
    }
    // The callers work out their error code from errno before this runs, so the close and unlink
    // here cannot spoil it.
    auto undo = [&](HResult code) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir, name, is_dir ? AT_REMOVEDIR : 0);
        return code;
    };
    // Reached only by a folder that was made but could not be opened; a file that failed to open
    // has returned already and must not be unlinked, as it may be someone else's.
    if (fd < 0) return undo(error_from_errno(errno, "open").code);
    // Zero means no time was given, and the item keeps the time of its creation on disk.
    if (rec.last_write_time != 0) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = filetime_to_timespec(rec.last_write_time);
        ::futimens(fd, times);
    }
    struct stat st{};
    // Taken after the write time is set, because setting it moves the inode's change time, which
    // is recorded below.
    if (::fstat(fd, &st) != 0) return undo(error_from_errno(errno, "fstat").code);
    PlaceholderState state;
    state.in_sync = rec.flags & create_flags::kMarkInSync;
    state.populated = is_dir && (rec.flags & create_flags::kDisableOnDemandPopulation);
    // These two bits are not stored: attributes() works them out from the item's type and from
    // whether other bits are set.
    state.attributes = rec.file_attributes & ~(attributes::kDirectory | attributes::kNormal);
    // No content is written here: a record with file_size 5000 gives an empty file on disk with
    // logical size 5000.
    state.logical_size = is_dir ? 0 : rec.file_size;
    state.creation_time = rec.creation_time;
    state.change_time = nanoseconds_of(st.st_ctim);
    if (auto w = store_.write_new_open(fd, st, state, rec.file_identity, listed); !w) return undo(w.error().code);
    ::close(fd);
    rec.create_usn = g_next_usn.fetch_add(1);
    return hr::kOk;
}

// Creates a batch in one folder. It returns success even when entries fail, so callers must read
// the result in each record.
CfVoid SyncRootCore::create_all(const std::string& base_rel, std::span<PlaceholderCreateInfo> records,
                                std::uint32_t* entries_processed, bool listed) {
    const int dir = open_at(store_.at(base_rel), O_RDONLY | O_DIRECTORY);
    // A folder gone meanwhile fails each entry, as creating it by its path would.
    const HResult missing = dir < 0 ? error_from_errno(errno, "open").code : hr::kOk;
    std::vector<std::string> made;
    for (auto& r : records) {
        r.result = dir < 0 ? missing : create_one(dir, r, listed);
        if (r.result == hr::kOk) made.push_back(join_rel(base_rel, r.relative_file_name));
        // Failed entries count as processed too: three records of which one fails give 3.
        if (entries_processed) ++*entries_processed;
    }
    if (dir >= 0) ::close(dir);
    notify_changed(made);
    return {};
}

// The checked way into create_all: the base must be a placeholder folder, or nothing is created.
CfVoid SyncRootCore::create_placeholders(const std::string& base_rel, std::span<PlaceholderCreateInfo> records,
                                         std::uint32_t* entries_processed) {
    // Reset before the first check, so an early failure reports zero entries.
    if (entries_processed) *entries_processed = 0;
    if (auto f = faults_->take(FaultPoint::CreatePlaceholders)) return tl::unexpected(*f);
    auto base = store_.read(base_rel);
    if (!base) return tl::unexpected(base.error());
    if (!*base) return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a placeholder folder", full_path(base_rel)));
    if (!(*base)->is_directory) return cf_fail(hr::kPathNotFound, fmt::format("{} is not a folder", full_path(base_rel)));
    return create_all(base_rel, records, entries_processed, false);
}

// Turns an existing plain file or folder into a placeholder in place, leaving its content
// untouched. An item that is a placeholder already is refused; update is the way to change one.
CfVoid SyncRootCore::convert(const std::string& rel, std::span<const std::uint8_t> identity, std::uint32_t flags) {
    if (auto f = faults_->take(FaultPoint::ConvertToPlaceholder)) return tl::unexpected(*f);
    if (identity.size() > kMaxIdentityLength) return cf_fail(hr::kInvalidArg, "identity too long");
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (*rec) return cf_fail(hr::kInvalidArg, fmt::format("{} is already a placeholder", full_path(rel)));
    struct stat st{};
    if (lstat_at(store_.at(rel), &st) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", full_path(rel))));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return cf_fail(hr::kInvalidArg, fmt::format("{} is neither a file nor a folder", full_path(rel)));
    bool is_dir = S_ISDIR(st.st_mode);
    PlaceholderState s;
    s.in_sync = flags & convert_flags::kMarkInSync;
    s.always_full = flags & convert_flags::kAlwaysFull;
    // A folder counts as fully listed unless the caller asks for on-demand population, and a file
    // as hydrated because its content is already on disk.
    s.populated = is_dir && !(flags & convert_flags::kEnableOnDemandPopulation);
    s.hydrated = !is_dir;
    s.logical_size = is_dir ? 0 : st.st_size;
    s.attributes = store_.plain_attributes(rel);
    s.mode = store_.plain_mode(rel);
    s.change_time = nanoseconds_of(st.st_ctim);  // as programs last changed it
    // The write time serves as the creation time here.
    s.creation_time = timespec_to_filetime(st.st_mtim);
    if (auto w = store_.write(rel, s, identity); !w) return w;
    notify_changed(rel);
    return {};
}

// Changes a placeholder's state, metadata or identity. With expected_usn it applies only if the
// record's change time still has that value, so a caller cannot mark as in sync content that
// changed after it looked.
CfVoid SyncRootCore::update(const std::string& rel, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                            std::uint32_t flags, const std::int64_t* expected_usn) {
    if (auto f = faults_->take(FaultPoint::UpdatePlaceholder)) return tl::unexpected(*f);
    if (identity.size() > kMaxIdentityLength) return cf_fail(hr::kInvalidArg, "identity too long");
    // A program's write changes the content and its number under this lock: the check and the
    // update are one step for it.
    std::unique_lock<std::mutex> content;
    if (expected_usn) content = std::unique_lock(content_mu_);
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a placeholder", full_path(rel)));
    if (expected_usn) {
        if ((*rec)->state.change_time.value_or(0) != *expected_usn)
            return cf_fail(hr::kCloudFileNotInSync, fmt::format("{} changed since it was read", full_path(rel)));
        // A program with the file open may write right after this check, so matching numbers are
        // not enough to call the file in sync.
        if ((flags & update_flags::kMarkInSync) && has_writers(static_cast<ino_t>((*rec)->inode)))
            return cf_fail(hr::kCloudFileNotInSync, fmt::format("{} is open for writing", full_path(rel)));
    }
    auto s = (*rec)->state;
    // If both flags are given, clearing wins because it is applied last.
    if (flags & update_flags::kMarkInSync) s.in_sync = true;
    if (flags & update_flags::kClearInSync) s.in_sync = false;
    if (metadata) {
        // Zero in a time or attribute field means leave it as it is, so attributes cannot be
        // cleared this way; set_attributes can do that.
        if (metadata->creation_time) s.creation_time = metadata->creation_time;
        if (metadata->file_attributes)
            s.attributes = metadata->file_attributes & ~(attributes::kDirectory | attributes::kNormal);
        // The size of a hydrated file is that of its local content, so the caller's size is taken
        // only while the content is absent.
        if (!(*rec)->is_directory && !s.hydrated) s.logical_size = metadata->file_size;
        if (metadata->last_write_time) {
            struct timespec times[2];
            times[0].tv_nsec = UTIME_OMIT;
            times[1] = filetime_to_timespec(metadata->last_write_time);
            // A fetch under way puts this time back after its writes, not the old one.
            {
                std::lock_guard lock(mu_);
                if (auto it = fetches_.find((*rec)->inode); it != fetches_.end()) it->second->hydration->mtime = times[1];
            }
            utimens_at(store_.at(rel), times);
        }
    }
    // An empty identity means keep the present one, not erase it.
    auto w = identity.empty() ? store_.write_state(rel, s) : store_.write(rel, s, identity);
    if (!w) return w;
    // Released before the notification, so content_mu_ is not held while it runs.
    if (content.owns_lock()) content.unlock();
    notify_changed(rel);
    return {};
}

// Reports sizes, state and identity from the stored record. A plain item is an error here.
CfResult<PlaceholderStandardInfo> SyncRootCore::placeholder_info(const std::string& rel) {
    if (auto f = faults_->take(FaultPoint::GetPlaceholderInfo)) return tl::unexpected(*f);
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a cloud file", full_path(rel)));
    const auto& r = **rec;
    PlaceholderStandardInfo info;
    info.on_disk_data_size = r.disk_size;
    // The sizes are all or nothing. A hydrated file of 300 bytes gives 300 validated and 0
    // modified when in sync, and 300 for both when not; an unhydrated one has 0 validated.
    info.validated_data_size = r.state.hydrated ? r.disk_size : 0;
    info.modified_data_size = r.state.in_sync ? 0 : r.disk_size;
    info.in_sync_state = r.state.in_sync ? 1 : 0;
    info.file_id = static_cast<std::int64_t>(r.inode);
    struct stat st{};
    // The sync root is identified by the inode of its backing folder. If that stat fails, the
    // field keeps its default and the call still succeeds.
    if (::stat(store_.backing_dir().c_str(), &st) == 0) info.sync_root_file_id = static_cast<std::int64_t>(st.st_ino);
    info.identity = r.identity;
    info.usn = r.state.change_time.value_or(0);
    return info;
}

// Works for placeholders and plain items alike, taking the bits from the record or from the plain
// store.
CfResult<std::uint32_t> SyncRootCore::attributes(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    struct stat st{};
    if (lstat_at(store_.at(rel), &st) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", full_path(rel))));
    std::uint32_t bits = *rec ? (*rec)->state.attributes : store_.plain_attributes(rel);
    // The type bits come from the disk: a folder gets kDirectory added, and kNormal is used just
    // for a non-folder with no other bit set.
    if (S_ISDIR(st.st_mode)) bits |= attributes::kDirectory;
    else if (bits == 0) bits = attributes::kNormal;
    return bits;
}

// Replaces the stored bits as a whole, so passing zero clears them. The two derived bits are
// dropped first, as attributes() adds them itself.
CfVoid SyncRootCore::set_attributes(const std::string& rel, std::uint32_t bits) {
    bits &= ~(attributes::kDirectory | attributes::kNormal);
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) {
        // A front shows these bits (hidden items leave listings), so it hears of them too.
        auto w = store_.set_plain_attributes(rel, bits);
        if (w) notify_changed(rel);
        return w;
    }
    auto s = (*rec)->state;
    s.attributes = bits;
    if (auto w = store_.write_state(rel, s); !w) return w;
    notify_changed(rel);
    return {};
}

}  // namespace quilta::cf
