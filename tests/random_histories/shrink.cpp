/*
 * Cuts a failing history down by playing smaller candidates through the caller's predicate and
 * keeping each one that still fails. shrink() works on one copy: reduce() takes items out of the
 * step list and then out of the tree, and single passes after it lower the workspace count, file
 * sizes and hydration. Candidates go through Shrinker::try_one(), so the passes share one budget,
 * and the list cuts come first because they shorten the loops that follow.
 */
#include "tests/random_histories/shrink.hpp"

#include <algorithm>

namespace quilta::histories {
namespace {

class Shrinker {
public:
    Shrinker(const std::function<bool(const History&)>& fails, std::size_t budget) : fails_(fails), budget_(budget) {}

    bool try_one(const History& candidate) {
        // A spent budget answers like a candidate that no longer fails, so the remaining passes
        // leave the history as it is.
        if (played_ >= budget_) return false;
        ++played_;
        return fails_(candidate);
    }

    // Removes chunks of a list while the history keeps failing (ddmin over one list).
    template <class T>
    void reduce(History& h, std::vector<T> History::*list) {
        // With 8 items the chunks are 4 long; if neither can go, parts doubles to 4 and chunks of
        // 2 are tried. Taking one of those out leaves 6 items and 3 parts, so chunks stay at 2.
        std::size_t parts = 2;
        while ((h.*list).size() >= 1 && played_ < budget_) {
            auto& items = h.*list;
            const std::size_t n = items.size();
            parts = std::min(parts, n);
            const std::size_t chunk = (n + parts - 1) / parts;
            bool reduced = false;
            for (std::size_t start = 0; start < n && !reduced; start += chunk) {
                History c = h;
                auto& ci = c.*list;
                ci.erase(ci.begin() + static_cast<std::ptrdiff_t>(start),
                         ci.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + chunk)));
                if (try_one(c)) {
                    h = std::move(c);
                    parts = std::max<std::size_t>(parts - 1, 2);
                    reduced = true;
                }
            }
            if (reduced) continue;
            // Chunks are one item long by now: unless the budget ran out, no single item can go.
            if (parts >= n) break;
            parts = std::min(n, parts * 2);
        }
    }

    std::size_t played() const { return played_; }

private:
    // Held by reference, so the predicate has to outlive the Shrinker, as shrink()'s argument
    // does.
    const std::function<bool(const History&)>& fails_;
    std::size_t budget_;
    std::size_t played_ = 0;
};

bool names_second_workspace(const History& h) {
    for (const auto& i : h.tree)
        if (i.path.rfind("W2:", 0) == 0) return true;
    for (const auto& s : h.steps)
        for (const auto& a : s.args)
            if (a.rfind("W2", 0) == 0) return true;
    return false;
}

}  // namespace

ShrinkResult shrink(History h, const std::function<bool(const History&)>& fails, std::size_t budget) {
    Shrinker s(fails, budget);
    s.reduce(h, &History::steps);
    s.reduce(h, &History::tree);
    if (h.workspaces > 1 && !names_second_workspace(h)) {
        History c = h;
        c.workspaces = 1;
        if (s.try_one(c)) h = std::move(c);
    }
    // Smaller files, where the size was not what mattered.
    for (std::size_t i = 0; i < h.tree.size(); ++i) {
        if (h.tree[i].size <= 64) continue;
        History c = h;
        c.tree[i].size = 64;
        if (s.try_one(c)) h = std::move(c);
    }
    for (std::size_t i = 0; i < h.steps.size(); ++i) {
        auto& st = h.steps[i];
        const bool sized = st.op.find("create") != std::string::npos || st.op.find("append") != std::string::npos ||
                           st.op.find("overwrite") != std::string::npos || st.op.find("save") != std::string::npos ||
                           st.op.find("write") != std::string::npos;
        // The second argument is read as a size; text that is not a number parses as 0 and is left
        // alone.
        if (!sized || st.args.size() < 2 || std::strtoull(st.args[1].c_str(), nullptr, 10) <= 64) continue;
        History c = h;
        c.steps[i].args[1] = "64";
        if (s.try_one(c)) h = std::move(c);
    }
    // Hydration the failure does not need.
    for (std::size_t i = 0; i < h.tree.size(); ++i) {
        if (!h.tree[i].hydrated) continue;
        History c = h;
        c.tree[i].hydrated = false;
        if (s.try_one(c)) h = std::move(c);
    }
    return {std::move(h), s.played()};
}

}  // namespace quilta::histories
