// The local watch of the sync root: the layer's change feed forwarded into an unbounded channel,
// a consumer task that turns what programs did into stored items, and a completion receiver that
// marks an item in sync once the service has it. The tasks' bodies belong to local change
// detection, which hands them in as a `WatcherPipeline`; without one the events are only logged.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_filter/provider_state.hpp"
#include "platform/watch/watch.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/sync.hpp"

namespace quilta::cf {
class SyncRootCore;
}

namespace quilta::cloud_filter {

// Which table a completion's `local_id` belongs to; the numbers are the channel's.
enum class CompletionKind : std::uint8_t { WorkspaceFile = 0, ShareFile = 1, WorkspaceFolder = 2, ShareFolder = 3 };
std::string_view completion_kind_name(CompletionKind kind);

// The service now has a locally created item: its placeholder may be marked in sync.
struct PlaceholderCompletion {
    std::string local_id;
    CompletionKind kind = CompletionKind::WorkspaceFile;
};

using EventReceiver = rt::ChannelReceiver<watch::Event>;
using CompletionSender = rt::ChannelSender<PlaceholderCompletion>;
using CompletionReceiver = rt::ChannelReceiver<PlaceholderCompletion>;

// The bodies of the two tasks. Each ends when the token is cancelled or its channel closes.
struct WatcherPipeline {
    std::function<rt::Task<void>(ProviderApp, rt::CancellationToken, EventReceiver)> consumer;
    std::function<rt::Task<void>(ProviderApp, CompletionReceiver, rt::CancellationToken)> completions;
};

namespace watcher {

// Keeps a running watch alive. Releasing it cancels `cancel`, waits (bounded) for the consumer's
// cancellation branch, aborts both tasks and leaves the change feed.
class WatcherHandle {
public:
    WatcherHandle() = default;
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    ~WatcherHandle();

    // Filled by `start`.
    rt::CancellationToken cancel_;
    rt::CancellationToken abort_;  // ends both tasks at their next suspension point
    std::shared_ptr<cf::SyncRootCore> core_;
    std::uint64_t feed_ = 0;
    std::optional<std::shared_future<void>> consumer_;
    std::optional<std::shared_future<void>> completions_;
};

struct Started {
    std::unique_ptr<WatcherHandle> handle;
    CompletionSender completions;
};

// Subscribes to the layer's change feed of `root` and starts the two tasks on the global runtime.
// "watcher.watch({}): {}" when the root is not registered with the layer. Logs INFO
// "Watcher pump started" with `path`.
Result<Started> start(ProviderApp app, std::string root, std::shared_ptr<const WatcherPipeline> pipeline);

}  // namespace watcher

// The feed's callback: an event goes on the channel (dropped when the consumer is gone); an error
// is logged DEBUG "watcher event error (ignored)".
void forward_watcher_event(const rt::ChannelSender<watch::Event>& events, Result<watch::Event> result);

}  // namespace quilta::cloud_filter
