// The chunk stage against the fake service: claims, the slot bound across jobs, failures and the
// chunks they leave, the legacy plan, and a claim the database refuses.
#include "base/log.hpp"
#include "db/helpers/upload_chunk.hpp"
#include "tests/upload/service_fixture.hpp"
#include "upload/chunks.hpp"
#include "upload/scheduler.hpp"

namespace quilta::upload::testing {
namespace {

using namespace std::chrono_literals;
// Drives the chunk stage against an in-process fake of the upload service, with jobs and chunk
// plans kept in a real SQLite database. Each stage test seeds a job through the fixture, runs the
// stage to its end or as a detached coroutine, then compares the chunk rows, the job state and
// what the fake holds. Tests that need requests on the wire set hold_from under the fake's mutex,
// start the stage, wait until the requests are held, act, release them and settle the clock until
// the coroutine has ended. The later tests cover event throttling and the chunk digests.
constexpr const char* kTargetW1 = R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})";

class ChunkStageTest : public ServiceTest {
protected:
    // An Uploading job of `content` in chunks of `chunk`, with a session at the fake.
    std::int32_t uploading(const std::string& name, const std::string& content, std::int64_t chunk) {
        // The session is opened at the fake, not just written into the row, so that the chunk
        // requests and held_by_fake find it by the stored id.
        const auto id = job_row(kTargetW1, staged(name, content), R"({"Uploading":{"next_chunk_order":1}})");
        auto made = rt::block_on(api::create_upload_session("tok", content.size(), name, "h", "sha384", std::nullopt));
        EXPECT_TRUE(made);
        SQLite::Statement q(conn().db(), "UPDATE upload_jobs SET api_session_id = ?, file_size = ?, chunk_size = ? WHERE id = ?");
        q.bind(1, made->id);
        q.bind(2, static_cast<std::int64_t>(content.size()));
        q.bind(3, chunk);
        q.bind(4, id);
        q.exec();
        // Planning comes last because it needs the size and chunk size just stored: 10 bytes in
        // chunks of 4 give orders 1, 2 and 3 with 4, 4 and 2 bytes.
        EXPECT_TRUE(db::plan_upload_chunks(conn(), id, static_cast<std::int64_t>(content.size()), chunk));
        return id;
    }
    // Gives state:attempts for each chunk in plan order, so "done:1,pending:0" is one chunk sent
    // once and one never claimed. The inner ORDER BY feeds group_concat in order; a job without
    // chunk rows gives NULL, returned as an empty string.
    std::string chunk_states(std::int32_t id) {
        SQLite::Statement q(conn().db(), "SELECT group_concat(state || ':' || attempts, ',') FROM (SELECT * FROM upload_chunks "
                                         "WHERE job_id = ? ORDER BY chunk_order)");
        q.bind(1, id);
        return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getString() : "";
    }
    // Dereferences the optional, so the job must have a session id.
    std::string session_of(std::int32_t id) { return *job(id).api_session_id; }
    // Takes the fake's mutex itself, so the tests call it before they lock that mutex for their
    // own checks. The at() throws if the fake has no such session.
    std::map<std::int32_t, std::uint64_t> held_by_fake(std::int32_t id) {
        std::lock_guard lock(uploads->mutex);
        std::map<std::int32_t, std::uint64_t> out;
        for (const auto& [order, c] : uploads->sessions.at(session_of(id)).chunks) out[order] = c.size;
        return out;
    }
    // Storing the number alone changes nothing in the slots; apply_configured brings the permits
    // in line with it. Growing works at once, but shrinking can only take permits that are free at
    // that moment.
    void concurrency(std::uint32_t n) {
        processor.concurrency->store(n);
        processor.slots->apply_configured();
    }
    rt::CancellationToken token;
};

// With one slot a chunk must end before the next is claimed, which makes the order of requests
// fixed and the high-water mark exactly 1.
TEST_F(ChunkStageTest, OneSlotSendsInOrderAndFinishes) {
    concurrency(1);
    const auto id = uploading("a", "0123456789", 4);
    auto r = run(run_chunk_stage(processor, job(id), token));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(state_of(id), R"("Finishing")");
    EXPECT_EQ(chunk_states(id), "done:1,done:1,done:1");
    EXPECT_EQ(held_by_fake(id), (std::map<std::int32_t, std::uint64_t>{{1, 4}, {2, 4}, {3, 2}}));
    std::lock_guard lock(uploads->mutex);
    EXPECT_EQ(uploads->high_water, 1);
    std::vector<std::int32_t> orders;
    for (const auto& e : uploads->chunk_log) orders.push_back(e.order);
    EXPECT_EQ(orders, (std::vector<std::int32_t>{1, 2, 3}));
}

// Two jobs of 24 bytes in chunks of 4 have six chunks each. Four slots are shared by both, so four
// requests in total may be out, not four per job.
TEST_F(ChunkStageTest, TheSlotsBoundRequestsOverAllJobsAndShrinkingRevokesNone) {
    concurrency(4);
    const auto a = uploading("a", std::string(24, 'a'), 4), b = uploading("b", std::string(24, 'b'), 4);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = 1;
    }
    std::atomic<int> finished{0};
    // The coroutine gets its data as parameters, which are copied into its frame; captures would
    // die with the temporary lambda. Only the counter is passed by pointer, and the wait loop
    // below keeps it alive until both stages have ended.
    for (auto id : {a, b})
        rt::spawn_detached(ex(), [](UploadProcessor p, rt::CancellationToken token, db::UploadJob j, std::atomic<int>* done) -> rt::Task<void> {
            auto stage = run_chunk_stage(p, std::move(j), token);
            auto r = co_await std::move(stage);
            EXPECT_TRUE(r);
            ++*done;
        }(processor, token, job(id), &finished), "stage");
    uploads->wait_held(4);
    concurrency(2);  // no permit is free: nothing in flight is taken back
    // The configured number is already 2, yet four permits stay applied because all four are out
    // with held requests.
    EXPECT_EQ(processor.slots->applied(), 4u);
    {
        std::lock_guard lock(uploads->mutex);
        EXPECT_EQ(uploads->held_now, 4u);
    }
    uploads->release_held_chunks();
    clock->settle();
    // The shrink has to be tried again as permits come back, so each round settles the work and
    // then applies the configured number.
    while (finished.load() < 2) {
        clock->settle();
        processor.slots->apply_configured();
    }
    processor.slots->apply_configured();
    EXPECT_EQ(processor.slots->applied(), 2u);
    EXPECT_EQ(state_of(a), R"("Finishing")");
    EXPECT_EQ(state_of(b), R"("Finishing")");
    std::lock_guard lock(uploads->mutex);
    // The mark stays at 4 although twelve chunks went out, so neither the second job nor the
    // shrink let a fifth request through.
    EXPECT_EQ(uploads->high_water, 4);
    EXPECT_EQ(uploads->chunk_log.size(), 12u);
}

TEST_F(ChunkStageTest, AClaimHasOneWinner) {
    const auto id = uploading("a", "abcd", 4);
    // A second connection stands for a rival worker, so the claim is decided by the database and
    // not by state held in one connection.
    auto other = pool().get();
    ASSERT_TRUE(other);
    const auto chunk = db::load_next_sendable_upload_chunk(conn(), id);
    ASSERT_TRUE(chunk);
    // The claim returns the number of rows it changed: 1 for the winner, 0 for the loser, which is
    // no error. The attempt is counted by the winning claim only, hence inflight:1 afterwards.
    EXPECT_EQ(*db::claim_upload_chunk(conn(), chunk->id), 1);
    EXPECT_EQ(*db::claim_upload_chunk(*other, chunk->id), 0);
    EXPECT_EQ(chunk_states(id), "inflight:1");
    EXPECT_FALSE(db::load_next_sendable_upload_chunk(*other, id));
}

TEST_F(ChunkStageTest, FailuresLeaveTheirChunksSendableAndTheFirstIsTheRunsError) {
    concurrency(1);
    const auto id = uploading("a", "0123456789", 4);
    {
        std::lock_guard lock(uploads->mutex);
        // The refusal is left in place for the two-slot run further down, where both requests meet
        // it.
        uploads->refuse = fake::UploadEndpoints::Refusal{1, 500, 77, "disk trouble", true};
    }
    auto r = run(run_chunk_stage(processor, job(id), token));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().api_error());
    EXPECT_EQ(r.error().api_error()->api_error.code, 77);
    EXPECT_EQ(r.error().api_error()->http_status, 500);
    EXPECT_EQ(chunk_states(id), "failed:1,pending:0,pending:0");  // claimed once, then the run stopped
    // The cursor stays at 1 because chunk 1 was never confirmed, and the session is kept, so a
    // later run can go on from here.
    EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":1}})");
    EXPECT_NE(job(id).api_session_id, std::nullopt);

    // Two slots, both chunks refused: one error back, the other logged.
    concurrency(2);
    // Sets the failed chunk back to an unclaimed one, so that the attempts counted below belong to
    // the second run alone.
    exec("UPDATE upload_chunks SET state = 'pending', attempts = 0");
    {
        std::lock_guard lock(uploads->mutex);
        // Counts on from the requests already made, so the hold starts with the next one. Both
        // requests are then out before either is refused, which is what gives the run two
        // failures.
        uploads->hold_from = uploads->chunk_requests + 1;
    }
    // The capture must be in place before the stage starts, since the loop below waits for a log
    // line and would otherwise spin for ever.
    log::Capture capture;
    rt::spawn_detached(ex(), [](UploadProcessor p, rt::CancellationToken token, db::UploadJob j) -> rt::Task<void> {
        auto stage = run_chunk_stage(p, std::move(j), token);
        auto got = co_await std::move(stage);
        EXPECT_FALSE(got);
    }(processor, token, job(id)), "stage");
    uploads->wait_held(2);
    uploads->release_held_chunks();
    while (!capture.contains("Further chunk failure")) clock->settle();
    clock->settle();
    // Two slots took chunks 1 and 2; chunk 3 is still pending, as no claim follows the first
    // failure.
    EXPECT_EQ(chunk_states(id), "failed:1,failed:1,pending:0");

    // A copy cut short fails its chunk with the plan's numbers.
    {
        std::lock_guard lock(uploads->mutex);
        // With the refusal gone, the next failure can only come from reading the staged copy.
        uploads->refuse.reset();
    }
    // Five bytes leave chunk 1 whole at offsets 0 to 3, while chunk 2 starts at offset 4 and finds
    // one byte of its four.
    std::filesystem::resize_file(job(id).temp_file_path, 5);
    concurrency(1);
    auto cut = run(run_chunk_stage(processor, job(id), token));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "Temp file is shorter than the chunk plan (chunk 2 wanted 4 bytes, read 1)");
    // No job id is needed in this query because the test has only one job, so chunk_order 2 names
    // a single row.
    SQLite::Statement q(conn().db(), "SELECT last_error FROM upload_chunks WHERE chunk_order = 2");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), cut.error().text());
}

// Chunks the service accepts after the last claim are marked done by the stage: with the move to
// Finishing, or on their own when another chunk of the run failed.
TEST_F(ChunkStageTest, ChunksAcceptedAfterTheLastClaimAreDoneWhateverElseTheRunMeets) {
    struct Case {
        const char* name;
        bool second_refused;
        const char* states;  // sorted
        const char* job_state;
    };
    const Case cases[] = {
        {"all accepted", false, "done:1,done:1,done:1", R"("Finishing")"},
        {"one refused", true, "done:1,done:1,failed:1", R"({"Uploading":{"next_chunk_order":1}})"},
    };
    // Four slots are more than the three chunks, so all of them are claimed at once and the stage
    // has nothing left to do but wait for answers.
    concurrency(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = uploading(std::string("c") + c.name, "0123456789", 4);
        {
            std::lock_guard lock(uploads->mutex);
            // The fake's request count runs on over both cases, so the numbers are relative. After
            // three requests in the first case, the second holds from request 4 and refuses
            // request 5.
            uploads->hold_from = uploads->chunk_requests + 1;
            // The refusal goes by request number, and the three requests may arrive in any order,
            // so the chunk that fails is not fixed. That is why the states are compared sorted.
            if (c.second_refused) uploads->refuse = fake::UploadEndpoints::Refusal{uploads->chunk_requests + 2, 500, 77, "disk trouble"};
            else uploads->refuse.reset();
        }
        std::atomic<bool> ended{false};
        rt::spawn_detached(ex(), [](UploadProcessor p, rt::CancellationToken token, db::UploadJob j, std::atomic<bool>* ended) -> rt::Task<void> {
            auto stage = run_chunk_stage(p, std::move(j), token);
            (void)co_await std::move(stage);
            ended->store(true);
        }(processor, token, job(id), &ended), "stage");
        uploads->wait_held(3);
        clock->settle();  // every chunk claimed: the stage waits for the three on the wire
        {
            std::lock_guard lock(uploads->mutex);
            // The hold is lifted before the release, so a request arriving later would not be held
            // with nobody left to release it.
            uploads->hold_from.reset();
        }
        uploads->release_held_chunks();
        while (!ended.load()) clock->settle();
        SQLite::Statement q(conn().db(), "SELECT group_concat(s, ',') FROM (SELECT state || ':' || attempts AS s FROM upload_chunks "
                                         "WHERE job_id = ? ORDER BY s)");
        q.bind(1, id);
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), c.states);
        // In the refused case the cursor is still 1 although two chunks are done; the chunk rows,
        // not the cursor, record that progress.
        EXPECT_EQ(state_of(id), c.job_state);
    }
}

TEST_F(ChunkStageTest, StrandedAndLegacyChunksAreTakenUp) {
    const auto id = uploading("a", "0123456789", 4);
    exec("UPDATE upload_chunks SET state = 'done' WHERE chunk_order != 2");
    // An inflight row with no request behind it is what a run that ended midway leaves; the load
    // of sendable chunks skips such a row until it is released.
    exec("UPDATE upload_chunks SET state = 'inflight' WHERE chunk_order = 2");
    log::Capture capture;
    // The first run succeeds but leaves the job Uploading with its cursor on the released chunk 2.
    // The second run brings it to Finishing.
    ASSERT_TRUE(run(run_chunk_stage(processor, job(id), token)));
    EXPECT_TRUE(capture.contains("Released chunks stranded in flight by an earlier run"));
    EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":2}})");
    EXPECT_EQ(job(id).next_chunk_order, 2);
    ASSERT_TRUE(run(run_chunk_stage(processor, job(id), token)));
    EXPECT_EQ(state_of(id), R"("Finishing")");

    // A job hashed before chunk rows existed: its cursor says two chunks went out.
    const auto legacy = uploading("b", "0123456789", 4);
    exec("DELETE FROM upload_chunks WHERE job_id = " + std::to_string(legacy));
    // Only the column moves to 3 while the state JSON still says 1. The rebuilt plan follows the
    // column: chunks 1 and 2 become done with no attempts, and only chunk 3, the last 2 bytes, is
    // sent.
    exec("UPDATE upload_jobs SET next_chunk_order = 3 WHERE id = " + std::to_string(legacy));
    ASSERT_TRUE(run(run_chunk_stage(processor, job(legacy), token)));
    EXPECT_TRUE(capture.contains("Built chunk plan for a job that predates the chunk table"));
    EXPECT_EQ(chunk_states(legacy), "done:0,done:0,done:1");
    EXPECT_EQ(held_by_fake(legacy), (std::map<std::int32_t, std::uint64_t>{{3, 2}}));

    exec("UPDATE upload_jobs SET api_session_id = '' WHERE id = " + std::to_string(legacy));
    EXPECT_EQ(run(run_chunk_stage(processor, job(legacy), token)).error().text(), "No API session ID for chunk upload");
}

TEST_F(ChunkStageTest, AClaimTheDatabaseRefusesEndsTheRun) {
    const auto id = uploading("a", "0123456789", 4);
    // The trigger fires only on a change to inflight, so claims fail and other updates still pass.
    // It runs before the row is written, which leaves state and attempts as they were.
    exec("CREATE TRIGGER full BEFORE UPDATE OF state ON upload_chunks WHEN NEW.state = 'inflight' "
         "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    auto r = run(run_chunk_stage(processor, job(id), token));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("database or disk is full"), std::string::npos) << r.error().text();
    EXPECT_EQ(chunk_states(id), "pending:0,pending:0,pending:0");
    // As many permits are available as are applied, so the slot taken for the refused claim was
    // returned; a lost one would lower the bound for every later run.
    EXPECT_EQ(processor.slots->semaphore().available(), processor.slots->applied());  // the permit went back
    std::lock_guard lock(uploads->mutex);
    EXPECT_TRUE(uploads->chunk_log.empty());
}

// A token cancelled from outside (logout, exit) stops further claims only: the stage still waits
// for the chunks on the wire, keeps what the service confirmed, leaves the rest sendable and says
// it was cancelled. The driver then leaves the job as the stage wrote it, no retry spent.
TEST_F(ChunkStageTest, ACancelFromOutsideWaitsForTheChunksInFlightAndIsReportedAsSuch) {
    // The driver pass uses a job of its own and checks in addition that the cancelled stage is not
    // treated as a failed step.
    for (const bool through_driver : {false, true}) {
        SCOPED_TRACE(through_driver ? "through the job driver" : "the stage alone");
        rt::CancellationToken stop;
        concurrency(2);
        const auto id = uploading(through_driver ? "b" : "a", "0123456789", 4);
        {
            std::lock_guard lock(uploads->mutex);
            uploads->hold_from = 1;
        }
        // Both results are shared with the detached coroutine, so they outlive this scope if an
        // assertion leaves the test early.
        auto result = std::make_shared<std::optional<StepResult>>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        rt::spawn_detached(ex(), [](UploadProcessor p, rt::CancellationToken t, db::UploadJob j, bool driver,
                                    std::shared_ptr<std::optional<StepResult>> out, std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
            if (driver) {
                auto stepping = upload_job(std::move(j), p, t);
                auto stepped = co_await std::move(stepping);
                EXPECT_TRUE(stepped);
            } else {
                auto stage = run_chunk_stage(p, std::move(j), t);
                *out = co_await std::move(stage);
            }
            done->store(true);
        }(processor, stop, job(id), through_driver, result, ended), "stage");
        uploads->wait_held(2);
        stop.cancel();
        // Gives the stage every chance to end wrongly before the next line checks that it has not.
        clock->settle();
        EXPECT_FALSE(ended->load());  // two chunks are still on the wire
        EXPECT_EQ(chunk_states(id), "inflight:1,inflight:1,pending:0");
        uploads->release_held_chunks();
        while (!ended->load()) clock->settle();
        // The driver path never fills the result, so the error text is checked for the stage
        // alone.
        if (!through_driver) {
            ASSERT_TRUE(result->has_value());
            ASSERT_FALSE(**result);
            EXPECT_EQ((*result)->error().text(), "Chunk upload cancelled");
        }
        EXPECT_EQ(chunk_states(id), "done:1,done:1,pending:0");
        EXPECT_EQ(held_by_fake(id), (std::map<std::int32_t, std::uint64_t>{{1, 4}, {2, 4}}));
        // Chunks 1 and 2 were confirmed after the cancel, so the cursor has moved to 3, the first
        // chunk still to send.
        EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":3}})");
        EXPECT_EQ(job(id).retry_count, 0);
        EXPECT_EQ(processor.slots->semaphore().available(), processor.slots->applied());
    }

    // Cancelled before the first claim: nothing goes out, and it is still no success.
    rt::CancellationToken stopped;
    // The token is cancelled before the run, so not even one claim is made and the attempts stay
    // at 0.
    stopped.cancel();
    const auto id = uploading("c", "0123456789", 4);
    auto r = run(run_chunk_stage(processor, job(id), stopped));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Chunk upload cancelled");
    EXPECT_EQ(chunk_states(id), "pending:0,pending:0,pending:0");
}

// While the user's Pause holds, the chunk on the wire ends and nothing further goes out; the
// driver stops with the job where it was, and the next pass after Continue sends the rest.
TEST_F(ChunkStageTest, AUserPauseEndsTheDriverAtAChunkBoundary) {
    concurrency(1);
    const auto id = uploading("a", "0123456789", 4);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = 1;
    }
    // The driver's UploadClaim is built on an id that is already in the set, so the test enters it
    // first. The claim takes it out again when the driver ends, as checked below.
    ASSERT_TRUE(processor.claims->insert(id));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    rt::spawn_detached(ex(), [](UploadProcessor p, rt::CancellationToken t, db::UploadJob j,
                                std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
        // The id is read before the call because argument evaluation order is not fixed, and the
        // job is moved from in that same call.
        const auto job_id = j.id;
        auto driving = upload_job_run(p, UploadClaim(p.claims, job_id), t, std::move(j), "a");
        co_await std::move(driving);
        done->store(true);
    }(processor, token, job(id), ended), "driver");
    uploads->wait_held(1);
    // The pause is set while chunk 1 is held, so it falls inside a running chunk and not between
    // two.
    app->cadence.sync_paused_by_user.store(true);
    uploads->release_held_chunks();
    while (!ended->load()) clock->settle();

    EXPECT_EQ(chunk_states(id), "done:1,pending:0,pending:0");
    EXPECT_EQ(held_by_fake(id), (std::map<std::int32_t, std::uint64_t>{{1, 4}}));
    EXPECT_EQ(state_of(id), R"({"Uploading":{"next_chunk_order":2}})");
    EXPECT_FALSE(processor.claims->contains(id));
    // A dispatch during the pause must claim nothing and send nothing, so the job is still free
    // and the fake still holds one chunk.
    rt::block_on(dispatch_upload_batch(processor, token));
    clock->settle();
    EXPECT_FALSE(processor.claims->contains(id));
    EXPECT_EQ(held_by_fake(id).size(), 1u);

    app->cadence.sync_paused_by_user.store(false);
    auto r = run(run_chunk_stage(processor, job(id), token));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(held_by_fake(id), (std::map<std::int32_t, std::uint64_t>{{1, 4}, {2, 4}, {3, 2}}));
}

// The first event goes out at once and opens a window of 250 ms. The calls at 0 and 249 ms fall
// inside it and are dropped; the one at 250 ms passes.
TEST_F(ChunkStageTest, StatusEventsFromChunksAreThrottled) {
    emit_sync_status_changed_throttled(*processor.throttle);
    emit_sync_status_changed_throttled(*processor.throttle);
    clock->advance(249ms);
    emit_sync_status_changed_throttled(*processor.throttle);
    EXPECT_EQ(take_events().size(), 1u);
    clock->advance(1ms);
    emit_sync_status_changed_throttled(*processor.throttle);
    EXPECT_EQ(take_events().size(), 1u);
}

using fake::sha384_of;

// The chunks are hashed by several threads in whatever order they take them, beside the whole
// file's digest: each digest still belongs to its own chunk, for every layout of the last one.
TEST_F(ChunkStageTest, TheCopysDigestsAreTheWholeFilesAndEachChunksInOrder) {
    constexpr std::uint64_t kChunk = 64 << 10;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t chunk;
    };
    const Case cases[] = {
        {"empty", 0, kChunk},          {"one byte", 1, kChunk},          {"one chunk less a byte", kChunk - 1, kChunk},
        {"one chunk", kChunk, kChunk}, {"a byte past", kChunk + 1, kChunk}, {"many chunks and a tail", 37 * kChunk + 5, kChunk},
        {"no chunk size", 3 * kChunk, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.size, '\0');
        // The bytes vary with their position, so neighbouring chunks differ and digests handed out
        // in the wrong order would show.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
        const auto path = staged("digests.bin", content);
        auto got = hash_copy_and_chunks(path, c.chunk);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->file, sha384_of(content));
        std::vector<std::string> want;
        // A chunk size of 0 means no chunk digests, only the file's; without that test in the
        // condition the loop would never advance. An empty file likewise has a file digest and no
        // chunks.
        for (std::uint64_t at = 0; c.chunk > 0 && at < c.size; at += c.chunk) want.push_back(sha384_of(std::string_view(content).substr(at, c.chunk)));
        EXPECT_EQ(got->chunks, want);
    }
    auto gone = hash_copy_and_chunks((dir.path / "missing.bin").string(), kChunk);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("open: ")) << gone.error();
}

// Digests kept for other content or another chunk size are not the chunks' own: the stage hashes
// what it reads, and the service (which checks every chunk's digest) takes them all.
TEST_F(ChunkStageTest, KeptDigestsOfOtherContentOrChunkSizeAreNotSent) {
    concurrency(1);
    struct Case {
        const char* name;
        bool same_hash;
        std::int64_t chunk;
    };
    // Each case spoils one part of the key: the first has the right chunk size with another file's
    // digest, the second the right digest with chunks of 5 instead of 4.
    for (const Case& c : {Case{"another file digest", false, 4}, Case{"another chunk size", true, 5}}) {
        SCOPED_TRACE(c.name);
        const auto id = uploading(std::string("k") + c.name, "0123456789", 4);
        exec("UPDATE upload_jobs SET file_hash = '" + sha384_of("0123456789") + "' WHERE id = " + std::to_string(id));
        // The kept digests match none of the real chunks, so if the stage sent one of them the
        // fake would refuse it and the run would fail.
        processor.chunk_digests->remember(id, c.same_hash ? sha384_of("0123456789") : sha384_of("other"), c.chunk,
                                          {sha384_of("a"), sha384_of("b"), sha384_of("c")});
        auto r = run(run_chunk_stage(processor, job(id), token));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(state_of(id), R"("Finishing")");
        EXPECT_EQ(held_by_fake(id), (std::map<std::int32_t, std::uint64_t>{{1, 4}, {2, 4}, {3, 2}}));
    }
}

}  // namespace
}  // namespace quilta::upload::testing
