// The commit of remote differences on a registered root in temp folders (no mount):
//   - Adds: commit_diff of 10,000 Adds into one folder, against one create_placeholders_in_dir
//     of the same 10,000 records (built beforehand) into another folder. Aim: within 1.5x.
//   - Deletes: commit_diff of 10,000 Deletes of file placeholders in one folder, against
//     unlinking as many plain files. Aim: within 2x. Also against unlinking as many files that
//     carry, as placeholders do, their own state record and identity (`floor_slowdown`): on
//     ext4 these records do not fit in the inode, and freeing each file's attribute block is
//     what the plain files do not pay.
// Reported: both times in seconds, `slowdown` = ours / reference, and the peak resident memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/memory.hpp"
#include "bench/support/sync_root.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "db/database.hpp"
#include "placeholders/commit.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "platform/cloudfiles/store.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
namespace cfo = cloud_filter;
using Clock = std::chrono::steady_clock;

// Each benchmark builds one Root and runs its rounds against it, in fresh folders numbered by
// `round`. A round prepares its inputs first, then times commit_diff and its reference back to
// back, so only the calls themselves enter the sums. The sums become counters after the loop. The
// Root has to stay alive throughout, because commit_diff works through its `app` and the
// placeholder calls run while its layer is installed.
constexpr int kItems = 10'000;

// A registered sync root with its layer, database and state, all kept under one temp folder. Only
// one should exist at a time, since it installs its layer globally and points HOME and the XDG
// variables at its own folder.
struct Root {
    fs::path dir, root;
    std::shared_ptr<cf::Layer> layer;
    std::shared_ptr<state::AppState> app;

    // Returns null with the reason in `why` on failure: the comma expression assigns the text,
    // then yields nullptr. The half-built Root is destroyed on that return, so its destructor has
    // to cope with members not yet set.
    static std::unique_ptr<Root> make(std::string& why) {
        auto r = std::make_unique<Root>();
        std::string tmpl = (fs::temp_directory_path() / "quilta-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return why = "mkdtemp failed", nullptr;
        // Set as soon as the folder exists, so that a failure in any later step still has the
        // destructor remove it.
        r->dir = tmpl;
        ::setenv("HOME", r->dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (r->dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (r->dir / "config").c_str(), 1);
        r->root = r->dir / "Quilta";
        fs::create_directories(r->root);
        cf::LayerConfig config;
        config.registry_dir = r->dir / "layer" / "registry";
        config.backing_parent = r->dir / "layer" / "backing";
        r->layer = std::make_shared<cf::Layer>(config);
        // The placeholder calls are given paths and no layer, so the layer is installed before the
        // first of them.
        cf::Layer::install(r->layer);
        if (auto reg = r->layer->register_sync_root(bench::sync_root_info(r->root)); !reg)
            return why = reg.error().text(), nullptr;
        auto pool = db::init_database(r->dir / "sync_v1.db");
        if (!pool) return why = pool.error().message, nullptr;
        r->app = std::make_shared<state::AppState>();
        r->app->set_db_pool(std::move(*pool));
        if (!r->folder(r->root, "Org", "org:o")) return why = "cannot create the organisation folder", nullptr;
        return r;
    }
    // The state goes first, as its database file lies in the folder about to be removed. The error
    // code keeps a failed removal from throwing out of the destructor.
    ~Root() {
        app.reset();
        cf::Layer::install(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Creates one directory placeholder through a batch of one. Success needs both checks: the
    // call's own outcome and the result written back into the record.
    bool folder(const fs::path& parent, const std::string& name, const std::string& identity) {
        cfo::ItemMetadata m{name, cfo::ItemKind::Directory, 0, "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", true};
        std::vector<cf::PlaceholderCreateInfo> records{cfo::build_placeholder_create_info(identity, m)};
        records[0].flags |= cf::create_flags::kDisableOnDemandPopulation;
        return cfo::create_placeholders_in_dir(parent, records) && records[0].result == cf::hr::kOk;
    }
};

// Depends on `i` alone, so the deletes can rebuild the names the creation used: 7 gives
// "file-00007.txt". The size of 1000 is only metadata; no content is written.
cfo::ItemMetadata file_meta(int i) {
    return {fmt::format("file-{:05}.txt", i), cfo::ItemKind::File, 1000, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z",
            true};
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_CommitOfTenThousandAddsVersusOneBatchCreate(benchmark::State& state) {
    std::string why;
    auto r = Root::make(why);
    if (!r) return state.SkipWithError(why.c_str());
    // Reset after the setup, so building the Root does not set the peak. The operations and
    // records built in the rounds do count towards it.
    bench::reset_peak_rss();
    double ours = 0, reference = 0;
    int round = 0;
    for (auto _ : state) {
        const auto mine = r->root / "Org" / fmt::format("Commit{}", round);
        const auto ref = r->root / "Org" / fmt::format("Direct{}", round);
        // Raised between naming the folders and naming the identities: the first round uses the
        // folder "Commit0" with the identity "wsf:c1".
        ++round;
        if (!r->folder(r->root / "Org", mine.filename(), "wsf:c" + std::to_string(round)) ||
            !r->folder(r->root / "Org", ref.filename(), "wsf:d" + std::to_string(round)))
            return state.SkipWithError("cannot create the round's folders");
        std::vector<cfo::PlaceholderOp> ops;
        std::vector<cf::PlaceholderCreateInfo> records;
        for (int i = 0; i < kItems; ++i) {
            // The "r" in the reference's identities keeps them apart from the committed ones:
            // "wsfile:1-0" here, "wsfile:r1-0" below. The round number does the same between
            // rounds.
            ops.push_back(cfo::AddOp{mine, fmt::format("wsfile:{}-{}", round, i), file_meta(i)});
            records.push_back(cfo::build_placeholder_create_info(fmt::format("wsfile:r{}-{}", round, i), file_meta(i)));
        }
        auto t0 = Clock::now();
        // Moved in, so no copy of 10,000 operations is timed.
        placeholders::commit_diff(*r->app, std::move(ops));
        ours += seconds_since(t0);
        t0 = Clock::now();
        auto made = cfo::create_placeholders_in_dir(ref, records);
        reference += seconds_since(t0);
        if (!made) return state.SkipWithError("the reference batch failed");
    }
    // Equals the rounds completed, 3 after a full run. The times are averages per round, while
    // `slowdown` divides the sums, which gives the same value as dividing the averages.
    const double n = round;
    state.counters["ours_s"] = ours / n;
    state.counters["reference_s"] = reference / n;
    state.counters["slowdown"] = ours / reference;
    state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_since_reset_kib()) / 1024.0;
}
// The benchmark's own time column covers whole iterations, preparation included; the counters hold
// the figures to compare.
BENCHMARK(BM_CommitOfTenThousandAddsVersusOneBatchCreate)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CommitOfTenThousandDeletesVersusUnlink(benchmark::State& state) {
    std::string why;
    auto r = Root::make(why);
    if (!r) return state.SkipWithError(why.c_str());
    bench::reset_peak_rss();
    double ours = 0, reference = 0, floor = 0;
    int round = 0;
    for (auto _ : state) {
        const auto mine = r->root / "Org" / fmt::format("Gone{}", round);
        // Both reference folders lie beside the sync root, not in it, so their files are ordinary
        // ones in the same temp folder.
        const auto plain = r->dir / fmt::format("plain{}", round);
        const auto recorded = r->dir / fmt::format("recorded{}", round);
        ++round;
        if (!r->folder(r->root / "Org", mine.filename(), "wsf:g" + std::to_string(round)))
            return state.SkipWithError("cannot create the round's folder");
        // Used twice: to create the placeholders, then as the source of the identities stored on
        // the recorded files.
        std::vector<cf::PlaceholderCreateInfo> records;
        for (int i = 0; i < kItems; ++i)
            records.push_back(cfo::build_placeholder_create_info(fmt::format("wsfile:{}-{}", round, i), file_meta(i)));
        if (!cfo::create_placeholders_in_dir(mine, records)) return state.SkipWithError("cannot create the placeholders");
        fs::create_directories(plain);
        fs::create_directories(recorded);
        std::vector<fs::path> plain_files, recorded_files;
        for (int i = 0; i < kItems; ++i) {
            plain_files.push_back(plain / file_meta(i).name);
            int fd = ::open(plain_files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return state.SkipWithError("cannot create the plain files");
            ::close(fd);
            recorded_files.push_back(recorded / file_meta(i).name);
            fd = ::open(recorded_files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            struct stat st {};
            // A failed open stops the chain here, and `made` then also skips the attribute writes
            // below.
            bool made = fd >= 0 && ::fstat(fd, &st) == 0;
            const auto& identity = records[static_cast<std::size_t>(i)].file_identity;
            // The record holds the file's inode number and the identity's length, so it can only
            // be packed once the file exists.
            const auto record = cf::pack_state(cf::PlaceholderState{}, st.st_ino, false,
                                               static_cast<std::uint32_t>(identity.size()));
            made = made && ::fsetxattr(fd, cf::kIdentityXattr, identity.data(), identity.size(), 0) == 0 &&
                   ::fsetxattr(fd, cf::kStateXattr, record.data(), record.size(), 0) == 0;
            // Closed before the check, so the early return leaks no descriptor.
            if (fd >= 0) ::close(fd);
            if (!made) return state.SkipWithError("cannot create the recorded files");
        }
        std::vector<cfo::PlaceholderOp> ops;
        for (int i = 0; i < kItems; ++i) ops.push_back(cfo::DeleteOp{mine / file_meta(i).name});
        auto t0 = Clock::now();
        placeholders::commit_diff(*r->app, std::move(ops));
        ours += seconds_since(t0);
        t0 = Clock::now();
        // The paths were built beforehand, leaving little but the unlink calls in the time.
        for (const auto& f : plain_files) ::unlink(f.c_str());
        reference += seconds_since(t0);
        t0 = Clock::now();
        for (const auto& f : recorded_files) ::unlink(f.c_str());
        floor += seconds_since(t0);
        // Looks in the backing folder, or at the path itself if there is none, so a commit that
        // skipped deletes cannot pass as a fast one.
        if (!fs::is_empty(r->layer->backing_path(mine).value_or(mine))) return state.SkipWithError("deletes were left");
    }
    const double n = round;
    state.counters["ours_s"] = ours / n;
    state.counters["reference_s"] = reference / n;
    state.counters["slowdown"] = ours / reference;
    state.counters["floor_s"] = floor / n;
    // With 0.10 s for plain files, 0.16 s for recorded ones and 0.18 s for ours, `slowdown` is 1.8
    // but this is 1.125: most of the gap is then the attributes' cost.
    state.counters["floor_slowdown"] = ours / floor;
    state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_since_reset_kib()) / 1024.0;
}
BENCHMARK(BM_CommitOfTenThousandDeletesVersusUnlink)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Each benchmark drops its Root on return, so the second installs its layer after the first has
// removed its own.
BENCHMARK_MAIN();
