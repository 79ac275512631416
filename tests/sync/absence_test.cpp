// The absence check before a sweep deletes nodes, and the veto table over successive sweeps.
#include "db/helpers/folder_nodes.hpp"
#include "quilta/api/context.hpp"
#include "sync/absence.hpp"
#include "tests/sync/sync_world.hpp"

namespace quilta::sync::testing {
namespace {

// Drives the check against the server that stands between rows missing from a listing and their
// deletion. The first test feeds hand-built rows to the candidate walk. The AbsenceCheckTest cases
// script details answers per node, run the confirmation against the fake service and read three
// lists (vetoed, cleared, undecided) along with the request log and the captured events. The
// SweepVetoTest cases leave the network out: they hand made-up outcomes to the recorder at chosen
// times and read the table back, so within a test each call builds on the rows the earlier ones
// left.
SweepRow row(std::string id, std::string parent, std::optional<std::string> missing = std::nullopt) {
    return SweepRow{id, "n-" + id, std::move(parent), "2026-01-01T00:00:00+00:00", std::move(missing), false};
}

// Seven rows go in and five come out. "kept" is dropped although its parent was listed, and "f2"
// because its parent was not: a folder nobody listed says nothing about its children.
TEST(SweepCandidates, SelectsUnprotectedRowsUnderListedParentsFilesFirst) {
    NodeIdSet protected_ids{"kept"};
    NodeIdSet listed{"root", "P1"};
    const std::string other_stamp = "2026-01-01T00:00:00+01:00";  // 25 characters, not the sentinel
    // Equal length is the point of this stamp: a comparison by size alone would take "temp_x" for
    // a preflagged row. If the sentinel ever changes length, this stops the test before the case
    // loses its meaning.
    ASSERT_EQ(other_stamp.size(), db::DELETE_PREFLAG_SENTINEL.size());
    std::vector<SweepRow> files{row("f1", "root"), row("kept", "root"), row("f2", "unlisted"),
                                row("preflagged", "P1", std::string(db::DELETE_PREFLAG_SENTINEL)),
                                row("temp_x", "P1", other_stamp)};
    std::vector<SweepRow> folders{row("d1", "P1", "0001-01-01T00:00:00Z"), row("d2", "root")};
    // Being seen does not drop a row from the walk. d2 is still handed out, with `seen` true, and
    // the caller has to act on that.
    folders[1].seen_in_listing = true;
    SweepCandidates walk(std::move(files), std::move(folders), protected_ids, listed);
    std::vector<std::tuple<std::string, bool, bool>> got;
    while (auto c = walk.next_sweep_candidate()) got.emplace_back(c->row.node_id, c->temporary, c->seen);
    // Within each kind the input order is kept, so the comparison covers order as well as
    // membership.
    const std::vector<std::tuple<std::string, bool, bool>> expected{
        {"f1", false, false}, {"preflagged", false, false}, {"temp_x", true, false}, {"d1", false, false}, {"d2", false, true}};
    EXPECT_EQ(got, expected);
    // A finished walk goes on answering none, so asking once more after the loop is allowed.
    EXPECT_FALSE(walk.next_sweep_candidate());
}

class AbsenceCheckTest : public SyncWorld {
protected:
    void SetUp() override {
        SyncWorld::SetUp();
        log_in("tok");
    }
    // `extra` is spliced in straight after the parent member, so it must be empty or begin with a
    // comma. With `,"deleted":false` the node ends in `"parent":"root","deleted":false}`. The
    // script covers one path in W1, so each node needs its own call.
    void node_answer(const std::string& id, const std::string& extra) {
        fake->script("v1.0/workspace/W1/storage/" + id + "/details/",
                     fake::Script::status(200, R"({"result":true,"node":{"id":")" + id +
                                                   R"(","type":"file","parent":"root")" + extra + "}}"));
    }
    // Adds up the bool from ends_with as 0 or 1. Going by the end of the path keeps other
    // requests, such as one for a token, out of the count.
    std::size_t details_requests() const {
        std::size_t n = 0;
        for (const auto& r : fake->requests()) n += r.path.ends_with("/details/");
        return n;
    }
};

// Clearing takes positive evidence that the node is gone: a trash marker or a 404. An answer
// without markers proves nothing, so "unknown" is vetoed just as "live" is.
TEST_F(AbsenceCheckTest, SortsAnswersIntoVetoedAndCleared) {
    node_answer("live", R"(,"deleted":false)");
    node_answer("unknown", "");
    // The two markers disagree here. A filled `deleted_from` outweighs `deleted` being false, so
    // the node counts as trashed and ends up cleared.
    node_answer("trashed", R"(,"deleted":false,"deleted_from":"root")");
    // "gone" has no script: the fake answers 404 for a node it does not hold
    std::vector<AbsenceCandidate> candidates{
        {"live", "Live.txt", "root"}, {"temp_", "T", "root"}, {"unknown", "U.txt", "root"},
        {"trashed", "Tr.txt", "root"}, {"gone", "G.txt", "root"}, {"temp", "four", "root"}};
    auto outcome = run(confirm_absences_with_server(app(), ContainerRef::workspace("W1"), candidates));
    // A veto carries the name as well as the id, because the veto table stores both; cleared nodes
    // are given by id alone. "temp_" must turn up in neither list.
    const std::vector<std::pair<std::string, std::string>> vetoed{{"live", "Live.txt"}, {"unknown", "U.txt"}};
    EXPECT_EQ(outcome.vetoed, vetoed);
    EXPECT_EQ(outcome.cleared, (std::vector<std::string>{"trashed", "gone", "temp"}));
    EXPECT_EQ(details_requests(), 5u);  // "temp_" is skipped, "temp" is not
    EXPECT_EQ(events(capture, "details carried no trash marker \u2014 trash state is unknown for this node").size(), 1u);
    // Two refusals, for "live" and for "unknown"; the latter is refused after its own event about
    // the missing marker.
    EXPECT_EQ(events(capture, "Sweep candidate is still on the server \u2014 refusing the delete and clearing its strike").size(), 2u);
    EXPECT_EQ(events(capture, "details reports node trashed \u2014 not a veto, letting the sweep proceed").size(), 1u);
    auto intro = events(capture, "Confirming inferred deletions against the server before sweeping");
    ASSERT_EQ(intro.size(), 1u);
    // The announcement is made from the full list, before temporary ids are passed over: it says
    // six although five requests follow.
    EXPECT_EQ(intro[0].fields["count"], 6);
    EXPECT_EQ(intro[0].fields["candidates"], "Live.txt[live], T[temp_], U.txt[unknown], Tr.txt[trashed], G.txt[gone], four[temp]");
}

// The cap counts candidates taken, not requests sent. "temp_first" uses one of the 200 places
// without a lookup, so n1 to n199 are asked and n200 is the 201st candidate.
TEST_F(AbsenceCheckTest, CapsAtTwoHundredLookupsOneAtATime) {
    std::vector<AbsenceCandidate> candidates{{"temp_first", "t", "root"}};
    // None of these ids has a script, so each lookup gets the fake's 404 and clears its node.
    for (int i = 1; i <= 200; ++i) candidates.push_back({"n" + std::to_string(i), "x", "root"});
    auto outcome = run(confirm_absences_with_server(app(), ContainerRef::workspace("W1"), candidates));
    EXPECT_EQ(details_requests(), 199u);
    EXPECT_EQ(outcome.cleared.size(), 199u);
    EXPECT_EQ(outcome.cleared.back(), "n199");
    // The 201st candidate is never looked up, and the listing alone does not delete it.
    EXPECT_EQ(outcome.undecided, std::vector<std::string>{"n200"});
    auto warned = events(capture, "Too many stale rows to check individually \u2014 the remainder keep their strike for a later sweep");
    ASSERT_EQ(warned.size(), 1u);
    // One more than the requests sent, since the skipped temporary id is included.
    EXPECT_EQ(warned[0].fields["checked"], 200);
    EXPECT_EQ(warned[0].fields["unchecked"], 1);
    // Sequential: each request arrives only after the previous one was answered.
    auto reqs = fake->requests();
    for (std::size_t i = 1; i < reqs.size(); ++i) { EXPECT_LE(reqs[i - 1].arrival, reqs[i].arrival); }
}

// Only the service's definite word deletes: any other answer stops the lookups, and the node and
// every candidate after it keep their strike.
TEST_F(AbsenceCheckTest, AnAnswerThatIsNotDefiniteStopsTheLookupsAndDecidesNothingAfter) {
    // Each entry is a different way of not knowing: server trouble, throttling, refusal, a broken
    // connection. A status of 200 is not enough either: the "undecodable details" node has no
    // parent, and without one the lookup yields no details.
    const struct {
        const char* name;
        fake::Script answer;
    } cases[] = {
        {"503 with an error envelope", fake::Script::status(503, R"({"result":false,"error":{"code":1,"text":"down"}})")},
        {"500 without envelope", fake::Script::status(500, "oops")},
        {"429", fake::Script::rate_limited(std::nullopt)},
        {"refused token", fake::Script::status(401, R"({"result":false,"error":{"code":10008,"text":"expired"}})")},
        {"403", fake::Script::status(403, R"({"result":false,"error":{"code":1,"text":"forbidden"}})")},
        {"undecodable details", fake::Script::status(200, R"({"result":true,"node":{"id":"x"}})")},
        {"connection reset", fake::Script::fault_of(fake::Fault::ResetBeforeHead)},
        {"body cut short", fake::Script::fault_of(fake::Fault::TruncateBody)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The 429 case can leave the gate closed, and a closed gate sends nothing, so the next
            // case would fail before it reached "flaky". The inner block gives the mutex back
            // before the lookups run, as they consult the same gate.
            auto& gate = api::api_context().rate_limit;
            std::lock_guard lock(gate.mutex);
            gate.paused_until.reset();
            gate.episode_hits = 0;
        }
        // The fixture serves the whole loop, so scripts, requests and events of the previous case
        // would otherwise be counted in this one.
        fake->clear_scripts();
        fake->clear_requests();
        capture.clear();
        // A 410 is as definite as a 404. Placing it first shows that a decision made before the
        // trouble survives the stop.
        fake->script("v1.0/workspace/W1/storage/gone/details/",
                     fake::Script::status(410, R"({"result":false,"error":{"code":1,"text":"Node was deleted"}})"));
        fake::Script failing = c.answer;
        fake->script("v1.0/workspace/W1/storage/flaky/details/", failing.repeat(-1));
        // Scripted as alive so that a lookup running on past "flaky" would show up as a veto.
        // "unknown" has no script and would be cleared by a 404 instead.
        node_answer("live", R"(,"deleted":false)");
        std::vector<AbsenceCandidate> candidates{{"gone", "G", "root"}, {"flaky", "F", "root"},
                                                {"live", "L", "root"}, {"temp_x", "T", "root"}, {"unknown", "U", "root"}};
        auto outcome = run(confirm_absences_with_server(app(), ContainerRef::workspace("W1"), candidates));
        EXPECT_EQ(outcome.cleared, std::vector<std::string>{"gone"});
        EXPECT_TRUE(outcome.vetoed.empty());
        // "temp_x" is in none of the lists: temporary ids are passed over, not kept. That is why
        // the event below reports 3 kept and not 4.
        EXPECT_EQ(outcome.undecided, (std::vector<std::string>{"flaky", "live", "unknown"}));
        // Checks which paths were asked, not how often, so repeated tries for "flaky" are allowed.
        // A token request would fail here too, which means the refused-token case must stop
        // without a refresh.
        for (const auto& r : fake->requests()) {
            EXPECT_TRUE(r.path.find("/gone/") != std::string::npos || r.path.find("/flaky/") != std::string::npos) << r.path;
        }
        auto stopped = events(capture, "Node details lookup gave no definite answer \u2014 sweep candidates not yet "
                                       "confirmed keep their strike");
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0].fields["node_id"], "flaky");
        EXPECT_EQ(stopped[0].fields["kept"], 3);
    }
}

// A closed rate-limit gate is asked before each lookup: nothing is sent and nothing decided.
TEST_F(AbsenceCheckTest, AClosedRateLimitGateSendsNoLookup) {
    std::vector<AbsenceCandidate> candidates;
    // 205 goes past the cap of 200, so both reasons for not asking meet in one run: the gate holds
    // back the first 200 and the cap the other 5.
    for (int i = 0; i < 205; ++i) candidates.push_back({"n" + std::to_string(i), "x", "root"});
    {
        auto& gate = api::api_context().rate_limit;
        std::lock_guard lock(gate.mutex);
        // Counted from the context's own clock, so the pause lies a minute ahead whatever time
        // that clock shows.
        gate.paused_until = api::api_context().clock().now() + std::chrono::seconds(60);
    }
    fake->clear_requests();
    auto outcome = run(confirm_absences_with_server(app(), ContainerRef::workspace("W1"), candidates));
    EXPECT_EQ(details_requests(), 0u);
    EXPECT_TRUE(outcome.cleared.empty());
    EXPECT_EQ(outcome.undecided.size(), 205u) << "the unchecked beyond the first 200 are kept as well";
    // One event for the run, not one for each of the candidates held back.
    EXPECT_EQ(events(capture, "Rate limited \u2014 sweep candidates not yet asked keep their strike").size(), 1u);
}

TEST_F(AbsenceCheckTest, NoCandidatesAsksAndLogsNothing) {
    // Set-up has already logged in; clearing here keeps its traces out of the two checks for
    // silence.
    capture.clear();
    fake->clear_requests();
    auto outcome = run(confirm_absences_with_server(app(), ContainerRef::workspace("W1"), {}));
    EXPECT_TRUE(outcome.vetoed.empty());
    EXPECT_TRUE(outcome.cleared.empty());
    EXPECT_EQ(fake->requests().size(), 0u);
    EXPECT_TRUE(events(capture).empty());
}

class SweepVetoTest : public db::testing::DbTest {
protected:
    using Clock = std::chrono::system_clock;
    // 2027-01-15T08:00:00 UTC. Times are passed to the recorder rather than read from a clock, so
    // stored stamps can be compared as exact text.
    const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

    // The first list holds the vetoed nodes and the second the cleared ones, so this is a sweep
    // with one veto that clears nothing.
    AbsenceOutcome veto(std::string id, std::string name) { return {{{std::move(id), std::move(name)}}, {}}; }
    // Reads the table directly because load_stuck_sweep_vetoes leaves out low counts. The ORDER BY
    // makes r[0] and r[1] predictable, and the columns must stay in the order of SweepVetoRow's
    // members.
    std::vector<SweepVetoRow> rows() {
        SQLite::Statement q(conn().db(), "SELECT id, container_id, node_id, node_name, veto_count, first_vetoed_at, "
                                         "last_vetoed_at FROM sweep_vetoes ORDER BY container_id, node_id");
        std::vector<SweepVetoRow> out;
        while (q.executeStep())
            out.push_back({q.getColumn(0).getInt(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                           q.getColumn(3).getString(), q.getColumn(4).getInt(), q.getColumn(5).getString(),
                           q.getColumn(6).getString()});
        return out;
    }
    // Matched by its beginning, since the rest of the message varies with the count and the date.
    std::vector<api::testing::Event> warnings() {
        std::vector<api::testing::Event> out;
        for (auto& e : events(capture))
            if (e.message.starts_with("sweep candidate vetoed")) out.push_back(e);
        return out;
    }
    log::Capture capture;
};

TEST_F(SweepVetoTest, CountsWarnsFromTheFifthClearsAndStartsAgain) {
    // Sweep n is stamped n minutes after t0, so the first veto falls at 08:01. Later sweeps raise
    // the count but leave that first stamp alone.
    for (int sweep = 1; sweep <= 4; ++sweep)
        record_sweep_vetoes(conn(), "W1", veto("N1", "a.txt"), t0 + std::chrono::minutes(sweep));
    EXPECT_TRUE(warnings().empty());
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].veto_count, 4);
    EXPECT_EQ(r[0].first_vetoed_at, "2027-01-15T08:01:00+00:00");

    // A new name does not start a new count: the row belongs to the container and node id, so this
    // is the fifth veto and the first to warn.
    record_sweep_vetoes(conn(), "W1", veto("N1", "renamed.txt"), t0 + std::chrono::minutes(5));
    record_sweep_vetoes(conn(), "W1", veto("N1", "renamed.txt"), t0 + std::chrono::minutes(6));
    auto w = warnings();
    // The warning comes with each sweep from the fifth on, here at 5 and 6, not just once when the
    // limit is reached.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].message,
              "sweep candidate vetoed 5 times \u2014 the listing and the node's own endpoint have been disagreeing since "
              "2027-01-15T08:01:00+00:00");
    EXPECT_EQ(w[1].fields["veto_count"], 6);
    EXPECT_EQ(w[1].fields["name"], "renamed.txt");
    EXPECT_EQ(w[1].fields["since"], "2027-01-15T08:01:00+00:00");

    // The same node in another container is its own row; a clear touches only its container.
    record_sweep_vetoes(conn(), "W2", veto("N1", "b.txt"), t0 + std::chrono::minutes(7));
    // Clearing removes the row instead of setting its count to zero, so the history goes with it.
    record_sweep_vetoes(conn(), "W1", AbsenceOutcome{{}, {"N1"}}, t0 + std::chrono::minutes(8));
    r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].container_id, "W2");

    // With the old row gone this counts as a first veto: the count is 1 and both stamps are the
    // same. W1 sorts before W2, hence r[0].
    record_sweep_vetoes(conn(), "W1", veto("N1", "a.txt"), t0 + std::chrono::minutes(9));
    r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].veto_count, 1);
    EXPECT_EQ(r[0].first_vetoed_at, r[0].last_vetoed_at);
}

TEST_F(SweepVetoTest, PruneKeepsARowExactlyADayOld) {
    record_sweep_vetoes(conn(), "W1", veto("edge", "e"), t0);
    record_sweep_vetoes(conn(), "W1", veto("older", "o"), t0 - std::chrono::seconds(1));
    // An empty outcome for an unrelated container still prunes, and does so across containers. At
    // this moment "edge" is exactly 86400 seconds old and stays, while "older" is at 86401 and
    // goes.
    record_sweep_vetoes(conn(), "W9", {}, t0 + std::chrono::seconds(86400));
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].node_id, "edge");
}

TEST_F(SweepVetoTest, StuckListHoldsFiveOrMoreMostFirst) {
    // Each call is one sweep, so the loop lengths become the counts 7, 5 and 4. Five is included,
    // the same limit at which the warnings begin, and "four" falls just short.
    for (int i = 0; i < 7; ++i) record_sweep_vetoes(conn(), "W1", veto("seven", "s"), t0 + std::chrono::seconds(i));
    for (int i = 0; i < 5; ++i) record_sweep_vetoes(conn(), "W2", veto("five", "f"), t0 + std::chrono::seconds(i));
    for (int i = 0; i < 4; ++i) record_sweep_vetoes(conn(), "W3", veto("four", "f"), t0 + std::chrono::seconds(i));
    auto stuck = load_stuck_sweep_vetoes(conn());
    ASSERT_TRUE(stuck);
    ASSERT_EQ(stuck->size(), 2u);
    EXPECT_EQ((*stuck)[0].node_id, "seven");
    EXPECT_EQ((*stuck)[0].veto_count, 7);
    EXPECT_EQ((*stuck)[1].node_id, "five");
}

}  // namespace
}  // namespace quilta::sync::testing
