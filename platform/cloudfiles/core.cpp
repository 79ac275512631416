// The sync-root core's own state: construction, paths, change reports and the connection.
#include "platform/cloudfiles/core_internal.hpp"

namespace quilta::cf {

using namespace core_detail;

namespace {
constexpr const log::Logger& logger = core_logger;
}

// `info_` is declared before `root_` and `store_`, so it is initialised first; both read `info_`,
// because the parameter `info` has been moved from by then.
SyncRootCore::SyncRootCore(SyncRootInfo info, std::shared_ptr<Recorder> recorder, std::shared_ptr<FaultInjector> faults)
    : info_(std::move(info)),
      root_(normal_path(info_.path)),
      store_(info_.backing_path, SyncRootRegistry::side_store_for(info_.backing_path)),
      recorder_(std::move(recorder)),
      faults_(std::move(faults)) {
    // The registered root is a placeholder with an empty identity, populated on first use.
    auto rec = store_.read("");
    // Writes the record only when the read succeeded and found none: a root that already has one
    // keeps it, and a read error writes nothing. A failed write is only logged, and construction
    // goes on.
    if (rec && !*rec) {
        PlaceholderState root;
        root.in_sync = true;
        if (auto w = store_.write("", root, {}); !w)
            logger.warn("Failed to mark the sync root folder", {{"error", w.error().text()}});
    }
}

SyncRootCore::~SyncRootCore() = default;

// Compares whole components, not characters: with the root /home/u/Q, the path
// /home/u/Q/docs/a.txt gives "docs/a.txt" and the root itself gives "", while /home/u/Quilt gives
// none although its text starts with the root's.
std::optional<std::string> SyncRootCore::relative(const std::filesystem::path& user_path) const {
    auto p = normal_path(user_path);
    auto ir = root_.begin(), ip = p.begin();
    for (; ir != root_.end(); ++ir, ++ip) {
        if (ip == p.end() || *ir != *ip) return std::nullopt;
    }
    std::string rel;
    for (; ip != p.end(); ++ip) {
        auto part = ip->string();
        // A trailing slash leaves an empty component; skipping it gives "docs/" and "docs" the
        // same `rel`.
        if (part.empty() || part == ".") continue;
        // Refused, so that a `rel` never climbs back out of the root.
        if (part == "..") return std::nullopt;
        rel = join_rel(rel, part);
    }
    return rel;
}

std::string SyncRootCore::full_path(const std::string& rel) const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
}

void SyncRootCore::set_ticket_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    timeout_ = timeout;
}

void SyncRootCore::set_change_listener(ChangeListener listener) {
    std::lock_guard lock(mu_);
    change_listener_ = std::move(listener);
}

void SyncRootCore::notify_changed(const std::string& rel) { notify_changed(std::span(&rel, 1)); }

void SyncRootCore::notify_changed(std::span<const std::string> rels) {
    if (rels.empty()) return;
    ChangeListener listener;
    {
        std::lock_guard lock(mu_);
        // Copied under `mu_` and called after its release, so a listener may call back into the
        // core. A listener replaced in the meantime can still get this one call.
        listener = change_listener_;
    }
    if (listener) listener(rels);
}

std::uint64_t SyncRootCore::add_change_feed(std::string root, watch::Callback feed) {
    std::lock_guard lock(feeds_mu_);
    auto id = next_feed_++;
    feeds_[id] = Feed{std::move(root), std::move(feed)};
    return id;
}

// Must not be called from inside a feed: `report_change` holds `feeds_mu_` on that thread while
// the feed runs, and the mutex is not recursive.
void SyncRootCore::remove_change_feed(std::uint64_t id) {
    std::lock_guard lock(feeds_mu_);
    feeds_.erase(id);
}

void SyncRootCore::report_change(watch::EventKind kind, watch::ModifyKind modify, const std::string& rel,
                                 const std::string& to) {
    std::lock_guard lock(feeds_mu_);
    for (auto& [id, f] : feeds_) {
        // Joins with exactly one slash: the root "/w" and "a/b" give "/w/a/b", the root "/" gives
        // "/a/b". An empty `rel` gives the root as it was registered.
        auto under = [&](const std::string& r) {
            if (r.empty()) return f.root;
            return !f.root.empty() && f.root.back() == '/' ? f.root + r : f.root + "/" + r;
        };
        std::vector<std::string> paths{under(rel)};
        // A rename carries two paths, the old one first.
        if (!to.empty()) paths.push_back(under(to));
        if (f.callback) f.callback(watch::Event{kind, modify, std::move(paths)});
    }
}

void SyncRootCore::file_opened(ino_t backing, bool writable, bool changed) {
    std::lock_guard lock(open_mu_);
    auto& f = open_files_[backing];
    ++f.opens;
    if (!writable) return;
    // The entry outlives its writers while readers keep the file open, so the first of a new set
    // of writers clears what the previous set left.
    if (f.writers++ == 0) f.wrote = false;
    f.wrote = f.wrote || changed;
}

void SyncRootCore::note_written(ino_t backing) {
    std::lock_guard lock(open_mu_);
    if (auto it = open_files_.find(backing); it != open_files_.end() && it->second.writers > 0) it->second.wrote = true;
}

// Only the last writer's close reports the write: A and B open for writing, A writes, A closes
// (writers 2 to 1, false), B closes (1 to 0, true). An inode that was never registered gives
// false.
bool SyncRootCore::file_closed(ino_t backing, bool writable) {
    bool wrote = false;
    {
        std::lock_guard lock(open_mu_);
        auto it = open_files_.find(backing);
        if (it == open_files_.end()) return false;
        auto& f = it->second;
        if (writable && f.writers > 0 && --f.writers == 0) wrote = f.wrote;
        if (--f.opens > 0) return wrote;
        open_files_.erase(it);
    }
    // Runs after `open_mu_`, a leaf lock, is released, and after the entry is erased, so the file
    // no longer counts as open.
    drop_unread_fetch(backing);
    return wrote;
}

// Opens are keyed by inode, so the name is resolved first; an item that cannot be looked up counts
// as not open.
bool SyncRootCore::open_for_writing(const std::string& rel) {
    struct stat st{};
    if (lstat_at(store_.at(rel), &st) != 0) return false;
    return has_writers(st.st_ino);
}

bool SyncRootCore::has_writers(ino_t backing) {
    std::lock_guard lock(open_mu_);
    auto it = open_files_.find(backing);
    return it != open_files_.end() && it->second.writers > 0;
}

// Reaches the feeds only; the change listener is not called.
void SyncRootCore::metadata_changed(const std::string& rel) {
    touch_change_time(rel);
    report_change(watch::EventKind::Modify, watch::ModifyKind::Metadata, rel);
}

// Best effort: when a step fails, the recorded change time stays as it was and the caller is not
// told.
void SyncRootCore::touch_change_time(const std::string& rel) {
    struct stat st{};
    if (lstat_at(store_.at(rel), &st) != 0) return;
    auto rec = store_.read(rel, st, false);
    if (!rec || !*rec) return;  // a plain item's own change time is the one shown
    auto state = (*rec)->state;
    state.change_time = now_nanoseconds();
    (void)store_.write_state(rel, state);
}

void SyncRootCore::front_changed(watch::EventKind kind, watch::ModifyKind modify, const std::string& rel,
                                 const std::string& to) {
    // A folder's change time follows its entries, a renamed item's its name.
    if (kind == watch::EventKind::Create || kind == watch::EventKind::Remove) {
        if (!rel.empty()) touch_change_time(core_detail::parent_of(rel));
    } else if (kind == watch::EventKind::Modify && modify == watch::ModifyKind::Name) {
        // Renaming a/x to b/y touches b/y, a and b; renaming a/x to a/y touches a/y, and a just
        // once.
        touch_change_time(to);
        touch_change_time(core_detail::parent_of(rel));
        if (core_detail::parent_of(to) != core_detail::parent_of(rel)) touch_change_time(core_detail::parent_of(to));
    }
    // Change times are written before this, so whoever reacts to the report finds the new ones.
    report_change(kind, modify, rel, to);
    notify_changed(rel);
    if (!to.empty()) notify_changed(to);
}

// The caller holds `mu_`, which guards `timeout_`. The result is a fixed point in time: a later
// `set_ticket_timeout` does not move it.
std::chrono::steady_clock::time_point SyncRootCore::deadline_from_now_locked() const {
    if (timeout_.count() <= 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + timeout_;
}

// ---- connection --------------------------------------------------------------------------

CfVoid SyncRootCore::connect(ConnectionKey key, std::shared_ptr<SyncRootCallbacks> callbacks, std::weak_ptr<void> context) {
    std::lock_guard lock(mu_);
    if (key_ != 0)
        return cf_fail(hr::from_status(status::kAlreadyConnected), fmt::format("{} is already connected", root_.string()));
    if (!pool_.start_error().empty())
        return cf_fail(hr::kFail, fmt::format("{} cannot be served: {}", root_.string(), pool_.start_error()));
    // Set only after both checks, so a refused connect leaves the core as it was.
    key_ = key;
    callbacks_ = std::move(callbacks);
    context_ = std::move(context);
    logger.info("sync root connected", {{"path", root_.string()}, {"connection_key", key}});
    return {};
}

void SyncRootCore::disconnect() {
    Closing closing;
    {
        std::lock_guard lock(mu_);
        if (key_ != 0)
            logger.info("sync root disconnected", {{"path", root_.string()}, {"open_tickets", tickets_.size()}});
        key_ = 0;
        callbacks_.reset();
        context_.reset();
        // Loops over a copy, so that closing a ticket may change `tickets_` without invalidating
        // the iteration.
        auto open = tickets_;
        for (auto& [k, t] : open) close_ticket_locked(t, status::kProviderNotRunning, closing);
    }
    // Finishes what the loop gathered in `closing` once `mu_` is free.
    finish(closing);
}

bool SyncRootCore::connected() const {
    std::lock_guard lock(mu_);
    return key_ != 0;
}

ConnectionKey SyncRootCore::connection_key() const {
    std::lock_guard lock(mu_);
    return key_;
}

// Has no time limit. Must not be called from a callback: that callback is itself counted in
// `threads_`, so the count would never reach 0.
void SyncRootCore::wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace quilta::cf
