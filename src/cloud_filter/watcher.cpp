/*
 * Joins the change feed of one sync root to the two task bodies of a pipeline and keeps both
 * running until the handle is released. Events go from the feed's callback through a channel to
 * the consumer; completions go from the returned sender to the second task. Both tasks share the
 * handle's two tokens, the first asking them to end and the second cutting them off. Releasing the
 * handle uses the tokens in that order and removes the feed last.
 */
#include "cloud_filter/watcher.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/cloudfiles/core.hpp"
#include "platform/cloudfiles/layer.hpp"

namespace quilta::cloud_filter {
namespace {

const log::Logger logger("quilta_desktop_lib::local::watcher");

// How long a release waits for a task to leave on its own before it is aborted.
constexpr auto kLeaveWait = std::chrono::seconds(5);

// Without a pipeline the watch's events are only logged.
void log_watch_event(Result<watch::Event> result) {
    if (!result) {
        logger.debug("watcher event error (ignored)", {{"error", result.error().message}});
        return;
    }
    // The replace handler writes U+FFFD for path bytes that are not UTF-8; with the default
    // handler, dump would throw on such a path.
    logger.debug("watcher event",
                 {{"kind", watch::event_kind_name(*result)},
                  {"paths", log::Raw{nlohmann::json(result->paths).dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace)}}});
}

// Starts `body` detached and returns a future that becomes ready when the task's frame unwinds,
// which gives the handle something to wait on.
template <class Body>
std::shared_future<void> spawn_task(rt::CancellationToken abort, Body body, std::string name) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    // Captures nothing on purpose: the parameters are kept in the coroutine's frame, while
    // captures would die with `run` when spawn_task returns.
    auto run = [](rt::CancellationToken abort, Body body, std::shared_ptr<std::promise<void>> done) -> rt::Task<void> {
        // The destructor fulfils the promise on every way out, a throwing body included, so a
        // waiter is not left to its timeout.
        struct Tell {
            std::shared_ptr<std::promise<void>> done;
            ~Tell() { done->set_value(); }
        } tell{std::move(done)};
        auto task = body();
        co_await rt::race(abort, std::move(task));
    };
    rt::spawn_detached(rt::Runtime::global().executor(), run(std::move(abort), std::move(body), std::move(done)),
                       std::move(name));
    return finished;
}

}  // namespace

std::string_view completion_kind_name(CompletionKind kind) {
    switch (kind) {
        case CompletionKind::WorkspaceFile: return "WorkspaceFile";
        case CompletionKind::ShareFile: return "ShareFile";
        case CompletionKind::WorkspaceFolder: return "WorkspaceFolder";
        case CompletionKind::ShareFolder: return "ShareFolder";
    }
    return "WorkspaceFile";
}

void forward_watcher_event(const rt::ChannelSender<watch::Event>& events, Result<watch::Event> result) {
    if (!result) {
        logger.debug("watcher event error (ignored)", {{"error", result.error().message}});
        return;
    }
    events.send(std::move(*result));
}

namespace watcher {

WatcherHandle::~WatcherHandle() {
    // Each wait is bounded on its own, so with two tasks that do not leave the release can block
    // for 5 + 5 + 5 = 15 seconds.
    cancel_.cancel();
    // The consumer's cancellation branch aborts its waiting paths; let it run before the abort.
    if (consumer_) consumer_->wait_for(kLeaveWait);
    abort_.cancel();
    if (consumer_) consumer_->wait_for(kLeaveWait);
    if (completions_) completions_->wait_for(kLeaveWait);
    // Feed 0 stands for no subscription, as in a handle that `start` never filled.
    if (core_ && feed_ != 0) core_->remove_change_feed(feed_);
}

Result<Started> start(ProviderApp app, std::string root, std::shared_ptr<const WatcherPipeline> pipeline) {
    auto resolved = cf::Layer::current()->resolve(root);
    if (!resolved) return fail(fmt::format("watcher.watch({}): {}", root, resolved.error().text()));
    auto handle = std::make_unique<WatcherHandle>();
    handle->core_ = resolved->first;
    Started started;
    // A pipeline lacking either body counts as none: no task starts and both futures stay empty,
    // so the destructor skips its waits.
    if (!pipeline || !pipeline->consumer || !pipeline->completions) {
        handle->feed_ = handle->core_->add_change_feed(root, log_watch_event);
        logger.info("Watcher pump started", {{"path", root}});
        started.handle = std::move(handle);
        return started;
    }
    auto [events, event_rx] = rt::make_channel<watch::Event>();
    handle->feed_ = handle->core_->add_change_feed(
        root, [events = std::move(events)](Result<watch::Event> r) { forward_watcher_event(events, std::move(r)); });
    logger.info("Watcher pump started", {{"path", root}});

    // The captured `pipeline` keeps the std::function alive while its coroutine runs. The receiver
    // sits behind a shared_ptr because a non-mutable lambda could not move it out of its own
    // capture; having moved it, the body is good for one call.
    auto consumer = [pipeline, app, cancel = handle->cancel_, rx = std::make_shared<EventReceiver>(std::move(event_rx))] {
        return pipeline->consumer(app, cancel, std::move(*rx));
    };
    handle->consumer_ = spawn_task(handle->abort_, std::move(consumer), "run_watcher_consumer");

    auto [sender, completion_rx] = rt::make_channel<PlaceholderCompletion>();
    auto completions = [pipeline, app, cancel = handle->cancel_,
                        rx = std::make_shared<CompletionReceiver>(std::move(completion_rx))] {
        return pipeline->completions(app, std::move(*rx), cancel);
    };
    handle->completions_ = spawn_task(handle->abort_, std::move(completions), "run_completion_receiver");

    started.handle = std::move(handle);
    started.completions = std::move(sender);
    return started;
}

}  // namespace watcher
}  // namespace quilta::cloud_filter
