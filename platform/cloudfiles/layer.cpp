/*
 * Routes each call of the layer to the core that serves the sync root concerned. Calls that name a
 * path go through resolve, which asks the registry for the root and then finds or makes its core;
 * calls that name a connection or a handle look it up in a table first. One mutex guards the core,
 * connection and handle tables and is held for the lookup or change, not while a core carries out
 * an operation. Cores are passed around as shared pointers, so one stays alive during a call even
 * if its connection or handle is closed meanwhile.
 */
#include "platform/cloudfiles/layer.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace quilta::cf {
namespace {

// Guards the pointer to the process-wide layer, not the layer's own state, which has its own
// mutex.
std::mutex g_current_mu;
std::shared_ptr<Layer> g_current;

}  // namespace

// Under the user's own data folder, found as every other folder of the program is: a shared
// folder such as the temporary one could be made first by another user.
LayerConfig default_layer_config() {
    const auto root = base::resolve_local_data_path("cloudfiles");
    LayerConfig c;
    // The ticket timeout is left at the default of LayerConfig, 60000 ms.
    c.registry_dir = root / "registry";
    c.backing_parent = root / "backing";
    return c;
}

Layer::Layer(LayerConfig config)
    : config_(std::move(config)),
      registry_(config_.registry_dir, config_.backing_parent),
      recorder_(std::make_shared<Recorder>()),
      faults_(std::make_shared<FaultInjector>()) {}

// The map is emptied under the lock, but the cores are disconnected after it is released: the
// mutex is not recursive, so a disconnect that led back into this layer would otherwise block on
// it.
Layer::~Layer() {
    std::map<ConnectionKey, std::shared_ptr<SyncRootCore>> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& [k, core] : connections) core->disconnect();
}

// The layer is made under the lock, so two threads that come first at once still get the same one.
// A test that installs its layer before the first call keeps the default one, whose registry works
// on the user's own folders, from being made.
std::shared_ptr<Layer> Layer::current() {
    std::lock_guard lock(g_current_mu);
    if (!g_current) g_current = std::make_shared<Layer>(default_layer_config());
    return g_current;
}

// Code that already got the former layer from current() holds a shared pointer to it and goes on
// using that one; only later calls of current() see the change.
void Layer::install(std::shared_ptr<Layer> layer) {
    std::lock_guard lock(g_current_mu);
    g_current = std::move(layer);
}

// The stored value serves cores made later and the loop serves those that exist. Both happen under
// the lock that core_for_record holds while making a core, so none is left with the former
// timeout.
void Layer::set_ticket_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    config_.ticket_timeout = timeout;
    for (auto& [k, core] : cores_) core->set_ticket_timeout(timeout);
}

// Gives one core per id and path, so every caller working on a root shares its state. The lock
// spans lookup and insertion; without that, two threads could each make a core for the same root.
CfResult<std::shared_ptr<SyncRootCore>> Layer::core_for_record(const SyncRootInfo& rec) {
    std::lock_guard lock(mu_);
    // The path is part of the key, so an id registered again at another folder gets a new core
    // instead of the one built for the old place.
    auto key = rec.id + "\n" + rec.path;
    auto it = cores_.find(key);
    if (it != cores_.end()) return it->second;
    auto core = std::make_shared<SyncRootCore>(rec, recorder_, faults_);
    core->set_ticket_timeout(config_.ticket_timeout);
    cores_[key] = core;
    return core;
}

// Fails with kInvalidArg for a relative path or one the core can't express below its root, and
// with the status for "not under a sync root" when no registered root contains it. open_item
// relies on such a failure to recognise plain items.
CfResult<std::pair<std::shared_ptr<SyncRootCore>, std::string>> Layer::resolve(const std::filesystem::path& path) {
    if (!path.is_absolute()) return cf_fail(hr::kInvalidArg, fmt::format("{} is not an absolute path", path.string()));
    auto rec = registry_.root_containing(path);
    if (!rec)
        return cf_fail(hr::from_status(status::kNotUnderSyncRoot), fmt::format("{} is not under a registered sync root", path.string()));
    auto core = core_for_record(*rec);
    if (!core) return tl::unexpected(core.error());
    auto rel = (*core)->relative(path);
    if (!rel) return cf_fail(hr::kInvalidArg, fmt::format("{} is not a plain path under the sync root", path.string()));
    return std::make_pair(*core, *rel);
}

CfResult<SyncRootInfo> Layer::register_sync_root(const SyncRootInfo& info) { return registry_.register_root(info); }

CfVoid Layer::unregister_sync_root(const std::string& id) { return registry_.unregister_root(id); }

CfResult<SyncRootInfo> Layer::sync_root_info(const std::string& id) { return registry_.info_for_id(id); }

CfResult<ConnectionKey> Layer::connect(const std::filesystem::path& root, std::shared_ptr<SyncRootCallbacks> callbacks,
                                       std::weak_ptr<void> context, std::uint32_t flags) {
    // The planned fault is taken before the arguments are checked, so even a call that would be
    // refused anyway uses it up.
    if (auto f = faults_->take(FaultPoint::ConnectSyncRoot)) return tl::unexpected(*f);
    if (!callbacks) return cf_fail(hr::kInvalidArg, "no callback table");
    auto rec = registry_.root_containing(root);
    // root_containing also matches folders below a root, so the paths are compared again: with /s
    // registered, /s and /s/ connect but /s/docs is refused.
    if (!rec || normal_path(rec->path) != normal_path(root))
        return cf_fail(hr::from_status(status::kNotUnderSyncRoot), fmt::format("{} is not a registered sync root", root.string()));
    auto core = core_for_record(*rec);
    if (!core) return tl::unexpected(core.error());
    ConnectionKey key;
    {
        std::lock_guard lock(mu_);
        // The number is taken before the core is asked, so a refused connection leaves a gap in
        // the keys. Counting starts at 1, which keeps the first key apart from the 0 that records
        // hold by default.
        key = next_connection_++;
    }
    if (auto c = (*core)->connect(key, std::move(callbacks), std::move(context)); !c) return tl::unexpected(c.error());
    std::lock_guard lock(mu_);
    // The key is entered only once the core has accepted the connection, so a refused one leaves
    // nothing to disconnect.
    connections_[key] = *core;
    return key;
}

// The key leaves the table before the core is told, so from then on execute and report_progress
// refuse it, and a second disconnect with the same key gets kInvalidArg. The core is called
// without the lock for the same reason as in the destructor.
CfVoid Layer::disconnect(ConnectionKey key) {
    std::shared_ptr<SyncRootCore> core;
    {
        std::lock_guard lock(mu_);
        auto it = connections_.find(key);
        if (it == connections_.end()) return cf_fail(hr::kInvalidArg, fmt::format("connection {} is not connected", key));
        core = it->second;
        connections_.erase(it);
    }
    core->disconnect();
    return {};
}

// Returns a shared pointer rather than a reference into the map, because another thread may erase
// the entry as soon as the lock is released.
CfResult<std::shared_ptr<SyncRootCore>> Layer::core_for_connection(ConnectionKey key) {
    std::lock_guard lock(mu_);
    auto it = connections_.find(key);
    if (it == connections_.end())
        return cf_fail(hr::from_status(status::kInvalidRequest), fmt::format("connection {} is not connected", key));
    return it->second;
}

// Common path of the execute overloads. The overload is chosen by the parameter type at compile
// time while op.type is a runtime value, so the two must be compared before the core's method
// runs. A refused call reaches no core, so it is recorded here with its error; otherwise a test
// would find no trace of it. P must have flags and completion_status.
template <class P>
CfVoid Layer::execute_on(const OperationInfo& op, P& p, OperationType expected,
                         CfVoid (SyncRootCore::*fn)(const OperationInfo&, P&)) {
    if (op.type != expected) {
        auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
        rec.result = hr::kInvalidArg;
        recorder_->add(rec);
        return cf_fail(hr::kInvalidArg, fmt::format("operation type {} does not match its parameters", operation_name(op.type)));
    }
    auto core = core_for_connection(op.connection_key);
    if (!core) {
        auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
        rec.result = core.error().code;
        recorder_->add(rec);
        return tl::unexpected(core.error());
    }
    // The first star unwraps the result and the second the shared pointer; fn is then called on
    // the core itself.
    return ((**core).*fn)(op, p);
}

CfVoid Layer::execute(const OperationInfo& op, TransferDataParams& p) {
    return execute_on(op, p, OperationType::TransferData, &SyncRootCore::transfer_data);
}
CfVoid Layer::execute(const OperationInfo& op, AckDataParams& p) {
    return execute_on(op, p, OperationType::AckData, &SyncRootCore::ack_data);
}
CfVoid Layer::execute(const OperationInfo& op, TransferPlaceholdersParams& p) {
    return execute_on(op, p, OperationType::TransferPlaceholders, &SyncRootCore::transfer_placeholders);
}
CfVoid Layer::execute(const OperationInfo& op, AckDehydrateParams& p) {
    return execute_on(op, p, OperationType::AckDehydrate, &SyncRootCore::ack_dehydrate);
}
CfVoid Layer::execute(const OperationInfo& op, AckDeleteParams& p) {
    return execute_on(op, p, OperationType::AckDelete, &SyncRootCore::ack_delete);
}
CfVoid Layer::execute(const OperationInfo& op, AckRenameParams& p) {
    return execute_on(op, p, OperationType::AckRename, &SyncRootCore::ack_rename);
}

// As in execute_on, a report for an unknown connection is recorded here because no core gets to
// see it.
CfVoid Layer::report_progress(ConnectionKey connection, TransferKey transfer, std::int64_t total, std::int64_t completed) {
    auto core = core_for_connection(connection);
    if (!core) {
        recorder_->add(ProgressRecord{connection, transfer, total, completed});
        return tl::unexpected(core.error());
    }
    return (*core)->report_progress(transfer, total, completed);
}

CfVoid Layer::create_placeholders(const std::filesystem::path& base_dir, std::span<PlaceholderCreateInfo> records,
                                  std::uint32_t flags, std::uint32_t* entries_processed) {
    // Set before anything can fail, so a caller that reads the count after an error from resolve
    // finds 0 and not an old value.
    if (entries_processed) *entries_processed = 0;
    auto r = resolve(base_dir);
    if (!r) return tl::unexpected(r.error());
    return r->first->create_placeholders(r->second, records, entries_processed);
}

// The handle is a table entry with a path and an inode number; no file descriptor is kept open. A
// failed resolve is not an error here: the path is then looked up as given, and the call fails
// only if lstat does. Symbolic links are not followed, so the handle names the link itself.
CfResult<Handle> Layer::open_item(const std::filesystem::path& path) {
    auto r = resolve(path);
    struct stat st{};
    // Outside every sync root the handle names a plain item, which is never a placeholder.
    const auto real = r ? r->first->store().at(r->second) : BackingAt{AT_FDCWD, path.string()};
    if (lstat_at(real, &st) != 0) return tl::unexpected(error_from_errno(errno, fmt::format("open({})", path.string())));
    std::lock_guard lock(mu_);
    Handle h{next_handle_++};
    // A null core marks an item outside the sync roots, and rel then holds the path as given;
    // handle() turns such an entry down. The entry is not protected, so it neither blocks
    // open_with_oplock nor is blocked by it.
    handles_[h.value] = r ? OpenHandle{r->first, r->second, false, 0, static_cast<std::uint64_t>(st.st_ino)}
                          : OpenHandle{nullptr, path.string(), false, 0, static_cast<std::uint64_t>(st.st_ino)};
    return h;
}

CfResult<Handle> Layer::open_with_oplock(const std::filesystem::path& path, std::uint32_t flags) {
    if (auto f = faults_->take(FaultPoint::OpenFileWithOplock)) return tl::unexpected(*f);
    auto r = resolve(path);
    if (!r) return tl::unexpected(r.error());
    struct stat st{};
    if (lstat_at(r->first->store().at(r->second), &st) != 0) return tl::unexpected(error_from_errno(errno, fmt::format("open({})", path.string())));
    // Held from the scan to the insertion, so two exclusive opens of one file can't both find the
    // table free.
    std::lock_guard lock(mu_);
    // No oplocks here: exclusivity holds among the layer's own protected handles.
    for (const auto& [v, other] : handles_) {
        // Files are matched by core and inode, not by path. The flags of both sides are joined, so
        // one exclusive side is enough to refuse: two opens with flags 0 coexist, while flags 0
        // and kExclusive clash in either order.
        if (other.is_protected && other.core == r->first && other.inode == static_cast<std::uint64_t>(st.st_ino) &&
            ((other.flags | flags) & open_flags::kExclusive))
            return cf_fail(hr::kSharingViolation, fmt::format("{} is held open exclusively", path.string()));
    }
    Handle h{next_handle_++};
    handles_[h.value] = OpenHandle{r->first, r->second, true, flags, static_cast<std::uint64_t>(st.st_ino)};
    return h;
}

// Erasing the entry is also what ends a protected handle's hold on the file. Handle numbers count
// up and aren't handed out again, so closing twice reports an invalid handle instead of closing
// someone else's.
CfVoid Layer::close_handle(Handle h) {
    std::lock_guard lock(mu_);
    if (handles_.erase(h.value) == 0) return cf_fail(hr::from_win32(6), "invalid handle");  // ERROR_INVALID_HANDLE
    return {};
}

// Gives back a copy of the entry, so the caller can work on the core without the lock even if the
// handle is closed meanwhile. Only handles under a sync root pass, so callers may use core without
// a null check.
CfResult<Layer::OpenHandle> Layer::handle(Handle h) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h.value);
    if (it == handles_.end()) return cf_fail(hr::from_win32(6), "invalid handle");
    if (!it->second.core)
        return cf_fail(hr::kNotACloudFile, fmt::format("{} is not under a registered sync root", it->second.rel));
    return it->second;
}

CfVoid Layer::convert_to_placeholder(Handle h, std::span<const std::uint8_t> identity, std::uint32_t flags) {
    auto oh = handle(h);
    if (!oh) return tl::unexpected(oh.error());
    return oh->core->convert(oh->rel, identity, flags);
}

CfVoid Layer::update_placeholder(Handle h, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                                 std::span<const FileRange> dehydrate_ranges, std::uint32_t flags,
                                 const std::int64_t* expected_usn) {
    auto oh = handle(h);
    if (!oh) return tl::unexpected(oh.error());
    // Refused before the core is called, so a request with ranges changes neither metadata nor
    // identity.
    if (!dehydrate_ranges.empty()) return cf_fail(hr::from_status(status::kNotSupported), "dehydrating ranges is not supported");
    return oh->core->update(oh->rel, metadata, identity, flags, expected_usn);
}

CfResult<PlaceholderStandardInfo> Layer::placeholder_info(Handle h) {
    auto oh = handle(h);
    if (!oh) return tl::unexpected(oh.error());
    return oh->core->placeholder_info(oh->rel);
}

CfResult<std::uint32_t> Layer::file_attributes(const std::filesystem::path& path) {
    auto r = resolve(path);
    if (!r) return tl::unexpected(r.error());
    return r->first->attributes(r->second);
}

CfVoid Layer::set_file_attributes(const std::filesystem::path& path, std::uint32_t bits) {
    auto r = resolve(path);
    if (!r) return tl::unexpected(r.error());
    return r->first->set_attributes(r->second, bits);
}

CfResult<std::filesystem::path> Layer::backing_path(const std::filesystem::path& path) {
    auto r = resolve(path);
    if (!r) return tl::unexpected(r.error());
    return r->first->store().reachable_path(r->second);
}

CfVoid Layer::move_item(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto a = resolve(from);
    if (!a) return tl::unexpected(a.error());
    auto b = resolve(to);
    if (!b) return tl::unexpected(b.error());
    // Comparing pointers is enough, since core_for_record gives one core per registered root.
    if (a->first != b->first) return cf_fail(hr::kInvalidArg, fmt::format("{} and {} lie in different sync roots", from.string(), to.string()));
    return a->first->move_item(a->second, b->second);
}

CfResult<bool> Layer::open_for_writing(const std::filesystem::path& path) {
    auto r = resolve(path);
    if (!r) return tl::unexpected(r.error());
    return r->first->open_for_writing(r->second);
}

CfVoid Layer::remove_item(const std::filesystem::path& path) {
    auto r = resolve(path);
    if (!r) return tl::unexpected(r.error());
    return r->first->remove_item(r->second);
}

// The folder is resolved once for the whole batch, and the core gets the caller's own entries to
// work on, not copies.
CfVoid Layer::remove_files(const std::filesystem::path& dir, std::span<RemoveEntry> entries, bool keep_local_work) {
    auto r = resolve(dir);
    if (!r) return tl::unexpected(r.error());
    return r->first->remove_files(r->second, entries, keep_local_work);
}

void Layer::shell_change_notify(std::int32_t event, std::uint32_t flags, const std::filesystem::path& path) {
    // No shell to refresh here; the call is only recorded.
    recorder_->add(ShellNotifyRecord{event, flags, path.string()});
}

}  // namespace quilta::cf
