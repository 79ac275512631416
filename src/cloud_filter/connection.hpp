// The provider's connection to the registered sync root: `connect_provider` builds the provider
// state, connects it with the binding's callback table, serves the root to programs through the
// FUSE front (when asked), starts the sync-root session thread and the local watch, and returns
// one `ProviderHandle`. AppState keeps the handle; releasing it stops the watch and disconnects.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cloud_filter/provider_state.hpp"
#include "cloud_filter/watcher.hpp"
#include "platform/cloudfiles/types.hpp"
#include "runtime/error.hpp"
#include "runtime/sync.hpp"
#include "state/app_state.hpp"

namespace quilta::cf {
class FuseFront;
class SyncRootCore;
}  // namespace quilta::cf

namespace quilta::cloud_filter {

// CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH.
inline constexpr std::uint32_t kConnectFlags = 6;

struct ConnectOptions {
    // The callbacks' bodies (the defaults of ProviderOperations when none).
    std::shared_ptr<ProviderOperations> operations;
    // Mount the FUSE front on the root so programs see the placeholders. Off, the root is
    // reached only through the layer's own calls (tests drive it with the harness front).
    bool serve_with_fuse = true;
    // The local watch's task bodies (events only logged when none).
    std::shared_ptr<const WatcherPipeline> watcher;
};
// What connect_provider uses when no options are given; tests may replace it (for the callers
// that connect on their own, such as the mount commands).
ConnectOptions default_connect_options();
void set_default_connect_options(ConnectOptions options);

// The live connection. Destroying it is `disconnect_sync_root`: CfDisconnectSyncRoot, stop and
// join the session thread, release the state.
class SyncRootConnection {
public:
    SyncRootConnection(cf::ConnectionKey key, std::shared_ptr<ProviderState> state, std::string root);
    ~SyncRootConnection();
    SyncRootConnection(const SyncRootConnection&) = delete;
    SyncRootConnection& operator=(const SyncRootConnection&) = delete;

    cf::ConnectionKey key() const { return key_; }
    const std::shared_ptr<ProviderState>& state() const { return state_; }
    // Whether the session thread is still running (it ends early when it cannot watch the root).
    bool session_running() const { return session_alive_->load(); }

private:
    cf::ConnectionKey key_;
    std::shared_ptr<ProviderState> state_;
    int stop_fd_ = -1;  // the session thread's stop signal
    std::shared_ptr<std::atomic<bool>> session_alive_;
    std::thread session_;
};

// The connected provider as AppState keeps it. Destroying it is `drop_provider_handle`: stop the
// watch, log "Dropping Cloud Filter ProviderHandle", disconnect, stop serving the root.
class ProviderHandle final : public state::ProviderHandle {
public:
    ProviderHandle(std::unique_ptr<SyncRootConnection> connection, std::unique_ptr<cf::FuseFront> fuse,
                   std::unique_ptr<watcher::WatcherHandle> watcher, CompletionSender completions,
                   std::filesystem::path root);
    ~ProviderHandle() override;

    const std::filesystem::path& root() const { return root_; }
    // The provider state of the connection (none after the handle was dropped).
    std::shared_ptr<ProviderState> state() const { return connection_ ? connection_->state() : nullptr; }
    const SyncRootConnection* connection() const { return connection_.get(); }
    const std::shared_ptr<InFlightFetches>& fetches() const { return fetches_; }
    // Where the mutation processor and the upload pipeline report an item the service now has.
    const CompletionSender& completion_sender() const { return completions_; }

private:
    std::filesystem::path root_;
    std::unique_ptr<SyncRootConnection> connection_;
    std::shared_ptr<InFlightFetches> fetches_;
    std::unique_ptr<cf::FuseFront> fuse_;
    std::unique_ptr<watcher::WatcherHandle> watcher_;
    CompletionSender completions_;
};

// Connects to the sync root at default_sync_root_path(). Errors, exactly:
// "Sync root path {} does not exist — register first", "CfConnectSyncRoot failed: {}",
// "FUSE mount failed: {}", "watcher::start failed: {}". Nothing is left behind after a failure.
// It blocks the calling thread for the mount and for the session thread's start.
Result<std::unique_ptr<ProviderHandle>> connect_provider(ProviderApp app);
Result<std::unique_ptr<ProviderHandle>> connect_provider(ProviderApp app, ConnectOptions options);

// The paths of one read of the session's change records (inotify records), joined onto the
// root in the kernel's order, duplicates kept; a record without a name is the root itself. None
// when the root is no longer watched.
std::optional<std::vector<std::string>> session_changes(const std::string& root, std::span<const char> records);

// Orders delete completion against the upload finaliser's settling of a temporary row.
std::unique_lock<std::mutex> lock_upload_delete_mutex();

}  // namespace quilta::cloud_filter
