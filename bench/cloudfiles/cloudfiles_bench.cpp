// The FUSE front against plain files on the same disk.
//   - Hydration: `cat` of a 512 MiB dehydrated placeholder through the mount, served from memory
//     by a provider, against `cat` of the same bytes from a plain file (page cache warm).
//     Reported: both speeds in MB/s and `ratio` = ours / plain (aim: above 0.5); the same cat of
//     the plain file with its pages dropped first, so it reads the disk, and `ratio_to_cold`; the
//     speed of a second read of the then hydrated file; and, as the floor any hydration pays, the
//     speed of writing the same bytes into a new file on the same disk, with `ratio_to_write` =
//     ours / that; and the speed of reading the hydrated file past the page cache in requests
//     of 512 KiB, one at a time as the hydrating read's are (`dd iflag=direct`): the mount's
//     own read path without any hydration, with `ratio_to_direct` = ours / that. Every round's
//     hydrated bytes are checked by SHA-256 against the plain file's.
//   - Listing: `ls -lR` of a populated tree of 100,000 entries through the mount against the
//     same tree in a plain folder. Reported: both times and `ratio` = plain time / ours.
// Skipped, with the reason, where /dev/fuse is absent or mounting is not permitted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/process.hpp"
#include "bench/support/sync_root.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/fuse/fuse_front.hpp"
#include "platform/cloudfiles/harness.hpp"
#include "platform/cloudfiles/layer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta::cf;

constexpr std::int64_t kHydrateSize = std::int64_t(512) << 20;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // 100 folders + 99,900 files = 100,000 entries

// Serves every file from one buffer in memory, 1 MiB a transfer, and accepts every delete,
// rename and dehydration.
class MemoryProvider : public SyncRootCallbacks {
public:
    explicit MemoryProvider(std::string content) : content_(std::move(content)) {}
    static OperationInfo op(OperationType type, const CallbackInfo& i) {
        return OperationInfo{type, i.connection_key, i.transfer_key, 0};
    }
    void fetch_data(const CallbackInfo& i, const FetchDataParams& p) override {
        const std::int64_t slice = 1 << 20;
        const std::int64_t size = std::min<std::int64_t>(p.required_file_offset + p.required_length,
                                                         static_cast<std::int64_t>(content_.size()));
        for (std::int64_t at = 0; at < size; at += slice) {
            TransferDataParams t;
            t.buffer = content_.data() + at;
            t.offset = at;
            t.length = std::min(slice, size - at);
            if (!CfExecute(op(OperationType::TransferData, i), t)) return;
        }
    }
    void fetch_placeholders(const CallbackInfo& i, const FetchPlaceholdersParams&) override {
        TransferPlaceholdersParams t;
        t.flags = transfer_placeholders_flags::kDisableOnDemandPopulation;
        (void)CfExecute(op(OperationType::TransferPlaceholders, i), t);
    }
    void notify_dehydrate(const CallbackInfo& i, const DehydrateParams&) override {
        AckDehydrateParams a;
        (void)CfExecute(op(OperationType::AckDehydrate, i), a);
    }
    void notify_delete(const CallbackInfo& i, const DeleteParams&) override {
        AckDeleteParams a;
        (void)CfExecute(op(OperationType::AckDelete, i), a);
    }
    void notify_rename(const CallbackInfo& i, const RenameParams&) override {
        AckRenameParams a;
        (void)CfExecute(op(OperationType::AckRename, i), a);
    }

private:
    std::string content_;
};

using quilta::bench::seconds_of;

// Runs argv with its output thrown away; true when it exited with status 0. Spawned without a
// fork: a fork write-protects every page of this process, the mount's server among them, and the
// server's next write to each page then faults, which a server run apart from its programs never pays.
bool run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The SHA-256 of a file as sha256sum gives it, or empty. popen spawns without a fork (see run).
std::string sha256_of(const std::string& path) {
    FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    if (!p) return {};
    char hex[65] = {};
    const bool read = std::fscanf(p, "%64s", hex) == 1;
    return ::pclose(p) == 0 && read ? std::string(hex) : std::string();
}

std::string content_of(std::int64_t size) {
    std::string s(static_cast<std::size_t>(size), '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(s.data() + i, &x, 8);
    }
    return s;
}

// A registered root in a temp folder with a provider connected and the FUSE front mounted; the
// plain reference items live in the same temp folder, so on the same disk.
class Mounted {
public:
    static std::unique_ptr<Mounted> make(std::string content, std::string& why) {
        if (why = quilta::bench::fuse_missing_reason(); !why.empty()) return nullptr;
        auto m = std::unique_ptr<Mounted>(new Mounted());
        m->dir = quilta::bench::make_temp_folder("quilta-cf-bench");
        if (m->dir.empty()) {
            why = "cannot make a temp folder";
            return nullptr;
        }
        m->root = m->dir / "Quilta";
        fs::create_directories(m->root);
        LayerConfig config;
        config.registry_dir = m->dir / "registry";
        config.backing_parent = m->dir / "backing";
        config.ticket_timeout = std::chrono::milliseconds(0);
        m->layer = std::make_shared<Layer>(config);
        Layer::install(m->layer);
        const auto info = quilta::bench::sync_root_info(m->root);
        auto reg = m->layer->register_sync_root(info);
        if (!reg) {
            why = "register: " + reg.error().text();
            return nullptr;
        }
        auto mount = FuseFront::mount(m->layer, m->root);
        if (!mount) {
            why = "mounting is not permitted here: " + mount.error().message;
            return nullptr;
        }
        m->fuse = std::move(*mount);
        m->provider = std::make_shared<MemoryProvider>(std::move(content));
        auto key = CfConnectSyncRoot(m->root.string(), m->provider, std::weak_ptr<void>(m->provider), 6);
        if (!key) {
            why = "connect: " + key.error().text();
            return nullptr;
        }
        m->key = *key;
        auto h = HarnessFront::attach(m->layer, m->root);
        if (!h) {
            why = "harness: " + h.error().text();
            return nullptr;
        }
        m->front.emplace(std::move(*h));
        if (auto l = m->front->list(m->root.string()); !l) {  // the root is populated (empty)
            why = "list: " + l.error().message;
            return nullptr;
        }
        return m;
    }
    ~Mounted() {
        if (key) (void)CfDisconnectSyncRoot(key);
        fuse.reset();
        front.reset();
        Layer::install(nullptr);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    fs::path dir, root;
    std::shared_ptr<Layer> layer;
    std::unique_ptr<FuseFront> fuse;
    std::shared_ptr<MemoryProvider> provider;
    ConnectionKey key = 0;
    std::optional<HarnessFront> front;

private:
    Mounted() = default;
};

PlaceholderCreateInfo record(const std::string& name, std::int64_t size, bool folder) {
    PlaceholderCreateInfo r;
    r.relative_file_name = name;
    r.file_attributes = folder ? attributes::kDirectory : attributes::kNormal;
    r.file_size = folder ? 0 : size;
    r.file_identity = std::vector<std::uint8_t>(name.begin(), name.end());
    r.last_write_time = 133000000000000000;
    r.flags = create_flags::kMarkInSync | (folder ? create_flags::kDisableOnDemandPopulation : 0);
    return r;
}

void BM_HydrateThroughTheMountVersusCat(benchmark::State& state) {
    std::string content = content_of(kHydrateSize);
    std::string why;
    auto m = Mounted::make(content, why);
    if (!m) return state.SkipWithError(why.c_str());
    auto plain = m->dir / "plain.bin";
    {
        int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                  ::fdatasync(fd) == 0;  // clean pages, so they can be dropped for the cold read
        if (fd >= 0) ::close(fd);
        if (!ok) return state.SkipWithError("cannot write the plain file");
    }
    // What any hydration pays at least: writing the bytes into a new file on the same disk.
    auto write_new = [&] {
        auto path = m->dir / "written.bin";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0;
        for (std::int64_t at = 0; ok && at < kHydrateSize; at += 1 << 20)
            ok = ::pwrite(fd, content.data() + at, 1 << 20, at) == 1 << 20;
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        return ok;
    };
    std::vector<PlaceholderCreateInfo> recs{record("big.bin", kHydrateSize, false)};
    if (auto c = CfCreatePlaceholders(m->root.string(), recs, 0, nullptr); !c || recs[0].result != hr::kOk)
        return state.SkipWithError("cannot create the placeholder");
    const auto big = (m->root / "big.bin").string();
    bool ok = run({"cat", plain.string()});  // warm the page cache for the reference
    const auto served_digest = sha256_of(plain.string());
    ok = ok && !served_digest.empty();
    // The plain file's pages dropped from the cache, so its cat reads the disk.
    auto evict_plain = [&] {
        int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
        bool dropped = fd >= 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
        if (fd >= 0) ::close(fd);
        return dropped;
    };
    // One round untimed first. In a virtual machine the first use of a page of memory can cost a
    // fault in the hypervisor (here up to 6 times the copy itself), and which of the rounds gets
    // fresh pages is the allocator's luck, not the code's.
    ok = ok && write_new() && run({"cat", big}) && m->front->dehydrate(big).has_value();
    double ours = 0, reference = 0, cold = 0, hydrated = 0, written = 0, direct = 0;
    bool exact = true;
    for (auto _ : state) {
        written += seconds_of(write_new, ok);
        ours += seconds_of([&] { return run({"cat", big}); }, ok);
        hydrated += seconds_of([&] { return run({"cat", big}); }, ok);
        direct += seconds_of([&] { return run({"dd", "if=" + big, "of=/dev/null", "bs=512K", "iflag=direct"}); }, ok);
        state.PauseTiming();
        exact = exact && sha256_of(big) == served_digest;  // the bytes the hydration stored
        ok = ok && evict_plain();
        state.ResumeTiming();
        cold += seconds_of([&] { return run({"cat", plain.string()}); }, ok);
        reference += seconds_of([&] { return run({"cat", plain.string()}); }, ok);
        state.PauseTiming();
        auto d = m->front->dehydrate(big);  // dehydrated again for the next round
        ok = ok && d.has_value();
        state.ResumeTiming();
    }
    if (!ok) return state.SkipWithError("a cat or a dehydration failed");
    if (!exact) return state.SkipWithError("a hydrated read did not give the provider's bytes");
    const double mb = static_cast<double>(kHydrateSize) / 1e6 * static_cast<double>(state.iterations());
    state.counters["ours_MBps"] = mb / ours;
    state.counters["cat_MBps"] = mb / reference;
    state.counters["cold_cat_MBps"] = mb / cold;  // the plain file read from the disk
    state.counters["ratio_to_cold"] = cold / ours;
    state.counters["hydrated_MBps"] = mb / hydrated;  // the second read, nothing to fetch
    state.counters["write_MBps"] = mb / written;
    state.counters["ratio_to_write"] = written / ours;
    // The mount's own read path without hydration: the hydrating read bypasses the page cache
    // and reaches us as 512 KiB requests one after another, and so does this read.
    state.counters["direct_MBps"] = mb / direct;
    state.counters["ratio_to_direct"] = direct / ours;
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_HydrateThroughTheMountVersusCat)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ListTreeThroughTheMountVersusPlain(benchmark::State& state) {
    std::string why;
    auto m = Mounted::make({}, why);
    if (!m) return state.SkipWithError(why.c_str());
    auto plain = m->dir / "plain";
    std::vector<PlaceholderCreateInfo> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back(record("folder-" + std::to_string(f), 0, true));
    if (!CfCreatePlaceholders(m->root.string(), folders, 0, nullptr))
        return state.SkipWithError("cannot create the folders");
    for (int f = 0; f < kFolders; ++f) {
        const auto name = "folder-" + std::to_string(f);
        std::vector<PlaceholderCreateInfo> files;
        for (int i = 0; i < kFilesPerFolder; ++i) files.push_back(record("file-" + std::to_string(i) + ".txt", 1000 + i, false));
        if (!CfCreatePlaceholders((m->root / name).string(), files, 0, nullptr))
            return state.SkipWithError("cannot create the files");
        fs::create_directories(plain / name);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            auto p = plain / name / ("file-" + std::to_string(i) + ".txt");
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || ::ftruncate(fd, 1000 + i) != 0) return state.SkipWithError("cannot create the plain tree");
            ::close(fd);
        }
    }
    bool ok = run({"ls", "-lR", plain.string()}) && run({"ls", "-lR", m->root.string()});  // warm both
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += seconds_of([&] { return run({"ls", "-lR", m->root.string()}); }, ok);
        reference += seconds_of([&] { return run({"ls", "-lR", plain.string()}); }, ok);
    }
    if (!ok) return state.SkipWithError("an ls failed");
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["plain_s"] = reference / n;
    state.counters["ratio"] = reference / ours;
}
BENCHMARK(BM_ListTreeThroughTheMountVersusPlain)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
