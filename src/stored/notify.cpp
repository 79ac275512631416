#include "stored/notify.hpp"

#include <future>
#include <mutex>

#include "base/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/sync.hpp"

namespace quilta::stored {
namespace {
const log::Logger logger("quilta_desktop_lib::sync::notify");

std::mutex applier_mutex;
DiffApplier installed_applier;  // guarded by applier_mutex

DiffApplier current_applier() {
    std::lock_guard lock(applier_mutex);
    return installed_applier;
}

// One thread for every batch: one at a time, in the order handed in. Never destroyed, as the
// global pool: work may still be handed in while the program exits.
rt::BlockingPool& applier_thread() {
    static auto* pool = new rt::BlockingPool(1);
    return *pool;
}

void apply(state::AppState& app, std::vector<PlaceholderOp> ops) {
    if (auto applier = current_applier()) {
        applier(app, std::move(ops));
        return;
    }
    // No applier: the next full cycle's reconciliation brings the local tree in step.
    logger.debug("notify_filesystem_changed: no placeholder applier, diff dropped", {{"ops", ops.size()}});
}

// The batch of a change that has one to apply.
std::optional<std::vector<PlaceholderOp>> batch_of(FilesystemChange& change) {
    if (std::holds_alternative<FilesystemChange::FullResync>(change.value)) {
        logger.trace("notify_filesystem_changed: FullResync no-op on Windows (next sync will diff)");
        return std::nullopt;
    }
    auto& diff = std::get<FilesystemChange::Diff>(change.value);
    if (diff.ops.empty()) return std::nullopt;
    return std::move(diff.ops);
}
}  // namespace

DiffApplier set_diff_applier(DiffApplier applier) {
    std::lock_guard lock(applier_mutex);
    std::swap(installed_applier, applier);
    return applier;
}

void push_placeholder_ops(PlaceholderOpSink& sink, PlaceholderOp op) {
    sink.ops_.lock()->push_back(std::move(op));
}

std::vector<PlaceholderOp> drain_placeholder_op_sink(PlaceholderOpSink& sink) {
    std::vector<PlaceholderOp> out;
    out.swap(*sink.ops_.lock());
    return out;
}

void notify_filesystem_changed(state::AppState& app, FilesystemChange change) {
    auto ops = batch_of(change);
    if (!ops) return;
    std::promise<void> applied;
    auto done = applied.get_future();
    applier_thread().post([&] {
        try {
            apply(app, std::move(*ops));
            applied.set_value();
        } catch (...) {
            applied.set_exception(std::current_exception());
        }
    });
    done.get();
}

rt::Task<void> notify_filesystem_changed_on_task(state::AppState& app, FilesystemChange change) {
    auto ops = batch_of(change);
    if (!ops) co_return;
    // Ended by the applier thread once the batch is applied; the task waits without a worker.
    rt::CancellationToken applied;
    auto failure = std::make_shared<std::exception_ptr>();
    applier_thread().post([&app, batch = std::move(*ops), applied, failure]() mutable {
        try {
            apply(app, std::move(batch));
        } catch (...) {
            *failure = std::current_exception();
        }
        applied.cancel();
    });
    co_await applied.cancelled();
    if (*failure) std::rethrow_exception(*failure);
}

rt::CancellationToken notify_filesystem_changed_later(state::AppState& app, FilesystemChange change) {
    rt::CancellationToken applied;
    auto ops = batch_of(change);
    if (!ops) {
        applied.cancel();
        return applied;
    }
    applier_thread().post([&app, batch = std::move(*ops), applied]() mutable {
        try {
            apply(app, std::move(batch));
        } catch (const std::exception& e) {
            logger.error("notify_filesystem_changed: applying a batch failed", {{"error", e.what()}});
        }
        applied.cancel();
    });
    return applied;
}

}  // namespace quilta::stored
