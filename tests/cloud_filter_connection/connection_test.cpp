// The provider connection against a temp home folder: connect errors, the callbacks reaching the
// provider state through the harness front, the session thread, the local watch, and a replaced
// handle disconnecting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
// libfuse's headers choose the API they declare from this macro, so it must be defined before the
// include below.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/delete_in_flight.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/fuse/fuse_front.hpp"
#include "platform/cloudfiles/harness.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "skyvane/tickets.hpp"
#include "state/app_state.hpp"
#include "tests/cloudfiles/fixture.hpp"
#include "tests/support/dead_mount.hpp"

namespace quilta::cloud_filter {
namespace {

namespace fs = std::filesystem;
using cf::CallbackType;
using cf::OperationType;
using cf::testing::file_record;

// A home folder with its registered sync root on a layer of the test's own.
struct Home {
    // The root is the Quilta folder under `path`, which is where the default sync root lies once
    // `enter` has made `path` the home. An EXPECT does not stop the constructor, so a failed
    // attach leaves `front` empty.
    explicit Home(const fs::path& base, const std::shared_ptr<cf::Layer>& layer, const std::string& account)
        : path(base / account), root(path / "Quilta") {
        fs::create_directories(root);
        auto reg = layer->register_sync_root(cf::testing::sample_info("com.quilta.desk!S-1-22-1-0!" + account, root));
        EXPECT_TRUE(reg) << reg.error().text();
        auto h = cf::HarnessFront::attach(layer, root);
        EXPECT_TRUE(h) << h.error().text();
        if (h) front.emplace(std::move(*h));
    }
    // `name` is relative to the root and also forms the identity: "f.txt" gets "wsfile:f.txt". The
    // call takes no layer, so the one this home was registered on must be installed first.
    void placeholder_file(const std::string& name) const {
        std::vector records{file_record(name, 10, "wsfile:" + name)};
        auto made = cf::CfCreatePlaceholders(root.string(), records, 0, nullptr);
        // Success is reported twice, by the call as a whole and in the record it fills in, and
        // both have to hold.
        EXPECT_TRUE(made && records[0].result == cf::hr::kOk) << name;
    }
    // `connect_provider` is given no path and finds its root through HOME, so the home entered
    // last is the one the next connect uses. The change is process-wide; the fixture's TearDown
    // restores the old value.
    void enter() const { ::setenv("HOME", path.c_str(), 1); }
    std::string p(const std::string& rel) const { return (root / rel).string(); }

    fs::path path;
    fs::path root;
    std::optional<cf::HarnessFront> front;
};

// Records what the session thread hands over.
class RecordingOperations : public ProviderOperations {
public:
    // Runs on the session thread while the test waits in `first_batch`. The base class gets a copy
    // of the changes because they are moved into `batches_` afterwards.
    rt::Task<void> state_changed(ProviderState& state, std::vector<std::string> changes) override {
        // The base call has to finish before the batch is stored: the test looks for its log line
        // as soon as `first_batch` returns.
        co_await ProviderOperations::state_changed(state, changes);  // logs first
        {
            // The lock is taken after the co_await, so it is not held across a suspension, and it
            // is released before the waiter is woken.
            std::lock_guard lock(mu_);
            batches_.push_back(std::move(changes));
        }
        cv_.notify_all();
    }
    // The first batch, waiting for it with a bound that only guards against a hang.
    std::optional<std::vector<std::string>> first_batch() {
        std::unique_lock lock(mu_);
        // The predicate also covers a batch stored before the wait began, whose notification would
        // otherwise be missed. After 20 seconds without one the result is empty and the caller's
        // ASSERT fails.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !batches_.empty(); });
        if (batches_.empty()) return std::nullopt;
        // Returned as a copy made under the lock, since a later batch may reallocate the vector.
        return batches_.front();
    }

private:
    // Guards `batches_`, which the session thread appends to and the test reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::vector<std::string>> batches_;
};

// Gives each test its own layer, installed process-wide, and one registered home that HOME points
// to. `connect` leaves FUSE out, so the tests play the part of the file system's user through
// `home->front`, and the layer's recorder shows what the provider was asked and what it answered.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        cf::LayerConfig config;
        config.registry_dir = tmp.path() / "data" / "registry";
        config.backing_parent = tmp.path() / "data" / "backing";
        config.ticket_timeout = std::chrono::milliseconds(0);
        layer = std::make_shared<cf::Layer>(config);
        // Installed before the home is built, because calls such as CfCreatePlaceholders reach the
        // layer without being handed it.
        cf::Layer::install(layer);
        home.emplace(tmp.path(), layer, "a@b.c");
        home->enter();
    }
    void TearDown() override {
        // A provider stored in the app state outlives the test body, so it is disconnected here
        // while its layer is still installed. Handles held in a test's local variables are gone by
        // now.
        app.state->take_provider().reset();
        cf::Layer::install(nullptr);
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    }
    // Without `ops` the provider runs on its default operations. The returned handle is the
    // connection: dropping it disconnects, so a test has to keep it for as long as callbacks
    // should be answered.
    Result<std::unique_ptr<ProviderHandle>> connect(std::shared_ptr<ProviderOperations> ops = nullptr) {
        ConnectOptions options;
        options.operations = std::move(ops);
        options.serve_with_fuse = false;
        return connect_provider(app, options);
    }

    // Declared first and so destroyed last: the home, its front and the layer go before the folder
    // they work in.
    cf::testing::TempDir tmp;
    std::shared_ptr<cf::Layer> layer;
    std::optional<Home> home;
    ProviderApp app{std::make_shared<state::AppState>(), nullptr};

private:
    std::optional<std::string> saved_home_;
};

TEST_F(ConnectionTest, ConnectFailuresGiveTheirExactTextAndLeaveNoConnection) {
    // The root stays registered on the layer and just its folder is gone, so the error comes from
    // the path check.
    fs::remove_all(home->root);
    auto missing = connect();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Sync root path " + home->root.string() + " does not exist — register first");

    fs::create_directories(home->root);
    // The folder is back, so this attempt gets as far as the connect call. The fault is used up by
    // one failure, which lets the third attempt succeed without clearing it.
    layer->faults().fail_next(cf::FaultPoint::ConnectSyncRoot);
    auto refused = connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "CfConnectSyncRoot failed: injected fault (0x80004005)");
    EXPECT_FALSE(home->front->core().connected());

    // Nothing of the failed attempts stands in the way of the next one.
    auto ok = connect();
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_TRUE(home->front->core().connected());
}

TEST_F(ConnectionTest, CallbacksReachTheDefaultOperationsWhichRefuseOrAnswerEmpty) {
    home->placeholder_file("f.txt");
    auto handle = connect();
    ASSERT_TRUE(handle) << handle.error().message;
    auto& front = *home->front;

    // The file is a placeholder, so its bytes have to come from the provider, and the default
    // operations have none to give.
    EXPECT_FALSE(front.read(home->p("f.txt"), 0, 10));
    EXPECT_FALSE(front.remove(home->p("f.txt")));
    auto listed = front.list(home->root);
    ASSERT_TRUE(listed) << listed.error().message;
    front.wait_idle();

    auto& rec = layer->recorder();
    auto data = rec.executes_of(OperationType::TransferData);
    ASSERT_EQ(data.size(), 1u);
    // The refused read and the refused delete carry different statuses, so the two answers cannot
    // be mistaken for each other.
    EXPECT_EQ(data[0].status, 0xC000CF12u);
    auto del = rec.executes_of(OperationType::AckDelete);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].status, 0xC000CF18u);
    auto lists = rec.executes_of(OperationType::TransferPlaceholders);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].status, cf::status::kSuccess);
    EXPECT_TRUE(lists[0].names.empty());
    // The refusal came before anything was removed: the file is still in the backing folder.
    EXPECT_TRUE(fs::exists(home->front->core().info().backing_path / fs::path("f.txt")));

    auto calls = rec.callbacks_of(CallbackType::FetchData);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].full_path, home->p("f.txt"));
}

// A hydration whose download fails, answered through the provider state's operation.
class FailingDownload : public ProviderOperations {
public:
    // Goes through the life of a fetch in one step: the token is registered under the file's path,
    // looked up, removed again, and then the failure is returned. Removing it before the return is
    // what lets the test find no entry left behind.
    rt::Task<skyvane::Outcome> fetch_data(ProviderState& state, const skyvane::Request<cf::FetchDataParams>& r) override {
        rt::CancellationToken token;
        state.fetches()->insert(r.full_path(), token);
        seen_token = state.fetches()->find(r.full_path()).has_value();
        state.fetches()->remove(r.full_path(), token);
        co_return skyvane::failed(skyvane::ProviderError::download_failed("connection reset"));
    }
    // Set while the callback runs; the test reads it after `wait_idle`.
    bool seen_token = false;
};

TEST_F(ConnectionTest, ASubstitutedOperationsFailureIsAnsweredWithItsStatus) {
    home->placeholder_file("f.txt");
    auto ops = std::make_shared<FailingDownload>();
    auto handle = connect(ops);
    ASSERT_TRUE(handle) << handle.error().message;

    EXPECT_FALSE(home->front->read(home->p("f.txt"), 0, 10));
    home->front->wait_idle();
    auto data = layer->recorder().executes_of(OperationType::TransferData);
    ASSERT_EQ(data.size(), 1u);
    // Differs from the 0xC000CF12 the default operations answer with, which shows that the
    // substituted failure was the one translated.
    EXPECT_EQ(data[0].status, 0xC000CF11u);
    EXPECT_EQ(data[0].offset, 0);
    // Ten bytes were asked for, but the failure answer covers none of them.
    EXPECT_EQ(data[0].length, 0);
    EXPECT_TRUE(ops->seen_token);
    EXPECT_FALSE((*handle)->fetches()->find(home->p("f.txt")));
}

TEST(InFlightFetches, AReplacedFetchIsCancelledAndItsEndLeavesTheNewerEntry) {
    InFlightFetches fetches;
    rt::CancellationToken first, second;
    fetches.insert("/r/a", first);
    fetches.insert("/r/a", second);
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(second.is_cancelled());
    // The entry now holds `second`, so removing with `first` matches nothing. Without that
    // comparison the old fetch would take away the entry by which the newer one can still be
    // cancelled.
    fetches.remove("/r/a", first);  // the older fetch ends
    ASSERT_TRUE(fetches.find("/r/a"));
    EXPECT_TRUE(fetches.cancel("/r/a"));
    EXPECT_TRUE(second.is_cancelled());
    fetches.remove("/r/a", second);
    // With the entry gone there is nothing to cancel, and the call says so by returning false.
    EXPECT_FALSE(fetches.cancel("/r/a"));
}

TEST(InFlightFetches, ACancellationOfAnOlderTicketArrivingLateLeavesTheNewerFetchRunning) {
    InFlightFetches fetches;
    rt::CancellationToken first, second;
    fetches.insert("/r/a", first, 7);
    fetches.insert("/r/a", second, 8);  // the newer fetch replaces (and cancels) the first
    // The path matches but the entry carries ticket 8, not 7, so the call returns false and
    // `second` keeps running.
    EXPECT_FALSE(fetches.cancel("/r/a", 7));  // the first ticket's cancellation, late
    EXPECT_FALSE(second.is_cancelled());
    EXPECT_TRUE(fetches.cancel("/r/a", 8));
    EXPECT_TRUE(second.is_cancelled());
}

TEST(DeleteInFlight, RemovalTakesOnlyTheNamedIdentityAndIgnoresAnAbsentOne) {
    // The test touches nothing but the set of deletes, so a state built from an empty app is
    // enough.
    ProviderState state(ProviderApp{}, nullptr);
    EXPECT_TRUE(state.delete_in_flight().insert("wsfile:1"));
    EXPECT_FALSE(state.delete_in_flight().insert("wsfile:1"));
    EXPECT_TRUE(state.delete_in_flight().insert("wsfile:2"));
    remove_delete_in_flight(state, "wsfile:1");
    remove_delete_in_flight(state, "wsfile:9");
    EXPECT_FALSE(state.delete_in_flight().contains("wsfile:1"));
    EXPECT_TRUE(state.delete_in_flight().contains("wsfile:2"));
}

TEST_F(ConnectionTest, AttributeChangesUnderTheRootReachStateChangedInOneBatch) {
    // Made before connecting, so the chmod below is the one change the test makes while the
    // session is watching.
    std::ofstream(home->root / "a.txt") << "x";
    auto ops = std::make_shared<RecordingOperations>();
    log::Capture capture;
    auto handle = connect(ops);
    ASSERT_TRUE(handle) << handle.error().message;
    ASSERT_TRUE((*handle)->connection()->session_running());

    ASSERT_EQ(::chmod((home->root / "a.txt").c_str(), 0600), 0);
    auto batch = ops->first_batch();
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch, std::vector<std::string>{home->p("a.txt")});
    EXPECT_TRUE(capture.contains("state_changed"));
}

// One inotify record as the kernel lays it out: the header, then the name padded with NULs.
void add_record(std::vector<char>& buffer, std::uint32_t mask, const std::string& name, std::uint32_t padded) {
    // The struct ends in a flexible array, so its size is that of the header alone and the name
    // has to be appended separately.
    struct inotify_event ev {};
    ev.wd = 1;
    ev.mask = mask;
    // The length counts the padding, not just the name: "a.txt" with 16 is 5 characters and 11
    // NULs. A record without a name has length 0.
    ev.len = name.empty() ? 0 : padded;
    const auto* head = reinterpret_cast<const char*>(&ev);
    buffer.insert(buffer.end(), head, head + sizeof ev);
    std::string body = name;
    body.resize(ev.len, '\0');
    buffer.insert(buffer.end(), body.begin(), body.end());
}

TEST(SessionChanges, OneReadIsOneBatchInRecordOrderWithDuplicatesAndTheRootForANamelessRecord) {
    std::vector<char> buffer;
    add_record(buffer, IN_ATTRIB, "a.txt", 16);
    add_record(buffer, IN_ATTRIB | IN_ISDIR, "", 0);
    // The same name as the first record with wider padding: it must give the same path, with no
    // NULs left in it, and must not be merged with the first.
    add_record(buffer, IN_ATTRIB, "a.txt", 32);
    add_record(buffer, IN_ATTRIB, "Ünïcode name", 16);
    auto changes = session_changes("/home/u/Quilta", buffer);
    ASSERT_TRUE(changes);
    EXPECT_EQ(*changes, (std::vector<std::string>{"/home/u/Quilta/a.txt", "/home/u/Quilta", "/home/u/Quilta/a.txt",
                                                  "/home/u/Quilta/Ünïcode name"}));

    // An empty read is a valid batch with no changes, unlike the missing result checked below.
    auto nothing = session_changes("/home/u/Quilta", {});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());

    // IN_IGNORED is the kernel's notice that the watch is gone. It voids the whole read, even
    // though the four records before it are valid.
    add_record(buffer, IN_IGNORED, "", 0);
    EXPECT_FALSE(session_changes("/home/u/Quilta", buffer));
}

TEST_F(ConnectionTest, ConnectingAndDroppingLogInOrderAndStopTheSessionAndTheWatch) {
    log::Capture capture(log::Level::Debug);
    auto handle = connect();
    ASSERT_TRUE(handle) << handle.error().message;
    // Held weakly so that the test itself does not keep the state alive when it checks that the
    // state has expired.
    std::weak_ptr<ProviderState> state = (*handle)->state();
    ASSERT_TRUE(home->front->create_file(home->p("seen.txt"), "x"));
    // Destroys the provider handle inside the result. The harness front belongs to the home and
    // goes on working, so the next file is created with no watch to report it.
    handle->reset();
    ASSERT_TRUE(home->front->create_file(home->p("unseen.txt"), "x"));

    int seen = 0, unseen = 0;
    for (const auto& line : capture.lines()) {
        if (line.find("watcher event") == std::string::npos) continue;
        seen += line.find(home->p("seen.txt")) != std::string::npos;
        unseen += line.find(home->p("unseen.txt")) != std::string::npos;
    }
    // One creation may be reported by more than one event, so the first count has just a lower
    // bound, while the second must be exactly zero.
    EXPECT_GE(seen, 1);
    EXPECT_EQ(unseen, 0);

    EXPECT_TRUE(state.expired());  // the session thread and the connection have let it go
    EXPECT_FALSE(home->front->core().connected());
    std::vector<std::string> ours;
    for (const auto& m : capture.messages())
        if (m == "Cloud Filter provider connected" || m == "Watcher pump started" ||
            m == "Dropping Cloud Filter ProviderHandle")
            ours.push_back(m);
    EXPECT_EQ(ours, (std::vector<std::string>{"Cloud Filter provider connected", "Watcher pump started",
                                              "Dropping Cloud Filter ProviderHandle"}));
    bool with_path = false;
    for (const auto& line : capture.lines())
        with_path |= line.find("Cloud Filter provider connected") != std::string::npos &&
                     line.find("\"path\":\"" + home->root.string() + "\"") != std::string::npos;
    EXPECT_TRUE(with_path);
}

TEST_F(ConnectionTest, StoringASecondHandleDisconnectsTheFirst) {
    auto first = connect();
    ASSERT_TRUE(first) << first.error().message;
    std::weak_ptr<ProviderState> first_state = (*first)->state();
    Home other(tmp.path(), layer, "x@y.z");
    // Moves HOME to the second home, so the next connect goes to its root while the first
    // connection stays up.
    other.enter();
    auto second = connect();
    ASSERT_TRUE(second) << second.error().message;
    home->placeholder_file("f.txt");

    app.state->set_provider(std::move(*first));
    // Replaces the handle stored one line above. Destroying that one is what disconnects the first
    // root.
    app.state->set_provider(std::move(*second));
    EXPECT_TRUE(first_state.expired());
    EXPECT_FALSE(home->front->core().connected());
    EXPECT_TRUE(other.front->core().connected());
    EXPECT_TRUE(app.state->is_provider_connected());

    // The first root's callbacks are no longer answered by anyone.
    layer->recorder().clear();
    EXPECT_FALSE(home->front->remove(home->p("f.txt")));
    home->front->wait_idle();
    EXPECT_TRUE(layer->recorder().executes().empty());
    // The layer did not even issue the callback: with the root disconnected, the delete fails
    // before reaching a provider.
    EXPECT_TRUE(layer->recorder().callbacks_of(CallbackType::NotifyDelete).empty());
}

// A mounted file system has a device number of its own, so a folder whose number differs from its
// parent's is a mount point. Gives 0 if stat fails.
dev_t device_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(ConnectionTest, ServedThroughTheMountAListingOfTheRootAsksTheProviderAndChangesReachTheWatch) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
    log::Capture capture(log::Level::Debug);
    ConnectOptions options;
    options.serve_with_fuse = true;
    auto handle = connect_provider(app, options);
    // An ordinary user may be denied the mount, which skips the test; for root the same error is a
    // failure.
    if (!handle && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << handle.error().message;
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_NE(device_of(home->root), device_of(home->path));

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home->root)) names.push_back(e.path().filename().string());
    EXPECT_TRUE(names.empty());
    auto listings = layer->recorder().callbacks_of(CallbackType::FetchPlaceholders);
    // The kernel may ask for a listing more than once, so the test requires at least one and looks
    // at the first.
    ASSERT_FALSE(listings.empty());
    EXPECT_EQ(listings[0].full_path, home->root.string());
    // The mount reports the calling thread, and the listing is made on the main thread, whose id
    // equals the process id.
    EXPECT_EQ(listings[0].process_id, static_cast<std::uint32_t>(::getpid()));

    std::ofstream(home->root / "new.txt") << "hi";
    bool reported = false;
    for (const auto& line : capture.lines())
        reported |= line.find("watcher event") != std::string::npos &&
                    line.find((home->root / "new.txt").string()) != std::string::npos;
    EXPECT_TRUE(reported);

    handle->reset();
    EXPECT_EQ(device_of(home->root), device_of(home->path));  // unmounted
    // What was written through the mount is stored in the backing folder, so it outlasts the
    // unmount.
    EXPECT_TRUE(fs::exists(home->front->core().info().backing_path / fs::path("new.txt")));
}

TEST_F(ConnectionTest, AMountLeftByACrashedRunIsReplacedRatherThanTakenForAMissingRoot) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "needs /dev/fuse and root";
    // Declared before the dead mount and the handle, so its cleanup runs after the handle is gone,
    // and also when an ASSERT leaves the test early.
    quilta::testing::DetachDeadMount detach{home->root};
    ASSERT_TRUE(quilta::testing::leave_dead_mount(home->root));
    ConnectOptions options;
    options.serve_with_fuse = true;
    auto handle = connect_provider(app, options);
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_FALSE(cf::is_dead_mount(home->root));
    // A dead mount cannot be examined at all, so this also shows that the new mount answers.
    EXPECT_TRUE(fs::is_directory(home->root));
    handle->reset();

    // Without the mount there is nothing to replace it with: the crash's leftover is an error.
    ASSERT_TRUE(quilta::testing::leave_dead_mount(home->root));
    // This connect does not serve through FUSE, so the dead mount stays in place and the root
    // counts as missing, with the same text as for a removed folder.
    auto plain = connect();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "Sync root path " + home->root.string() + " does not exist — register first");
}

}  // namespace
}  // namespace quilta::cloud_filter
