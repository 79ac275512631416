// The harness front with a small test provider: callbacks raised by user operations, tickets,
// streaming hydration, refusals, cancellation, disconnection and injected faults.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cf {
namespace {

using testing::bytes;
using testing::dir_record;
using testing::file_record;
using testing::Gate;
using testing::TestProvider;

using testing::MiB;
using testing::pattern;

// Drives the harness front as a user would and checks three views of each operation: what the
// caller gets back, what is left on disk and in the record, and which callbacks and CfExecute
// calls took place. Most tests create placeholders, set the provider's answers, connect and then
// act. Where timing matters, gates hold a callback open while the test reads, cancels, removes or
// disconnects. Hooks capture test locals by reference, so a held callback has to be released and
// finished before the test body ends; wait_idle() serves for that and for settling state before it
// is checked.
class HarnessTest : public testing::LayerTest {
protected:
    // The provider serves `content` but holds the rest back after the first MiB until `rest` opens.
    void serve_holding_after_first_mib(const std::string& content, Gate& rest) {
        provider->on_fetch_data = [&content, &rest](const CallbackInfo& i, const FetchDataParams&) {
            TestProvider::serve(i, content, [&](std::int64_t done) {
                // serve() reports end offsets in steps of 1 MiB, so the equality holds exactly
                // once, after the first full slice has been transferred. Content shorter than that
                // is never held back.
                if (done == MiB) rest.wait();
            });
        };
    }
};

TEST_F(HarnessTest, ListingAnUnpopulatedFolderAsksTheProviderOnce) {
    provider->children[root.string()] = {file_record("a.txt", 10, "wsfile:a"), dir_record("Org", "org:1", create_flags::kMarkInSync)};
    provider->children[p("Org")] = {dir_record("WS", "ws:1", create_flags::kMarkInSync)};
    connect();

    auto first = front->list(root.string());
    ASSERT_TRUE(first) << first.error().message;
    // Org comes first here although the provider sent a.txt first: the front's order is not the
    // transfer order, which the recorder check at the end shows.
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].name, "Org");
    EXPECT_TRUE((*first)[0].is_directory);
    EXPECT_EQ((*first)[1].name, "a.txt");
    EXPECT_EQ((*first)[1].size, 10);
    ASSERT_TRUE((*first)[1].placeholder);
    EXPECT_EQ((*first)[1].placeholder->identity, bytes("wsfile:a"));
    // The root is populated now, so this listing must not add a second fetch.
    ASSERT_TRUE(front->list(root.string()));
    EXPECT_EQ(provider->seen_of(CallbackType::FetchPlaceholders).size(), 1u);

    // A child folder made by the transfer is listed in its own turn, via lookup too.
    auto ws = front->lookup(p("Org/WS"));
    // Looking up Org/WS needs the listing of Org, which has not been fetched yet. That makes one
    // more callback, for Org and not for WS.
    ASSERT_TRUE(ws) << ws.error().message;
    auto fetches = provider->seen_of(CallbackType::FetchPlaceholders);
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[1].info.full_path, p("Org"));
    EXPECT_EQ(fetches[1].info.file_identity, bytes("org:1"));
    EXPECT_TRUE(fetches[0].info.file_identity.empty());  // the root
    for (const auto& s : fetches) {
        // Callbacks run on a thread other than the caller's, while the process id they carry is
        // that of the process asking, here the test itself.
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.info.process_info.process_id, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(s.info.callback_context.lock(), provider);
    }
    auto transfers = layer->recorder().executes_of(OperationType::TransferPlaceholders);
    ASSERT_EQ(transfers.size(), 2u);
    // The recorder keeps the names in the order the provider sent them.
    EXPECT_EQ(transfers[0].names, (std::vector<std::string>{"a.txt", "Org"}));
    EXPECT_EQ(transfers[0].flags, transfer_placeholders_flags::kDisableOnDemandPopulation);
}

// Both cases give the caller EIO; the status tells them apart. A status sent by the provider is
// passed on, and a callback that returns without answering becomes kUnsuccessful. The same folder
// can serve both passes only because a failure leaves it unpopulated, so the next listing asks
// again.
TEST_F(HarnessTest, AFailedOrUnansweredListingFailsAndStaysUnpopulated) {
    struct Case {
        std::string name;
        std::function<void(const CallbackInfo&, const FetchPlaceholdersParams&)> answer;
        NtStatus status;
    };
    std::vector<Case> cases = {
        {"failure status",
         [](const CallbackInfo& i, const FetchPlaceholdersParams&) {
             TransferPlaceholdersParams t;
             t.completion_status = status::kNetworkUnavailable;
             CfExecute(TestProvider::op(OperationType::TransferPlaceholders, i), t);
         },
         status::kNetworkUnavailable},
        {"no answer", [](const CallbackInfo&, const FetchPlaceholdersParams&) {}, status::kUnsuccessful},
    };
    connect();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider->on_fetch_placeholders = c.answer;
        auto r = front->list(root.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errnum, EIO);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_FALSE(record("").state.populated);
    }
    // The default answer is back. `children` has no entry for the root, so an empty listing is
    // sent, and that still counts as populated.
    provider->on_fetch_placeholders = nullptr;
    EXPECT_TRUE(front->list(root.string()));
    EXPECT_TRUE(record("").state.populated);
}

TEST_F(HarnessTest, ReadHydratesTheWholeFileAndReleasesEarlyReaders) {
    // The extra 100 bytes make the last slice a short one that does not end on a page boundary.
    const std::int64_t size = 3 * MiB + 100;
    const auto content = pattern(size);
    create("", {file_record("big.bin", size, "wsfile:big")});
    Gate rest;
    serve_holding_after_first_mib(content, rest);
    connect();

    // The first MiB arrives while the provider still holds the rest back.
    auto head = front->read(p("big.bin"), 0, MiB);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_TRUE(*head == content.substr(0, MiB));
    // Proves the read was not released by the rest of the file: the gate is still closed and the
    // file is not yet hydrated.
    EXPECT_FALSE(rest.is_open());
    EXPECT_FALSE(record("big.bin").state.hydrated);
    rest.open();

    auto all = front->read_all(p("big.bin"));
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_TRUE(*all == content);
    // A reader is released when its bytes are there, which can be before the fetch has finished,
    // so the state is checked only once the front is idle.
    front->wait_idle();
    auto rec = record("big.bin");
    EXPECT_TRUE(rec.state.hydrated);
    EXPECT_TRUE(rec.state.in_sync);  // hydration leaves the in-sync state as it was

    auto fetches = layer->recorder().callbacks_of(CallbackType::FetchData);
    // The first read asked for 1 MiB, yet the single fetch covers the whole file, and read_all
    // needed no second one.
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].offset, 0);
    EXPECT_EQ(fetches[0].length, size);
    auto writes = layer->recorder().executes_of(OperationType::TransferData);
    ASSERT_EQ(writes.size(), 4u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].offset, static_cast<std::int64_t>(i) * MiB);
        EXPECT_EQ(writes[i].result, hr::kOk);
    }
    // Three slices of 1 MiB leave 100 bytes for the fourth.
    EXPECT_EQ(writes[3].length, 100);
    // The file is hydrated, so this read comes from disk and the number of fetches stays at one.
    ASSERT_TRUE(front->read(p("big.bin"), 5, 10));
    EXPECT_EQ(layer->recorder().callbacks_of(CallbackType::FetchData).size(), 1u);
}

// The layer's own batch removal ends a fetch under way: the provider's later transfers fail.
TEST_F(HarnessTest, RemovingFilesInOneCallClosesTheirFetches) {
    const std::int64_t size = 3 * MiB;
    const auto content = pattern(size);
    create("", {file_record("big.bin", size, "wsfile:big")});
    Gate rest;
    serve_holding_after_first_mib(content, rest);
    connect();
    // Returns once the first slice is in, so the removal below meets a fetch that has begun and is
    // now held at the gate.
    ASSERT_TRUE(front->read(p("big.bin"), 0, MiB));
    std::vector<RemoveEntry> entries{RemoveEntry{"big.bin"}};
    ASSERT_TRUE(RemoveFilesOwn(root.string(), entries, true));
    EXPECT_EQ(entries[0].outcome, Removal::Removed);
    rest.open();
    front->wait_idle();
    auto writes = layer->recorder().executes_of(OperationType::TransferData);
    // The first slice went in before the removal. The next is refused, and serve() stops at the
    // first refusal, so the last recorded write is the failed one.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front().result, hr::kOk);
    EXPECT_NE(writes.back().result, hr::kOk);
    EXPECT_FALSE(std::filesystem::exists(b("big.bin")));
}

TEST_F(HarnessTest, AnUnansweredTicketFailsTheWaitingOperationAtOnce) {
    // No ticket time-out is set: only the callback's return can end these waits.
    create("", {file_record("f", 10, "wsfile:f")});
    // Both hooks return without calling CfExecute, which leaves the requests unanswered.
    provider->on_fetch_data = [](const CallbackInfo&, const FetchDataParams&) {};
    provider->on_delete = [](const CallbackInfo&, const DeleteParams&) {};
    connect();
    auto r = front->read_all(p("f"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum, EIO);
    auto d = front->remove(p("f"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().errnum, EIO);
    // A delete without an answer counts as refused, so the file stays.
    EXPECT_TRUE(std::filesystem::exists(b("f")));
    EXPECT_FALSE(record("f").state.hydrated);
}

TEST_F(HarnessTest, RefusedDeletesAndRenamesLeaveTheItem) {
    create("", {file_record("f", 10, "wsfile:f")});
    connect();
    struct Case {
        NtStatus answer;
        int errnum;
    };
    // Access denied reaches the caller as EACCES, the general failure as EIO. One file does for
    // both passes because a refused operation leaves it in place under its old name.
    for (const auto& c : std::vector<Case>{{status::kAccessDenied, EACCES}, {status::kUnsuccessful, EIO}}) {
        SCOPED_TRACE(c.answer);
        provider->delete_answer = c.answer;
        provider->rename_answer = c.answer;
        auto d = front->remove(p("f"));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().errnum, c.errnum);
        auto r = front->rename(p("f"), p("g"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errnum, c.errnum);
        EXPECT_EQ(record("f").identity, bytes("wsfile:f"));
        EXPECT_FALSE(std::filesystem::exists(b("g")));
    }
    // Completions would arrive on another thread, so their absence means something only after the
    // front is idle.
    front->wait_idle();
    EXPECT_TRUE(provider->seen_of(CallbackType::NotifyDeleteCompletion).empty());
    EXPECT_TRUE(provider->seen_of(CallbackType::NotifyRenameCompletion).empty());
}

TEST_F(HarnessTest, AcceptedDeletesAndRenamesHappenAndComplete) {
    create("", {file_record("f", 10, "wsfile:f"), dir_record("D", "wsf:d", create_flags::kDisableOnDemandPopulation)});
    // Written straight into the backing folder, so it has no placeholder record.
    std::ofstream(b("plain.txt")) << "x";
    connect();

    ASSERT_TRUE(front->rename(p("f"), p("D/g")));
    EXPECT_EQ(record("D/g").identity, bytes("wsfile:f"));
    ASSERT_TRUE(front->remove(p("D/g")));
    EXPECT_FALSE(std::filesystem::exists(b("D/g")));
    ASSERT_TRUE(front->remove(p("plain.txt")));  // plain items ask nobody
    front->wait_idle();

    auto renames = provider->seen_of(CallbackType::NotifyRename);
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].info.full_path, p("f"));
    EXPECT_EQ(renames[0].other_path, p("D/g"));
    auto renamed = provider->seen_of(CallbackType::NotifyRenameCompletion);
    ASSERT_EQ(renamed.size(), 1u);
    // In a completion the paths have changed places: the item is named by its new path, and the
    // old one is the other path.
    EXPECT_EQ(renamed[0].info.full_path, p("D/g"));
    EXPECT_EQ(renamed[0].other_path, p("f"));
    auto deleted = provider->seen_of(CallbackType::NotifyDeleteCompletion);
    ASSERT_EQ(deleted.size(), 1u);
    // The identity still comes with the completion although the file is gone by then, so the
    // provider can tell which item it was.
    EXPECT_EQ(deleted[0].info.file_identity, bytes("wsfile:f"));
    // Two items were removed, but only the placeholder was asked about.
    EXPECT_EQ(provider->seen_of(CallbackType::NotifyDelete).size(), 1u);
}

// Delete and rename completions reach the provider one at a time, in the order they were raised,
// however long one takes: a folder's removal is never handled before its children's.
TEST_F(HarnessTest, DeleteAndRenameCompletionsArriveInOrderOneAtATime) {
    create("", {file_record("a", 1, "wsfile:a"), file_record("b", 1, "wsfile:b"), file_record("c", 1, "wsfile:c")});
    connect();
    // `inside` counts the completions running at this moment and `most` keeps the highest count
    // seen. Two that overlap would raise it to 2.
    std::atomic<int> inside{0}, most{0};
    provider->on_completion = [&](const CallbackInfo& i) {
        const int now = ++inside;
        // Raises `most` to `now` if it is lower. A failed exchange reloads `seen`, so the loop
        // ends when the value is stored or another thread has stored one at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Delays the first completion, which carries the new name a2, so that b and c would have
        // time to overtake it if nothing kept the order.
        if (std::filesystem::path(i.full_path).filename() == "a2") std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --inside;
    };
    ASSERT_TRUE(front->rename(p("a"), p("a2")));
    ASSERT_TRUE(front->remove(p("b")));
    ASSERT_TRUE(front->remove(p("c")));
    // seen() also holds the requests, so only completions are picked out, in the order they were
    // noted.
    auto completed = [&] {
        std::vector<std::string> out;
        for (const auto& s : provider->seen())
            if (s.type == CallbackType::NotifyDeleteCompletion || s.type == CallbackType::NotifyRenameCompletion)
                out.push_back(std::filesystem::path(s.info.full_path).filename().string());
        return out;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a lost completion into a failed comparison below instead of a hang. A
    // completion is noted only after its hook has returned, so with three noted the counters are
    // final.
    while (completed().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(completed(), (std::vector<std::string>{"a2", "b", "c"}));
    EXPECT_EQ(most.load(), 1);
}

TEST_F(HarnessTest, CancellationRaisesCancelAndClosesTheTicket) {
    create("", {file_record("big", 2 * MiB, "wsfile:big")});
    const auto content = pattern(2 * MiB);
    Gate first_slice, cancelled;
    // Optional, so that a second transfer that never ran can be told from one that ran and was
    // refused.
    std::optional<CfVoid> late;
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams&) {
        TransferDataParams t;
        t.buffer = content.data();
        t.length = MiB;
        CfExecute(TestProvider::op(OperationType::TransferData, i), t);
        first_slice.open();
        // Holds the fetch open until the cancel callback arrives, so the second transfer is
        // certain to come after the cancellation.
        cancelled.wait();
        t.buffer = content.data() + MiB;
        t.offset = MiB;
        late = CfExecute(TestProvider::op(OperationType::TransferData, i), t);
    };
    provider->on_cancel_fetch_data = [&](const CallbackInfo&, const CancelFetchDataParams&) { cancelled.open(); };
    connect();

    FrontResult<std::string> result;
    // The read blocks until it is cancelled, so it needs a thread of its own.
    std::thread reader([&] { result = front->read_all(p("big")); });
    // Without this wait the cancellation could come before any fetch had started.
    first_slice.wait();
    ASSERT_TRUE(front->cancel(p("big"), cancel_flags::kIoAborted));
    reader.join();
    front->wait_idle();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, status::kRequestCanceled);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    auto fetch = provider->seen_of(CallbackType::FetchData);
    auto cancel = provider->seen_of(CallbackType::CancelFetchData);
    ASSERT_EQ(cancel.size(), 1u);
    // The same transfer key lets the provider match the cancellation to the fetch it is working
    // on.
    EXPECT_EQ(cancel[0].info.transfer_key, fetch.at(0).info.transfer_key);
    EXPECT_EQ(layer->recorder().callbacks_of(CallbackType::CancelFetchData).at(0).flags, cancel_flags::kIoAborted);
    auto rec = record("big");
    EXPECT_FALSE(rec.state.hydrated);
    // The 1 MiB already transferred is dropped, so the file is as empty on disk as before the
    // read.
    EXPECT_EQ(rec.disk_size, 0);
}

TEST_F(HarnessTest, DisconnectDoesNotWaitAndNoNewCallbackStarts) {
    create("", {file_record("f", 10, "wsfile:f"), file_record("g", 10, "wsfile:g"), dir_record("D", "wsf:d", 0)});
    // `entered` shows that the delete callback is running; `release` keeps it there across the
    // disconnection.
    Gate entered, release;
    std::optional<CfVoid> late;
    provider->on_delete = [&](const CallbackInfo& i, const DeleteParams&) {
        entered.open();
        release.wait();
        AckDeleteParams a;
        late = CfExecute(TestProvider::op(OperationType::AckDelete, i), a);
    };
    connect();
    FrontVoid removed;
    std::thread remover([&] { removed = front->remove(p("f")); });
    entered.wait();
    ASSERT_TRUE(CfDisconnectSyncRoot(key));  // returns while the callback is still blocked
    // Tells TearDown that there is no connection left to close.
    key = 0;
    EXPECT_FALSE(release.is_open());
    // The remover finishes while the callback is still blocked, so it is the disconnection that
    // ends its wait, not an answer.
    remover.join();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().status, status::kProviderNotRunning);
    EXPECT_TRUE(std::filesystem::exists(b("f")));

    // Taken after the disconnection; the listing and the read below must not raise it.
    const auto raised = layer->recorder().callbacks().size();
    EXPECT_TRUE(front->list(p("D")));  // disconnected: what is on disk
    auto r = front->read_all(p("g"));
    // The placeholder g has no content on disk and no provider to ask, so reading it fails, while
    // listing D succeeds with what is there.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum, EIO);
    EXPECT_EQ(layer->recorder().callbacks().size(), raised);

    release.open();
    front->wait_idle();
    ASSERT_TRUE(late);
    // The acknowledgement comes after the disconnection and is refused, so it cannot delete f any
    // more.
    EXPECT_FALSE(*late);
    EXPECT_EQ(provider->seen().size(), 1u);
}

TEST_F(HarnessTest, InjectedFaultFailsTheNextExecuteOfItsType) {
    create("", {file_record("f", 10, "wsfile:f"), file_record("d", 10, "wsfile:d")});
    provider->contents[p("f")] = "0123456789";
    connect();
    struct Case {
        FaultPoint point;
        OperationType type;
        std::function<bool()> act;
    };
    // Each action runs twice, first with the fault and then without. The delete works on its own
    // file d, so its success does not disturb the read of f.
    std::vector<Case> cases = {
        {FaultPoint::TransferData, OperationType::TransferData, [&] { return front->read_all(p("f")).has_value(); }},
        {FaultPoint::TransferPlaceholders, OperationType::TransferPlaceholders, [&] { return front->list(root.string()).has_value(); }},
        {FaultPoint::AckDelete, OperationType::AckDelete, [&] { return front->remove(p("d")).has_value(); }},
    };
    const CfError injected{hr::from_status(status::kUnsuccessful), "injected"};
    for (auto& c : cases) {
        SCOPED_TRACE(operation_name(c.type));
        // The fault is used up by one call of its type. The file is 10 bytes long and goes in a
        // single slice, so one failed transfer fails the whole read.
        layer->faults().fail_next(c.point, injected);
        EXPECT_FALSE(c.act());
        auto calls = layer->recorder().executes_of(c.type);
        ASSERT_FALSE(calls.empty());
        // The recorder also lists the call that was made to fail, with the injected code as its
        // result.
        EXPECT_EQ(calls.back().result, injected.code);
        // The same action succeeds at once, so the failure left nothing behind that blocks another
        // try.
        EXPECT_TRUE(c.act());
    }
    EXPECT_EQ(*front->read_all(p("f")), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(b("d")));
}

TEST_F(HarnessTest, TicketTimeOutFailsTheReadAndCancelsTheFetch) {
    create("", {file_record("slow", 10, "wsfile:s")});
    Gate release;
    provider->on_fetch_data = [&](const CallbackInfo&, const FetchDataParams&) { release.wait(); };
    // Replaces the zero from SetUp, which would let this read wait for as long as the provider
    // holds it.
    front->set_ticket_timeout(std::chrono::milliseconds(20));
    connect();
    auto r = front->read_all(p("slow"));
    // Opened before the assertions: a failing one leaves the test body, and the callback must not
    // still be waiting on a gate that is about to be destroyed.
    release.open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum, ETIMEDOUT);
    front->wait_idle();
    auto cancels = layer->recorder().callbacks_of(CallbackType::CancelFetchData);
    ASSERT_EQ(cancels.size(), 1u);
    // The provider is told that time ran out, a different flag from the one for a caller giving
    // up.
    EXPECT_EQ(cancels[0].flags, cancel_flags::kIoTimeout);
}

TEST_F(HarnessTest, AnInterruptedListingTellsTheProviderOnceAndTheEnumerationRunsOn) {
    Gate started, release;
    provider->on_fetch_placeholders = [&](const CallbackInfo& i, const FetchPlaceholdersParams&) {
        started.open();
        release.wait();
        (void)TestProvider::transfer(i, {file_record("a.txt", 1, "wsfile:a")});
    };
    connect();
    // Starts as an error, so the check after the join passes only if the listing really delivered
    // a result.
    FrontResult<std::vector<Entry>> listed = tl::unexpected(FrontError{});
    std::thread lister([&] { listed = front->list(root.string()); });
    started.wait();
    // Two callers of the same listing give up; the provider hears it once.
    ASSERT_TRUE(front->cancel_listing(root.string()));
    ASSERT_TRUE(front->cancel_listing(root.string()));
    release.open();
    lister.join();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(record("").state.populated);
    ASSERT_TRUE(front->cancel_listing(root.string()));  // nothing waits any more
    front->wait_idle();
    auto cancels = layer->recorder().callbacks_of(CallbackType::CancelFetchPlaceholders);
    // Three calls to cancel_listing raise a single callback: the second repeats a cancellation
    // already sent, and the third finds nothing waiting.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].flags, cancel_flags::kIoAborted);
    EXPECT_EQ(cancels[0].full_path, root.string());
    EXPECT_EQ(provider->seen_of(CallbackType::FetchPlaceholders).size(), 1u);
}

TEST_F(HarnessTest, DehydrationAsksThenDropsTheContentAndKeepsTheIdentity) {
    // The converted file keeps its 7 bytes on disk, so there is content to drop without a fetch
    // first.
    converted_file("f", "content", convert_flags::kMarkInSync);
    provider->contents[p("f")] = "content";
    connect();
    ASSERT_TRUE(front->dehydrate(p("f")));
    auto rec = record("f");
    EXPECT_FALSE(rec.state.hydrated);
    EXPECT_EQ(rec.disk_size, 0);
    // The size shown to users stays 7 while the disk holds nothing.
    EXPECT_EQ(rec.visible_size(), 7);
    EXPECT_EQ(rec.identity, bytes("wsfile:f"));
    EXPECT_EQ(*front->read_all(p("f")), "content");
    front->wait_idle();
    EXPECT_EQ(provider->seen_of(CallbackType::NotifyDehydrate).size(), 1u);
    EXPECT_EQ(provider->seen_of(CallbackType::NotifyDehydrateCompletion).size(), 1u);
    // Dehydrating fetched nothing; the one fetch comes from the read that followed.
    EXPECT_EQ(provider->seen_of(CallbackType::FetchData).size(), 1u);
}

TEST_F(HarnessTest, WritingADehydratedFileHydratesFirstUnlessTruncated) {
    create("", {file_record("w", 10, "wsfile:w"), file_record("t", 10, "wsfile:t")});
    provider->contents[p("w")] = "0123456789";
    connect();
    ASSERT_TRUE(front->write(p("w"), 2, "ab"));
    // The two new bytes replace "23" and the other eight come from the provider, so the content
    // must have been fetched before the write was applied.
    EXPECT_EQ(*front->read_all(p("w")), "01ab456789");
    EXPECT_FALSE(record("w").state.in_sync);

    // Truncation discards the old content, so there is nothing to fetch: the file counts as
    // hydrated at size 0, and as out of sync because it was changed.
    ASSERT_TRUE(front->open(p("t"), /*truncate=*/true));
    auto t = record("t");
    EXPECT_TRUE(t.state.hydrated);
    EXPECT_FALSE(t.state.in_sync);
    EXPECT_EQ(t.visible_size(), 0);
    front->wait_idle();
    // The one fetch belongs to w; a fetch for t would make it two.
    EXPECT_EQ(provider->seen_of(CallbackType::FetchData).size(), 1u);
}

TEST_F(HarnessTest, SecondConnectionAndUnregisteredRootsAreRefused) {
    connect();
    auto again = CfConnectSyncRoot(root.string(), provider, std::weak_ptr<void>(provider), 6);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, hr::from_status(status::kAlreadyConnected));
    // This path was never registered, so there is no root to connect to.
    auto elsewhere = CfConnectSyncRoot((tmp.path() / "other").string(), provider, {}, 6);
    ASSERT_FALSE(elsewhere);
}

}  // namespace
}  // namespace quilta::cf

namespace quilta::cf {
namespace {

TEST_F(HarnessTest, TransfersAreCheckedAgainstAlignmentAndSize) {
    const auto content = pattern(10000);
    create("", {file_record("f", 10000, "wsfile:f")});
    struct Case {
        std::int64_t offset, length;
        bool ok;
    };
    // The file has 10000 bytes and pages of 4096. Offset 100 is not on a page; 4000 bytes from 0
    // end neither on a page nor at the end of the file; 8192 + 4096 = 12288 runs past the end. Two
    // whole pages are accepted, and so is the odd length 1808, because 8192 + 1808 = 10000 is
    // exactly the end.
    const std::vector<Case> cases = {
        {100, 4096, false}, {0, 4000, false}, {8192, 4096, false}, {0, 8192, true}, {8192, 1808, true}};
    std::vector<bool> results;
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams&) {
        // All five go to the same request: the three refused ones must neither close it nor leave
        // bytes behind, as the two good ones still have to complete the file.
        for (const auto& c : cases) {
            TransferDataParams t;
            t.buffer = content.data() + c.offset;
            t.offset = c.offset;
            t.length = c.length;
            results.push_back(CfExecute(TestProvider::op(OperationType::TransferData, i), t).has_value());
        }
    };
    connect();
    auto all = front->read_all(p("f"));
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_TRUE(*all == content);
    front->wait_idle();
    // Checks that the hook ran just once and went through the whole list before results are
    // matched to cases by index.
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], cases[i].ok) << cases[i].offset << "+" << cases[i].length;
}

}  // namespace
}  // namespace quilta::cf
