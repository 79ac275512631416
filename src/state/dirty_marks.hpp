// The in-memory record of what on the service must be listed again: whole containers, single
// folders of a container, and activity signals a long poll reported that nobody explained yet.
// Writers: the long polls, the events poll, the sync cycle, the directory watcher; the one reader
// is the dirty worker. One blocking lock held for map work only; `wake` is signalled after it is
// released. Nothing is stored on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/time.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "state/sync_cadence.hpp"

namespace quilta::state {

using Mono = rt::Clock::Mono;
using Duration = rt::Clock::Duration;

// `Workspace("id")`; a list prints as "[a, b]".
std::string container_debug(const LongPollTarget& key);
std::string containers_debug(const std::vector<LongPollTarget>& keys);

inline LongPollTarget workspace_key(std::string id) { return {LongPollTarget::Kind::Workspace, std::move(id)}; }
inline LongPollTarget share_key(std::string id) { return {LongPollTarget::Kind::Share, std::move(id)}; }

struct DirtyMark {
    Mono first_seen;
    Mono last_change;
    std::optional<Mono> follow_up_at;  // present on a follow-up mark, due then
    std::uint32_t follow_ups_left = 0;
    std::uint32_t follow_ups_done = 0;
    std::uint32_t follow_up_budget = 0;
};

struct ParkedActivitySignal {
    Mono parked_at;
    std::optional<UtcTime> latest_activity;  // none once any report lacked a time
};

struct DirtyTarget {
    enum class Kind : std::uint8_t { Folder, Container };
    Kind kind = Kind::Container;
    LongPollTarget container;
    std::string folder_id;  // Folder only
    static DirtyTarget folder(LongPollTarget c, std::string id) { return {Kind::Folder, std::move(c), std::move(id)}; }
    static DirtyTarget whole(LongPollTarget c) { return {Kind::Container, std::move(c), {}}; }
    bool operator==(const DirtyTarget&) const = default;
};

struct DirtyJob {
    DirtyTarget target;
    Duration last_run{};
    std::uint32_t follow_ups_left = 0;
    std::uint32_t follow_ups_done = 0;
    std::uint32_t follow_up_budget = 0;
    bool full_sync = false;
};

struct DirtyJobOutcome {
    DirtyJob job;
    Mono finished_at;
};

inline constexpr std::uint32_t kContainerFollowUps = 1;
inline constexpr std::uint32_t kFolderFollowUps = 3;
inline constexpr std::chrono::seconds kFollowUpDelays[] = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                           std::chrono::seconds(40)};
// A whole-container run this long or longer gets no follow-up.
inline constexpr std::chrono::seconds kSlowContainerRun{5};
// A container with more due folder marks than this is re-listed whole: one walk instead of a
// listing and three follow-ups per folder, which a burst over many folders queues by the hundred.
inline constexpr std::size_t kFolderMarksForContainerWalk = 8;

// Time until `mark` is due (zero when due).
Duration mark_due_in(const DirtyMark& mark, Mono now, Duration quiet, Duration max_delay);

// Reads a service time: RFC 3339 first, else "%Y-%m-%d %H:%M:%S%.f" after one trailing " UTC".
inline std::optional<UtcTime> parse_activity_time(std::string_view text) { return parse_utc_time(text); }

class DirtyMarks {
public:
    explicit DirtyMarks(std::shared_ptr<rt::Clock> clock);
    DirtyMarks(const DirtyMarks&) = delete;
    DirtyMarks& operator=(const DirtyMarks&) = delete;

    void mark_container_dirty(const LongPollTarget& container);
    void mark_folder_dirty(const LongPollTarget& container, const std::string& folder_id);
    void park_activity_signal(const LongPollTarget& container, std::optional<UtcTime> activity_time);
    void release_parked_activity_signal(const LongPollTarget& container);
    // True while the signal stays parked; an event from a drained window newer than the signal's
    // activity explains it (removed, false).
    bool placed_event_holds_parked_signal(const LongPollTarget& container, const std::optional<std::string>& event_created,
                                          bool window_fully_drained);
    std::vector<LongPollTarget> expire_activity_signals(Mono now, Duration window);
    // Due folder marks first, then due container marks, skipping busy containers, at most `slots`
    // jobs; the folder marks of a container with more than kFolderMarksForContainerWalk due ones
    // (and its container mark) are taken as one container job.
    std::vector<DirtyJob> take_due_marks(Mono now, Duration quiet, Duration max_delay, const std::set<std::string>& busy,
                                         std::size_t slots);
    void schedule_follow_up(const DirtyJobOutcome& outcome);
    std::optional<Duration> next_dirty_deadline(Mono now, Duration quiet, Duration max_delay, Duration window) const;
    void clear_marks_covered_by_walk(const std::set<std::string>& walked, Mono walk_started);
    void clear_dirty_marks();

    rt::WakeSignal& wake() { return wake_; }

    // Copies for tests and logs.
    std::optional<DirtyMark> container_mark(const LongPollTarget& c) const;
    std::optional<DirtyMark> folder_mark(const LongPollTarget& c, const std::string& folder_id) const;
    std::optional<ParkedActivitySignal> parked_signal(const LongPollTarget& c) const;
    bool empty() const;

private:
    using FolderKey = std::pair<LongPollTarget, std::string>;
    void drop_folder_marks_locked(const LongPollTarget& c);
    void mark_container_locked(const LongPollTarget& c, Mono now);

    std::shared_ptr<rt::Clock> clock_;
    rt::WakeSignal wake_;
    mutable std::mutex mutex_;
    std::map<LongPollTarget, DirtyMark> container_marks_;
    std::map<FolderKey, DirtyMark> folder_marks_;
    std::map<LongPollTarget, ParkedActivitySignal> parked_signals_;
};

}  // namespace quilta::state
