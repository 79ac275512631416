// Template parts of blocking.hpp.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "runtime/sync.hpp"

namespace quilta::rt::detail {

// Queues `job` on the global pool; the job's run counts as runtime activity so that
// ManualClock::settle waits for it.
void post_blocking(std::function<void()> job);

template <class R>
struct BlockingOutcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};

}  // namespace quilta::rt::detail

namespace quilta::rt {

template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
    auto job = std::make_shared<F>(std::move(fn));
    // Not abortable: the task must not unwind while the job may still use what it captured.
    detail::Arm arm = [outcome, job](const std::shared_ptr<detail::Waiter>& w) {
        detail::post_blocking([outcome, job, w] {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*job)();
                    outcome->value = true;
                } else {
                    outcome->value.emplace((*job)());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            w->complete(detail::WakeReason::done);
        });
    };
    auto wait = detail::suspend(std::move(arm), std::nullopt, /*abortable=*/false);
    co_await std::move(wait);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace quilta::rt
