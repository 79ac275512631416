/*
 * Exercises download_file_chunk, which fetches one numbered chunk of a file, against the fake
 * service. A test puts a file into the fixture's storage, then sets a switch there or scripts the
 * next answer on the read path. It runs the call and compares the returned bytes or error with the
 * request the fake recorded and the log lines captured. Errors are also passed to
 * classify_download_error, whose kind tells a vanished file from a refusal and from other
 * failures.
 */
#include <gtest/gtest.h>

#include <future>

#include "quilta/api/rate_limit.hpp"
#include "quilta/storage/download.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace quilta::storage {
namespace {

using fake::Script;
using testing::StorageFixture;

class ChunkDownload : public StorageFixture {};

// Chunk 2 starts at 2 × 4'194'304 = 8'388'608, so only 10'000'000 − 8'388'608 = 1'611'392 bytes
// are left for it. Chunk 0 of the share is a full chunk.
TEST_F(ChunkDownload, ReadsTheAskedRangeOfWorkspaceAndShareFiles) {
    add_file("F1", 10'000'000, "h");
    {
        // The fixture's add_file only reaches workspace W1, so the share's file is added directly.
        // The inner block gives the mutex back before a download runs.
        std::lock_guard lock(storage->mutex);
        storage->add_file("share", "S?1", "root", "F1", "x.bin", 10'000'000, "h");
    }
    auto ws = run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 10'000'000, 2));
    ASSERT_TRUE(ws) << chunk_error_text(ws.error());
    EXPECT_EQ(*ws, fake::generated_content("F1", 8'388'608, 1'611'392));
    auto sh = run(download_file_chunk("tok", ShareFile{"S?1", "F1"}, 10'000'000, 0));
    ASSERT_TRUE(sh) << chunk_error_text(sh.error());
    EXPECT_EQ(sh->size(), 4'194'304u);

    auto sent = fake->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "v1.0/workspace/W1/storage/F1/read");
    // The end of a Range header is inclusive: 8'388'608 + 1'611'392 − 1 = 9'999'999. The query
    // repeats the same range as start and length.
    EXPECT_EQ(sent[0].header("range"), "bytes=8388608-9999999");
    EXPECT_EQ(sent[0].query_value("start"), "8388608");
    EXPECT_EQ(sent[0].query_value("length"), "1611392");
    EXPECT_EQ(sent[0].bearer(), "tok");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[1].path, "v1.0/share/S?1/storage/F1/read");  // escaped: the "?" starts no query
    EXPECT_EQ(sent[1].header("range"), "bytes=0-4194303");
    EXPECT_FALSE(sent[1].query_value("token"));
    EXPECT_FALSE(capture.contains("Downloaded chunk size differs from expected (server may not support Range)"));
}

// Chunk 0 should be 4'194'304 bytes, but the answer holds all 5'000'000. The call still succeeds,
// so a caller has to compare sizes to notice.
TEST_F(ChunkDownload, AWholeFileAnswerIsReturnedWithAWarning) {
    add_file("F1", 5'000'000, "h");
    storage->ignore_range = true;
    auto got = run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 5'000'000, 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 5'000'000u);
    auto warned = api::testing::events(capture, "Downloaded chunk size differs from expected (server may not support Range)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["expected_size"], 4'194'304);
    EXPECT_EQ(warned[0].fields["actual_size"], 5'000'000);
}

// The tee sees the range's bytes only when the answer is that range; the body goes into the
// storage handed in.
TEST_F(ChunkDownload, IntakeTeesOnlyTheAskedRangeAndReusesTheBuffer) {
    struct Case {
        const char* what;
        bool ignore_range;
        std::optional<fake::ForcedError> error;
        bool teed;
    };
    add_file("F1", 5'000'000, "h");
    // Chunk 1 is the last one here: 5'000'000 − 4'194'304 leaves 805'696 bytes.
    const std::string range = fake::generated_content("F1", 4'194'304, 805'696);
    for (const auto& c : std::vector<Case>{{"range answer", false, std::nullopt, true},
                                           {"whole file answer", true, std::nullopt, false},
                                           {"error answer", false, fake::ForcedError{500, 0, "boom", 1}, false}}) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(storage->mutex);
            storage->ignore_range = c.ignore_range;
            if (c.error) storage->errors["F1"] = *c.error;
        }
        std::string buffer;
        // More room than the largest answer of 5'000'000 bytes, so appending the body never
        // reallocates and the address taken next stays comparable.
        buffer.reserve(6'000'000);
        const char* storage_at = buffer.data();
        std::string teed;  // the last view shown, which must have grown by whole appends
        bool prefixes = true;
        ChunkIntake intake{std::move(buffer), [&](std::string_view received) {
                               // Each view must start with all that the previous one held: after
                               // "abc", "abcdef" passes but "def" or "ab" fails.
                               prefixes = prefixes && received.substr(0, teed.size()) == teed;
                               teed.assign(received);
                           }};
        auto got = run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 5'000'000, 1, std::move(intake)));
        if (c.error) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got) << chunk_error_text(got.error());
            EXPECT_EQ(got->data(), storage_at);
            EXPECT_TRUE(*got == (c.ignore_range ? fake::generated_content("F1", 0, 5'000'000) : range));
        }
        EXPECT_TRUE(teed == (c.teed ? range : std::string()));
        EXPECT_TRUE(prefixes);
    }
}

TEST_F(ChunkDownload, ErrorKindsOfFailedAnswers) {
    enum class Variant { Api, Auth };
    struct Case {
        int status;
        std::string body;
        // Selects the expected alternative of the error: Api for api::ZorvApiError, Auth for
        // AuthPollError. The code field is compared for Api rows only.
        Variant variant;
        std::int64_t code;
        std::string text;
        DownloadErrorKind kind;
    };
    // Only the body is taken from this response; the status comes from the row when the answer is
    // scripted.
    auto envelope = [](std::int64_t code, const char* text) {
        return fake::FakeResponse::error(0, code, text).body;
    };
    // A 401 with a readable error body becomes an API error; with an empty or HTML body it becomes
    // the authentication error. Code 10008 on a 401 is Other while 555 is Refused. Code 132102
    // means Gone even on a 400. Without an error envelope the code is 0, and the text is the raw
    // body or, if that is empty, one built from the status.
    const std::vector<Case> cases{
        {401, envelope(10008, "expired"), Variant::Api, 10008, "API error 10008: expired", DownloadErrorKind::Other},
        {401, envelope(555, "locked"), Variant::Api, 555, "API error 555: locked", DownloadErrorKind::Refused},
        {401, "", Variant::Auth, 0, "Authentication failed (401 Unauthorized)", DownloadErrorKind::Other},
        {401, "<html>no</html>", Variant::Auth, 0, "Authentication failed (401 Unauthorized)", DownloadErrorKind::Other},
        {403, envelope(1, "forbidden"), Variant::Api, 1, "API error 1: forbidden", DownloadErrorKind::Refused},
        {404, "", Variant::Api, 0, "API error 0: File download failed with status 404 Not Found", DownloadErrorKind::Gone},
        {410, envelope(1, "deleted"), Variant::Api, 1, "API error 1: deleted", DownloadErrorKind::Gone},
        {400, envelope(132102, "node gone"), Variant::Api, 132102, "API error 132102: node gone", DownloadErrorKind::Gone},
        {429, envelope(1667, "slow down"), Variant::Api, 1667, "API error 1667: slow down", DownloadErrorKind::Other},
        {500, "boom", Variant::Api, 0, "API error 0: boom", DownloadErrorKind::Other},
    };
    add_file("F1", 100, "h");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        fake->script(read_path("F1"), Script::status(c.status, c.body));
        auto got = run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 100, 0));
        ASSERT_FALSE(got);
        EXPECT_EQ(chunk_error_text(got.error()), c.text);
        if (c.variant == Variant::Api) {
            const auto* e = std::get_if<api::ZorvApiError>(&got.error());
            ASSERT_TRUE(e);
            EXPECT_EQ(e->http_status, c.status);
            EXPECT_EQ(e->api_error.code, c.code);
        } else {
            EXPECT_TRUE(std::holds_alternative<AuthPollError>(got.error()));
        }
        EXPECT_EQ(classify_download_error(got.error(), "m").kind, c.kind);
    }
    EXPECT_TRUE(api::rate_limit_remaining(*ctx));  // the 429 armed the shared pause
    // One log entry for each row, whichever error type came out.
    EXPECT_EQ(api::testing::events(capture, "File download failed").size(), cases.size());
}

TEST_F(ChunkDownload, TransportFailuresAndTheTimeLimit) {
    add_file("F1", 100, "h");
    fake->script(read_path("F1"), Script::fault_of(fake::Fault::ResetBeforeHead));
    auto sent = run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 100, 0));
    ASSERT_FALSE(sent);
    const auto* failure = std::get_if<DownloadFailure>(&sent.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "Failed to send file download request");
    // The underlying transport error must stay attached to the short message.
    EXPECT_TRUE(failure->cause);
    EXPECT_EQ(classify_download_error(sent.error(), "m").kind, DownloadErrorKind::Other);

    {
        std::lock_guard lock(storage->mutex);
        storage->cut_reads = 1;
    }
    auto cut = run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 100, 0));
    ASSERT_FALSE(cut);
    ASSERT_TRUE(std::get_if<DownloadFailure>(&cut.error()));
    EXPECT_EQ(std::get<DownloadFailure>(cut.error()).message, "Failed to read response body");

    fake->script(read_path("F1"), Script::fault_of(fake::Fault::Hold));
    // The call blocks until its limit passes, so it runs on another thread while this one moves
    // the clock.
    auto pending = std::async(std::launch::async,
                              [this] { return run(download_file_chunk("tok", WorkspaceFile{"W1", "F1"}, 100, 0)); });
    // Time may only be advanced once the call is asleep on its limit; a sleep begun after the
    // advance would wait for a clock that no longer moves.
    ASSERT_TRUE(step->wait_sleeping(kChunkTimeLimit));
    step->advance(kChunkTimeLimit);
    auto late = pending.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(chunk_error_text(late.error()), "Timed out after 300s with no response");
}

}  // namespace
}  // namespace quilta::storage
