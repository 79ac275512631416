/*
 * Exercises the download cache from naming to publishing. Names are built from a file's kind, id,
 * hash and extension, then parsed back, since clearing out stale versions depends on telling ids
 * apart by name alone. The folder tests create real files in a temporary directory and check which
 * ones survive a sweep, a stale removal, a size check or a publish. The remaining tests cover how
 * often sweeps may run and where an interrupted download resumes.
 */
#include "quilta/storage/download_cache.hpp"

#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace quilta::storage {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

// Gives each test its own folder, removed with its contents afterwards. The files hold only
// filler, because the tests depend on names, sizes and modification times.
class CacheFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("quilta-dlcache-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path put(const std::string& name, std::size_t size = 3) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
    bool has(const std::string& name) const { return fs::exists(dir / name); }

    fs::path dir;
};

// The slashes go but the dots stay, so "../../etc" becomes the single path component "....etc" and
// cannot climb out of the cache folder.
TEST(CacheNames, SanitiseKeepsUnicodeAlphanumericsAndThreeMarks) {
    struct Case { std::string in, out; } cases[] = {
        {"a/b c:1", "abc1"},
        {"F-1.x_y", "F-1.x_y"},
        {"../../etc", "....etc"},
        {"\xC3\xA9t\xC3\xA9\xE2\x80\x94\xD9\xA3", "\xC3\xA9t\xC3\xA9\xD9\xA3"},  // é, em dash dropped, Arabic 3 kept
        {"a\xFF\xC3z", "az"},                                                // invalid UTF-8 dropped
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_cache_component(c.in), c.out) << c.in;
}

TEST(CacheNames, NameFromKindIdHashAndExtension) {
    // Underscores separate the parts of a name. The id may keep its own, but in the hash and the
    // extension they become hyphens, as do dots in the hash: "a_b.c" is written "a-b-c". The last
    // underscore therefore always stands before the hash. Only the last extension is used, so
    // "x.tar.gz" gives ".gz".
    struct Case { CacheKind kind; std::string id, hash, name; std::optional<std::string> out; } cases[] = {
        {CacheKind::Workspace, "F1", "abc", "report.docx", "wsfile_F1_abc.docx"},
        {CacheKind::Share, "F1", "abc", "report.docx", "shfile_F1_abc.docx"},
        {CacheKind::Workspace, "F1", "abc", "README", "wsfile_F1_abc"},
        {CacheKind::Workspace, "F/1", "a b", "x.tar.gz", "wsfile_F1_ab.gz"},
        {CacheKind::Workspace, "F1_2", "a_b.c", "x.my_ext", "wsfile_F1_2_a-b-c.my-ext"},
        // No hash: the name could not tell versions apart, so the cache is bypassed.
        {CacheKind::Workspace, "F1", "", "report.docx", std::nullopt},
        {CacheKind::Workspace, "F1", "//", "report.docx", std::nullopt},
        {CacheKind::Workspace, "", "abc", "report.docx", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_file_name(c.kind, c.id, c.hash, c.name), c.out) << c.id << " " << c.hash;
}

TEST(CacheNames, ParseReadsBackWhatNamingWrote) {
    struct Case { CacheKind kind; std::string id, hash, name; } cases[] = {
        {CacheKind::Workspace, "F1", "abc", "report.docx"},
        {CacheKind::Share, "F1_2", "abc", "notes"},
        {CacheKind::Workspace, "a.b_c", "d_e", "x.y_z"},
    };
    // The parsed hash is not compared with the input, because naming may have rewritten it: "d_e"
    // is stored as "d-e". It is checked against the hash read from the partial name instead, which
    // must agree in everything but the partial flag.
    for (const auto& c : cases) {
        auto name = cache_file_name(c.kind, c.id, c.hash, c.name);
        ASSERT_TRUE(name);
        auto parsed = parse_cache_name(*name);
        ASSERT_TRUE(parsed) << *name;
        EXPECT_EQ(parsed->kind, c.kind) << *name;
        EXPECT_EQ(parsed->file_id, sanitize_cache_component(c.id)) << *name;
        auto part = parse_cache_name(partial_path(*name).string());
        ASSERT_TRUE(part) << *name;
        EXPECT_EQ(part->file_id, parsed->file_id);
        EXPECT_EQ(part->hash, parsed->hash);
        EXPECT_EQ(part->extension, parsed->extension);
        EXPECT_FALSE(parsed->partial);
        EXPECT_TRUE(part->partial);
    }
    // A file named "x.part", or a partial file named before partial names took their suffix.
    EXPECT_EQ(parse_cache_name("wsfile_F1_2_abc.part"),
              (ParsedCacheName{CacheKind::Workspace, "F1_2", "abc", "part", false}));
    EXPECT_EQ(parse_cache_name("wsfile_F1_2_abc.part~.part"),
              (ParsedCacheName{CacheKind::Workspace, "F1_2", "abc", "part", true}));
    // In order: an unknown prefix, no separator between id and hash, an empty id, an empty hash,
    // an empty extension, and a name with no prefix at all.
    for (std::string bad : {"other_F1_abc", "wsfile_abc", "wsfile__abc", "wsfile_F1_", "wsfile_F1_abc.", "notes.txt"})
        EXPECT_FALSE(parse_cache_name(bad)) << bad;
}

TEST(CacheNames, PartialNamesNeverMeetCacheNames) {
    EXPECT_EQ(partial_path("c/wsfile_F1_abc.docx"), fs::path("c/wsfile_F1_abc.docx~.part"));
    EXPECT_EQ(partial_path("c/wsfile_F1_abc"), fs::path("c/wsfile_F1_abc~.part"));
    // The same version under three names: three cache files, three partial files, six names.
    std::set<fs::path> names;
    // If the partial suffix replaced the extension, all three would share "wsfile_F1_abc.part",
    // which is also the finished cache name of "report.part". Appending "~.part" keeps them apart,
    // since sanitised names contain no tilde.
    for (const char* file : {"report.docx", "report.part", "report"}) {
        const fs::path cache = *cache_file_name(CacheKind::Workspace, "F1", "abc", file);
        names.insert(cache);
        names.insert(partial_path(cache));
    }
    EXPECT_EQ(names.size(), 6u);
}

TEST(SweepGate, RunsFirstThenEveryTenMinutesAndNotOnABackwardsClock) {
    SweepGate gate;
    const std::chrono::system_clock::time_point t0{seconds(1'000'000)};
    // The steps share one gate, so their order matters. A refused try does not move the start of
    // the interval: after the run at 600 s, the refusals at 100 s and 1199 s leave the next run
    // due at 1200 s.
    struct Step { seconds at; bool runs; } steps[] = {
        {seconds(0), true}, {seconds(599), false}, {seconds(600), true},
        {seconds(100), false},  // behind the last sweep
        {seconds(1199), false}, {seconds(1200), true},
    };
    for (const auto& s : steps) EXPECT_EQ(gate.try_begin(t0 + s.at), s.runs) << s.at.count();
}

TEST_F(CacheFolder, SweepRemovesOnlyPlainFilesOlderThanAnHour) {
    // The same instant stamps the files and is passed to the sweep. With a second clock reading,
    // the file aged exactly one hour would already be past the limit.
    const auto now = std::chrono::system_clock::now();
    auto at = [&](const fs::path& p, std::chrono::system_clock::duration ago) {
        // File times use their own clock, so the system time has to be converted first.
        fs::last_write_time(p, std::chrono::file_clock::from_sys(now - ago));
    };
    // The limit is strict: 3601 s is removed and 3600 s is kept. The negative age puts a file two
    // hours in the future, which must not count as old.
    at(put("old.part"), seconds(3601));
    at(put("edge.docx"), seconds(3600));
    at(put("fresh.docx"), seconds(10));
    at(put("future.docx"), -seconds(7200));
    fs::create_directory(dir / "olddir");
    // The directory is well past the limit, so only its not being a plain file can save it.
    at(dir / "olddir", seconds(9000));
    sweep_old_cache_files(dir, now);
    EXPECT_FALSE(has("old.part"));
    EXPECT_TRUE(has("edge.docx"));
    EXPECT_TRUE(has("fresh.docx"));
    EXPECT_TRUE(has("future.docx"));
    EXPECT_TRUE(has("olddir"));
    sweep_old_cache_files(dir / "missing", now);  // a folder that cannot be listed is no failure
}

TEST_F(CacheFolder, StaleRemovalMatchesTheIdExactly) {
    for (auto n : {"wsfile_F1_old.docx", "wsfile_F1_old.part", "wsfile_F1_new.docx", "wsfile_F1_2_abc.docx",
                   "wsfile_F1_2_abc.part", "shfile_F1_old.docx", "wsfile_F10_old.docx", "unrelated.txt"})
        put(n);
    // "wsfile_F1_2_abc.docx" also begins with "wsfile_F1_" but belongs to the id F1_2, so matching
    // by prefix would delete another file's cache. The kind must match too, which spares the
    // "shfile_" entry.
    remove_stale_versions(dir, CacheKind::Workspace, "F1", "new");
    EXPECT_FALSE(has("wsfile_F1_old.docx"));
    EXPECT_FALSE(has("wsfile_F1_old.part"));
    for (auto n : {"wsfile_F1_new.docx", "wsfile_F1_2_abc.docx", "wsfile_F1_2_abc.part", "shfile_F1_old.docx",
                   "wsfile_F10_old.docx", "unrelated.txt"})
        EXPECT_TRUE(has(n)) << n;
}

TEST_F(CacheFolder, StaleRemovalWithoutHashTouchesNothing) {
    put("wsfile_F1_old.docx");
    // Without a current hash there is no telling which version to keep, and every cached copy
    // would look stale.
    remove_stale_versions(dir, CacheKind::Workspace, "F1", "");
    EXPECT_TRUE(has("wsfile_F1_old.docx"));
}

TEST_F(CacheFolder, CheckCachedFileDeletesAWrongSize) {
    auto p = put("wsfile_F1_abc.docx", 5);
    EXPECT_TRUE(check_cached_file(p, 5));
    EXPECT_FALSE(check_cached_file(p, 6));
    EXPECT_FALSE(fs::exists(p));
    // A missing file is not a match even when the expected size is 0.
    EXPECT_FALSE(check_cached_file(dir / "missing", 0));
}

TEST(ResumeChunk, WholeChunksOnDiskUnlessStreamed) {
    // Only complete chunks of 4,194,304 bytes count: 9,000,000 bytes hold two, so the download
    // resumes at chunk 2 and the incomplete third is fetched again. A file of 10,000,000 bytes has
    // three chunks, so the cap of 3 is one past the last index. A streamed part restarts from 0
    // whatever its length.
    struct Case { std::uint64_t part, size; bool streamed; std::uint64_t chunk; } cases[] = {
        {9'000'000, 10'000'000, false, 2},
        {9'000'000, 10'000'000, true, 0},
        {4'194'303, 10'000'000, false, 0},
        {4'194'304, 10'000'000, false, 1},
        {20'000'000, 10'000'000, false, 3},  // longer than the file: capped at the chunk count
        {0, 0, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(resume_chunk(c.part, c.size, c.streamed), c.chunk) << c.part << " " << c.size;
}

TEST_F(CacheFolder, PublishRenamesOnlyAtTheExactSize) {
    auto final_path = dir / "wsfile_F1_abc.docx";
    auto part = put("wsfile_F1_abc.part", 10);
    // One byte short is enough to refuse the publish, and the partial file is deleted so that it
    // cannot be resumed.
    auto shorter = publish_partial(part, final_path, 11);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "Downloaded 10 bytes but expected 11; discarding .part");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(final_path));

    // The refused publish removed the partial file, so it has to be written again.
    part = put("wsfile_F1_abc.part", 10);
    ASSERT_TRUE(publish_partial(part, final_path, 10));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(fs::file_size(final_path), 10u);

    part = put("wsfile_F2_abc.part", 4);
    fs::create_directories(dir / "blocked" / "inner");
    auto renamed = publish_partial(part, dir / "blocked", 4);  // a non-empty folder cannot be replaced
    ASSERT_FALSE(renamed);
    // Only the start of the message is compared, because the rest is the system's own error text.
    // The partial file is removed after a failed rename as well.
    EXPECT_EQ(renamed.error().message.rfind("Rename .part -> final failed: ", 0), 0u) << renamed.error().message;
    EXPECT_FALSE(fs::exists(part));

    // An expected size of 0 does not let a missing partial file pass as an empty one.
    auto missing = publish_partial(dir / "none.part", final_path, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("Stat .part before publish failed: ", 0), 0u);
}

}  // namespace
}  // namespace quilta::storage
