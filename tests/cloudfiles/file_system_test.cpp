// The layer as a file system, through the harness front: renames onto existing items, times kept
// through hydration, folders judged on their listed children, readers that leave, listings that
// time out, and accepted changes that then cannot happen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/cloudfiles/callback_pool.hpp"
#include "tests/cloudfiles/feed_scenario.hpp"

namespace quilta::cf {
namespace {

using testing::bytes;
using testing::dir_record;
using testing::file_record;
using testing::Gate;
using testing::MiB;
using testing::pattern;
using testing::TestProvider;
using K = watch::EventKind;
using M = watch::ModifyKind;

// Reads with a plain file stream, past the front, so the check itself asks the layer for nothing.
// Binary mode keeps the bytes exact; a file that can't be opened gives an empty string rather than
// an error.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileSystemTest : public testing::LayerTest {
protected:
    // The outcome of the first callback of this type the provider saw for the item, so a second
    // one for the same path would go unnoticed. With no match it returns 0xFFFFFFFF, which no test
    // here expects, so a callback that never came fails the comparison.
    NtStatus outcome_of(CallbackType type, const std::string& rel) {
        for (auto& s : provider->seen_of(type))
            if (s.info.full_path == p(rel)) return s.outcome;
        return 0xFFFFFFFFu;
    }
    // A folder whose children count as listed already, so renaming or removing it raises no
    // FETCH_PLACEHOLDERS. A folder made with kMarkInSync alone, such as "U" in the rename test,
    // has to be fetched before it can be judged empty.
    static PlaceholderCreateInfo listed_dir(const std::string& name, const std::string& identity) {
        return dir_record(name, identity, create_flags::kMarkInSync | create_flags::kDisableOnDemandPopulation);
    }
};

// The rows run in order on one tree and build on each other. The second row puts b1 at "b2", which
// is why the last one finds "wsfile:b1" there; the seventh moves D1 to "D2", which the eighth then
// tries to rename onto "U". Moving or dropping a row changes what later ones start from.
TEST_F(FileSystemTest, RenamingOntoAnExistingItem) {
    const NtStatus denied = status::kAccessDenied;
    struct Row {
        std::string what;
        std::string from, to;
        // Both answers default to acceptance; a row names one only to have the provider refuse
        // that request.
        NtStatus delete_answer = status::kSuccess, rename_answer = status::kSuccess;
        int error = 0;
        std::vector<std::string> raised;
        std::string identity_at_to;  // afterwards
        bool from_stays = false;
    };
    create("", {file_record("a.txt", 3, "wsfile:a"), file_record("b1", 3, "wsfile:b1"), file_record("b2", 3, "wsfile:b2"),
                file_record("c1", 3, "wsfile:c1"), file_record("c2", 3, "wsfile:c2"), file_record("e1", 3, "wsfile:e1"),
                file_record("e2", 3, "wsfile:e2"), file_record("p1", 3, "wsfile:p1"), listed_dir("D1", "wsf:d1"),
                listed_dir("D2", "wsf:d2"), dir_record("U", "wsf:u", create_flags::kMarkInSync), listed_dir("F", "wsf:f")});
    // Only the provider knows of this child until "U" is fetched. The rename onto "U" must
    // therefore ask for its children first, and only then can it fail with ENOTEMPTY.
    provider->children[p("U")] = {file_record("inside.txt", 1, "wsfile:in")};
    // Made with plain streams, not as placeholders, so these have no identity: where one of them
    // ends up at the destination of another, the row expects "<plain>".
    std::ofstream(b("new.txt")) << "fresh";
    std::ofstream(b("plain1")) << "one";
    std::ofstream(b("plain2")) << "two";
    std::ofstream(b("plain3")) << "three";
    connect();
    // Listing the root makes the provider's call for it happen now. Left to the first row, it
    // would be counted among the callbacks that row raised.
    ASSERT_TRUE(front->list(root.string()));
    // The expected callbacks are in order. A whole replace asks for the delete, then the rename,
    // and completes them in that same order; a rename completion names the new path first, as in
    // "b2>b1". A refused delete stops everything after it, and a refused rename still gets the
    // accepted delete completed, but has no completion of its own.
    const std::vector<Row> rows{
        {"a plain file saved over a placeholder", "new.txt", "a.txt", {}, {}, 0, {}, "wsfile:a"},
        {"a placeholder over a placeholder", "b1", "b2", {}, {}, 0,
         {"NOTIFY_DELETE b2", "NOTIFY_RENAME b1>b2", "NOTIFY_DELETE_COMPLETION b2", "NOTIFY_RENAME_COMPLETION b2>b1"},
         "wsfile:b1"},
        {"the destination's delete refused", "c1", "c2", denied, {}, EACCES, {"NOTIFY_DELETE c2"}, "wsfile:c2", true},
        {"the rename refused after the delete was accepted", "e1", "e2", {}, denied, EACCES,
         {"NOTIFY_DELETE e2", "NOTIFY_RENAME e1>e2", "NOTIFY_DELETE_COMPLETION e2"}, "wsfile:e2", true},
        {"a plain file over a plain file", "plain1", "plain2", {}, {}, 0, {}, "<plain>"},
        {"a placeholder over a plain file", "p1", "plain3", {}, {}, 0,
         {"NOTIFY_RENAME p1>plain3", "NOTIFY_RENAME_COMPLETION plain3>p1"}, "wsfile:p1"},
        {"a folder over an empty folder", "D1", "D2", {}, {}, 0,
         {"NOTIFY_DELETE D2", "NOTIFY_RENAME D1>D2", "NOTIFY_DELETE_COMPLETION D2", "NOTIFY_RENAME_COMPLETION D2>D1"},
         "wsf:d1"},
        {"a folder over an unlisted folder with children", "D2", "U", {}, {}, ENOTEMPTY, {"FETCH_PLACEHOLDERS U"},
         "wsf:u", true},
        {"a file over a folder", "b2", "F", {}, {}, EISDIR, {}, "wsf:f", true},
        {"a folder over a file", "F", "b2", {}, {}, ENOTDIR, {}, "wsfile:b1", true},
    };
    for (const auto& r : rows) {
        // The provider keeps its answers between calls, so they are set for each row, also to put
        // back acceptance after a row that refused.
        provider->delete_answer = r.delete_answer;
        provider->rename_answer = r.rename_answer;
        // The count marks where this row's callbacks begin. The wait after the rename lets
        // completions still under way be recorded before the lists are compared.
        const auto before = layer->recorder().callbacks().size();
        auto done = front->rename(p(r.from), p(r.to));
        front->wait_idle();
        EXPECT_EQ(done ? 0 : done.error().errnum, r.error) << r.what;
        EXPECT_EQ(raised_since(before), r.raised) << r.what;
        EXPECT_EQ(identity_at(r.to), r.identity_at_to) << r.what;
        EXPECT_EQ(std::filesystem::exists(b(r.from)), r.from_stays) << r.what;
    }

    // The save: the destination's record with the new bytes, no longer in sync.
    EXPECT_EQ(slurp(b("a.txt")), "fresh");
    // The listing gave a.txt 3 bytes; "fresh" has 5. The identity stays that of the destination,
    // as the first row checks, while the size and the sync state follow the new content.
    auto saved = record("a.txt");
    EXPECT_TRUE(saved.state.hydrated);
    EXPECT_FALSE(saved.state.in_sync);
    EXPECT_EQ(saved.state.logical_size, 5);
    EXPECT_EQ(slurp(b("plain2")), "one");
    // A refusal halfway completes the accepted delete as not done; a whole replace completes both.
    EXPECT_EQ(outcome_of(CallbackType::NotifyDeleteCompletion, "e2"), denied);
    EXPECT_EQ(outcome_of(CallbackType::NotifyDeleteCompletion, "b2"), status::kSuccess);
}

// To the feed, a save by rename is not a rename: the destination keeps its place and gets new
// data, and the temporary file disappears. The tag "-" starts none of these paths, so the log
// leaves the names as they are instead of putting "X" in.
TEST_F(FileSystemTest, ASaveByRenameReportsTheDestinationChangedAndTheSourceGone) {
    testing::FeedLog log;
    auto feed = front->core().add_change_feed(root.string(), log.callback());
    create("", {file_record("doc.txt", 3, "wsfile:doc")});
    connect();
    ASSERT_TRUE(front->list(root.string()));
    ASSERT_TRUE(front->create_file(p("doc.txt.tmp"), "new content"));
    (void)log.take(root.string(), "-");
    // The log was emptied just before, so the events of creating the temporary file don't mix with
    // those of the rename.
    ASSERT_TRUE(front->rename(p("doc.txt.tmp"), p("doc.txt")));
    EXPECT_EQ(log.take(root.string(), "-"), (std::vector<testing::FeedEvent>{{K::Modify, M::Data, {"doc.txt"}},
                                                                             {K::Remove, M::Any, {"doc.txt.tmp"}}}));
    front->core().remove_change_feed(feed);
    // The provider is asked neither about a delete nor about a rename: the source is a plain file
    // it does not know, and its own item stays at the destination.
    EXPECT_EQ(provider->seen().size(), 1u);  // the listing only
}

TEST_F(FileSystemTest, HydrationAndDehydrationKeepThePlaceholdersWriteTime) {
    auto rec = file_record("old.bin", 2 * MiB + 5, "wsfile:old");
    rec.last_write_time = 133000000000000000;  // 2022-06-15
    create("", {rec});
    provider->contents[p("old.bin")] = pattern(2 * MiB + 5);
    connect();
    // The record counts 100 ns units from 1601: 133000000000000000 is 13300000000 s, and less the
    // 11644473600 s up to 1970 that leaves 1655526400 s with no nanoseconds.
    const auto wanted = filetime_to_timespec(rec.last_write_time);
    // A failed stat is reported by the expectation and gives a zero time, so the comparison that
    // called it fails as well. ASSERT can't be used in a lambda that returns a value.
    auto mtime = [&] {
        auto e = front->stat(p("old.bin"));
        EXPECT_TRUE(e);
        return e ? e->mtime : timespec{};
    };
    ASSERT_TRUE(front->read(p("old.bin"), 0, 10));  // the first part, while the rest still arrives
    EXPECT_EQ(mtime().tv_sec, wanted.tv_sec);
    // Reading everything and then waiting until the layer is idle brings the file to its final
    // hydrated state, where the nanoseconds are compared too.
    ASSERT_TRUE(front->read_all(p("old.bin")));
    front->wait_idle();
    ASSERT_TRUE(record("old.bin").state.hydrated);
    EXPECT_EQ(mtime().tv_sec, wanted.tv_sec);
    EXPECT_EQ(mtime().tv_nsec, wanted.tv_nsec);
    ASSERT_TRUE(front->dehydrate(p("old.bin")));
    EXPECT_EQ(mtime().tv_sec, wanted.tv_sec);
}

// Stats at any moment of fills, each followed by a dehydration (as a fill starts, while its bytes
// arrive, as it ends) show the placeholder's write time, never the time of the layer's own writes.
TEST_F(FileSystemTest, StatsWhileAFileIsFilledShowThePlaceholdersWriteTime) {
    auto rec = file_record("old.bin", 256 * 1024, "wsfile:old");
    rec.last_write_time = 133000000000000000;  // 2022-06-15
    create("", {rec});
    provider->contents[p("old.bin")] = pattern(256 * 1024);
    connect();
    const auto wanted = filetime_to_timespec(rec.last_write_time).tv_sec;
    // Collects each distinct second any stat showed, over all rounds. The final comparison wants
    // exactly one value, so a single stray time fails it, and so does a run in which no stat
    // succeeded. Only the main thread touches the set, so it needs no lock.
    std::set<long> seen;
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> done{false};
        std::thread reader([&] {
            EXPECT_TRUE(front->read_all(p("old.bin")));
            done = true;
        });
        // Stats as fast as it can until the reader has everything. Where in the fill a stat falls
        // is left to chance, which is why there are 200 rounds.
        while (!done)
            if (auto e = front->stat(p("old.bin"))) seen.insert(static_cast<long>(e->mtime.tv_sec));
        reader.join();
        // The fill has to be over before the file is dehydrated; the dehydration then makes the
        // next round's read fetch the content again.
        front->wait_idle();
        ASSERT_TRUE(front->dehydrate(p("old.bin")));
    }
    EXPECT_EQ(seen, std::set<long>{static_cast<long>(wanted)});
}

// Neither folder has been listed when its removal is asked for, so the layer must fetch the
// children before it can decide. "Full" is refused on what that brings, and its child is on disk
// afterwards; "Empty" has no children at the provider and goes.
TEST_F(FileSystemTest, AFolderIsRemovedOnlyWhenItsListedChildrenAreNone) {
    create("", {dir_record("Full", "wsf:full", create_flags::kMarkInSync),
                dir_record("Empty", "wsf:empty", create_flags::kMarkInSync)});
    provider->children[p("Full")] = {file_record("x.txt", 1, "wsfile:x")};
    connect();
    auto full = front->remove(p("Full"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().errnum, ENOTEMPTY);
    EXPECT_TRUE(std::filesystem::exists(b("Full/x.txt")));
    auto before = layer->recorder().callbacks().size();
    ASSERT_TRUE(front->remove(p("Empty")));
    front->wait_idle();
    EXPECT_EQ(raised_since(before),
              (std::vector<std::string>{"FETCH_PLACEHOLDERS Empty", "NOTIFY_DELETE Empty", "NOTIFY_DELETE_COMPLETION Empty"}));
    // The one delete request is that of "Empty": the removal of "Full" was refused before the
    // provider was asked about it.
    EXPECT_TRUE(provider->seen_of(CallbackType::NotifyDelete).size() == 1u);
}

// The folder is empty when the removal is asked for and no longer when it is carried out. The
// provider has already accepted by then, so its completion must say that the delete did not
// happen, and the folder must still have its identity.
TEST_F(FileSystemTest, AnAcceptedDeleteThatCannotHappenCompletesAsNotDone) {
    create("", {listed_dir("D", "wsf:d")});
    // A child arrives while the provider is asked.
    provider->on_delete = [&](const CallbackInfo& i, const DeleteParams&) {
        // Written before the acknowledgement, so the file is there by the time the layer learns it
        // may go ahead.
        std::ofstream(b("D/late.txt")) << "new";
        AckDeleteParams a;
        CfExecute(TestProvider::op(OperationType::AckDelete, i), a);
    };
    connect();
    auto r = front->remove(p("D"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum, ENOTEMPTY);
    front->wait_idle();
    EXPECT_EQ(outcome_of(CallbackType::NotifyDeleteCompletion, "D"), status::kUnsuccessful);
    EXPECT_EQ(identity_at("D"), "wsf:d");
}

TEST_F(FileSystemTest, AReaderThatLeavesEndsOnlyItsOwnWait) {
    const auto content = pattern(2 * MiB);
    create("", {file_record("shared.bin", 2 * MiB, "wsfile:s"), file_record("alone.bin", 2 * MiB, "wsfile:a")});
    Gate first_slice, rest;
    // Serves the first MiB, reports it through first_slice and holds there until rest opens, so a
    // reader of anything past 1 MiB is sure to be waiting.
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams&) {
        TestProvider::serve(i, content, [&](std::int64_t done) {
            if (done == MiB) {
                first_slice.open();
                rest.wait();
            }
        });
    };
    // Lets the held fetch go on once it has been cancelled. Without this the provider's callback
    // would stay blocked in the second half, where nothing else opens the gate.
    provider->on_cancel_fetch_data = [&](const CallbackInfo&, const CancelFetchDataParams&) { rest.open(); };
    connect();
    auto& core = front->core();
    const auto who = Caller::current_process();

    // Two readers wait past the first MiB; one goes away, the other is served. The one that
    // stays raised the fetch, so it waits by the time the first slice is in.
    auto leaving = std::make_shared<ReadWait>(), staying = std::make_shared<ReadWait>();
    FrontResult<std::string> left, served;
    // Starts past the first MiB, so this read raises the fetch and stays waiting while the slice
    // it needs is held back.
    std::thread c([&] { served = core.read("shared.bin", MiB + 10, 10, who, staying); });
    first_slice.wait();
    std::thread a([&] { left = core.read("shared.bin", MiB, 10, who, leaving); });
    // Not synchronised with the thread above: the withdrawal may come before or after that read
    // begins to wait, and either way the read has to end as cancelled.
    core.withdraw(leaving);
    a.join();
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().status, status::kRequestCanceled);
    // The other reader still needs the data, so the fetch must not be cancelled on behalf of the
    // one that left.
    EXPECT_TRUE(layer->recorder().callbacks_of(CallbackType::CancelFetchData).empty());
    rest.open();
    c.join();
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(*served, content.substr(MiB + 10, 10));
    front->wait_idle();

    // The last reader to go cancels the fetch.
    rest.reset();
    // Both gates are open from the first half and must be closed before the next read starts, or
    // its fetch would run through without holding.
    first_slice.reset();
    auto only = std::make_shared<ReadWait>();
    FrontResult<std::string> gone;
    std::thread d([&] { gone = core.read("alone.bin", MiB, 10, who, only); });
    first_slice.wait();
    // The fetch is known to be under way here and has this reader alone, so its leaving must raise
    // exactly one cancel, flagged as an aborted read, and leave the file not hydrated.
    core.withdraw(only);
    d.join();
    ASSERT_FALSE(gone);
    front->wait_idle();
    auto cancels = layer->recorder().callbacks_of(CallbackType::CancelFetchData);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].flags, cancel_flags::kIoAborted);
    EXPECT_FALSE(record("alone.bin").state.hydrated);
}

TEST_F(FileSystemTest, EmptyingAFileBeingFilledLeavesNoFetchToWriteOverWhatFollows) {
    // Each file's fetch holds after its first MiB until the round ends; a reader keeps reading the
    // file meanwhile, as an indexer would, while the file is emptied and written anew.
    const auto content = pattern(2 * MiB);
    constexpr int kRounds = 10;
    std::vector<PlaceholderCreateInfo> files;
    for (int i = 0; i < kRounds; ++i) files.push_back(file_record("f" + std::to_string(i), 2 * MiB, "wsfile:" + std::to_string(i)));
    create("", files);
    // Guards the set of fetched paths, as fetch callbacks may run on several threads at once.
    std::mutex mu;
    std::set<std::string> fetched;
    Gate first_slice, rest;
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams&) {
        bool first;
        {
            std::lock_guard lock(mu);
            // True only for the first fetch of a path. A second fetch of the same file would not
            // be held but served in full; the count at the end of the round catches it.
            first = fetched.insert(i.full_path).second;
        }
        TestProvider::serve(i, content, [&](std::int64_t done) {
            if (first && done == MiB) {
                first_slice.open();
                rest.wait();
            }
        });
    };
    connect();
    auto& core = front->core();
    const auto who = Caller::current_process();
    for (int round = 0; round < kRounds; ++round) {
        // A new file for each round, so every round begins with content that has not been fetched
        // yet.
        const auto name = "f" + std::to_string(round);
        first_slice.reset();
        rest.reset();
        // Asks for bytes past the first MiB to raise the fetch that then holds. The result is
        // ignored, since the file is emptied under this read.
        std::thread starter([&] { (void)core.read(name, MiB, 10, who); });
        first_slice.wait();
        std::atomic<bool> stop{false};
        // Reads within the part that has already arrived, over and over, so that reads overlap
        // both the emptying and the new write.
        std::thread indexer([&] {
            while (!stop) (void)core.read(name, 0, 4096, who);
        });
        ASSERT_TRUE(front->open(p(name), /*truncate=*/true));
        ASSERT_TRUE(front->write(p(name), 0, "new"));
        stop = true;
        indexer.join();
        // Opened only after the new content is written: the second MiB of the old fetch is then
        // offered to a file that holds "new", and none of it may land there.
        rest.open();
        starter.join();
        front->wait_idle();
        const auto now = slurp(b(name));
        // Compared inside EXPECT_TRUE so that a failure prints the size and not up to 2 MiB of
        // content.
        EXPECT_TRUE(now == "new") << name << " holds " << now.size() << " bytes";
        EXPECT_EQ(record(name).visible_size(), 3) << name;
        // One fetch for the file in all: the reads that went on after the emptying must not have
        // asked for the old content again.
        const auto fetches = provider->seen_of(CallbackType::FetchData);
        EXPECT_EQ(std::count_if(fetches.begin(), fetches.end(), [&](const auto& s) { return s.info.full_path == p(name); }), 1)
            << name;
    }
}

TEST_F(FileSystemTest, AListingThatJoinsOneAlreadyTimedOutWaitsItsOwnTime) {
    Gate release;
    // Holds the enumeration until the gate opens, so the first listing runs into its 20 ms limit
    // while the provider is still at work.
    provider->on_fetch_placeholders = [&](const CallbackInfo& i, const FetchPlaceholdersParams&) {
        release.wait();
        (void)TestProvider::transfer(i, {file_record("late.txt", 1, "wsfile:late")});
    };
    front->set_ticket_timeout(std::chrono::milliseconds(20));
    connect();
    auto first = front->list(root.string());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().errnum, ETIMEDOUT);

    // The enumeration still runs; the next listing waits for it rather than failing at once.
    front->set_ticket_timeout(std::chrono::milliseconds(0));
    // Keeps the gate shut for another 20 ms, so the second listing normally joins while the
    // enumeration still runs. It must succeed although the timeout is now 0, so 0 can't mean
    // giving up at once.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.open();
    });
    auto second = front->list(root.string());
    opener.join();
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_EQ(second->size(), 1u);
    // Both listings were served by a single request: the one that timed out for the first caller
    // also gave the second its entry.
    EXPECT_EQ(provider->seen_of(CallbackType::FetchPlaceholders).size(), 1u);
}

TEST(CallerTest, AThreadIdStandsForItsProcess) {
    Caller c;
    // A spawned thread has an id different from the process id, so the lookup has something to
    // translate. It is resolved inside the thread because the system forgets the id once the
    // thread has ended.
    std::thread([&] { c = Caller::for_thread(static_cast<std::uint32_t>(::gettid())).resolved(); }).join();
    EXPECT_EQ(c.process.process_id, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(c.process.image_path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_FALSE(c.needs_lookup());
}

TEST(CallbackPoolTest, GrowsToItsBoundAndQueuesBeyondIt) {
    // The bound is 2 threads, and three tasks are posted, so one has to queue.
    CallbackPool pool({2, std::chrono::milliseconds(60000)});
    ASSERT_TRUE(pool.start_error().empty());
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, finished = 0;
    Gate go;
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            {
                // Each task counts itself in before it blocks on the gate, so `running` tells how
                // many tasks have a thread. The notification wakes the test's wait below.
                std::lock_guard lock(mu);
                ++running;
                cv.notify_all();
            }
            go.wait();
            std::lock_guard lock(mu);
            ++finished;
            cv.notify_all();
        });
    {
        std::unique_lock lock(mu);
        // The 20 s limit makes a pool that never starts its second thread fail the test instead of
        // hanging it.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 2; }));
    }
    EXPECT_EQ(pool.threads(), 2u);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(running, 2);  // the third waits for a thread to come free
    }
    go.open();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 3; }));
    // The third task could start only after the gate let one of the others finish, so a count of 3
    // shows that it was queued and not dropped.
    EXPECT_EQ(running, 3);
}

TEST(RecorderTest, KeepsOnlyTheLatestRecordsOfEachKind) {
    Recorder recorder;
    // Adds the values 0 to kLimit + 4, five more than are kept. The oldest five (0 to 4) must go,
    // so the kept records run from 5 to kLimit + 4.
    for (std::size_t i = 0; i < Recorder::kLimit + 5; ++i)
        recorder.add(ProgressRecord{1, 1, 0, static_cast<std::int64_t>(i)});
    auto kept = recorder.progress();
    ASSERT_EQ(kept.size(), Recorder::kLimit);
    EXPECT_EQ(kept.front().completed, 5);
    EXPECT_EQ(kept.back().completed, static_cast<std::int64_t>(Recorder::kLimit + 4));
}

// What a front and the layer's own work do to an item 10 KiB below the root (folders of 255
// bytes, 40 deep: several times what the kernel takes as one path) ends as it does near the root.
TEST_F(FileSystemTest, ItemsSeveralTimesPathMaxBelowTheRootWorkAsNearIt) {
    std::vector<std::string> folders;
    std::string deep;
    // 40 names of 255 bytes and the 39 slashes between them make 10239 bytes, against a PATH_MAX
    // of 4096 on Linux. Every level is remembered so that the end of the test can remove them one
    // by one.
    for (int i = 0; i < 40; ++i) {
        deep += (deep.empty() ? "" : "/") + std::string(255, static_cast<char>('a' + i % 26));
        folders.push_back(deep);
        auto made = front->make_directory(p(deep));
        ASSERT_TRUE(made) << "level " << i << ": " << made.error().message;
    }
    connect();
    // The layer takes the deepest folder in as the provider would, then fills it.
    auto taken = CreateFileW(p(deep));
    ASSERT_TRUE(taken) << taken.error().text();
    ASSERT_TRUE(CfConvertToPlaceholder(*taken, bytes("wsf:deep"), convert_flags::kMarkInSync));
    CloseHandle(*taken);
    const auto at = [&](const std::string& name) { return p(deep + "/" + name); };
    provider->contents[at("cloud.txt")] = "from the cloud";
    provider->children[at("listed")] = {file_record("inner.txt", 1, "wsfile:inner")};
    // The size 14 is the length of "from the cloud". "listed" is made without the flag that turns
    // off population, so listing it later has to fetch inner.txt from the provider.
    create(deep, {file_record("cloud.txt", 14, "wsfile:cloud"), dir_record("listed", "wsf:listed", create_flags::kMarkInSync)});
    // This helper and the two after it turn a failure into its message, so a step that goes wrong
    // shows the reason in the comparison.
    auto done = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
    auto content = [&](const std::string& name) {
        auto r = front->read_all(at(name));
        return r ? *r : r.error().message;
    };
    auto names = [&](const std::string& dir) {
        auto r = front->list(dir);
        if (!r) return r.error().message;
        std::string out;
        for (const auto& e : *r) out += (out.empty() ? "" : " ") + e.name;
        return out;
    };
    struct Step {
        std::string what;
        std::function<std::string()> act;    // "ok" or why not
        std::function<std::string()> shows;  // what shows afterwards, when that matters
        std::string expected;                // both, with a space between
    };
    // An empty function tests as false, so the loop below compares the result of `act` alone.
    const auto nothing = std::function<std::string()>();
    // The steps build on each other: "fresh" with "er" written at offset 5 becomes "fresher",
    // truncating to 3 leaves "fre", and that content follows the rename. The last step expects "ok
    // " with nothing after the space because the folder must be empty by then.
    const std::vector<Step> steps{
        {"a file made", [&] { return done(front->create_file(at("made.txt"), "fresh")); }, [&] { return content("made.txt"); },
         "ok fresh"},
        {"written at its end", [&] { return done(front->write(at("made.txt"), 5, "er")); }, [&] { return content("made.txt"); },
         "ok fresher"},
        {"truncated", [&] { return done(front->truncate(at("made.txt"), 3)); }, [&] { return content("made.txt"); }, "ok fre"},
        {"its write time set", [&] { return done(front->set_times(at("made.txt"), timespec{1000000000, 0})); },
         [&] {
             auto e = front->stat(at("made.txt"));
             return e ? std::to_string(e->mtime.tv_sec) : e.error().message;
         },
         "ok 1000000000"},
        {"renamed", [&] { return done(front->rename(at("made.txt"), at("renamed.txt"))); },
         [&] { return content("renamed.txt"); }, "ok fre"},
        {"its folder listed", [&] { return names(p(deep)); }, nothing, "cloud.txt listed renamed.txt"},
        {"a file of the cloud read", [&] { return content("cloud.txt"); }, nothing, "from the cloud"},
        {"a folder of the cloud listed", [&] { return names(at("listed")); }, nothing, "inner.txt"},
        {"the made file taken in by the layer",
         [&] {
             auto h = CreateFileW(at("renamed.txt"));
             if (!h) return h.error().text();
             auto c = CfConvertToPlaceholder(*h, bytes("wsfile:made"), convert_flags::kMarkInSync);
             CloseHandle(*h);
             return c ? std::string("ok") : c.error().text();
         },
         [&] { return identity_at(deep + "/renamed.txt"); }, "ok wsfile:made"},
        {"a placeholder removed", [&] { return done(front->remove(at("renamed.txt"))); }, nothing, "ok"},
        {"a folder moved by the layer",
         [&] {
             auto m = MoveItemOwn(at("listed"), at("moved"));
             return m ? std::string("ok") : m.error().text();
         },
         [&] { return names(at("moved")); }, "ok inner.txt"},
        {"removed by the layer",
         [&] {
             // The && keeps the order, child before its folder, and stops at the first removal
             // that fails.
             const bool all = RemoveItemOwn(at("moved/inner.txt")) && RemoveItemOwn(at("moved")) && RemoveItemOwn(at("cloud.txt"));
             return std::string(all ? "ok" : "failed");
         },
         [&] { return names(p(deep)); }, "ok "},
    };
    for (const auto& s : steps) {
        auto got = s.act();
        if (s.shows) got += " " + s.shows();
        EXPECT_EQ(got, s.expected) << s.what;
    }
    // Deepest first, since a folder that still has a child can't be removed.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        auto removed = front->remove(p(*it));
        EXPECT_TRUE(removed) << *it << ": " << removed.error().message;
    }
    EXPECT_TRUE(std::filesystem::is_empty(backing));
}

// The layer reaches a folder's items by a descriptor of the folder: once the folder leaves its
// path (moved, removed, replaced), through a front, by the layer or behind it, what is made at
// that path again lands in the folder standing there now.
TEST_F(FileSystemTest, WhatIsMadeAtAFoldersFormerPathLandsInTheFolderThereNow) {
    // What each way of leaving should result in. By default "old" is gone and the test has to make
    // a folder at the path again.
    struct Row {
        std::string what;
        std::function<void(const std::string& a, const std::string& b)> leave;  // `a` leaves its path
        bool old_went_to_b = false;  // else the file "old" of `a` is gone
        bool a_stands = false;       // a folder stands at `a` afterwards
    };
    // Expects without stopping, so a row whose setup fails still runs its checks.
    auto ok = [](const auto& r) { EXPECT_TRUE(r); };
    const std::vector<Row> rows{
        {"renamed through a front", [&](auto& a, auto& b) { ok(front->rename(p(a), p(b))); }, true},
        {"moved by the layer", [&](auto& a, auto& b) { ok(MoveItemOwn(p(a), p(b))); }, true},
        {"removed through a front",
         [&](auto& a, auto&) {
             ok(front->remove(p(a + "/old")));
             ok(front->remove(p(a)));
         }},
        {"removed by the layer",
         [&](auto& a, auto&) {
             ok(RemoveItemOwn(p(a + "/old")));
             ok(RemoveItemOwn(p(a)));
         }},
        {"removed behind the layer", [&](auto& a, auto&) { std::filesystem::remove_all(b(a)); }},
        {"replaced by a folder renamed over it",
         [&](auto& a, auto& other) {
             // The folder is emptied first because a rename replaces only an empty one. The file
             // "other" then marks the newcomer, so the checks can tell which folder stands at the
             // path.
             ok(front->remove(p(a + "/old")));
             ok(front->make_directory(p(other)));
             ok(front->create_file(p(other + "/other")));
             ok(front->rename(p(other), p(a)));
         },
         false, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // Each row has names of its own, so nothing an earlier row left behind can satisfy or
        // spoil its checks.
        const auto a = "A" + std::to_string(i), other = "B" + std::to_string(i);
        ASSERT_TRUE(front->make_directory(p(a)));
        ASSERT_TRUE(front->create_file(p(a + "/old"), "old"));
        // Creating and statting an item in the folder makes the layer reach it before it leaves,
        // so a descriptor kept from then would be of the folder that goes away.
        ASSERT_TRUE(front->stat(p(a + "/old")));
        r.leave(a, other);
        if (!r.a_stands) { ASSERT_TRUE(front->make_directory(p(a))) << r.what; }
        auto made = front->create_file(p(a + "/new"), "new");
        EXPECT_TRUE(made) << r.what << ": " << made.error().message;
        // In the first row A0 becomes B0 and a new A0 is made: "new" must be in A0, and B0 must
        // hold "old" but not "new". A descriptor still used for the old folder would put "new" in
        // B0.
        EXPECT_TRUE(std::filesystem::exists(b(a + "/new"))) << r.what;
        EXPECT_FALSE(std::filesystem::exists(b(other + "/new"))) << r.what;
        EXPECT_EQ(std::filesystem::exists(b(other + "/old")), r.old_went_to_b) << r.what;
        EXPECT_FALSE(std::filesystem::exists(b(a + "/old"))) << r.what;
        EXPECT_EQ(std::filesystem::exists(b(a + "/other")), r.a_stands) << r.what;
    }
}

}  // namespace
}  // namespace quilta::cf
