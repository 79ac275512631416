/*
 * Runs the watcher against real files in a fresh temporary directory. The watcher's callback hands
 * each event or error to a recorder, while the test changes files and blocks until the expected
 * entry shows up. The recorder keeps its entries for the whole test, so a wait also succeeds on
 * one that arrived earlier. To show that something was not reported, a test first makes a marker
 * file, waits for its event and only then counts.
 */
#include "platform/watch/watch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using quilta::watch::Event;
using quilta::watch::EventKind;
using quilta::watch::ModifyKind;
using quilta::watch::Watcher;

namespace {

// Collects what the watcher reports; waits are bounded so a missing event fails, never hangs.
class Recorder {
public:
    // Called from the watcher's callback while the test may be waiting, so both lists are touched
    // only under the mutex.
    void push(quilta::Result<Event> r) {
        std::lock_guard lock(mutex_);
        if (r) events_.push_back(std::move(*r));
        else errors_.push_back(r.error().message);
        // Event and error waits share this condition variable, so all waiters are woken and each
        // checks its own condition again.
        cv_.notify_all();
    }

    // Paths must match in full and in order; a rename carries the old path and then the new one.
    // `modify` is compared only for Modify events, so for other kinds the tests pass Any.
    bool wait_for(EventKind kind, ModifyKind modify, std::vector<std::string> paths) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return has_locked(kind, modify, paths); });
    }
    bool wait_error() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !errors_.empty(); });
    }
    bool has(EventKind kind, ModifyKind modify, const std::vector<std::string>& paths) {
        std::lock_guard lock(mutex_);
        return has_locked(kind, modify, paths);
    }
    // Events about `path` of the given kind (any sub-kind filter via `modify`).
    int count(const std::string& path, EventKind kind, ModifyKind modify) {
        std::lock_guard lock(mutex_);
        int n = 0;
        // Only the last path is compared, so a rename counts under its new name. Events without
        // paths are passed over before `back()` is called.
        for (auto& e : events_)
            if (e.kind == kind && (kind != EventKind::Modify || e.modify == modify) && !e.paths.empty() &&
                e.paths.back() == path)
                ++n;
        return n;
    }

private:
    // The caller must already hold `mutex_`. It is not recursive, so locking it again here would
    // deadlock.
    bool has_locked(EventKind kind, ModifyKind modify, const std::vector<std::string>& paths) {
        for (auto& e : events_)
            if (e.kind == kind && (kind != EventKind::Modify || e.modify == modify) && e.paths == paths) return true;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::string> errors_;
};

// Replaces the content by default; pass `app` to add to it. The temporary stream closes at the end
// of the statement, so the text is written out before the test goes on.
void write_file(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(p, std::ios::binary | std::ios::out | mode) << text;
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name over the X's in place.
        char tmpl[] = "/tmp/quilta-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = (base / "root").string();
        // Beside the root and not under it, so it is unwatched yet on the same filesystem, which
        // the renames between the two need.
        outside = base / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        auto w = Watcher::create([this](quilta::Result<Event> r) { rec.push(std::move(r)); });
        ASSERT_TRUE(w) << w.error().message;
        watcher = std::move(*w);
    }
    void TearDown() override {
        // Goes before the tree does, so the cleanup below is not reported to the recorder.
        watcher.reset();
        fs::remove_all(base);
    }
    // Separate from SetUp so that a test can first lay down files the watcher should find already
    // there.
    void start() {
        auto r = watcher->watch(root);
        ASSERT_TRUE(r) << r.error().message;
    }
    // Events are compared as plain strings, so expected paths are built from the root exactly as
    // it was passed to `watch`.
    std::string at(const std::string& rel) { return root + "/" + rel; }

    fs::path base;
    std::string root;
    fs::path outside;
    Recorder rec;
    std::unique_ptr<Watcher> watcher;
};

TEST_F(WatchTest, CreateModifyRenameDeleteOfFilesAndFolders) {
    // Exists before watching starts, so the later append shows that folders already in the tree
    // are covered too.
    fs::create_directories(at("old"));
    write_file(at("old/kept.txt"), "x");
    start();

    write_file(at("a.txt"), "one");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("a.txt")}));
    ASSERT_TRUE(rec.wait_for(EventKind::Modify, ModifyKind::Data, {at("a.txt")}));

    write_file(at("old/kept.txt"), "more", std::ios::app);
    ASSERT_TRUE(rec.wait_for(EventKind::Modify, ModifyKind::Data, {at("old/kept.txt")}));

    fs::resize_file(at("a.txt"), 1);
    ASSERT_TRUE(rec.wait_for(EventKind::Modify, ModifyKind::Data, {at("a.txt")}));

    fs::rename(at("a.txt"), at("b.txt"));
    // A rename inside the tree is one event with both paths, not a remove and a create.
    ASSERT_TRUE(rec.wait_for(EventKind::Modify, ModifyKind::Name, {at("a.txt"), at("b.txt")}));

    fs::remove(at("b.txt"));
    ASSERT_TRUE(rec.wait_for(EventKind::Remove, ModifyKind::Any, {at("b.txt")}));

    // A renamed folder keeps being watched under its new name.
    fs::rename(at("old"), at("new"));
    ASSERT_TRUE(rec.wait_for(EventKind::Modify, ModifyKind::Name, {at("old"), at("new")}));
    // The path must come back under `new`; a watcher that kept the folder's old name would report
    // `old/fresh.txt`.
    write_file(at("new/fresh.txt"), "y");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("new/fresh.txt")}));

    fs::remove_all(at("new"));
    ASSERT_TRUE(rec.wait_for(EventKind::Remove, ModifyKind::Any, {at("new")}));
}

TEST_F(WatchTest, FoldersCreatedOrMovedInLaterAreCovered) {
    start();
    // Both folders appear in quick succession, so `d2` may exist before the watcher has begun to
    // watch `d1`. It must be reported all the same.
    fs::create_directories(at("d1/d2"));
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("d1")}));
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("d1/d2")}));
    write_file(at("d1/d2/deep.txt"), "z");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("d1/d2/deep.txt")}));

    // Moved in from outside the tree: a create, like an add, and the folder's inside is watched.
    fs::create_directories(outside / "moved/inner");
    write_file(outside / "file.txt", "f");
    fs::rename(outside / "file.txt", at("file.txt"));
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("file.txt")}));
    fs::rename(outside / "moved", at("moved"));
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("moved")}));
    // Written two levels down, so it shows that the whole moved subtree is watched and not just
    // its top folder.
    write_file(at("moved/inner/late.txt"), "l");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("moved/inner/late.txt")}));

    // Moved out: a remove, and later changes out there are not reported.
    fs::rename(at("moved"), outside / "moved");
    ASSERT_TRUE(rec.wait_for(EventKind::Remove, ModifyKind::Any, {at("moved")}));
    // Made before the marker, so its event would have arrived by the time the marker's does. The
    // count looks under the old path inside the root, the name a leftover watch would still use.
    write_file(outside / "moved/inner/gone.txt", "g");
    write_file(at("marker.txt"), "m");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("marker.txt")}));
    EXPECT_EQ(rec.count(at("moved/inner/gone.txt"), EventKind::Create, ModifyKind::Any), 0);
}

TEST_F(WatchTest, AttributeAndXattrChangesAreMetadataNeverContent) {
    // Written before watching starts, so its own creation and data do not reach the recorder and
    // the counts below can demand zero.
    write_file(at("f.txt"), "data");
    start();
    ASSERT_EQ(::setxattr(at("f.txt").c_str(), "user.quilta.test", "1", 1, 0), 0) << std::strerror(errno);
    fs::permissions(at("f.txt"), fs::perms::owner_read, fs::perm_options::replace);
    // Both times, as touch sets them: the kernel reports an mtime-only change as a modify.
    timespec times[2] = {{1000, 0}, {2000, 0}};
    // Sets the access time to 1000 and the modification time to 2000 seconds after the epoch,
    // leaving the content alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, at("f.txt").c_str(), times, 0), 0);
    ASSERT_TRUE(rec.wait_for(EventKind::Modify, ModifyKind::Metadata, {at("f.txt")}));
    // A later write is the fence: everything before it has been delivered once it shows.
    write_file(at("marker.txt"), "m");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {at("marker.txt")}));
    EXPECT_EQ(rec.count(at("f.txt"), EventKind::Modify, ModifyKind::Data), 0);
    // Also rules out a modify event of unspecified kind, which a listener could take for a content
    // change.
    EXPECT_EQ(rec.count(at("f.txt"), EventKind::Modify, ModifyKind::Any), 0);
}

TEST_F(WatchTest, RootThatIsMissingOrAFileIsRefused) {
    // A refusal comes back as the result of `watch` itself, not through the callback.
    auto missing = watcher->watch(root + "/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    write_file(at("plain"), "p");
    EXPECT_FALSE(watcher->watch(at("plain")));
}

TEST_F(WatchTest, PathsKeepTheRootAsGiven) {
    // With the slash already in the root, names are appended directly; `at()` would put in a
    // second one. The reported path must hold the root as given, with a single slash.
    root += "/";
    auto r = watcher->watch(root);
    ASSERT_TRUE(r) << r.error().message;
    write_file(root + "x.txt", "x");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, ModifyKind::Any, {root + "x.txt"}));
}

TEST_F(WatchTest, LosingTheRootIsReportedAsAnError) {
    start();
    fs::remove_all(root);
    // Comes through the same callback as events, but as a failed result. Only its arrival is
    // checked, not its text.
    EXPECT_TRUE(rec.wait_error());
}

}  // namespace
