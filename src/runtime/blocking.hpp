// Blocking work (hashing large files, long copies) runs on a separate pool so runtime workers
// stay free. `run_blocking` awaits the result on the caller's executor.
#pragma once

#include <functional>

#include "runtime/runtime.hpp"

namespace quilta::rt {

class BlockingPool {
public:
    explicit BlockingPool(unsigned threads = 4);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> fn);
    static BlockingPool& global();

private:
    struct Impl;
    Impl* impl_;
};

// Runs `fn` on the blocking pool and resumes the awaiting task on its own executor with the
// result (an exception thrown by fn is rethrown in the task).
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>>;

}  // namespace quilta::rt

#include "runtime/blocking_impl.hpp"
