// The engine of one history, wired as the program wires it after a sign-in: the Cloud Files layer
// and the provider with the local watch, the sync cycle with its long polls, events poll and
// dirty worker, the mutation queue and the upload pipeline, against the fake service over HTTP.
// Everything runs on one manual clock; a driver moves it to the next deadline whenever nothing
// is on the wire and the work it waits for is not done, so no step waits for real intervals.
// The home (database, backing store, staged copies) outlives the engine: `stop` and `start`
// are a restart, `kill_child` one whose last moments ran in a process killed with SIGKILL.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/random_histories/local_files.hpp"
#include "tests/random_histories/model.hpp"

namespace quilta::fake {
class FakeService;
struct StorageEndpoints;
struct StorageNode;
struct AccountEndpoints;
struct UploadEndpoints;
}  // namespace quilta::fake

namespace quilta::histories {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// How often each kind of step and fault ran, for the long runs' account.
struct Counters {
    std::map<std::string, std::uint64_t> steps;    // by op, played
    std::map<std::string, std::uint64_t> skipped;  // by op, whose target was not there
    std::map<std::string, std::uint64_t> faults;        // "5xx list": requests answered with the fault
    std::map<std::string, std::uint64_t> faults_armed;  // requests the fault steps asked for
};

class World {
public:
    struct Options {
        bool fuse = false;
        std::filesystem::path child;  // the program killed by `kill_child`
    };
    explicit World(Options options);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The account before the first start: a workspace folder "Acme/<name>" per workspace.
    void add_workspace(int ws);
    static std::string workspace_id(int ws) { return "W" + std::to_string(ws); }
    fake::FakeService& service() { return *fake_; }
    fake::StorageEndpoints& storage() { return *storage_; }
    // The fake's node at a workspace path, under the storage lock; null when none.
    const fake::StorageNode* node_at(int ws, const std::string& path);
    std::string node_path(int ws, const std::string& id);  // "" for the top

    void start();
    void stop();
    // The engine stops, a child process runs the queue and the pipeline on the same home until
    // it has sent `requests` requests, and is killed with SIGKILL; then the engine starts again.
    void kill_child(std::size_t requests);

    LocalFiles& local() { return *local_; }
    std::filesystem::path local_path(int ws, const std::string& path) const;
    // The file's bytes read straight from the backing store, when they are on disk there.
    std::optional<std::string> backing_bytes(int ws, const std::string& path);
    // The service's bytes of the item the local placeholder stands for (a file never read here).
    std::optional<std::string> service_bytes_behind(int ws, const std::string& path);
    // The bytes of every file the service holds below the folder at this path and below the
    // folder the local placeholder there stands for: what a delete of the local folder may take.
    std::vector<std::string> service_bytes_below(int ws, const std::string& path);

    // Engine steps. Each runs until its work is done or only waits for a held answer.
    void cycle();
    void targeted(int ws);
    void folder_listing(int ws, const std::string& path);
    void events();
    void long_poll();
    void queue(int turns);
    void uploads(bool until_still = false);  // one dispatch pass, or passes until one changes nothing
    void advance(Duration d);
    void release();
    // The next `count` requests of `target` answer with fault `kind` (5xx, 429, cut, reset, slow, lost).
    bool arm(const std::string& kind, const std::string& target, int count, int cooldown_secs);

    // Lifts every fault and runs the engine until nothing is left to do; false (with what was
    // left) when that does not happen within a bounded number of rounds.
    bool quiet(std::string& left);
    Tree service_tree();
    Tree local_tree();  // reads every local file, through the front as a program would
    std::map<std::string, std::int64_t> local_outline();  // item -> size (-1: a folder), no file read
    // What the backing store holds (items of folders already listed here), read behind the layer
    // so that nothing is raised; and the service's items with their node ids.
    std::set<std::string> backing_items();
    std::map<std::string, std::string> service_ids();
    // Jobs failed for good without being listed with a reason, and the engine's own account of
    // what it holds, for a failure's report.
    std::vector<std::string> unlisted_failures();
    std::string engine_state();

    Counters& counters() { return counters_; }
    // What a stop could not end, for the history's findings.
    std::string take_stuck();
    std::size_t requests_seen() const;

private:
    struct Engine;
    struct Home;
    bool busy();
    // Moves the clock on while nothing is on the wire until `done`, or until only held answers
    // are left; false when neither came within a generous real-time guard.
    bool drive(const std::function<bool()>& done, Duration virtual_limit = std::chrono::hours(2));
    // Waits in real time for `done`, moving the clock on whenever nothing is on the wire: for
    // what must end before the engine's parts go.
    bool wait_real(const std::function<bool()>& done);
    void run_detached(std::string name, std::function<void(std::shared_ptr<std::atomic<bool>>)> spawn);
    bool work_left(std::string& what);
    void count_faults();
    struct Armed {
        std::string pattern;
        std::size_t from;  // the request log's length when it was armed
        int count;
        std::string name;
    };
    std::vector<Armed> armed_;

    Options options_;
    std::unique_ptr<Home> home_;
    std::unique_ptr<fake::FakeService> fake_;
    std::shared_ptr<fake::StorageEndpoints> storage_;
    std::shared_ptr<fake::AccountEndpoints> account_;
    std::shared_ptr<fake::UploadEndpoints> uploads_;
    std::shared_ptr<void> feed_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<LocalFiles> local_;
    std::vector<std::shared_ptr<std::atomic<bool>>> running_;
    Counters counters_;
    std::vector<int> workspaces_;
    std::string stuck_;
};

}  // namespace quilta::histories
