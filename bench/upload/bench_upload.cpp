// The upload pipeline against a fast endpoint (bench/support/upload_sink.hpp, in a forked child:
// it answers the upload routes from memory and only checksums the chunk bodies) and a real
// database file, each figure next to a reference made in the same run, and every round's bytes
// checked at the endpoint against the source file:
// - the endpoint itself: curl's chunk requests of 1 GiB to it against the same requests to nginx,
//   which reads and discards their bodies (when nginx is installed);
// - the hashing step over a 1 GiB staged copy, warm and with its pages dropped, against sha384sum
//   and against `openssl dgst -sha384` (the same digest code as ours, the floor of a serial hash);
// - 1 GiB through session creation, the chunk stage and completion at concurrency 1 and 4, against
//   curl sending the same requests (chunk files and digests made untimed), with the peak resident
//   memory above the start for 64 MiB and 1 GiB;
// - the processor from insertion to the row gone: the 1 GiB file at concurrency 1 and 4, against
//   curl making the same requests (create, chunk, complete, addfile), and also against the file's
//   digest by `openssl dgst` followed by curl, as the session request names the whole file's digest
//   before any chunk can go;
// - 1,000 new files of 64 KiB in one folder (each with its temporary row, as a file made locally),
//   at concurrency 4, against curl making the same requests four at a time: once to the fast
//   endpoint, and once to a second one that holds every answer 20 ms, where each request costs a
//   round trip as across a network.
// Each figure is taken in QUILTA_BENCH_ROUNDS rounds (default 3), ours and the reference's in turn;
// the medians are printed, and each ratio is the median of the rounds' ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logging_pipeline.hpp"
#include "bench/support/child_service.hpp"
#include "bench/support/memory.hpp"
#include "bench/support/nginx.hpp"
#include "bench/support/process.hpp"
#include "bench/support/upload_sink.hpp"
#include "db/database.hpp"
#include "db/helpers/upload_job.hpp"
#include "db/transaction.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"
#include "upload/chunks.hpp"
#include "upload/insert.hpp"
#include "upload/processor.hpp"
#include "upload/steps.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quilta;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kChunk = 5u << 20;  // the chunk size the endpoint asks for
constexpr std::uint64_t kBig = 1ull << 30;
constexpr int kSmallFiles = 1000;
constexpr std::uint64_t kSmall = 64u << 10;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The machine's load averages over 1, 5 and 15 minutes: on a shared machine a figure means
// little without them.
std::string load_averages() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

constexpr std::chrono::milliseconds kAnswerDelay{20};

std::vector<pid_t> sink_pids;

// Ends the run, the endpoints' children with it.
void die(const std::string& what) {
    std::fprintf(stderr, "bench_upload: %s\n", what.c_str());
    for (const pid_t pid : sink_pids) ::kill(pid, SIGKILL);
    std::exit(1);
}

std::string base_url;

bool write_random(const fs::path& path, std::uint64_t size) {
    return bench::run_quietly({"sh", "-c", "head -c " + std::to_string(size) + " /dev/urandom > '" + path.string() + "'"});
}

void drop_pages(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

std::string file_sha384(const fs::path& path) {
    auto h = state::hash_local_file(path, "sha384");
    if (!h) die("hash of " + path.string() + ": " + h.error());
    return *h;
}

// The reference client: curl with a config file of transfers, `parallel` of them at once.
bool curl_transfers(const fs::path& config, int parallel) {
    return bench::run_quietly({"curl", "-sS", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", std::to_string(parallel), "-K", config.string()});
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// One transfer's address and headers; every transfer after the first starts with `next`.
void transfer_head(std::ostream& out, const std::string& path, const fs::path& output, const std::string& base = base_url) {
    if (out.tellp() > 0) out << "next\n";
    out << "url = " << quoted(base + path) << "\n"
        << "header = \"Authorization: Bearer tok\"\nheader = \"Accept: application/json\"\n"
        << "output = " << quoted(output.string()) << "\n";
}

struct CurlFile {
    fs::path path;
    std::uint64_t size = 0;
    std::string sha384;
    std::vector<std::pair<fs::path, std::string>> chunks;  // file, digest
};

// Cut into the pipeline's chunks, with their digests: the reference's untimed preparation.
CurlFile prepare_for_curl(const fs::path& source, const fs::path& dir) {
    CurlFile f{source, fs::file_size(source), file_sha384(source), {}};
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buffer(kChunk);
    for (int order = 1; in; ++order) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const auto chunk = dir / (source.filename().string() + ".c" + std::to_string(order));
        std::ofstream(chunk, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(got));
        f.chunks.emplace_back(chunk, file_sha384(chunk));
    }
    return f;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the endpoint placed since the last look: name -> (size, checksum).
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sink_placed() {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    FILE* p = ::popen(("curl -sS --fail '" + base_url + "_sink/placed'").c_str(), "r");
    if (!p) die("cannot ask the endpoint what it placed");
    char name[512];
    unsigned long long size = 0, sum = 0;
    while (std::fscanf(p, "%511s %llu %llu", name, &size, &sum) == 3) out[name] = {size, sum};
    if (::pclose(p) != 0) die("the endpoint did not say what it placed");
    return out;
}

// Every (name at the endpoint, source file) pair arrived whole, by checksum.
void verify_placed(const std::vector<std::pair<std::string, fs::path>>& expected, const char* round) {
    static std::map<fs::path, std::pair<std::uint64_t, std::uint64_t>> sums;
    const auto placed = sink_placed();
    for (const auto& [name, source] : expected) {
        auto known = sums.find(source);
        if (known == sums.end()) {
            std::uint64_t size = 0;
            const auto sum = bench::file_fast_sum(source.string(), kChunk, size);
            known = sums.emplace(source, std::pair{size, sum}).first;
        }
        auto it = placed.find(name);
        if (it == placed.end() || it->second != known->second)
            die(std::string(round) + ": the endpoint did not receive the exact bytes of " + name);
    }
}

// The chunk requests of one file in `session`.
void chunk_transfers(std::ostream& cfg, const CurlFile& file, const std::string& session, const std::string& base) {
    for (std::size_t k = 0; k < file.chunks.size(); ++k) {
        transfer_head(cfg, "v1.0/upload/" + session + "/chunk/", "/dev/null", base);
        cfg << "form = " << quoted("size=" + std::to_string(fs::file_size(file.chunks[k].first))) << "\n"
            << "form = " << quoted("hash=" + file.chunks[k].second) << "\n"
            << "form = \"hash_algo=sha384\"\n"
            << "form = " << quoted("order=" + std::to_string(k + 1)) << "\n"
            << "form = " << quoted("chunk=@" + file.chunks[k].first.string() + ";filename=chunk") << "\n";
    }
}

// Only the chunk requests of one file, to the endpoint at `base`.
bool curl_chunks(const CurlFile& file, const std::string& session, int parallel, const fs::path& dir, const std::string& base) {
    const auto chunks = dir / "endpoint.cfg";
    {
        std::ofstream cfg(chunks);
        chunk_transfers(cfg, file, session, base);
    }
    return curl_transfers(chunks, parallel);
}

// Creates (in one curl run), then every chunk, then the completions and, with `place`, the addfile
// of each file: the requests the pipeline makes, in the same order of dependence.
bool curl_upload(const std::vector<CurlFile>& files, int parallel, bool place, const fs::path& dir) {
    const auto creates = dir / "creates.cfg";
    {
        std::ofstream cfg(creates);
        for (std::size_t i = 0; i < files.size(); ++i) {
            transfer_head(cfg, "v1.0/upload", dir / ("created." + std::to_string(i)));
            cfg << "data = " << quoted("size=" + std::to_string(files[i].size) + "&name=" + files[i].path.filename().string() +
                                       "&hash=" + files[i].sha384 + "&hash_algo=sha384")
                << "\n";
        }
    }
    if (!curl_transfers(creates, parallel)) return false;
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto j = nlohmann::json::parse(read_text(dir / ("created." + std::to_string(i))), nullptr, false);
        if (!j.is_object() || !j.contains("id")) return false;
        sessions.push_back(j["id"].get<std::string>());
    }
    const auto chunks = dir / "chunks.cfg";
    {
        std::ofstream cfg(chunks);
        for (std::size_t i = 0; i < files.size(); ++i) chunk_transfers(cfg, files[i], sessions[i], base_url);
    }
    if (!curl_transfers(chunks, parallel)) return false;
    const auto completes = dir / "completes.cfg";
    {
        std::ofstream cfg(completes);
        for (const auto& s : sessions) {
            transfer_head(cfg, "v1.0/upload/" + s + "/complete/", "/dev/null");
            cfg << "data = \"\"\n";  // a POST with Content-Length 0, as the client sends it
        }
    }
    if (!curl_transfers(completes, parallel)) return false;
    if (!place) return true;
    const auto adds = dir / "adds.cfg";
    {
        std::ofstream cfg(adds);
        for (std::size_t i = 0; i < files.size(); ++i) {
            transfer_head(cfg, "v1.0/workspace/W1/storage/root/addfile/", "/dev/null");
            cfg << "data-urlencode = " << quoted("name=curl-" + files[i].path.filename().string()) << "\n"
                << "data-urlencode = "
                << quoted("from={\\\"type\\\":\\\"upload\\\",\\\"upload\\\":{\\\"id\\\":\\\"" + sessions[i] + "\\\"}}") << "\n";
        }
    }
    return curl_transfers(adds, parallel);
}

// Times of the rounds of one figure, ours and the reference's.
struct Rounds {
    std::vector<double> ours, ref;
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double median_ours() const { return median(ours); }
    double median_ref() const { return median(ref); }
    // Reference time / ours, round by round: a throughput ratio.
    double median_ratio() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size() && i < ref.size(); ++i) r.push_back(ref[i] / ours[i]);
        return median(r);
    }
    // The lowest and highest of the rounds' own ratios of our time to the reference's.
    std::pair<double, double> ratio_range() const {
        std::pair<double, double> out{0, 0};
        for (std::size_t i = 0; i < ours.size() && i < ref.size(); ++i) {
            const double q = ours[i] / ref[i];
            out = i == 0 ? std::pair{q, q} : std::pair{std::min(out.first, q), std::max(out.second, q)};
        }
        return out;
    }
};

struct World {
    fs::path dir;
    std::optional<db::DbPool> pool;
    std::shared_ptr<state::AppState> state;
    upload::UploadProcessor processor;

    db::DbConnection conn() {
        auto c = state->get_db_connection();
        if (!c) die("no database connection");
        return std::move(*c);
    }
    long long rows() {
        auto c = conn();
        SQLite::Statement q(c.db(), "SELECT COUNT(*) FROM upload_jobs");
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
    // A staged copy queued a minute ago (past the debounce), at the top of W1.
    std::int32_t queue(const fs::path& staged, const std::string& name) {
        auto c = conn();
        const upload::UploadTarget target{upload::UploadTarget::AddToWorkspace{"W1", "root"}};
        auto inserted = upload::insert_upload_job(c, name, staged.string(), target, std::nullopt, db::wall_now() - 60s);
        if (!inserted || !*inserted) die("insert of " + name);
        SQLite::Statement q(c.db(), "SELECT MAX(id) FROM upload_jobs");
        q.executeStep();
        return q.getColumn(0).getInt();
    }
    // A file made locally: its row under its temporary id (the staged copy's stem) and its job in
    // one transaction, as the watch records one; the placement gives the row its server id.
    void queue_new_file(const fs::path& staged, const std::string& name) {
        auto c = conn();
        const std::string temp_id = staged.stem().string();
        auto done = db::run_immediate_transaction(c, [&](db::DbConnection& t) -> VoidResult {
            SQLite::Statement row(t.db(),
                                  "INSERT INTO workspace_files (file_id, workspace_id, refreshed, name, parent, version, created, "
                                  "modified, size, hash, hash_algo, mimetype, mimecategory, restricted, dmca, locked) VALUES "
                                  "(?, 'W1', 'r', ?, 'root', 'v', 'c', 'm', 0, '', '', 'x', 'x', 0, 0, 0)");
            row.bind(1, temp_id);
            row.bind(2, name);
            row.exec();
            const upload::UploadTarget target{upload::UploadTarget::AddToWorkspace{"W1", "root"}};
            auto inserted = upload::insert_upload_job(t, name, staged.string(), target, std::nullopt, db::wall_now() - 60s);
            if (!inserted) return tl::unexpected(inserted.error());
            if (!*inserted) return fail("skipped");
            return {};
        });
        if (!done) die("insert of " + name + ": " + done.error().message);
    }
    long long resolved_rows() {
        auto c = conn();
        SQLite::Statement q(c.db(), "SELECT COUNT(*) FROM workspace_files WHERE file_id LIKE 'temp_%' AND server_file_id IS NOT NULL");
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
    db::UploadJob job(std::int32_t id) {
        auto c = conn();
        auto j = db::load_upload_job_by_id(c, id);
        if (!j) die("job " + std::to_string(id));
        return *j;
    }
    void concurrency(std::uint32_t n) {
        processor.concurrency->store(n);
        processor.slots->apply_configured();
    }
};

std::string state_of(World& w, std::int32_t id) { return w.job(id).state_json; }

// With QUILTA_BENCH_PERF_CTL naming the control fifo of `perf record --control fifo:... -D -1`,
// the profile covers the timed parts of our rounds only.
void perf_control(const char* command) {
    const char* fifo = std::getenv("QUILTA_BENCH_PERF_CTL");
    if (!fifo) return;
    if (FILE* f = std::fopen(fifo, "w")) {
        std::fprintf(f, "%s\n", command);
        std::fclose(f);
    }
}

// Pending and hashing, untimed; then creation, the chunk stage and completion, timed, with the
// peak resident memory above the start of the timed part.
double steps_upload(World& w, const fs::path& staged, std::uint32_t concurrency, long& peak_above_kib) {
    w.concurrency(concurrency);
    const auto id = w.queue(staged, staged.filename().string());
    if (!rt::block_on(upload::run_pending_step(w.processor, w.job(id)))) die("pending step");
    if (!rt::block_on(upload::run_hashing_step(w.processor, w.job(id)))) die("hashing step");
    bench::reset_peak_rss();
    const long start_rss = bench::current_rss_kib();
    perf_control("enable");
    const auto start = Clock::now();
    if (!rt::block_on(upload::run_create_session_step(w.processor, w.job(id)))) die("create step");
    rt::CancellationToken token;
    for (int pass = 0; pass < 8 && state_of(w, id) != R"("Finishing")"; ++pass)
        if (auto sent = rt::block_on(upload::run_chunk_stage(w.processor, w.job(id), token)); !sent) die("chunk stage: " + sent.error().text());
    if (state_of(w, id) != R"("Finishing")") die("chunks not all sent: " + state_of(w, id));
    auto done = rt::block_on(api::upload_complete("tok", *w.job(id).api_session_id));
    if (!done) die("complete: " + done.error().text());
    const double s = seconds_since(start);
    perf_control("disable");
    peak_above_kib = bench::peak_rss_since_reset_kib() - start_rss;
    auto c = w.conn();
    (void)db::delete_upload_job_row(c, id);
    return s;
}

// The processor's own loop from the rows inserted to the last one gone.
double processor_drain(World& w) {
    rt::CancellationToken token;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    perf_control("enable");
    const auto start = Clock::now();
    rt::spawn_detached(rt::Runtime::global().executor(),
                       [](upload::UploadProcessor p, rt::CancellationToken t, std::shared_ptr<std::atomic<bool>> ended) -> rt::Task<void> {
                           co_await p.run(t);
                           ended->store(true);
                       }(w.processor, token, ended),
                       "bench upload processor");
    w.processor.wake->notify();
    while (w.rows() > 0) std::this_thread::sleep_for(2ms);
    const double s = seconds_since(start);
    perf_control("disable");
    token.cancel();
    w.processor.wake->notify();
    while (!ended->load()) std::this_thread::sleep_for(2ms);
    return s;
}

// A copy the processor may consume: its staged file is removed once placed.
fs::path staged_copy(const fs::path& source, const fs::path& dir, const std::string& name) {
    const auto copy = dir / name;
    std::error_code ec;
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) die("copy: " + ec.message());
    return copy;
}

}  // namespace

int main(int argc, char** argv) {
    // Sections by name ("endpoint", "hash", "steps", "processor", "small", or of the small files
    // one endpoint only: "small-fast", "small-delayed"), for a profile of one; all by default.
    const auto wanted = [&](const char* section) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]) == section) return true;
        return false;
    };
    // Rounds of each figure, ours and the reference's taken in turn: the medians are printed,
    // and the ratio is the median of the rounds' own ratios.
    const char* rounds_env = std::getenv("QUILTA_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
    int port = 0, delayed_port = 0;
    sink_pids.push_back(bench::start_child_sink(kChunk, port));
    sink_pids.push_back(bench::start_child_sink(kChunk, delayed_port, kAnswerDelay));
    // QUILTA_BENCH_LOG: a filter ("quilta_desktop=debug") for a log on the console, for a timeline of the jobs.
    if (const char* filter = std::getenv("QUILTA_BENCH_LOG")) {
        quilta::log::detail::set_outputs({quilta::log::detail::console_output()});
        quilta::log::detail::filter_slot()->replace(quilta::log::detail::Filter::parse(filter));
    } else {
        quilta::log::detail::set_outputs({});
    }
    const std::string fast_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string delayed_url = "http://127.0.0.1:" + std::to_string(delayed_port) + "/";
    // The client of each endpoint, kept for the whole run; the one in use is installed.
    std::map<std::string, std::shared_ptr<api::ApiContext>> clients;
    const auto use_endpoint = [&](const std::string& url) {
        base_url = url;
        auto& client = clients[url];
        if (!client) {
            api::ApiConfig config;
            config.api_base_url = config.web_base_url = url;
            client = std::make_shared<api::ApiContext>(config, rt::Clock::system());
        }
        api::install_api_context(client);
    };
    use_endpoint(fast_url);

    World w;
    w.dir = bench::make_temp_folder("quilta-bench-upload");
    if (w.dir.empty()) die("no temp folder");
    // QUILTA_BENCH_DB_DIR: a folder for the database instead, to see what a disk's syncs add.
    const char* db_dir_env = std::getenv("QUILTA_BENCH_DB_DIR");
    const fs::path db_dir = db_dir_env ? fs::path(db_dir_env) : fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : w.dir;
    const auto db_path = db_dir / ("quilta-bench-upload-" + std::to_string(::getpid()) + ".db");
    auto opened = db::init_database(db_path);
    if (!opened) die("database");
    w.pool.emplace(std::move(*opened));
    w.state = std::make_shared<state::AppState>(rt::Clock::system(), 4);
    w.state->set_db_pool(*w.pool);
    w.state->replace_auth_session_if_unchanged(std::nullopt, state::AuthSession{"tok", {}, "u", "u@example.com", "r"});
    w.state->connectivity->online.store(true);
    upload::UploadServices services;
    services.enqueue_delete = [](db::DbConnection&, std::string_view, std::string_view, std::string_view, std::string_view) -> VoidResult {
        return {};
    };
    services.reconcile_placement = [](db::DbConnection&, std::string_view, std::string_view, std::string_view, std::string_view,
                                      std::string_view, std::string_view) -> VoidResult { return {}; };
    services.notify_full_resync = [] {};
    services.complete_placeholder = [](std::string, upload::CompletionKind) {};
    services.refresh_org_credits = [](std::string) -> rt::Task<void> { co_return; };
    w.processor = upload::make_upload_processor({w.state, {}, services});

    const auto big = w.dir / "big.bin";
    const auto medium = w.dir / "medium.bin";
    const bool big_files = wanted("hash") || wanted("endpoint") || wanted("steps") || wanted("processor");
    if (big_files && (!write_random(big, kBig) || !write_random(medium, 64u << 20))) die("source files");

    // 1. The hashing step's digest against sha384sum and openssl, warm, then with the pages dropped.
    std::printf("upload benchmarks (fast endpoint in a child process, database in %s)\n", db_dir.c_str());
    for (const bool cold : {false, true}) {
        if (!wanted("hash")) break;
        bool ok = true;
        if (cold) drop_pages(big);
        const double ref = bench::seconds_of([&] { return bench::run_quietly({"sha384sum", big.string()}); }, ok);
        if (cold) drop_pages(big);
        const double floor = bench::seconds_of([&] { return bench::run_quietly({"openssl", "dgst", "-sha384", big.string()}); }, ok);
        if (cold) drop_pages(big);
        const auto id = w.queue(big, "hash.bin");
        (void)rt::block_on(upload::run_pending_step(w.processor, w.job(id)));
        const double ours = bench::seconds_of([&] { return bool(rt::block_on(upload::run_hashing_step(w.processor, w.job(id)))); }, ok);
        if (!ok || w.job(id).file_hash != file_sha384(big)) die("hashing step did not hash the copy");
        auto c = w.conn();
        (void)db::delete_upload_job_row(c, id);
        std::printf("  hashing step, 1 GiB %-5s  ours %6.2f s  sha384sum %6.2f s  ratio %.2f (aim: at most 1.10)"
                    "  openssl dgst %6.2f s  ratio %.2f\n",
                    cold ? "cold" : "warm", ours, ref, ours / ref, floor, ours / floor);
    }

    // 2. Creation, chunks and completion against curl, at concurrency 1 and 4.
    const auto curl_dir = w.dir / "curl";
    fs::create_directories(curl_dir);
    const auto big_for_curl = big_files ? prepare_for_curl(big, curl_dir) : CurlFile{};
    if (wanted("endpoint")) {
        // The sink against nginx reading and discarding the same chunk requests: the endpoint
        // is as fast as a static server, so the figures below are not the sink's.
        std::string why;
        auto nginx = bench::Nginx::start_discarding(w.dir / "nginx", R"({"result":true})", why);
        if (!nginx) {
            std::printf("  endpoint check skipped: %s\n", why.c_str());
        } else {
            auto session = rt::block_on(api::create_upload_session("tok", kBig, "endpoint.bin", big_for_curl.sha384, "sha384", std::nullopt));
            if (!session) die("endpoint session: " + session.error().text());
            Rounds r;
            for (int i = 0; i < rounds; ++i) {
                bool ok = true;
                r.ref.push_back(bench::seconds_of([&] { return curl_chunks(big_for_curl, session->id, 1, curl_dir, nginx->base_url()); }, ok));
                r.ours.push_back(bench::seconds_of([&] { return curl_chunks(big_for_curl, session->id, 1, curl_dir, base_url); }, ok));
                if (!ok) die("curl chunk requests");
            }
            std::printf("  endpoint: curl's 1 GiB of chunk requests, one at a time: sink %6.2f s  nginx discarding %6.2f s"
                        "  sink/nginx time %.2f\n",
                        r.median_ours(), r.median_ref(), r.median_ours() / r.median_ref());
        }
    }
    for (const int c : {1, 4}) {
        if (!wanted("steps")) break;
        Rounds r;
        long peak = 0;
        for (int i = 0; i < rounds; ++i) {
            bool ok = true;
            r.ref.push_back(bench::seconds_of([&] { return curl_upload({big_for_curl}, c, false, curl_dir); }, ok));
            if (!ok) die("curl upload");
            verify_placed({{"big.bin", big}}, "curl, create+chunks+complete");
            long round_peak = 0;
            r.ours.push_back(steps_upload(w, big, static_cast<std::uint32_t>(c), round_peak));
            peak = std::max(peak, round_peak);
            verify_placed({{"big.bin", big}}, "ours, create+chunks+complete");
        }
        std::printf("  1 GiB create+chunks+complete, concurrency %d: ours %6.2f s (%.0f MiB/s)  curl %6.2f s (%.0f MiB/s)"
                    "  throughput ratio %.2f (aim: at least 0.9)\n",
                    c, r.median_ours(), 1024 / r.median_ours(), r.median_ref(), 1024 / r.median_ref(), r.median_ratio());
        std::printf("    peak resident memory above the start: %ld KiB (aim: at most 2 x concurrency x chunk = %llu KiB)\n", peak,
                    2ull * static_cast<unsigned long long>(c) * kChunk / 1024);
    }
    long medium_peak = 0, big_peak = 0;
    if (wanted("steps")) {
        (void)steps_upload(w, medium, 4, medium_peak);
        (void)steps_upload(w, big, 4, big_peak);
        verify_placed({{"medium.bin", medium}, {"big.bin", big}}, "ours, memory rounds");
        std::printf("  peak above the start at concurrency 4: 64 MiB %ld KiB, 1 GiB %ld KiB (aim: equal within one chunk, %llu KiB)\n",
                    medium_peak, big_peak, static_cast<unsigned long long>(kChunk / 1024));
    }

    // 3. The processor from insertion to the row gone.
    for (const int c : {1, 4}) {
        if (!wanted("processor")) break;
        w.concurrency(static_cast<std::uint32_t>(c));
        Rounds r, with_digest;
        for (int i = 0; i < rounds; ++i) {
            bool ok = true;
            const double ref = bench::seconds_of([&] { return curl_upload({big_for_curl}, c, true, curl_dir); }, ok);
            if (!ok) die("curl placement");
            verify_placed({{"big.bin", big}}, "curl, processor");
            const double digest = bench::seconds_of([&] { return bench::run_quietly({"openssl", "dgst", "-sha384", big.string()}); }, ok);
            (void)w.queue(staged_copy(big, w.dir, "placed.bin"), "placed.bin");
            const double ours = processor_drain(w);
            verify_placed({{"placed.bin", big}}, "ours, processor");
            r.ref.push_back(ref), r.ours.push_back(ours);
            with_digest.ref.push_back(digest + ref), with_digest.ours.push_back(ours);
        }
        std::printf("  1 GiB through the processor, insertion to row gone, concurrency %d: ours %6.2f s  curl %6.2f s"
                    "  throughput ratio %.2f (aim: at least 0.9)  digest+curl %6.2f s  ratio %.2f\n",
                    c, r.median_ours(), r.median_ref(), r.median_ratio(), with_digest.median_ref(), with_digest.median_ratio());
    }
    w.concurrency(4);
    const bool small_fast = wanted("small") || wanted("small-fast"), small_delayed = wanted("small") || wanted("small-delayed");
    if (small_fast || small_delayed) {
        const auto small_dir = w.dir / "small";
        fs::create_directories(small_dir);
        std::vector<CurlFile> small_for_curl;
        std::vector<fs::path> sources;
        std::vector<std::pair<std::string, fs::path>> curl_names, our_names;
        for (int i = 0; i < kSmallFiles; ++i) {
            const auto p = small_dir / ("f" + std::to_string(i) + ".bin");
            if (!write_random(p, kSmall)) die("small file");
            sources.push_back(p);
            small_for_curl.push_back(prepare_for_curl(p, curl_dir));
            curl_names.emplace_back(p.filename().string(), p);
            our_names.emplace_back("s" + std::to_string(i) + ".bin", p);
        }
        struct Endpoint {
            bool wanted;
            const std::string& url;
            const char* what;
        };
        for (const Endpoint& e : {Endpoint{small_fast, fast_url, "fast endpoint"},
                                  Endpoint{small_delayed, delayed_url, "every answer 20 ms later"}}) {
            if (!e.wanted) continue;
            use_endpoint(e.url);
            const std::string load_before = load_averages();
            Rounds r;
            for (int round = 0; round < rounds; ++round) {
                bool ok = true;
                r.ref.push_back(bench::seconds_of([&] { return curl_upload(small_for_curl, 4, true, curl_dir); }, ok));
                if (!ok) die("curl small files");
                verify_placed(curl_names, "curl, small files");
                for (int i = 0; i < kSmallFiles; ++i)
                    w.queue_new_file(staged_copy(sources[static_cast<std::size_t>(i)], small_dir, "temp_s" + std::to_string(i) + ".tmp"),
                                     "s" + std::to_string(i) + ".bin");
                r.ours.push_back(processor_drain(w));
                verify_placed(our_names, "ours, small files");
                if (w.resolved_rows() != kSmallFiles) die("ours, small files: a placed file's row did not take its server id");
                auto c = w.conn();
                (void)c.exec("DELETE FROM workspace_files");
            }
            const auto [low, high] = r.ratio_range();
            std::printf("  %d new files of 64 KiB in one folder through the processor, concurrency 4, %s: ours %6.2f s  curl %6.2f s"
                        "  ratio ours/curl %.2f (rounds %.2f-%.2f; aim: at most 1.3; load %s before, %s after)\n",
                        kSmallFiles, e.what, r.median_ours(), r.median_ref(), 1 / r.median_ratio(), low, high, load_before.c_str(),
                        load_averages().c_str());
        }
        use_endpoint(fast_url);
    }

    w.processor = {};
    w.state.reset();
    w.pool.reset();
    std::error_code ec;
    fs::remove_all(w.dir, ec);
    fs::remove(db_path, ec);
    for (const pid_t pid : sink_pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
