// A temp sync root registered with a layer of its own, and a small test provider that answers
// the callbacks through the layer's public calls, the way the real provider will.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/harness.hpp"
#include "platform/cloudfiles/layer.hpp"

namespace quilta::cf::testing {

// Builds a temporary sync root on a private layer and gives tests a provider that records
// callbacks and answers them. SetUp installs the layer, registers the root and attaches the
// harness front; a test then creates placeholders, fills the provider's maps or hooks, and calls
// connect(). After that an operation on the front raises a callback, TestProvider notes it and
// replies through CfExecute, and the test checks the front's result, the backing folder and the
// recorded calls. Callbacks run on other threads than the test body, so the recorded list is
// locked and Gate lets a test hold a callback at a chosen point.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline constexpr std::int64_t MiB = 1 << 20;

// Content whose bytes differ from page to page (the period is prime), so a misplaced range shows.
inline std::string pattern(std::int64_t size) {
    std::string s(static_cast<std::size_t>(size), '\0');
    // The i / 4093 term shifts the letters a little from one page to the next. Offset 0 gives 'a',
    // while offset 4096 gives (28672 + 1) % 26 = 21, which is 'v', so a page written in the wrong
    // place does not compare equal.
    for (std::int64_t i = 0; i < size; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    return s;
}

// A one-way switch threads can wait for.
class Gate {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so a gate opened before wait() lets the thread
        // straight through and a spurious wake-up does not.
        cv_.wait(lock, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard lock(mu_);
        return open_;
    }
    // Closes the gate for later waits. Call it only when earlier waiters have got through: wait()
    // checks open_ again after waking, so a thread that has not yet done so would go back to
    // sleep.
    void reset() {
        std::lock_guard lock(mu_);
        open_ = false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable string of our
        // own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quilta-cf-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Only the id and the path vary between callers; the rest are fixed values, so tests can compare a
// stored registration with what was sent.
inline SyncRootInfo sample_info(const std::string& id, const std::filesystem::path& root) {
    SyncRootInfo i;
    i.id = id;
    i.display_name_resource = "Quilta";
    i.icon_resource = "/icons/quilta.ico,0";
    i.version = "0.6.1";
    i.path = root.string();
    i.hydration_policy = 2;
    i.hydration_policy_modifier = 4;
    i.population_policy = 1;
    i.protection_mode = 1;
    i.in_sync_policy = 0x311;
    i.hardlink_policy = 0;
    i.context = bytes("user-1");
    return i;
}

// Answers through the public calls. Each behaviour can be replaced per test.
class TestProvider : public SyncRootCallbacks {
public:
    // Neither map is locked, although callbacks read them on other threads, so fill them before
    // the operation that raises the callback. A path with no entry is served as empty.
    std::map<std::string, std::string> contents;  // full path -> bytes served by FETCH_DATA
    std::map<std::string, std::vector<PlaceholderCreateInfo>> children;  // full path -> listing
    NtStatus delete_answer = status::kSuccess;
    NtStatus rename_answer = status::kSuccess;

    // A hook set here takes over the whole answer to a fetch or a delete: it must call CfExecute
    // itself, or the request goes unanswered. The two cancel hooks only observe. Assigning nullptr
    // brings the default behaviour back.
    std::function<void(const CallbackInfo&, const FetchDataParams&)> on_fetch_data;
    std::function<void(const CallbackInfo&, const FetchPlaceholdersParams&)> on_fetch_placeholders;
    std::function<void(const CallbackInfo&, const DeleteParams&)> on_delete;
    std::function<void(const CallbackInfo&, const CancelFetchDataParams&)> on_cancel_fetch_data;
    std::function<void(const CallbackInfo&, const CancelFetchPlaceholdersParams&)> on_cancel_fetch_placeholders;
    // Runs as a delete or rename completion arrives, before it is noted.
    std::function<void(const CallbackInfo&)> on_completion;

    struct Seen {
        CallbackType type;
        CallbackInfo info;
        std::thread::id thread;
        // The other end of a rename: the target while it is being asked about, the source once it
        // has completed. Empty for other callbacks.
        std::string other_path;
        NtStatus outcome = status::kSuccess;  // of a completion
    };
    // Returns a copy taken under the lock, so a test can walk it while further callbacks are still
    // being noted.
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<Seen> seen_of(CallbackType t) {
        std::vector<Seen> out;
        for (auto& s : seen())
            if (s.type == t) out.push_back(s);
        return out;
    }

    // The connection and transfer keys are taken from the callback being answered, which is what
    // ties the reply to that request.
    static OperationInfo op(OperationType type, const CallbackInfo& info) {
        return OperationInfo{type, info.connection_key, info.transfer_key, 0};
    }
    // Serves [0, size) in 1 MiB slices; `after_slice` runs after each one.
    static CfVoid serve(const CallbackInfo& info, const std::string& data,
                        const std::function<void(std::int64_t)>& after_slice = {}) {
        const std::int64_t slice = 1 << 20;
        // With 3 MiB + 100 bytes this sends slices at 0, 1, 2 and 3 MiB, the last one 100 bytes
        // long. Empty data sends nothing at all, so the request then gets no reply from here.
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size()); at += slice) {
            TransferDataParams p;
            p.buffer = data.data() + at;
            p.offset = at;
            p.length = std::min<std::int64_t>(slice, static_cast<std::int64_t>(data.size()) - at);
            // The first refused slice ends the serving and its error is returned; later slices are
            // not tried and after_slice does not run for the refused one.
            if (auto r = CfExecute(op(OperationType::TransferData, info), p); !r) return r;
            // The hook gets the end offset of what has been sent so far, so the first full slice
            // reports 1 MiB.
            if (after_slice) after_slice(at + p.length);
        }
        return {};
    }

    void fetch_data(const CallbackInfo& i, const FetchDataParams& p) override {
        // Noted before the hook runs, so a test can see the callback even while the hook is
        // blocked.
        note(CallbackType::FetchData, i);
        if (on_fetch_data) return on_fetch_data(i, p);
        serve(i, contents[i.full_path]);
    }
    void cancel_fetch_data(const CallbackInfo& i, const CancelFetchDataParams& p) override {
        note(CallbackType::CancelFetchData, i);
        if (on_cancel_fetch_data) on_cancel_fetch_data(i, p);
    }
    void fetch_placeholders(const CallbackInfo& i, const FetchPlaceholdersParams& p) override {
        note(CallbackType::FetchPlaceholders, i);
        if (on_fetch_placeholders) return on_fetch_placeholders(i, p);
        transfer(i, children[i.full_path]);
    }
    // Answers a FETCH_PLACEHOLDERS with `list` as the whole listing.
    static CfVoid transfer(const CallbackInfo& i, std::vector<PlaceholderCreateInfo> list) {
        // The list was taken by value, so the array pointer stays valid for the call and nothing
        // written through it reaches the provider's own `children`. Total and count are equal
        // because the whole listing goes in one call.
        TransferPlaceholdersParams t;
        t.flags = transfer_placeholders_flags::kDisableOnDemandPopulation;
        t.placeholder_total_count = static_cast<std::int64_t>(list.size());
        t.placeholder_array = list.data();
        t.placeholder_count = static_cast<std::uint32_t>(list.size());
        return CfExecute(op(OperationType::TransferPlaceholders, i), t);
    }
    void cancel_fetch_placeholders(const CallbackInfo& i, const CancelFetchPlaceholdersParams& p) override {
        note(CallbackType::CancelFetchPlaceholders, i);
        if (on_cancel_fetch_placeholders) on_cancel_fetch_placeholders(i, p);
    }
    void notify_delete(const CallbackInfo& i, const DeleteParams& p) override {
        note(CallbackType::NotifyDelete, i);
        if (on_delete) return on_delete(i, p);
        AckDeleteParams a;
        // Accepts unless the test has put another status in delete_answer.
        a.completion_status = delete_answer;
        CfExecute(op(OperationType::AckDelete, i), a);
    }
    void notify_delete_completion(const CallbackInfo& i, const DeleteCompletionParams& p) override {
        // The hook comes first, so a completion shows up in seen() only after the hook has
        // returned. Tests that poll seen() rely on this.
        if (on_completion) on_completion(i);
        note(CallbackType::NotifyDeleteCompletion, i, {}, p.outcome);
    }
    void notify_rename(const CallbackInfo& i, const RenameParams& p) override {
        note(CallbackType::NotifyRename, i, p.target_path);
        AckRenameParams a;
        a.completion_status = rename_answer;
        CfExecute(op(OperationType::AckRename, i), a);
    }
    void notify_rename_completion(const CallbackInfo& i, const RenameCompletionParams& p) override {
        if (on_completion) on_completion(i);
        note(CallbackType::NotifyRenameCompletion, i, p.source_path, p.outcome);
    }
    void notify_dehydrate(const CallbackInfo& i, const DehydrateParams&) override {
        note(CallbackType::NotifyDehydrate, i);
        // The default parameters go out unchanged, which accepts the dehydration.
        AckDehydrateParams a;
        CfExecute(op(OperationType::AckDehydrate, i), a);
    }
    void notify_dehydrate_completion(const CallbackInfo& i, const DehydrateCompletionParams&) override {
        note(CallbackType::NotifyDehydrateCompletion, i);
    }

private:
    // Must be called on the callback's own thread, since the thread id is read here.
    void note(CallbackType t, const CallbackInfo& i, std::string other = {}, NtStatus outcome = status::kSuccess) {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{t, i, std::this_thread::get_id(), std::move(other), outcome});
    }
    std::mutex mu_;
    std::vector<Seen> seen_;
};

inline PlaceholderCreateInfo file_record(const std::string& name, std::int64_t size, const std::string& identity,
                                         std::uint32_t flags = create_flags::kMarkInSync) {
    PlaceholderCreateInfo r;
    r.relative_file_name = name;
    r.file_attributes = attributes::kNormal;
    r.file_size = size;
    r.file_identity = bytes(identity);
    r.flags = flags;
    return r;
}

// The flags have no default, so the caller has to say whether the folder should still be filled on
// demand.
inline PlaceholderCreateInfo dir_record(const std::string& name, const std::string& identity, std::uint32_t flags) {
    PlaceholderCreateInfo r;
    r.relative_file_name = name;
    r.file_attributes = attributes::kDirectory;
    r.file_identity = bytes(identity);
    r.flags = flags;
    return r;
}

// A registered root with its own layer, installed as the current one for the test.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() / "Quilta";
        std::filesystem::create_directories(root);
        LayerConfig config;
        config.registry_dir = tmp.path() / "data" / "registry";
        config.backing_parent = tmp.path() / "data" / "backing";
        // Zero means no time-out: a test that never answers is not rescued by a timer unless it
        // sets one on the front.
        config.ticket_timeout = std::chrono::milliseconds(0);
        layer = std::make_shared<Layer>(config);
        // The Cf calls take no layer argument, so this layer has to be the current one before a
        // test uses them.
        Layer::install(layer);
        auto reg = layer->register_sync_root(sample_info("com.quilta.desk!S-1-22-1-0!a@b.c", root));
        ASSERT_TRUE(reg) << reg.error().text();
        // The layer picks the backing folder, so its path is known only after registration.
        backing = reg->backing_path;
        auto h = HarnessFront::attach(layer, root);
        ASSERT_TRUE(h) << h.error().text();
        front.emplace(std::move(*h));
    }
    void TearDown() override {
        // A zero key means the test never connected or has already disconnected.
        if (key) layer->disconnect(key);
        // Callbacks still running are waited for before the layer is uninstalled, as they may yet
        // call CfExecute. The front is missing if SetUp failed part way, because TearDown runs
        // even then.
        if (front) front->wait_idle();
        Layer::install(nullptr);
    }
    // Left to the test rather than SetUp, so placeholders and hooks can be in place before the
    // first callback. A failed assertion ends only this helper, leaving key at zero.
    void connect() {
        auto k = CfConnectSyncRoot(root.string(), provider, std::weak_ptr<void>(provider), 6);
        ASSERT_TRUE(k) << k.error().text();
        key = *k;
    }
    // The path as users and callbacks see it; use it with the front and the Cf calls.
    std::string p(const std::string& rel) const { return (root / rel).string(); }
    // The same item in the backing folder, for looking at or making files directly without going
    // through the front.
    std::filesystem::path b(const std::string& rel) const { return backing / rel; }
    // Creates placeholders in the folder `rel` (relative to the root) and checks the call.
    void create(const std::string& rel, std::vector<PlaceholderCreateInfo> records) {
        // The root is passed as it is because p("") would add a trailing slash.
        auto r = CfCreatePlaceholders(rel.empty() ? root.string() : p(rel), records, 0, nullptr);
        ASSERT_TRUE(r) << r.error().text();
        // The call as a whole can succeed while a record carries its own error, so both are
        // checked.
        for (auto& rec : records) ASSERT_EQ(rec.result, hr::kOk) << rec.relative_file_name;
    }
    // The callbacks raised since the recorder held `from` of them, in the order raised, as
    // "TYPE name" or "TYPE name>other name"; opens and closes left out.
    std::vector<std::string> raised_since(std::size_t from) {
        std::vector<std::string> out;
        auto all = layer->recorder().callbacks();
        // `from` is the recorder's size taken earlier; a value at or past the end gives an empty
        // result.
        for (std::size_t i = from; i < all.size(); ++i) {
            const auto& c = all[i];
            if (c.type == CallbackType::NotifyFileOpenCompletion || c.type == CallbackType::NotifyFileCloseCompletion)
                continue;
            auto name = std::filesystem::path(c.full_path).filename().string();
            if (!c.other_path.empty()) name += ">" + std::filesystem::path(c.other_path).filename().string();
            out.push_back(std::string(callback_name(c.type)) + " " + name);
        }
        return out;
    }
    // The identity at `rel` as text; "<plain>" for an item that is no placeholder.
    std::string identity_at(const std::string& rel) {
        auto r = front->core().store().read(rel);
        // A failed read also ends up as "<plain>", so this does not tell an error from an item
        // without a record.
        return r && *r ? std::string((*r)->identity.begin(), (*r)->identity.end()) : "<plain>";
    }
    PlaceholderRecord record(const std::string& rel) {
        auto r = front->core().store().read(rel);
        EXPECT_TRUE(r && *r) << rel;
        // The check above does not stop the test, so an empty record is returned instead of
        // dereferencing nothing. An empty `rel` asks for the root.
        return r && *r ? **r : PlaceholderRecord{};
    }
    // Makes a plain file in the backing folder and converts it.
    void converted_file(const std::string& rel, const std::string& content, std::uint32_t flags) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the file is opened for conversion.
        std::ofstream(b(rel), std::ios::binary) << content;
        auto h = CreateFileW(p(rel));
        ASSERT_TRUE(h) << h.error().text();
        auto c = CfConvertToPlaceholder(*h, bytes("wsfile:" + rel), flags);
        ASSERT_TRUE(c) << c.error().text();
        CloseHandle(*h);
    }

    // Declared first so that it is destroyed last: the front and the layer are gone before their
    // folders are deleted.
    TempDir tmp;
    std::filesystem::path root;
    std::filesystem::path backing;
    std::shared_ptr<Layer> layer;
    std::optional<HarnessFront> front;
    std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>();
    ConnectionKey key = 0;
};

}  // namespace quilta::cf::testing
