/*
 * Exercises stream_download, which fetches a file chunk by chunk, appends the chunks in order to a
 * partial file in the cache folder, hands them to an optional sink and progress callback, and
 * publishes the result under a name made of kind, id, hash and extension. The tests set up the
 * service, the session or leftover files, run a download, then check the requests, the folder and
 * the log. Most failures keep the partial file for a later resume; wrong sizes and misplaced bytes
 * discard it. One DownloadCacheState is shared by a test's downloads and lets simultaneous ones
 * for the same file fetch it once.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quilta/storage/stream_download.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace quilta::storage {
namespace {

using fake::Script;
using testing::StorageFixture;
namespace fs = std::filesystem;

// Two full chunks of 4'194'304 bytes and a last one of 1'611'392, so every download of this size
// has a first, a middle and a short last chunk.
constexpr std::uint64_t kTen = 10'000'000;
const std::vector<std::string> kThreeRanges{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-9999999"};

class StreamDownload : public StorageFixture {
protected:
    // What the callbacks received, in call order. It is captured by reference and has to outlive
    // the download.
    struct Seen {
        std::vector<std::uint64_t> offsets;
        std::vector<std::uint64_t> progress;
        std::string bytes;
    };
    ChunkSink sink_into(Seen& seen) {
        // Returning an empty expected tells the download to go on; an error would stop it.
        return [&seen](std::uint64_t offset, std::string_view bytes) -> tl::expected<void, std::string> {
            seen.offsets.push_back(offset);
            seen.bytes.append(bytes);
            return {};
        };
    }
    ProgressCallback progress_into(Seen& seen) {
        return [&seen](std::uint64_t n) { seen.progress.push_back(n); };
    }
};

TEST_F(StreamDownload, ThreeChunksGoToSinkProgressAndTheCacheFile) {
    add_file("F1", kTen, "abc");
    Seen seen;
    auto got = download(request("F1", kTen, "abc", "report.docx"), sink_into(seen), progress_into(seen));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, dir / "wsfile_F1_abc.docx");
    EXPECT_EQ(ranges_sent("F1"), kThreeRanges);
    EXPECT_EQ(seen.offsets, (std::vector<std::uint64_t>{0, 4'194'304, 8'388'608}));
    // Progress reports running totals, not chunk sizes, and ends at the full size.
    EXPECT_EQ(seen.progress, (std::vector<std::uint64_t>{4'194'304, 8'388'608, kTen}));
    const std::string expected = fake::generated_content("F1", 0, kTen);
    EXPECT_TRUE(seen.bytes == expected);
    EXPECT_TRUE(slurp(*got) == expected);
    EXPECT_FALSE(fs::exists(dir / "wsfile_F1_abc.bin~.part"));
    // No entry for the path may stay behind once the last download using it is done.
    EXPECT_EQ(cache.entries(), 0u);

    // The complete copy of the same version is served without a request.
    fake->clear_requests();
    auto again = download(request("F1", kTen, "abc", "report.docx"));
    ASSERT_TRUE(again);
    EXPECT_EQ(fake->count(read_path("F1")), 0u);
    EXPECT_TRUE(capture.contains("Cache hit"));
}

// Chunks are asked for ahead, but a crash must leave only whole chunks in order to resume from:
// whenever the sink takes a chunk, the partial file ends with it.
TEST_F(StreamDownload, ChunksAskedForAheadWaitTheirTurnToBeWritten) {
    // Four chunks, the last only 1000 bytes long.
    constexpr std::uint64_t kSize = 3 * kChunkSize + 1000;
    add_file("F1", kSize, "abc");
    {
        // Answers arrive slowly and side by side, so that the chunks after one arrive with it.
        std::lock_guard lock(storage->mutex);
        // Pieces of 262'144 bytes make 16 to a full chunk, with a pause set between them.
        storage->trickle_piece = 256 << 10;
        storage->trickle_pause = std::chrono::milliseconds(2);
    }
    const auto part = dir / "wsfile_F1_abc.bin~.part";
    std::vector<std::uint64_t> ends, sizes;
    // Compares the partial file's size with the end of the chunk at the moment the sink gets it.
    // For chunk 0 both must be 4'194'304: a smaller file would mean the chunk was not written yet,
    // a larger one that bytes of the next chunk got in early.
    auto got = download(request("F1", kSize, "abc"), [&](std::uint64_t offset, std::string_view bytes) -> tl::expected<void, std::string> {
        ends.push_back(offset + bytes.size());
        sizes.push_back(fs::file_size(part));
        return {};
    });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(sizes, ends);
    EXPECT_EQ(ends.size(), 4u);
    EXPECT_TRUE(slurp(*got) == fake::generated_content("F1", 0, kSize));
}

// A size of 0 leaves no range to ask for, so the empty file is created locally. The name "empty"
// has no extension, and so neither does the cache file.
TEST_F(StreamDownload, EmptyFileIsPublishedWithoutARequest) {
    add_file("F0", 0, "e");
    auto got = download(request("F0", 0, "e", "empty"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, dir / "wsfile_F0_e");
    EXPECT_EQ(fs::file_size(*got), 0u);
    EXPECT_EQ(fake->count(read_path("F0")), 0u);
    EXPECT_TRUE(capture.contains("Download complete"));
}

TEST_F(StreamDownload, WholeFileAnswers) {
    add_file("F1", kTen, "abc");
    // The service now sends all 10'000'000 bytes for any range. For chunk 0 that is the complete
    // file: the sink gets it in one call at offset 0 and progress is never called.
    storage->ignore_range = true;
    Seen seen;
    auto got = download(request("F1", kTen, "abc"), sink_into(seen), progress_into(seen));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(fake->count(read_path("F1")), 1u);  // the rest is not asked for
    EXPECT_EQ(seen.offsets, std::vector<std::uint64_t>{0});
    EXPECT_TRUE(seen.progress.empty());
    EXPECT_EQ(fs::file_size(*got), kTen);

    // During a resume the same answer for chunk 1 discards the partial file.
    fs::remove(*got);
    // 5'000'000 bytes hold one whole chunk, so the resume starts at chunk 1. A whole-file answer
    // there starts at byte 0 and cannot be appended at 4'194'304. Chunks are counted from 0, so
    // "1/3" is the second.
    write_file(dir / "wsfile_F1_abc.bin~.part", std::string(5'000'000, 'x'));
    auto resumed = download(request("F1", kTen, "abc"));
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().message, "Chunk 1/3 returned the whole file mid-resume; discarding .part");
    EXPECT_EQ(resumed.error().kind, DownloadErrorKind::Other);
    EXPECT_FALSE(fs::exists(dir / "wsfile_F1_abc.bin~.part"));
    EXPECT_FALSE(fs::exists(dir / "wsfile_F1_abc.bin"));
}

TEST_F(StreamDownload, ResumeFromAPartialFile) {
    struct Case {
        bool streamed;
        std::vector<std::string> ranges;
    };
    add_file("F1", kTen, "abc");
    const std::string content = fake::generated_content("F1", 0, kTen);
    // 9'000'000 / 4'194'304 gives two whole chunks, so without a sink only the third is fetched.
    // With a sink all three are, because the sink needs the file from its first byte.
    for (const auto& c : std::vector<Case>{{false, {kThreeRanges[2]}}, {true, kThreeRanges}}) {
        SCOPED_TRACE(c.streamed);
        fake->clear_requests();
        // The first row publishes the file, which would turn the second row into a cache hit.
        fs::remove(dir / "wsfile_F1_abc.bin");
        write_file(dir / "wsfile_F1_abc.bin~.part", content.substr(0, 9'000'000));
        Seen seen;
        auto got = download(request("F1", kTen, "abc"), c.streamed ? sink_into(seen) : ChunkSink{});
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(ranges_sent("F1"), c.ranges);
        EXPECT_TRUE(slurp(*got) == content);
    }
}

TEST_F(StreamDownload, GoneChunkKeepsWholeChunksForTheNextDownload) {
    add_file("F1", kTen, "abc");
    {
        std::lock_guard lock(storage->mutex);
        // The first read is served and the second is refused with this error, which is then used
        // up: the resumed download below gets its chunks.
        storage->errors["F1"] = fake::ForcedError{404, 1, "Node not found", 1, 1};
    }
    auto got = download(request("F1", kTen, "abc"));
    ASSERT_FALSE(got);
    // The failure is in chunk 1, so exactly one whole chunk of 4'194'304 bytes is kept.
    EXPECT_EQ(got.error().message, "Chunk 1/3 download failed: API error 1: Node not found (4194304 bytes kept for resume)");
    EXPECT_EQ(got.error().kind, DownloadErrorKind::Gone);
    auto warned = api::testing::events(capture, "Download interrupted; .part kept for resume");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["gone"], true);
    EXPECT_EQ(warned[0].fields["kept_bytes"], 4'194'304);
    EXPECT_EQ(fs::file_size(dir / "wsfile_F1_abc.bin~.part"), 4'194'304u);
    EXPECT_EQ(cache.entries(), 0u);

    fake->clear_requests();
    auto resumed = download(request("F1", kTen, "abc"));
    ASSERT_TRUE(resumed) << resumed.error().message;
    // Chunk 0 comes from the partial file and is not asked for again.
    EXPECT_EQ(ranges_sent("F1"), (std::vector<std::string>{kThreeRanges[1], kThreeRanges[2]}));
    EXPECT_TRUE(slurp(*resumed) == fake::generated_content("F1", 0, kTen));
}

// Bytes of a chunk cut off mid-answer may already be in the partial file; the next download must
// take only whole chunks of the right bytes from it, whether the cut answer was the range or the
// whole file (whose bytes belong elsewhere).
TEST_F(StreamDownload, ChunkCutOffMidAnswerResumesFromTheLastWholeChunk) {
    add_file("F1", kTen, "abc");
    const std::string content = fake::generated_content("F1", 0, kTen);
    for (bool whole_file : {false, true}) {
        SCOPED_TRACE(whole_file);
        fake->clear_requests();
        // Exactly one whole chunk, so the resume starts with chunk 1, and that is the answer that
        // gets cut.
        write_file(dir / "wsfile_F1_abc.bin~.part", content.substr(0, 4'194'304));
        {
            std::lock_guard lock(storage->mutex);
            storage->ignore_range = whole_file;
            storage->cut_reads = 1;
        }
        auto cut = download(request("F1", kTen, "abc"));
        ASSERT_FALSE(cut);
        // Only the start of the message is compared, since the number of kept bytes in it depends
        // on how much arrived before the cut.
        EXPECT_NE(cut.error().message.find("Chunk 1/3 download failed: Failed to read response body"), std::string::npos)
            << cut.error().message;
        const auto kept = fs::file_size(dir / "wsfile_F1_abc.bin~.part");
        // Chunk 0 must survive, and what follows must stay short of a second whole chunk, so that
        // rounding down to whole chunks leads back to chunk 1.
        EXPECT_GE(kept, 4'194'304u);
        EXPECT_LT(kept, 8'388'608u);

        {
            std::lock_guard lock(storage->mutex);
            storage->ignore_range = false;
        }
        // The chunk asked for ahead of the cut one may still reach the service late: the
        // resumed download's requests are told apart by their token.
        token = "resume";
        fake->clear_requests();
        auto resumed = download(request("F1", kTen, "abc"));
        // Restored for the second round, whose first download must again differ from the resumed
        // one by token.
        token = "tok";
        ASSERT_TRUE(resumed) << resumed.error().message;
        EXPECT_EQ(ranges_sent("F1", "resume"), (std::vector<std::string>{kThreeRanges[1], kThreeRanges[2]}));
        EXPECT_TRUE(slurp(*resumed) == content);
        // Otherwise the second round would be answered from the cache.
        fs::remove(*resumed);
    }
}

TEST_F(StreamDownload, RejectedTokenIsRefreshedOnceAndTheChunkRetriedOnce) {
    add_file("F1", kTen, "abc");
    // The fixture's "tok" is refused from the start, and a refresh yields "new".
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"new"}; });
    auto got = download(request("F1", kTen, "abc"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(refused_tokens, std::vector<std::string>{"tok"});
    std::vector<std::string> tokens;
    for (const auto& r : fake->requests_to(read_path("F1"))) tokens.push_back(r.bearer().value_or(""));
    // Chunk 0 is sent twice, first with the refused token and then with the new one. No other
    // chunk goes out with "tok", so nothing was asked for ahead before the first answer was
    // accepted.
    EXPECT_EQ(tokens, (std::vector<std::string>{"tok", "new", "new", "new"}));
    EXPECT_EQ(ranges_sent("F1"), (std::vector<std::string>{kThreeRanges[0], kThreeRanges[0], kThreeRanges[1], kThreeRanges[2]}));
}

TEST_F(StreamDownload, ATokenAlreadyReplacedByAnotherRefreshIsUsedWithoutRefreshingAgain) {
    add_file("F1", 1000, "abc");
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"new"}; });
    // The session moves on to "new" while the first request, sent with "tok", is on its way.
    int reads = 0;
    // The first read gives "tok" and every later one "new". After the refusal the download reads
    // the token again, sees that it differs from the refused one and retries with it instead of
    // refreshing.
    DownloadAuth racing{[&]() -> std::optional<std::string> { return ++reads == 1 ? "tok" : "new"; },
                        [this](std::string rejected) { return refresh(this, std::move(rejected)); }};
    // Called directly because the fixture's download() always uses its own auth().
    auto got = run(stream_download(racing, request("F1", 1000, "abc"), dir, {}, {}, &cache));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(refreshes, 0);
    std::vector<std::string> tokens;
    for (const auto& r : fake->requests_to(read_path("F1"))) tokens.push_back(r.bearer().value_or(""));
    EXPECT_EQ(tokens, (std::vector<std::string>{"tok", "new"}));
}

TEST_F(StreamDownload, ChunkFailuresThatEndTheDownload) {
    // Session and service settings for one download, then the expected error and the number of
    // refreshes and read requests.
    struct Case {
        std::string name;
        std::optional<std::string> token;
        std::optional<fake::ForcedError> forced;
        RefreshOutcome refresh;
        std::string after_refresh;
        std::string message;
        DownloadErrorKind kind;
        int refreshes;
        std::size_t requests;
    };
    // The file is a single chunk of 1000 bytes, so each row fails at "0/1" with nothing whole to
    // keep.
    const std::string kept = " (0 bytes kept for resume)";
    // Only a 401 with code 10008 or 10011 leads to a refresh. The same 10008 on a 403, or a 401
    // with code 555, is a refusal and leaves the token alone. A refresh that ends in the same
    // token is not followed by a retry, and a retry that fails is not followed by a second
    // refresh.
    const std::vector<Case> cases{
        {"no token", std::nullopt, std::nullopt, RefreshOutcome::Refreshed, "new",
         "Chunk 0/1 has no usable auth token: not logged in — no auth token available" + kept, DownloadErrorKind::Other, 0, 0},
        {"session expired", "tok", fake::ForcedError{401, 10008, "expired"}, RefreshOutcome::SessionExpired, "new",
         "Chunk 0/1 failed: token rejected and not refreshed: session expired — the user must sign in again" + kept,
         DownloadErrorKind::Other, 1, 1},
        {"refresh failed", "tok", fake::ForcedError{401, 10011, "revoked"}, RefreshOutcome::Failed, "new",
         "Chunk 0/1 failed: token rejected and not refreshed: token refresh failed" + kept, DownloadErrorKind::Other, 1, 1},
        {"same token", "tok", fake::ForcedError{401, 10008, "expired"}, RefreshOutcome::Refreshed, "tok",
         "Chunk 0/1 failed: token rejected and not refreshed: token refresh did not yield a different token" + kept,
         DownloadErrorKind::Other, 1, 1},
        {"retry fails", "tok", fake::ForcedError{401, 10008, "expired"}, RefreshOutcome::Refreshed, "new",
         "Chunk 0/1 download failed after token refresh: API error 10008: expired" + kept, DownloadErrorKind::Other, 1, 2},
        {"401 other code", "tok", fake::ForcedError{401, 555, "locked"}, RefreshOutcome::Refreshed, "new",
         "Chunk 0/1 refused by the server: HTTP 401 · API error 555: locked" + kept, DownloadErrorKind::Refused, 0, 1},
        {"403", "tok", fake::ForcedError{403, 10008, "no"}, RefreshOutcome::Refreshed, "new",
         "Chunk 0/1 refused by the server: HTTP 403 · API error 10008: no" + kept, DownloadErrorKind::Refused, 0, 1},
        {"410", "tok", fake::ForcedError{410, 1, "deleted"}, RefreshOutcome::Refreshed, "new",
         "Chunk 0/1 download failed: API error 1: deleted" + kept, DownloadErrorKind::Gone, 0, 1},
        {"132102", "tok", fake::ForcedError{400, 132102, "gone"}, RefreshOutcome::Refreshed, "new",
         "Chunk 0/1 download failed: API error 132102: gone" + kept, DownloadErrorKind::Gone, 0, 1},
    };
    add_file("F1", 1000, "abc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clear_requests();
        {
            std::lock_guard lock(storage->mutex);
            // Forced errors without a count keep answering, as the row with two refused requests
            // shows, so the previous row's error has to be removed.
            storage->errors.erase("F1");
            if (c.forced) storage->errors["F1"] = *c.forced;
        }
        token = c.token;
        refresh_outcome = c.refresh;
        token_after_refresh = c.after_refresh;
        refreshes = 0;
        auto got = download(request("F1", 1000, "abc"));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(refreshes, c.refreshes);
        EXPECT_EQ(fake->count(read_path("F1")), c.requests);
        // The partial file exists even in the row that never sent a request.
        EXPECT_TRUE(fs::exists(dir / "wsfile_F1_abc.bin~.part"));
        EXPECT_FALSE(fs::exists(dir / "wsfile_F1_abc.bin"));
    }
}

TEST_F(StreamDownload, PublishesOnlyAtTheRecordedSize) {
    // The service holds fewer bytes than the database records: the last chunk comes back short.
    add_file("F1", kTen, "abc", fake::generated_content("F1", 0, 9'000'000));
    auto got = download(request("F1", kTen, "abc"));
    ASSERT_FALSE(got);
    // Chunk 2 brings 611'392 bytes instead of 1'611'392, which makes 8'388'608 + 611'392 =
    // 9'000'000. The partial file is dropped here, not kept for a resume.
    EXPECT_EQ(got.error().message, "Downloaded 9000000 bytes but expected 10000000; discarding .part");
    EXPECT_FALSE(fs::exists(dir / "wsfile_F1_abc.bin~.part"));
    EXPECT_FALSE(fs::exists(dir / "wsfile_F1_abc.bin"));

    // A cached copy of the wrong size is removed and fetched again.
    add_file("F2", 1000, "h2");
    // 5 bytes where 1000 are recorded: a matching name alone is no cache hit.
    write_file(dir / "wsfile_F2_h2.bin", "short");
    auto refetched = download(request("F2", 1000, "h2"));
    ASSERT_TRUE(refetched) << refetched.error().message;
    EXPECT_EQ(fs::file_size(*refetched), 1000u);
    EXPECT_EQ(fake->count(read_path("F2")), 1u);
    EXPECT_TRUE(capture.contains("Cached file size mismatch, removing"));
}

TEST_F(StreamDownload, SinkFailureStopsTheDownloadAndKeepsThePartialFile) {
    add_file("F1", kTen, "abc");
    int calls = 0;
    auto got = download(request("F1", kTen, "abc"), [&](std::uint64_t, std::string_view) -> tl::expected<void, std::string> {
        // Fails on the second chunk. A chunk is written to the partial file before the sink sees
        // it, so the refused chunk is kept too.
        if (++calls == 2) return tl::unexpected(std::string("ticket closed"));
        return {};
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Chunk sink failed: ticket closed");
    EXPECT_EQ(calls, 2);
    // The two chunks taken in; the one asked for ahead left nothing past them.
    EXPECT_EQ(fs::file_size(dir / "wsfile_F1_abc.bin~.part"), 8'388'608u);
}

TEST_F(StreamDownload, OlderVersionsOfTheSameFileOnlyAreRemoved) {
    add_file("F1", 1000, "new");
    // "wsfile_F1_old.part" is a partial file named before partial names took their suffix.
    for (const char* name : {"wsfile_F1_old.bin", "wsfile_F1_old.bin~.part", "wsfile_F1_old.part", "wsfile_F1_2_old.bin",
                             "wsfile_F1_2_old.bin~.part", "shfile_F1_old.bin", "notes.txt"})
        write_file(dir / name, "x");
    auto got = download(request("F1", 1000, "new"));
    ASSERT_TRUE(got) << got.error().message;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    // The id has to match as a whole: "F1_2" begins with "F1_" but is another file, "shfile" is
    // the share kind, and a name outside the pattern is left alone.
    EXPECT_EQ(left, (std::set<std::string>{"wsfile_F1_new.bin", "wsfile_F1_2_old.bin", "wsfile_F1_2_old.bin~.part",
                                           "shfile_F1_old.bin", "notes.txt"}));
}

TEST_F(StreamDownload, AFileNamedLikeAPartialFileLeavesTheOtherDownloadsPartialAlone) {
    // One version under two names (a rename keeps the id and the hash): "report.bin" was cut
    // off halfway, then "report.part" is read.
    add_file("F1", 1000, "abc", std::string(1000, 'c'));
    // The other download's partial is "wsfile_F1_abc.bin~.part"; the suffix follows the full cache
    // name, extension included.
    const auto other_partial = partial_path(dir / *cache_file_name(CacheKind::Workspace, "F1", "abc", "report.bin"));
    write_file(other_partial, std::string(500, 'c'));
    auto got = download(request("F1", 1000, "abc", "report.part"));
    ASSERT_TRUE(got) << got.error().message;
    // The finished file ends in ".part" because its own name does, so an ending of ".part" alone
    // does not mark a partial file.
    EXPECT_EQ(got->filename(), "wsfile_F1_abc.part");
    EXPECT_EQ(slurp(*got), std::string(1000, 'c'));
    EXPECT_NE(*got, other_partial);
    EXPECT_EQ(slurp(other_partial), std::string(500, 'c'));
    // A cache file made before partial names took their suffix is still a hit.
    write_file(dir / "wsfile_F1_abc.docx", std::string(1000, 'd'));
    fake->clear_requests();
    auto cached = download(request("F1", 1000, "abc", "report.docx"));
    ASSERT_TRUE(cached) << cached.error().message;
    // The service would have sent 'c', so 'd' shows the bytes came from the folder.
    EXPECT_EQ(slurp(*cached), std::string(1000, 'd'));
    EXPECT_EQ(fake->count(read_path("F1")), 0u);
}

// Without a hash two versions cannot be told apart by name, so each download fetches the file and
// publishes it under a new name.
TEST_F(StreamDownload, WithoutAHashTheCacheIsBypassed) {
    add_file("F1", 1000, "", std::string(1000, 'a'));
    auto first = download(request("F1", 1000, ""));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(slurp(*first), std::string(1000, 'a'));
    {
        // A remote change of the same size must not be answered from the first copy.
        std::lock_guard lock(storage->mutex);
        // The size stays at 1000, so a size comparison could not reveal the change either.
        storage->container("workspace", "W1").nodes["F1"].content = std::string(1000, 'b');
    }
    auto second = download(request("F1", 1000, ""));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(*first, *second);
    EXPECT_EQ(slurp(*second), std::string(1000, 'b'));
    EXPECT_EQ(fake->count(read_path("F1")), 2u);
    // Such a name must not parse as a cache name, or it could be taken for a copy of a known
    // version.
    EXPECT_FALSE(parse_cache_name(second->filename().string()));
}

TEST_F(StreamDownload, OldFilesAreSweptEvenWhenNoDownloadOfThemRuns) {
    add_file("F1", 1000, "abc");
    const auto now = fs::file_time_type::clock::now();
    write_file(dir / "wsfile_F9_z.part", "stale");
    // Two hours is past the age limit and the 30 minutes below are within it. Neither file belongs
    // to F1, so the sweep covers the whole folder and not just the file being downloaded.
    fs::last_write_time(dir / "wsfile_F9_z.part", now - std::chrono::hours(2));
    write_file(dir / "wsfile_F8_z.bin", "recent");
    fs::last_write_time(dir / "wsfile_F8_z.bin", now - std::chrono::minutes(30));
    ASSERT_TRUE(download(request("F1", 1000, "abc")));
    EXPECT_FALSE(fs::exists(dir / "wsfile_F9_z.part"));
    EXPECT_TRUE(fs::exists(dir / "wsfile_F8_z.bin"));
    EXPECT_TRUE(capture.contains("Removing old cache file"));
}

TEST_F(StreamDownload, ConcurrentRequestsForOneFileFetchItOnce) {
    add_file("F1", kTen, "abc");
    fake->script(read_path("F1"), Script::fault_of(fake::Fault::Hold));  // the first chunk waits
    auto first = std::async(std::launch::async, [this] { return download(request("F1", kTen, "abc")); });
    // Waits up to about 5 s for the first request to reach the service, so that the first download
    // is in progress before the second begins.
    for (int i = 0; i < 5000 && fake->held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(fake->held(), 1u);
    auto second = std::async(std::launch::async, [this] { return download(request("F1", kTen, "abc")); });
    const auto path = dir / "wsfile_F1_abc.bin";
    // The second download must be registered for the same path before the answer is released.
    // Otherwise the first could finish early, and the second would be a plain cache hit that never
    // waited.
    for (int i = 0; i < 5000 && cache.users(path) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(cache.users(path), 2u);
    fake->release_held();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*a, *b);
    // Three requests for two downloads: the second sent none of its own.
    EXPECT_EQ(ranges_sent("F1"), kThreeRanges);
    EXPECT_TRUE(capture.contains("Cache hit after waiting for in-flight download"));
    EXPECT_EQ(cache.entries(), 0u);
}

}  // namespace
}  // namespace quilta::storage
