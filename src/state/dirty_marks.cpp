/*
 * Collects reports of change as marks on containers and folders, lets them settle, and hands them
 * out as jobs. A mark falls due after a quiet spell or a maximum wait; taking it removes it, and
 * the finished job returns through schedule_follow_up, which may place a later re-check. Activity
 * signals wait in their own map until an event explains them or their window runs out, when they
 * turn into container marks. One mutex guards all three maps, and the helpers ending in _locked
 * expect it to be held already.
 */
#include "state/dirty_marks.hpp"

#include <algorithm>

namespace quilta::state {

namespace {
// Both helpers clamp at zero, so a `now` read slightly before a mark was placed cannot produce a
// negative span.
Duration until(Mono now, Mono at) { return at > now ? at - now : Duration::zero(); }
Duration since(Mono now, Mono at) { return now > at ? now - at : Duration::zero(); }

DirtyMark fresh_mark(Mono now, std::uint32_t budget) { return DirtyMark{now, now, std::nullopt, budget, 0, budget}; }

// first_seen is deliberately left alone: a steady stream of changes keeps moving last_change, and
// only the age since first_seen then makes the mark due. Clearing follow_up_at turns a pending
// follow-up back into an ordinary mark with its full budget.
void mark_again(DirtyMark& m, Mono now) {
    m.last_change = now;
    m.follow_up_at.reset();
    m.follow_ups_left = m.follow_up_budget;
    m.follow_ups_done = 0;
}

bool is_due(const DirtyMark& m, Mono now, Duration quiet, Duration max_delay) {
    // A follow-up time overrides both other limits, so a re-check is not pulled forward by the
    // quiet period.
    if (m.follow_up_at) return now >= *m.follow_up_at;
    return since(now, m.last_change) >= quiet || since(now, m.first_seen) >= max_delay;
}
}  // namespace

std::string container_debug(const LongPollTarget& key) {
    return std::string(key.kind == LongPollTarget::Kind::Workspace ? "Workspace" : "Share") + "(\"" + key.id + "\")";
}

std::string containers_debug(const std::vector<LongPollTarget>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += container_debug(keys[i]);
    }
    return out + "]";
}

Duration mark_due_in(const DirtyMark& mark, Mono now, Duration quiet, Duration max_delay) {
    if (mark.follow_up_at) return until(now, *mark.follow_up_at);
    // Must stay in step with is_due, or a waiter would wake with nothing to take. With first_seen
    // 0 s, last_change 9 s, quiet 3 s and max_delay 10 s, the mark is due at min(12, 10) = 10 s.
    return until(now, std::min(mark.last_change + quiet, mark.first_seen + max_delay));
}

DirtyMarks::DirtyMarks(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

void DirtyMarks::drop_folder_marks_locked(const LongPollTarget& c) {
    // Keys sort by container and then folder id, and the empty id sorts first, so this lands on
    // the container's first folder mark and its others follow directly.
    auto it = folder_marks_.lower_bound(FolderKey{c, std::string()});
    while (it != folder_marks_.end() && it->first.first == c) it = folder_marks_.erase(it);
}

void DirtyMarks::mark_container_locked(const LongPollTarget& c, Mono now) {
    // Listing the whole container covers its folders, so their separate marks would only repeat
    // work.
    drop_folder_marks_locked(c);
    if (auto it = container_marks_.find(c); it != container_marks_.end()) mark_again(it->second, now);
    else container_marks_.emplace(c, fresh_mark(now, kContainerFollowUps));
}

void DirtyMarks::mark_container_dirty(const LongPollTarget& container) {
    const Mono now = clock_->now();
    {
        std::lock_guard lock(mutex_);
        mark_container_locked(container, now);
    }
    wake_.notify();
}

void DirtyMarks::mark_folder_dirty(const LongPollTarget& container, const std::string& folder_id) {
    const Mono now = clock_->now();
    {
        std::lock_guard lock(mutex_);
        // The container mark already covers this folder; nothing changes, so no wake is sent.
        if (container_marks_.contains(container)) return;
        FolderKey key{container, folder_id};
        if (auto it = folder_marks_.find(key); it != folder_marks_.end()) mark_again(it->second, now);
        else folder_marks_.emplace(std::move(key), fresh_mark(now, kFolderFollowUps));
    }
    wake_.notify();
}

void DirtyMarks::park_activity_signal(const LongPollTarget& container, std::optional<UtcTime> activity_time) {
    const Mono now = clock_->now();
    {
        std::lock_guard lock(mutex_);
        // A marked container will be listed anyway, so the signal needs no explanation.
        if (container_marks_.contains(container)) return;
        auto it = parked_signals_.find(container);
        if (it == parked_signals_.end()) {
            // parked_at is set only here; later reports for the same container do not extend the
            // window.
            parked_signals_.emplace(container, ParkedActivitySignal{now, activity_time});
        } else if (it->second.latest_activity && activity_time) {
            it->second.latest_activity = std::max(*it->second.latest_activity, *activity_time);
        } else {
            // One report without a time makes the latest activity unknown, and it stays unknown
            // while the signal is parked. No event can then explain it, so it has to be released,
            // expire or be cleared.
            it->second.latest_activity.reset();
        }
    }
    wake_.notify();
}

void DirtyMarks::release_parked_activity_signal(const LongPollTarget& container) {
    std::lock_guard lock(mutex_);
    parked_signals_.erase(container);
}

bool DirtyMarks::placed_event_holds_parked_signal(const LongPollTarget& container, const std::optional<std::string>& event_created,
                                                  bool window_fully_drained) {
    // A missing or unreadable event time leaves this empty, which keeps the signal parked.
    const std::optional<UtcTime> event_time = event_created ? parse_activity_time(*event_created) : std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = parked_signals_.find(container);
    if (it == parked_signals_.end()) return false;
    // The event must be strictly newer: with latest activity at 12:00:05, an event of 12:00:05
    // leaves the signal parked and one of 12:00:06 removes it.
    if (window_fully_drained && it->second.latest_activity && event_time && *event_time > *it->second.latest_activity) {
        parked_signals_.erase(it);
        return false;
    }
    return true;
}

std::vector<LongPollTarget> DirtyMarks::expire_activity_signals(Mono now, Duration window) {
    std::vector<LongPollTarget> expired;
    std::lock_guard lock(mutex_);
    for (const auto& [key, signal] : parked_signals_)
        if (since(now, signal.parked_at) >= window) expired.push_back(key);
    // Erased in a second pass because removing an entry inside the range-for would invalidate its
    // iterator. The new marks start at `now`, so they still have to go through the quiet period.
    for (const auto& key : expired) {
        parked_signals_.erase(key);
        mark_container_locked(key, now);
    }
    return expired;
}

std::vector<DirtyJob> DirtyMarks::take_due_marks(Mono now, Duration quiet, Duration max_delay, const std::set<std::string>& busy,
                                                 std::size_t slots) {
    std::vector<DirtyJob> jobs;
    auto job_of = [](DirtyTarget target, const DirtyMark& m) {
        // last_run and full_sync start out as zero and false; schedule_follow_up reads them from
        // the outcome's job, so its slow-run test only applies if they were set in between.
        return DirtyJob{std::move(target), Duration::zero(), m.follow_ups_left, m.follow_ups_done, m.follow_up_budget, false};
    };
    std::lock_guard lock(mutex_);
    std::map<LongPollTarget, std::size_t> due_folders;
    for (const auto& [key, m] : folder_marks_)
        if (!busy.contains(key.first.id) && is_due(m, now, quiet, max_delay)) ++due_folders[key.first];
    for (const auto& [c, due] : due_folders) {
        // Eight due folders stay single jobs, nine become one container job. With no slot left the
        // marks stay for a later call.
        if (due <= kFolderMarksForContainerWalk || jobs.size() >= slots) continue;
        // This also drops the container's folder marks that are not due yet, since the walk lists
        // those folders too.
        drop_folder_marks_locked(c);
        container_marks_.erase(c);  // the walk covers it
        // A fresh mark gives the job the container budget of one follow-up instead of the folders'
        // three.
        jobs.push_back(job_of(DirtyTarget::whole(c), fresh_mark(now, kContainerFollowUps)));
    }
    for (auto it = folder_marks_.begin(); it != folder_marks_.end() && jobs.size() < slots;) {
        if (busy.contains(it->first.first.id) || !is_due(it->second, now, quiet, max_delay)) {
            ++it;
            continue;
        }
        // The job copies key and counters before the mark is erased. A change reported while the
        // job runs therefore creates a new mark and is not lost.
        jobs.push_back(job_of(DirtyTarget::folder(it->first.first, it->first.second), it->second));
        it = folder_marks_.erase(it);
    }
    for (auto it = container_marks_.begin(); it != container_marks_.end() && jobs.size() < slots;) {
        if (busy.contains(it->first.id) || !is_due(it->second, now, quiet, max_delay)) {
            ++it;
            continue;
        }
        jobs.push_back(job_of(DirtyTarget::whole(it->first), it->second));
        it = container_marks_.erase(it);
    }
    return jobs;
}

// Places the next re-check of a finished job, unless its budget is spent or it was a slow full
// sync.
void DirtyMarks::schedule_follow_up(const DirtyJobOutcome& outcome) {
    const DirtyJob& j = outcome.job;
    if (j.follow_ups_left == 0) return;
    if (j.full_sync && std::chrono::duration_cast<std::chrono::seconds>(j.last_run) >= kSlowContainerRun) return;
    // Keeps the index below within the three delays. A folder job is re-checked 5 s after its
    // first run, 15 s after the second and 40 s after the third, each counted from the end of that
    // run.
    if (j.follow_ups_done > 2) return;
    const Mono at = outcome.finished_at + kFollowUpDelays[j.follow_ups_done];
    const DirtyMark mark{outcome.finished_at, outcome.finished_at, at, j.follow_ups_left - 1, j.follow_ups_done + 1, j.follow_up_budget};
    {
        std::lock_guard lock(mutex_);
        const auto& c = j.target.container;
        if (j.target.kind == DirtyTarget::Kind::Container) {
            // try_emplace keeps a mark that arrived during the run; overwriting it would delay a
            // real change and shrink its budget. Folder marks of the container are left standing,
            // so both kinds can exist side by side.
            container_marks_.try_emplace(c, mark);
        } else {
            if (container_marks_.contains(c)) return;
            folder_marks_.try_emplace(FolderKey{c, j.target.folder_id}, mark);
        }
    }
    wake_.notify();
}

std::optional<Duration> DirtyMarks::next_dirty_deadline(Mono now, Duration quiet, Duration max_delay, Duration window) const {
    std::optional<Duration> best;
    // Keeps the smallest wait seen; the result stays empty when there are no marks or signals,
    // meaning there is nothing to wait for.
    auto take = [&](Duration d) { best = best ? std::min(*best, d) : d; };
    std::lock_guard lock(mutex_);
    for (const auto& [_, m] : container_marks_) take(mark_due_in(m, now, quiet, max_delay));
    for (const auto& [_, m] : folder_marks_) take(mark_due_in(m, now, quiet, max_delay));
    for (const auto& [_, s] : parked_signals_) take(until(now, s.parked_at + window));
    return best;
}

void DirtyMarks::clear_marks_covered_by_walk(const std::set<std::string>& walked, Mono walk_started) {
    std::lock_guard lock(mutex_);
    // A change after the walk began may concern a part already listed, so its mark must survive:
    // for a walk started at 100 s, a mark last changed at 99 s goes and one at 101 s stays.
    // Matching is by id alone, not by workspace or share.
    std::erase_if(container_marks_, [&](const auto& e) { return walked.contains(e.first.id) && e.second.last_change <= walk_started; });
    std::erase_if(folder_marks_, [&](const auto& e) { return walked.contains(e.first.first.id) && e.second.last_change <= walk_started; });
    std::erase_if(parked_signals_, [&](const auto& e) { return walked.contains(e.first.id) && e.second.parked_at <= walk_started; });
}

void DirtyMarks::clear_dirty_marks() {
    std::lock_guard lock(mutex_);
    container_marks_.clear();
    folder_marks_.clear();
    parked_signals_.clear();
}

std::optional<DirtyMark> DirtyMarks::container_mark(const LongPollTarget& c) const {
    std::lock_guard lock(mutex_);
    auto it = container_marks_.find(c);
    return it == container_marks_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<DirtyMark> DirtyMarks::folder_mark(const LongPollTarget& c, const std::string& folder_id) const {
    std::lock_guard lock(mutex_);
    auto it = folder_marks_.find(FolderKey{c, folder_id});
    return it == folder_marks_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<ParkedActivitySignal> DirtyMarks::parked_signal(const LongPollTarget& c) const {
    std::lock_guard lock(mutex_);
    auto it = parked_signals_.find(c);
    return it == parked_signals_.end() ? std::nullopt : std::optional(it->second);
}

bool DirtyMarks::empty() const {
    std::lock_guard lock(mutex_);
    // All three maps are checked under one lock, so a signal turning into a mark is never missed
    // between them.
    return container_marks_.empty() && folder_marks_.empty() && parked_signals_.empty();
}

}  // namespace quilta::state
