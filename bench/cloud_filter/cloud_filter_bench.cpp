// The provider behind the FUSE front, with a seeded database and the fake service on loopback.
//   - Hydration: `cat` of a 256 MiB file through the mount to its last byte, hydrated by the
//     provider with ranged downloads, each round on a file not fetched before. The read URL is
//     answered by nginx from files on the same disk (bench/support/nginx.hpp; the other requests
//     go on to the fake), so the server is not what is measured. References in the same run, from
//     the same nginx: curl to /dev/null (the wire), `curl -o` to a file on the same disk, and the
//     wire followed by a `dd` write of the same bytes into a new file on the same disk (the serial
//     limit of a reader that must store what it reads). Reported: every time in seconds and MB/s,
//     `ratio` = curl -o time / ours, `ratio_to_wire` and `ratio_to_serial` (the reference's time /
//     ours; aim for the last: at least 0.9), and the process's peak resident memory after the
//     rounds. Every round's bytes, ours and curl's, are checked by digest against the served file.
//     Without nginx the read URL is the fake's, and only `ratio` against its curl is reported.
//   - Listing: the first opendir/readdir of a workspace with 10,000 children (the provider lists
//     them from the database), each round on a workspace not listed before, against the same
//     10,000 names in a plain folder on the same disk, and against a plain loop creating 10,000
//     empty files, each with its own state record and identity as extended attributes, in a
//     fresh folder (what any placeholder creation on this backing store must at least do).
//     Reported: the times, `ratio` = plain listing time / ours, `create_ratio` = ours / the
//     creating loop.
// Skipped, with the reason, where /dev/fuse is absent or mounting is not permitted.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/process.hpp"
#include "bench/support/sync_root.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "db/database.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "platform/cloudfiles/store.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using namespace std::chrono_literals;

constexpr std::uint64_t kHydrateSize = std::uint64_t(256) << 20;
constexpr int kRounds = 3;
constexpr int kChildren = 10'000;

std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string file_row(const std::string& id, const std::string& ws, const std::string& name, std::uint64_t size,
                     const std::string& hash) {
    return fmt::format("INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, "
                       "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES ({}, "
                       "{}, 'r', {}, {}, 'v', '2026-01-02T03:04:05Z', '2026-01-02T03:04:05Z', {}, {}, 'md5', "
                       "'application/octet-stream', 'other', 0, 0, 0);",
                       q(id), q(ws), q(name), q(ws), size, q(hash));
}
std::string workspace_row(const std::string& id, const std::string& name) {
    return fmt::format("INSERT INTO workspaces (workspace_id, refreshed, folder_name, name, perm_join, perm_member_manage, "
                       "intelligence, user_status, org_domain) VALUES ({0}, 'r', {1}, {1}, 'x', 'x', 0, 'joined', "
                       "'acme.example');",
                       q(id), q(name));
}

bool run_curl(const std::string& url, const fs::path& out) {
    return quilta::bench::run_child({"curl", "-sS", "-f", "-L", "-H", "authorization: Bearer tok", "-o", out.string(), url}).ok;
}

std::int64_t count_entries(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    std::int64_t n = 0;
    while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
    ::closedir(d);
    return n;
}

using quilta::bench::seconds_of;

// A temp home whose sync root is registered with a layer of its own, a migrated database seeded by
// the caller, the fake service, and the provider connected with the FUSE front mounted.
class Mounted {
public:
    // With `served`, the read URL is answered by nginx from `served/<file id>.bin`.
    static std::unique_ptr<Mounted> make(const std::function<std::string(fake::StorageEndpoints&)>& seed, std::string& why,
                                         const std::function<bool(const fs::path& served)>& serve = {}) {
        if (why = quilta::bench::fuse_missing_reason(); !why.empty()) return nullptr;
        auto m = std::unique_ptr<Mounted>(new Mounted());
        m->dir = quilta::bench::make_temp_folder("quilta-provider-bench");
        if (m->dir.empty()) {
            why = "cannot make a temp folder";
            return nullptr;
        }
        ::setenv("HOME", m->dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m->dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m->dir / "config").c_str(), 1);
        m->root = base::default_sync_root_path();
        fs::create_directories(m->root);

        cf::LayerConfig config;
        config.registry_dir = m->dir / "layer" / "registry";
        config.backing_parent = m->dir / "layer" / "backing";
        config.ticket_timeout = 60s;
        m->layer = std::make_shared<cf::Layer>(config);
        cf::Layer::install(m->layer);
        const auto info = quilta::bench::sync_root_info(m->root);
        if (auto reg = m->layer->register_sync_root(info); !reg) {
            why = "register: " + reg.error().text();
            return nullptr;
        }

        auto built = db::init_database(m->dir / "sync_v1.db");
        if (!built) {
            why = "database: " + built.error().message;
            return nullptr;
        }
        m->app = std::make_shared<state::AppState>();
        m->app->set_db_pool(std::move(*built));
        m->storage = fake::install_storage_handlers(m->fake);
        std::string sql;
        {
            std::lock_guard lock(m->storage->mutex);
            sql = seed(*m->storage);
        }
        auto conn = m->app->get_db_connection();
        if (!conn) {
            why = "no database connection";
            return nullptr;
        }
        auto seeded = conn->exec("BEGIN; INSERT INTO orgs (org_id, refreshed, domain, name, visible) VALUES "
                                 "('o1', 'r', 'acme.example', 'Acme', 1); "
                                 "INSERT INTO settings (key, value) VALUES ('initial_sync_complete', '1'); " +
                                 sql + " COMMIT;");
        if (!seeded) {
            why = "seed: " + seeded.error().message;
            return nullptr;
        }
        conn.reset();

        if (serve) {
            const auto served = m->dir / "served";
            fs::create_directories(served);
            if (!serve(served)) {
                why = "cannot write the served files";
                return nullptr;
            }
            std::string no_nginx;
            m->nginx = bench::Nginx::start(m->dir / "nginx", R"(^/v1\.0/workspace/W1/storage/([^/]+)/read$)", served, ".bin",
                                           m->fake.port(), no_nginx);
            if (!m->nginx) std::fprintf(stderr, "hydration against the fake only: %s\n", no_nginx.c_str());
        }
        api::ApiConfig api_config;
        api_config.api_base_url = m->base_url();
        api_config.web_base_url = m->base_url();
        api::install_api_context(std::make_shared<api::ApiContext>(api_config, rt::Clock::system()));
        state::AuthSession session;
        session.access_token = "tok";
        session.user_id = "u1";
        session.expires_at = std::chrono::system_clock::now() + 24h;
        m->app->replace_auth_session_if_unchanged(std::nullopt, session);

        cloud_filter::ConnectOptions options;
        options.operations = std::make_shared<cloud_filter::ProviderCallbacks>(
            nullptr, cloud_filter::HydrationOptions{{}, &m->cache});
        options.serve_with_fuse = true;
        auto handle = cloud_filter::connect_provider(cloud_filter::ProviderApp{m->app, nullptr}, options);
        if (!handle) {
            why = "mounting is not permitted here: " + handle.error().message;
            return nullptr;
        }
        m->handle = std::move(*handle);
        return m;
    }
    ~Mounted() {
        handle.reset();
        api::install_api_context(nullptr);
        cf::Layer::install(nullptr);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    fs::path workspace_dir(const std::string& name) const { return root / "Acme" / name; }
    std::string base_url() const { return nginx ? nginx->base_url() : fake.base_url(); }
    std::string read_url(const std::string& file_id) const { return base_url() + "v1.0/workspace/W1/storage/" + file_id + "/read"; }

    fs::path dir, root;
    std::shared_ptr<cf::Layer> layer;
    std::shared_ptr<state::AppState> app;
    fake::FakeService fake;
    std::shared_ptr<fake::StorageEndpoints> storage;
    storage::DownloadCacheState cache;
    std::unique_ptr<cloud_filter::ProviderHandle> handle;
    std::unique_ptr<bench::Nginx> nginx;

private:
    Mounted() = default;
};

std::string digest_of(const fs::path& path) {
    auto d = state::hash_local_file(path, "sha256");
    return d ? *d : "unreadable: " + d.error();
}

// Pseudo-random bytes, distinct per file, written in 1 MiB pieces.
bool write_served(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<std::uint64_t> piece((1 << 20) / 8);
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
    bool ok = true;
    for (std::uint64_t at = 0; ok && at < size; at += 1 << 20) {
        for (auto& w : piece) x ^= x << 13, x ^= x >> 7, x ^= x << 17, w = x;
        ok = ::write(fd, piece.data(), 1 << 20) == 1 << 20;
    }
    ok = ::fdatasync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}

void BM_HydrateFromTheServiceVersusCurl(benchmark::State& state) {
    std::string why;
    std::vector<std::string> digests(kRounds);
    auto m = Mounted::make(
        [](fake::StorageEndpoints& storage) {
            std::string sql = workspace_row("W1", "Design");
            for (int i = 0; i < kRounds; ++i) {
                const auto id = fmt::format("F{}", i);
                storage.add_file("workspace", "W1", "root", id, id + ".bin", kHydrateSize, "h" + id);
                sql += file_row(id, "W1", id + ".bin", kHydrateSize, "h" + id);
            }
            return sql;
        },
        why,
        [&](const fs::path& served) {
            for (int i = 0; i < kRounds; ++i) {
                const auto file = served / fmt::format("F{}.bin", i);
                if (!write_served(file, kHydrateSize, static_cast<std::uint64_t>(i))) return false;
                digests[static_cast<std::size_t>(i)] = digest_of(file);
            }
            return true;
        });
    if (!m) return state.SkipWithError(why.c_str());
    if (count_entries(m->workspace_dir("Design")) != kRounds) return state.SkipWithError("the workspace does not list");
    const bool nginx = m->nginx != nullptr;
    bool ok = true, exact = true;
    double ours = 0, reference = 0, wire = 0, dd = 0;
    int round = 0;
    for (auto _ : state) {
        const int i = round++ % kRounds;
        const auto id = fmt::format("F{}", i);
        const auto out = m->dir / "curl.bin";
        const auto served = m->dir / "served" / (id + ".bin");
        const auto written = m->dir / "dd.bin";
        if (nginx) {
            wire += seconds_of([&] { return run_curl(m->read_url(id), "/dev/null"); }, ok);
            // The bytes as they came, stored: from the page cache into a new file on the same disk.
            dd += seconds_of([&] {
                return quilta::bench::run_quietly({"dd", "if=" + served.string(), "of=" + written.string(), "bs=1M"});
            }, ok);
        }
        reference += seconds_of([&] { return run_curl(m->read_url(id), out); }, ok);
        // Read by a child: a process serving the mount must not block in reads of it.
        const auto through_mount = m->workspace_dir("Design") / (id + ".bin");
        ours += seconds_of([&] { return quilta::bench::run_quietly({"cat", through_mount.string()}); }, ok);
        state.PauseTiming();
        if (nginx) exact = exact && digest_of(out) == digests[static_cast<std::size_t>(i)] &&
                           digest_of(through_mount) == digests[static_cast<std::size_t>(i)];
        fs::remove(out);
        fs::remove(written);
        std::error_code ec;
        fs::remove_all(base::resolve_local_data_path("cloud_filter_downloads"), ec);  // disk space only
        state.ResumeTiming();
    }
    if (!ok) return state.SkipWithError("a read through the mount or a curl failed");
    if (!exact) return state.SkipWithError("a read did not give the served bytes");
    const double n = static_cast<double>(state.iterations());
    const double mb = static_cast<double>(kHydrateSize) / 1e6;
    state.counters["ours_s"] = ours / n;
    state.counters["ours_MBps"] = mb * n / ours;
    state.counters["curl_s"] = reference / n;
    state.counters["curl_MBps"] = mb * n / reference;
    state.counters["ratio"] = reference / ours;
    if (nginx) {
        state.counters["wire_s"] = wire / n;
        state.counters["wire_MBps"] = mb * n / wire;
        state.counters["dd_s"] = dd / n;
        state.counters["serial_s"] = (wire + dd) / n;
        state.counters["serial_MBps"] = mb * n / (wire + dd);
        state.counters["ratio_to_wire"] = wire / ours;
        state.counters["ratio_to_serial"] = (wire + dd) / ours;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_HydrateFromTheServiceVersusCurl)->Iterations(kRounds)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirstListingOfTenThousandChildrenVersusPlain(benchmark::State& state) {
    std::string why;
    auto m = Mounted::make(
        [](fake::StorageEndpoints&) {
            std::string sql;
            for (int w = 0; w < kRounds; ++w) {
                const auto ws = fmt::format("L{}", w);
                sql += workspace_row(ws, "List" + std::to_string(w));
                for (int i = 0; i < kChildren; ++i)
                    sql += file_row(fmt::format("{}-{}", ws, i), ws, fmt::format("file-{:05}.txt", i), 1000 + i, "h");
            }
            return sql;
        },
        why);
    if (!m) return state.SkipWithError(why.c_str());
    const auto plain = m->dir / "plain";
    fs::create_directories(plain);
    for (int i = 0; i < kChildren; ++i) {
        int fd = ::open((plain / fmt::format("file-{:05}.txt", i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, 1000 + i) != 0) return state.SkipWithError("cannot create the plain folder");
        ::close(fd);
    }
    if (count_entries(m->root / "Acme") != kRounds) return state.SkipWithError("the organisation does not list");
    // The records the creating loop writes are each file's own, as a placeholder's are: its
    // identity as the provider gives it and a state record naming its inode. (Records alike on
    // every file would share one extended-attribute block on ext4, which no placeholder can.)
    auto create_loop = [&](const fs::path& dir) {
        if (::mkdir(dir.c_str(), 0755) != 0) return false;
        int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return false;
        bool made = true;
        for (int i = 0; made && i < kChildren; ++i) {
            int fd = ::openat(d, fmt::format("file-{:05}.txt", i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            struct stat st {};
            made = fd >= 0 && ::fstat(fd, &st) == 0;
            const auto identity = fmt::format("wsfile:L0-{}", i);
            const auto record =
                cf::pack_state(cf::PlaceholderState{}, st.st_ino, false, static_cast<std::uint32_t>(identity.size()));
            made = made && ::fsetxattr(fd, cf::kIdentityXattr, identity.data(), identity.size(), 0) == 0 &&
                   ::fsetxattr(fd, cf::kStateXattr, record.data(), record.size(), 0) == 0;
            if (fd >= 0) ::close(fd);
        }
        ::close(d);
        return made;
    };
    double created = 0;
    bool ok = count_entries(plain) == kChildren;  // warm
    double ours = 0, reference = 0;
    int round = 0;
    for (auto _ : state) {
        const auto ws = m->workspace_dir("List" + std::to_string(round++ % kRounds));
        ours += seconds_of([&] { return count_entries(ws) == kChildren; }, ok);
        reference += seconds_of([&] { return count_entries(plain) == kChildren; }, ok);
        const auto fresh = m->dir / fmt::format("created-{}", round);
        created += seconds_of([&] { return create_loop(fresh); }, ok);
    }
    if (!ok) return state.SkipWithError("a listing came back short");
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["plain_s"] = reference / n;
    state.counters["ratio"] = reference / ours;
    state.counters["create_loop_s"] = created / n;
    state.counters["create_ratio"] = ours / created;
}
BENCHMARK(BM_FirstListingOfTenThousandChildrenVersusPlain)->Iterations(kRounds)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
