/*
 * Tests DirtyMarks, which collects changes to folders and whole containers and hands them out as
 * jobs once they are due. A mark becomes due after a quiet time or at a cap; taking it removes it,
 * and a finished job may come back through schedule_follow_up with a later time. Activity signals
 * are parked separately and turn into container marks if no event settles them within a window. A
 * mark on a container replaces the marks on its folders, and a completed walk clears the marks it
 * covers. Time comes from a manual clock, so each limit can be tested to the millisecond.
 */
#include "state/dirty_marks.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace quilta::state {
namespace {

using namespace std::chrono_literals;

// A mark is due 3 s after its last change but no later than 20 s after it was first seen; a parked
// signal expires after 15 s.
constexpr Duration kQuiet = 3s, kMaxDelay = 20s, kWindow = 15s;

class DirtyMarksTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the clock has to stand before
    // marks and t0, which both use it.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Runtime::global().executor());
    DirtyMarks marks{clock};
    const LongPollTarget ws = workspace_key("ws-1");
    const LongPollTarget other = workspace_key("ws-2");
    const Mono t0 = clock->now();

    // Takes at the clock's present time with the usual limits; a test passes slots or busy ids
    // only when they matter to it.
    std::vector<DirtyJob> take(std::size_t slots = 10, std::set<std::string> busy = {}) {
        return marks.take_due_marks(clock->now(), kQuiet, kMaxDelay, busy, slots);
    }
    // Whether the wake notification holds a pending permit (consumes it).
    bool woken() { return marks.wake().try_wait(); }
};

TEST_F(DirtyMarksTest, QuietRuleAndMaxDelay) {
    struct Case {
        const char* name;
        std::vector<int> marks_at;  // seconds
        int due_at;
    };
    const Case cases[] = {
        {"three marks settle 3 s after the last", {0, 2, 4}, 7},
        {"a mark every 2 s is capped by first_seen + 20 s", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marks are cleared between cases but the clock runs on, so times are measured from
        // base and not from t0.
        marks.clear_dirty_marks();
        const Mono base = clock->now();
        int at = 0;
        for (int s : c.marks_at) {
            // The listed seconds are offsets from base, so the clock moves by the difference to
            // the previous one.
            clock->advance(std::chrono::seconds(s - at));
            at = s;
            marks.mark_folder_dirty(ws, "F");
        }
        // The deadline is a time left, not a point in time. In the first case the clock stands at
        // 4 and 3 s are left, giving 7. In the second it stands at 18, where the quiet rule would
        // give 21 but the cap gives 20, so 2 s are left.
        const auto left = marks.next_dirty_deadline(clock->now(), kQuiet, kMaxDelay, kWindow);
        ASSERT_TRUE(left);
        EXPECT_EQ(clock->now() + *left, base + std::chrono::seconds(c.due_at));
        // Stops 1 ms before the due time, where nothing may be handed out; the next millisecond
        // lands exactly on it, which already counts as due.
        clock->advance(base + std::chrono::seconds(c.due_at) - clock->now() - 1ms);
        EXPECT_TRUE(take().empty());
        clock->advance(1ms);
        auto jobs = take();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].target, DirtyTarget::folder(ws, "F"));
        EXPECT_EQ(jobs[0].follow_ups_left, 3u);
        // Taken: the next mark starts afresh.
        marks.mark_folder_dirty(ws, "F");
        EXPECT_EQ(marks.folder_mark(ws, "F")->first_seen, clock->now());
    }
}

TEST_F(DirtyMarksTest, ContainerMarkSwallowsFolderMarksAndSilencesThem) {
    // Marks in two containers show that the container mark on ws drops the folder marks of ws
    // alone.
    marks.mark_folder_dirty(ws, "A");
    marks.mark_folder_dirty(other, "B");
    marks.mark_container_dirty(ws);
    // Besides checking the wake-up, this uses up the permit left by the three marks, so the later
    // check sees only what the next two calls cause.
    EXPECT_TRUE(woken());
    EXPECT_FALSE(marks.folder_mark(ws, "A"));
    EXPECT_TRUE(marks.folder_mark(other, "B"));
    marks.mark_folder_dirty(ws, "C");
    marks.park_activity_signal(ws, std::nullopt);
    EXPECT_FALSE(woken()) << "a folder mark or signal under a container mark wakes nobody";
    EXPECT_FALSE(marks.folder_mark(ws, "C"));
    EXPECT_FALSE(marks.parked_signal(ws));
}

TEST_F(DirtyMarksTest, MarkedAgainKeepsFirstSeenAndResetsFollowUps) {
    marks.mark_container_dirty(ws);
    clock->advance(2s);
    // The three numbers after the duration are the follow-ups left, those done and the budget, so
    // this job has 2 left and 1 done out of 3.
    DirtyJobOutcome done{DirtyJob{DirtyTarget::folder(ws, "F"), 1s, 2, 1, 3, false}, clock->now()};
    marks.schedule_follow_up(done);
    EXPECT_FALSE(marks.folder_mark(ws, "F")) << "folder follow-up under a container mark";
    marks.clear_dirty_marks();
    // The same outcome that was dropped under the container mark is accepted now that the mark is
    // gone.
    marks.schedule_follow_up(done);
    ASSERT_TRUE(marks.folder_mark(ws, "F")->follow_up_at);
    clock->advance(1s);
    // A real change arrives at t0 + 3 s while a follow-up is waiting. It cancels the follow-up
    // time and restores the full 3 follow-ups, but first_seen stays at t0 + 2 s, when the earlier
    // job finished.
    marks.mark_folder_dirty(ws, "F");
    const auto m = *marks.folder_mark(ws, "F");
    EXPECT_EQ(m.first_seen, t0 + 2s);
    EXPECT_EQ(m.last_change, t0 + 3s);
    EXPECT_FALSE(m.follow_up_at);
    EXPECT_EQ(m.follow_ups_left, 3u);
    EXPECT_EQ(m.follow_ups_done, 0u);
}

TEST_F(DirtyMarksTest, FollowUps) {
    struct Case {
        const char* name;
        DirtyJob job;
        std::optional<Duration> delay;  // none: no follow-up
    };
    // For folders the delay grows with the number done: 5, 15 and then 40 s. A container gets its
    // follow-up only if the duration in the job is below 5 s, so 4.9 s passes and 5.0 s does not.
    const Case cases[] = {
        {"folder after the first run", {DirtyTarget::folder(ws, "F"), 1s, 3, 0, 3, false}, 5s},
        {"folder after the second", {DirtyTarget::folder(ws, "F"), 1s, 2, 1, 3, false}, 15s},
        {"folder after the third", {DirtyTarget::folder(ws, "F"), 1s, 1, 2, 3, false}, 40s},
        {"folder with none left", {DirtyTarget::folder(ws, "F"), 1s, 0, 3, 3, false}, std::nullopt},
        {"container at 4.9 s", {DirtyTarget::whole(ws), 4900ms, 1, 0, 1, true}, 5s},
        {"container at 5.0 s", {DirtyTarget::whole(ws), 5s, 1, 0, 1, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marks.clear_dirty_marks();
        (void)woken();
        const Mono finished = clock->now();
        marks.schedule_follow_up({c.job, finished});
        const auto m = c.job.target.kind == DirtyTarget::Kind::Folder ? marks.folder_mark(ws, "F") : marks.container_mark(ws);
        // The wake-up comes only with a scheduled follow-up, because only then is there a new
        // deadline to wait for.
        EXPECT_EQ(woken(), c.delay.has_value());
        if (!c.delay) {
            EXPECT_FALSE(m);
            continue;
        }
        ASSERT_TRUE(m);
        EXPECT_EQ(m->follow_up_at, finished + *c.delay);
        // The counters move when the follow-up is scheduled, not when it is taken.
        EXPECT_EQ(m->follow_ups_done, c.job.follow_ups_done + 1);
        EXPECT_EQ(m->follow_ups_left, c.job.follow_ups_left - 1);
        // A follow-up's own time sets the deadline. The 40 s case lies beyond the 20 s cap, so
        // neither the quiet rule nor the cap applies to it.
        EXPECT_EQ(*marks.next_dirty_deadline(clock->now(), kQuiet, kMaxDelay, kWindow), *c.delay);
    }
    // The chain ends: the third follow-up returns with none left.
    marks.clear_dirty_marks();
    marks.schedule_follow_up({{DirtyTarget::folder(ws, "F"), 1s, 0, 3, 3, false}, clock->now()});
    EXPECT_TRUE(marks.empty());
}

TEST_F(DirtyMarksTest, SlotsBusyAndFolderMarksFirst) {
    marks.mark_container_dirty(ws);
    marks.mark_folder_dirty(other, "F");
    // Both marks fall due at the same moment, so the single slot below shows the order: the folder
    // mark goes first although the container was marked before it.
    clock->advance(3s);
    auto one = take(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].target, DirtyTarget::folder(other, "F"));
    // Busy containers are named by bare id. Skipping leaves the mark in place, and the next take,
    // without the busy id, returns it.
    EXPECT_TRUE(take(5, {"ws-1"}).empty()) << "a busy container is skipped";
    auto rest = take(5);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].target, DirtyTarget::whole(ws));
    EXPECT_EQ(rest[0].follow_ups_left, 1u);
}

// A burst over many folders of one container is listed as one walk of the container; a few
// folders are still listed one by one.
TEST_F(DirtyMarksTest, ManyDueFolderMarksOfOneContainerBecomeOneContainerJob) {
    struct Case {
        const char* name;
        std::size_t due;  // folder marks of ws that are due
        std::set<std::string> busy;
        std::size_t slots;
        std::vector<DirtyTarget> taken;  // in order; "F*" stands for each due folder of ws
        bool ws_marks_left;              // ws's folder mark not due yet and its container follow-up
    };
    const DirtyTarget other_folder = DirtyTarget::folder(other, "G");
    // The limit lies between 8 and 9 due folders: 8 stay separate jobs, 9 are merged into one
    // walk. In the third case that walk uses the only slot, and the folder of the other container
    // has to wait.
    const Case cases[] = {
        {"eight due folders are listed one by one", 8, {}, 20, {DirtyTarget::folder(ws, "F*"), other_folder}, true},
        {"nine become one walk", 9, {}, 20, {DirtyTarget::whole(ws), other_folder}, false},
        {"the walk takes one slot before other folders", 9, {}, 1, {DirtyTarget::whole(ws)}, false},
        {"a busy container keeps its marks", 9, {"ws-1"}, 20, {other_folder}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        marks.clear_dirty_marks();
        // At most nine folders are made, F0 to F8, so single digits keep the order by name the
        // same as the order by number.
        for (std::size_t i = 0; i < c.due; ++i) marks.mark_folder_dirty(ws, "F" + std::to_string(i));
        marks.mark_folder_dirty(other, "G");
        clock->advance(3s);
        // Marked when the others are already due, this one needs another 3 s. It is not counted
        // towards the limit, and whether it survives shows if a walk of the whole container was
        // taken.
        marks.mark_folder_dirty(ws, "late");
        // A container follow-up due later, which the walk covers as well.
        marks.schedule_follow_up({DirtyJob{DirtyTarget::whole(ws), 1s, 1, 0, 1, true}, clock->now()});
        // Turns targets into text so that a failed comparison prints readable names in order.
        auto text = [](const DirtyTarget& t) {
            return container_debug(t.container) + (t.kind == DirtyTarget::Kind::Folder ? " folder " + t.folder_id : " whole");
        };
        std::vector<std::string> expected;
        for (const auto& t : c.taken) {
            if (t.folder_id != "F*") {
                expected.push_back(text(t));
                continue;
            }
            // Expands the placeholder into one entry for each due folder, F0 to F7 in the case of
            // eight.
            for (std::size_t i = 0; i < c.due; ++i) expected.push_back(text(DirtyTarget::folder(ws, "F" + std::to_string(i))));
        }
        const auto jobs = take(c.slots, c.busy);
        std::vector<std::string> got;
        for (const auto& j : jobs) got.push_back(text(j.target));
        EXPECT_EQ(got, expected);
        // The merged walk also removes marks that are not due yet, since it covers the whole
        // container. With separate jobs or a busy container, both stay.
        EXPECT_EQ(marks.folder_mark(ws, "late").has_value(), c.ws_marks_left);
        EXPECT_EQ(marks.container_mark(ws).has_value(), c.ws_marks_left);
        for (const auto& j : jobs)
            if (j.target == DirtyTarget::whole(ws)) {
                // The walk starts with a full set of follow-ups. The absorbed follow-up mark had 0
                // left and 1 done, so these values show that its counters are not carried over.
                EXPECT_EQ(j.follow_ups_left, kContainerFollowUps);
                EXPECT_EQ(j.follow_ups_done, 0u);
                EXPECT_EQ(j.follow_up_budget, kContainerFollowUps);
            }
    }
}

TEST_F(DirtyMarksTest, ParkedSignals) {
    // The two texts use the two accepted spellings, with T and Z or with a space and UTC.
    const auto t1 = parse_activity_time("2026-01-01T00:00:01Z"), t2 = parse_activity_time("2026-01-01 00:00:02 UTC");
    ASSERT_TRUE(t1 && t2);
    marks.park_activity_signal(ws, t2);
    clock->advance(4s);
    marks.park_activity_signal(ws, t1);
    // The second signal carries an older time and comes 4 s later, yet it changes neither the
    // moment of parking nor the later activity time.
    EXPECT_EQ(marks.parked_signal(ws)->parked_at, t0);
    EXPECT_EQ(marks.parked_signal(ws)->latest_activity, t2) << "the later time is kept";
    // The window runs from the first parking, so 15 s less the 4 s already passed leaves 11 s.
    EXPECT_EQ(*marks.next_dirty_deadline(clock->now(), kQuiet, kMaxDelay, kWindow), 11s);

    // Held unless a drained window brings a strictly later event.
    struct Case {
        std::optional<std::string> created;
        bool drained;
        bool held;
    };
    // All cases share one parked signal, so the one that releases it must come last. A later event
    // without a drained window is not enough, nor is an equal time; half a second past the parked
    // time is.
    const Case cases[] = {{"2026-01-01T00:00:03Z", false, true},
                          {"2026-01-01T00:00:02Z", true, true},
                          {"not a time", true, true},
                          {std::nullopt, true, true},
                          {"2026-01-01 00:00:02.5 UTC", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.created.value_or("<none>"));
        EXPECT_EQ(marks.placed_event_holds_parked_signal(ws, c.created, c.drained), c.held);
    }
    EXPECT_FALSE(marks.parked_signal(ws));
    EXPECT_FALSE(marks.placed_event_holds_parked_signal(ws, "2026-01-01T00:00:09Z", true)) << "nothing parked";

    // A report without a time makes the time unknown for good.
    marks.park_activity_signal(ws, t1);
    // Once the time is unknown, t2 does not restore it, and not even an event dated 2030 can be
    // shown to be later, so the signal stays held.
    marks.park_activity_signal(ws, std::nullopt);
    marks.park_activity_signal(ws, t2);
    EXPECT_FALSE(marks.parked_signal(ws)->latest_activity);
    EXPECT_TRUE(marks.placed_event_holds_parked_signal(ws, "2030-01-01T00:00:00Z", true));

    // Expiry turns it into a container mark that drops the folder marks.
    marks.mark_folder_dirty(ws, "F");
    // The signal was parked at the present moment, so this stops 1 ms short of the window; the
    // next step shows that reaching exactly 15 s expires it.
    clock->advance(kWindow - 1ms);
    EXPECT_TRUE(marks.expire_activity_signals(clock->now(), kWindow).empty());
    clock->advance(1ms);
    EXPECT_EQ(marks.expire_activity_signals(clock->now(), kWindow), std::vector{ws});
    EXPECT_FALSE(marks.parked_signal(ws));
    EXPECT_FALSE(marks.folder_mark(ws, "F"));
    // The new mark is dated at the expiry, not at the time when the signal was parked.
    EXPECT_EQ(marks.container_mark(ws)->last_change, clock->now());
    // The inner quote of the share id appears as it is, without an escape.
    EXPECT_EQ(containers_debug({ws, share_key("s\"1")}), "[Workspace(\"ws-1\"), Share(\"s\"1\")]");
}

TEST_F(DirtyMarksTest, WalkCoverMatchesByIdAndTime) {
    // A share with the same id as the workspace ws. The walk below lists bare ids, so it must
    // cover both kinds.
    const auto same_id_share = share_key("ws-1");
    marks.mark_container_dirty(ws);
    marks.mark_folder_dirty(same_id_share, "F");
    marks.park_activity_signal(same_id_share, std::nullopt);
    marks.mark_folder_dirty(other, "G");
    // The clock has not moved since the marks were made, so they carry exactly the start time of
    // the walk and still count as covered. The mark made 1 s later may describe a change the walk
    // missed, so it has to stay.
    const Mono walk_started = clock->now();
    clock->advance(1s);
    marks.mark_folder_dirty(same_id_share, "late");
    marks.clear_marks_covered_by_walk({"ws-1", "ws-2"}, walk_started);
    EXPECT_FALSE(marks.container_mark(ws));
    EXPECT_FALSE(marks.folder_mark(same_id_share, "F"));
    EXPECT_FALSE(marks.parked_signal(same_id_share));
    EXPECT_FALSE(marks.folder_mark(other, "G"));
    EXPECT_TRUE(marks.folder_mark(same_id_share, "late")) << "marked after the walk started";
    // The remaining late mark still yields a deadline; once all marks are cleared there is none.
    EXPECT_FALSE(marks.next_dirty_deadline(clock->now(), kQuiet, kMaxDelay, kWindow) == std::nullopt);
    marks.clear_dirty_marks();
    EXPECT_EQ(marks.next_dirty_deadline(clock->now(), kQuiet, kMaxDelay, kWindow), std::nullopt);
}

}  // namespace
}  // namespace quilta::state
