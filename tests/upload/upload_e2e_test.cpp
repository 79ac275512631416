// A staged copy through insertion, Pending, Hashing, CreatingSession and the chunk stage with
// four slots, then completion: the service assembles exactly the staged bytes, whatever happens
// to the user's file meanwhile.
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "db/helpers/upload_chunk.hpp"
#include "tests/upload/big_files.hpp"
#include "tests/upload/service_fixture.hpp"
#include "upload/chunks.hpp"
#include "upload/insert.hpp"

namespace quilta::upload::testing {
namespace {

using UploadEndToEnd = ServiceTest;

TEST_F(UploadEndToEnd, AStagedCopyIsAssembledByTheServiceExactly) {
    constexpr std::size_t kSize = 256u << 20;
    const std::string source = (dir.path / "report.bin").string();
    const std::string copy = (dir.path / "temp_42.bin").string();
    write_random(source, kSize, 1);
    ASSERT_EQ(std::system(("cp '" + source + "' '" + copy + "'").c_str()), 0);
    const std::string expected = sha384sum(copy);
    ASSERT_EQ(expected.size(), 96u);

    const UploadTarget target{UploadTarget::AddToWorkspace{"W1", "root"}};
    ASSERT_EQ(insert_upload_job(conn(), "report.bin", copy, target, std::nullopt, clock->wall_now()), true);
    write_random(source, kSize, 2);  // the user goes on editing; the staged copy is the pipeline's
    processor.concurrency->store(4);
    processor.slots->apply_configured();
    clock->advance(std::chrono::seconds(16));

    rt::CancellationToken token;
    auto id = job(1).id;
    ASSERT_TRUE(run(run_pending_step(processor, job(id))));
    ASSERT_EQ(state_of(id), R"("Hashing")");
    auto hashed = run(run_hashing_step(processor, job(id)));
    ASSERT_TRUE(hashed) << hashed.error().text();
    ASSERT_EQ(state_of(id), R"("CreatingSession")");
    EXPECT_EQ(job(id).file_hash, expected);
    ASSERT_TRUE(run(run_create_session_step(processor, job(id))));
    // The first chunk requests wait at the fake until two are there at once (or a minute passed):
    // on a loaded machine the stage's parallelism would otherwise depend on timing.
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = 1;
    }
    std::jthread releaser([this] {
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard lock(uploads->mutex);
                if (uploads->held_now >= 2) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        uploads->release_held_chunks();
    });
    for (int pass = 0; pass < 4 && state_of(id) != R"("Finishing")"; ++pass) {
        auto sent = run(run_chunk_stage(processor, job(id), token));
        ASSERT_TRUE(sent) << sent.error().text();
    }
    ASSERT_EQ(state_of(id), R"("Finishing")");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks WHERE job_id = 1 AND state != 'done'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upload_chunks WHERE job_id = 1"), 52);  // 5 MiB chunks

    auto completed = run(api::upload_complete("tok", *job(id).api_session_id));
    ASSERT_TRUE(completed) << completed.error().text();
    std::lock_guard lock(uploads->mutex);
    const auto& session = uploads->sessions.at(*job(id).api_session_id);
    EXPECT_EQ(session.assembled_size, kSize);
    EXPECT_EQ(session.assembled_sha384, expected);
    EXPECT_EQ(sha384sum(session.assembled.string()), expected);
    EXPECT_NE(sha384sum(source), expected);
    EXPECT_LE(uploads->high_water, 4);
    EXPECT_GE(uploads->high_water, 2);
}

}  // namespace
}  // namespace quilta::upload::testing
