/*
 * Connects the sync root to its provider and takes the arrangement down again. Connecting goes
 * from the Cloud Filter callbacks to the optional FUSE mount, the session thread and last the file
 * watcher; a failed mount or watcher start undoes the steps before it. The session thread turns
 * attribute changes on the root into state_changed batches on the shared ProviderState. Teardown
 * goes from the watcher to the connection to the mount, and the connection joins its thread before
 * it lets go of the state.
 */
#include "cloud_filter/connection.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/core.hpp"
#include "platform/cloudfiles/fuse/fuse_front.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "platform/watch/watch.hpp"
#include "skyvane/binding.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::cloud_filter::connection");

// Guards g_defaults. Readers get a copy, so a later change does not reach a connect already under
// way.
std::mutex g_defaults_mutex;
ConnectOptions g_defaults;

std::string errno_text(int err) { return std::strerror(err); }

// The session thread: attribute changes on the root (pinning and the like) become one
// state_changed batch per read, in the kernel's order, duplicates kept. Stop is an eventfd, so
// the thread ends as soon as it is signalled rather than at its next poll.
void run_sync_root_session(std::string root, int stop_fd, std::shared_ptr<ProviderState> state,
                           std::shared_ptr<std::atomic<bool>> alive, std::promise<void> watching) {
    // Covers every way out of the thread, so the constructor waiting on `watching` is always
    // released. `alive` is cleared first: if the start fails, the constructor returns with the
    // flag already false. `told` prevents a second set_value, which would throw, here out of a
    // destructor.
    struct Finish {
        std::shared_ptr<std::atomic<bool>>& alive;
        std::promise<void>& watching;
        bool told = false;
        void tell() {
            if (!told) watching.set_value();
            told = true;
        }
        ~Finish() {
            alive->store(false);
            tell();
        }
    } finish{alive, watching};

    // Non-blocking, so a read that finds nothing returns EAGAIN and goes back to poll, where the
    // stop signal is seen too.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        logger.warn("sync root session ended", {{"path", root}, {"error", "inotify_init1: " + errno_text(errno)}});
        return;
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    // inotify does not descend: this reports the root and its direct entries, not what lies
    // deeper. IN_ONLYDIR makes the call fail when the path is not a directory.
    if (::inotify_add_watch(fd, root.c_str(), IN_ATTRIB | IN_ONLYDIR) < 0) {
        logger.warn("sync root session ended",
                    {{"path", root}, {"error", fmt::format("inotify_add_watch({}): {}", root, errno_text(errno))}});
        return;
    }
    finish.tell();

    // A read fails if the buffer cannot hold the next event; 4096 bytes leave ample room for the
    // 16-byte header and the longest file name.
    alignas(struct inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{{{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}}};
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            logger.warn("sync root session ended", {{"path", root}, {"error", "poll: " + errno_text(errno)}});
            return;
        }
        // Stop is looked at before the changes, so events still unread at that moment are dropped.
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            logger.warn("sync root session ended", {{"path", root}, {"error", "read: " + errno_text(errno)}});
            return;
        }
        if (got == 0) continue;
        auto changes = session_changes(root, std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
        if (!changes) {
            logger.warn("sync root session ended", {{"path", root}, {"error", "the root is no longer watched"}});
            return;
        }
        // Runs on this thread, so the connection's destructor waits for a call in progress. The
        // connection must not be destroyed from inside it, as the thread would then join itself.
        if (!changes->empty()) state->state_changed(std::move(*changes));
    }
}

}  // namespace

// Walks the packed records, each a header followed by `len` name bytes: with a 16-byte header and
// a `len` of 16, the next record starts 32 bytes on. An event without a name stands for the root
// itself. IN_IGNORED means the watch is gone, and the changes already gathered from this batch are
// discarded with it.
std::optional<std::vector<std::string>> session_changes(const std::string& root, std::span<const char> records) {
    std::vector<std::string> changes;
    for (std::size_t at = 0; at + sizeof(struct inotify_event) <= records.size();) {
        struct inotify_event ev;
        // Copied out because a span of char promises no alignment for the struct.
        std::memcpy(&ev, records.data() + at, sizeof ev);
        if ((ev.mask & IN_IGNORED) != 0) return std::nullopt;
        const std::size_t name_at = at + sizeof ev;
        // Keeps the name inside the span if the last record is cut short.
        const std::size_t name_len = std::min<std::size_t>(ev.len, records.size() - name_at);
        // The kernel pads the name with NULs up to its record's length.
        std::string name(records.data() + name_at, ::strnlen(records.data() + name_at, name_len));
        changes.push_back(name.empty() ? root : (std::filesystem::path(root) / name).string());
        at = name_at + ev.len;
    }
    return changes;
}

// ---- options ----------------------------------------------------------------------------------

ConnectOptions default_connect_options() {
    std::lock_guard lock(g_defaults_mutex);
    return g_defaults;
}

void set_default_connect_options(ConnectOptions options) {
    std::lock_guard lock(g_defaults_mutex);
    g_defaults = std::move(options);
}

// ---- connection -------------------------------------------------------------------------------

SyncRootConnection::SyncRootConnection(cf::ConnectionKey key, std::shared_ptr<ProviderState> state, std::string root)
    : key_(key), state_(std::move(state)), session_alive_(std::make_shared<std::atomic<bool>>(false)) {
    // Without the eventfd the thread could not be stopped, so none is started. The object stays
    // usable for the disconnect, with `session_alive_` false and nothing to join.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        logger.warn("sync root session not started", {{"path", root}, {"error", "eventfd: " + errno_text(errno)}});
        return;
    }
    // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    session_alive_->store(true);
    // Connected means watched: the constructor returns once the watch is in place (or failed).
    std::promise<void> watching;
    auto watched = watching.get_future();
    session_ = std::thread(run_sync_root_session, std::move(root), stop_fd_, state_, session_alive_, std::move(watching));
    watched.wait();
}

SyncRootConnection::~SyncRootConnection() {
    // The rest of the teardown runs even when the layer refuses the disconnect.
    if (auto d = cf::CfDisconnectSyncRoot(key_); !d)
        logger.warn("CfDisconnectSyncRoot failed", {{"connection_key", key_}, {"error", d.error().text()}});
    if (session_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
        session_.join();
    }
    // Closed only after the join, since the thread polls this descriptor until it ends.
    if (stop_fd_ >= 0) ::close(stop_fd_);
    state_.reset();
}

// ---- handle -----------------------------------------------------------------------------------

ProviderHandle::ProviderHandle(std::unique_ptr<SyncRootConnection> connection, std::unique_ptr<cf::FuseFront> fuse,
                               std::unique_ptr<watcher::WatcherHandle> watcher, CompletionSender completions,
                               std::filesystem::path root)
    : root_(std::move(root)),
      connection_(std::move(connection)),
      fetches_(connection_ ? connection_->state()->fetches() : nullptr),
      fuse_(std::move(fuse)),
      watcher_(std::move(watcher)),
      completions_(std::move(completions)) {}

// The watcher goes first, while the connection and the mount still stand. `fetches_` is a share of
// its own, taken from the connection's state, and is let go last.
ProviderHandle::~ProviderHandle() {
    watcher_.reset();
    if (connection_) {
        logger.info("Dropping Cloud Filter ProviderHandle");
        connection_.reset();
    }
    // Disconnected first, so no request through the mount is still waiting for an answer.
    if (fuse_) {
        fuse_->unmount();
        fuse_.reset();
    }
    fetches_.reset();
}

// ---- connect ----------------------------------------------------------------------------------

Result<std::unique_ptr<ProviderHandle>> connect_provider(ProviderApp app) {
    return connect_provider(std::move(app), default_connect_options());
}

Result<std::unique_ptr<ProviderHandle>> connect_provider(ProviderApp app, ConnectOptions options) {
    const auto root_path = base::default_sync_root_path();
    const auto root = root_path.string();
    std::error_code ec;
    // A mount left by a crashed run cannot even be looked at; the mount below detaches it.
    const bool dead_mount = options.serve_with_fuse && cf::is_dead_mount(root_path);
    // An error while looking at the path counts as "does not exist" as well.
    if (!dead_mount && !std::filesystem::is_directory(root_path, ec))
        return fail(fmt::format("Sync root path {} does not exist — register first", root));

    // `app` is copied here because the watcher needs it again further down.
    auto state = std::make_shared<ProviderState>(app, std::move(options.operations));
    auto key = cf::CfConnectSyncRoot(root, skyvane::make_callback_table(), skyvane::callback_context(state),
                                     kConnectFlags);
    if (!key) return fail(fmt::format("CfConnectSyncRoot failed: {}", key.error().text()));

    std::unique_ptr<cf::FuseFront> fuse;
    if (options.serve_with_fuse) {
        cf::FuseMountOptions mount_options;
        // What a program left in the unmounted folder under a name the root holds is kept, beside it.
        mount_options.aside_name = [](const std::string& name) {
            // The time is read when a file is set aside, not when the folder is mounted. The stamp
            // takes 17 characters and its NUL, well within the 32 bytes.
            std::time_t now = std::time(nullptr);
            std::tm local{};
            ::localtime_r(&now, &local);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
            return conflicted_copy_name(name, stamp);
        };
        auto mounted = cf::FuseFront::mount(cf::Layer::current(), root_path, std::move(mount_options));
        if (!mounted) {
            // No SyncRootConnection owns the key yet, so it has to be disconnected by hand; from
            // the next step on its destructor does that.
            cf::CfDisconnectSyncRoot(*key);
            return fail(fmt::format("FUSE mount failed: {}", mounted.error().message));
        }
        fuse = std::move(*mounted);
    }

    // Made after the mount, so that the inotify watch resolves the path to the mounted root and
    // not to the folder beneath it.
    auto connection = std::make_unique<SyncRootConnection>(*key, std::move(state), root);
    logger.info("Cloud Filter provider connected", {{"path", root}});

    auto watcher = watcher::start(app, root, options.watcher);
    if (!watcher) {
        // The same order as in ~ProviderHandle: disconnect first, then unmount.
        connection.reset();
        if (fuse) fuse->unmount();
        return fail(fmt::format("watcher::start failed: {}", watcher.error().message));
    }
    return std::make_unique<ProviderHandle>(std::move(connection), std::move(fuse), std::move(watcher->handle),
                                            std::move(watcher->completions), root_path);
}

// The caller holds the mutex for as long as it keeps the returned lock; a discarded result unlocks
// at once. The mutex is not recursive, so a thread holding the lock must not call this again.
std::unique_lock<std::mutex> lock_upload_delete_mutex() {
    static std::mutex upload_delete_mutex;
    return std::unique_lock(upload_delete_mutex);
}

}  // namespace quilta::cloud_filter
