/*
 * Runs the sync engine in this process against a fake service, a private home directory and a
 * hand-driven clock, so a history can act on both sides and compare both trees. The home and the
 * service outlive each engine: start() builds an Engine over them, stop() takes it down, and
 * kill_child() lets another process work on the database in between. Actions spawn a task and go
 * through drive(), which moves the clock only while nothing is on the wire. arm() sets faults;
 * quiet() lifts them and runs rounds until no work is left and both trees stand still.
 */
#include "tests/random_histories/world.hpp"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "app/upload_link.hpp"
#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "cloud_filter/quarantine.hpp"
#include "db/database.hpp"
#include "local/watcher.hpp"
#include "mutations/processor.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/local_changes.hpp"
#include "placeholders/local_fs.hpp"
#include "platform/cloudfiles/layer.hpp"
#include "quilta/api/context.hpp"
#include "quilta/api/http_client.hpp"
#include "quilta/storage/download_cache.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "stored/notify.hpp"
#include "sync/api.hpp"
#include "sync/dirty/worker.hpp"
#include "sync/local_sweep.hpp"
#include "sync/mod.hpp"
#include "sync/node_sync/sweep.hpp"
#include "sync/reconcile_placeholders.hpp"
#include "sync/remote_changes.hpp"
#include "sync/targeted.hpp"
#include "tests/random_histories/history.hpp"
#include "tests/support/db_rows.hpp"
#include "tests/support/fake_service/change_feed.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "tests/support/quick_fast_path.hpp"
#include "upload/recovery.hpp"
#include "upload/scheduler.hpp"

namespace quilta::histories {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The workspace number is the index, so 2 is Research. add_workspace() gives the service the same
// name that local_path() uses for the folder, and the two have to agree for a local path to lead
// to its workspace.
const char* const kWorkspaceNames[] = {"", "Design", "Research"};
// The long polls the service holds are not work on the wire: they wait for a change.
const std::vector<std::string> kHeldByDesign = {"v1.0/activity/poll/"};

// The path patterns of each kind of request a fault can hit.
const std::map<std::string, std::string> kTargets = {
    {"list", "v1.0/workspace/{}/storage/{}/list"},
    {"details", "v1.0/workspace/{}/storage/{}/details/"},
    {"read", "v1.0/workspace/{}/storage/{}/read"},
    {"createfolder", "v1.0/workspace/{}/storage/{}/createfolder"},
    {"rename", "v1.0/workspace/{}/storage/{}/update"},
    {"move", "v1.0/workspace/{}/storage/{}/move"},
    {"addfile", "v1.0/workspace/{}/storage/{}/addfile/"},
    {"replace", "v1.0/workspace/{}/storage/{}/update/"},
    {"delete", "v1.0/workspace/{}/storage/{}/delete"},
    {"transfer", "v1.0/workspace/{}/storage/{}/transfer"},
    {"session", "v1.0/upload"},
    {"chunk", "v1.0/upload/{}/chunk/"},
    {"complete", "v1.0/upload/{}/complete/"},
    {"events", "v1.0/events/search/"},
    {"activity", "v1.0/activity/poll/{}/"},
};

// An item the service now has: its placeholder is marked in sync, off the runtime's workers, as
// the program does it.
void post_completion(std::shared_ptr<state::AppState> state, std::string local_id, cloud_filter::CompletionKind kind) {
    // The job holds its own share of the state, so a completion still queued when the engine drops
    // its share does not touch freed memory.
    rt::BlockingPool::global().post([state = std::move(state), id = std::move(local_id), kind] {
        local::handle_placeholder_completion(cloud_filter::ProviderApp{state, nullptr}, cloud_filter::PlaceholderCompletion{id, kind});
    });
}

// Turns the sweep into a task without a result, the shape the local_redispatch service returns.
// The state is held by reference across the await, so the caller has to keep it alive until the
// sweep ends.
rt::Task<void> sweep_local_items(state::AppState& st, sync::LocalSweepHooks hooks) {
    auto sweep = sync::run_local_sweep(st, std::move(hooks));
    (void)co_await std::move(sweep);
}

// A batch the world's applier passes over: once it is applied, every batch handed in before it is.
const cloud_filter::PlaceholderOp& applier_barrier() {
    // The applier set in start() knows this op by equality, and only when it is alone in its
    // batch. Its path should stay one that no real operation would carry, or that operation would
    // be passed over as well.
    static const cloud_filter::PlaceholderOp op = cloud_filter::DeleteOp{"/applier barrier of the random histories"};
    return op;
}

// Each process-wide queue of the provider starts empty, as in a new process.
void clear_process_queues() {
    // The latest possible time is passed as the moment to judge by, so that no deferred op stays
    // behind for being due later. Each one taken out also gives up its quarantine, which would
    // otherwise reach into the next engine in this process.
    for (auto& op : cloud_filter::take_ready_deferred_ops(rt::Clock::Mono::max())) cloud_filter::clear_materialised_quarantine(op);
    for (const auto& e : cloud_filter::quarantine_snapshot()) cloud_filter::clear_quarantined_path(e.path);
    cloud_filter::lock_in_sync_retry_queue()->clear();
    local::prune_path_locks();
}

// A pool that gives no connection comes back as one row of text rather than as an empty result.
// work_left() then reports that row as work, so a database that cannot be read does not pass for a
// quiet one.
std::vector<std::string> query(db::DbPool& pool, const std::string& sql) {
    auto c = pool.get();
    if (!c) return {"<no connection: " + c.error().message + ">"};
    return quilta::testing::rows_of(c->db(), sql);
}

}  // namespace

namespace {

// A database with every migration applied, made once per process: each history's first start
// opens a copy, which is what a new user's first start would leave.
struct MigratedTemplate {
    MigratedTemplate() {
        // mkdtemp writes the final name over the X's in place, so it needs a buffer it may change.
        std::string tmpl = (fs::temp_directory_path() / "quilta-history-db-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        file = dir / "sync_v1.db";
        auto pool = db::init_database(file);
        if (!pool) throw std::runtime_error("init_database: " + pool.error().message);
        // Moves what is still in the write-ahead log into the main file. Home copies that one file
        // and not the log beside it, so rows left in the log would be missing from each copy.
        if (auto c = pool->get()) (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ~MigratedTemplate() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir, file;
};
// Built on the first call and kept until the process exits, when the destructor removes its
// directory. Callers may copy the file but must not open it for writing, since later histories
// start from the same one.
const fs::path& migrated_template() {
    static const MigratedTemplate made;
    return made.file;
}

}  // namespace

// What survives a restart of the engine: the directory with the database, registry and backing
// files, the clock, and what has been done once already. It changes the environment of the whole
// process, so two of them must not be alive at the same time.
struct World::Home {
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "quilta-history-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        for (const auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"HOME", dir}, {"XDG_DATA_HOME", dir / "xdg"}, {"XDG_CONFIG_HOME", dir / "config"}, {"XDG_STATE_HOME", dir / "state"}}) {
            const char* old = std::getenv(name);
            // The old value is copied before setenv, which may invalidate the pointer getenv gave.
            // A variable that was not set is kept as nullopt, so the destructor unsets it instead
            // of leaving it empty.
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
        fs::create_directories(root());
        fs::create_directories(db().parent_path());
        // Done here and not in start(): the first engine opens a migrated database without rows of
        // its own, and later ones find what the engine or the child before them left.
        fs::copy_file(migrated_template(), db());
    }
    ~Home() {
        for (auto& [name, value] : saved) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        // The error code overload does not throw for a file system error, which would end the
        // program if it left a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path root() const { return dir / "Quilta"; }
    fs::path db() const { return dir / "db" / "sync_v1.db"; }
    // Both directories lie under the home, beside the sync root and not inside it, so a layer
    // built after a restart finds the records and bytes of the one before.
    cf::LayerConfig layer_config() const {
        cf::LayerConfig c;
        c.registry_dir = dir / "data" / "registry";
        c.backing_parent = dir / "data" / "backing";
        c.ticket_timeout = std::chrono::seconds(30);
        return c;
    }

    fs::path dir;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // One clock for the whole history: time goes on across restarts.
    std::shared_ptr<rt::ManualClock> clock =
        std::make_shared<rt::ManualClock>(rt::Runtime::global().executor(), std::chrono::system_clock::now());
    // Set by the first start() that registers the sync root. Later starts skip the registration,
    // as a restarted program would meet a root that exists already.
    bool registered = false;
    bool started_once = false;
};

// What goes away with a process. The fields named previous_ hold the process-wide hooks that
// start() displaced, and stop() must put them back before it drops the state, because the hooks
// set in between can hold a share of it.
struct World::Engine {
    std::shared_ptr<cf::Layer> layer;
    std::optional<cf::HarnessFront> front;
    std::optional<db::DbPool> pool;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<sync::SyncServices> services;
    std::shared_ptr<const sync::FastPathConfig> fast_path;
    std::shared_ptr<mutations::MutationProcessor> mutator;
    std::optional<upload::UploadProcessor> uploader;
    rt::CancellationToken upload_token;
    // start() gives its address to the provider callbacks, so an Engine must not be moved or
    // copied afterwards. Handing the unique_ptr on to engine_ leaves the address as it is.
    storage::DownloadCacheState cache;
    stored::DiffApplier previous_applier;
    placeholders::AsideDispatcher previous_aside;
    sync::AuthRefresher previous_refresher;

    // The returned value shares ownership of the state and services, so a task that captured it
    // can go on after the caller has returned.
    sync::SyncApp sync_app() const { return sync::SyncApp{state, services, rt::Runtime::global().executor(), fast_path}; }
};

World::World(Options options) : options_(std::move(options)), home_(std::make_unique<Home>()) {
    auto clock = home_->clock;
    fake::ServiceOptions so;
    // The service, its storage and the change feed read the same manual clock as the engine. With
    // real time on one side, timestamps would drift apart as soon as a history moves forward by
    // minutes.
    so.wall_now = [clock] { return clock->wall_now(); };
    fake_ = std::make_unique<fake::FakeService>(so);
    storage_ = fake::install_storage_handlers(*fake_);
    storage_->wall_now = [clock] { return clock->wall_now(); };
    account_ = fake::install_account_handlers(*fake_);
    uploads_ = fake::install_upload_handlers(*fake_);
    fake::place_completed_uploads_in(*uploads_, storage_);
    auto feed = fake::install_change_feed(*fake_, storage_, account_);
    feed->now = [clock] { return clock->wall_now(); };
    feed_ = feed;
    std::lock_guard lock(account_->mutex);
    // The name is the folder above the workspaces in local_path(), and the domain is the
    // org_domain that add_workspace() writes. Changing either here alone would cut the workspaces
    // off from their organisation or their local folder.
    account_->orgs = Json::array({{{"id", "o1"}, {"domain", "acme.example"}, {"name", "Acme"}}});
}

World::~World() {
    // The engine goes first, since stop() still needs the service to finish requests in progress.
    // Held answers are let go once more before the service itself is destroyed, because stop()
    // does nothing when no engine runs.
    stop();
    if (fake_) fake_->release_held(true);
    fake_.reset();
}

void World::add_workspace(int ws) {
    workspaces_.push_back(ws);
    {
        // The account lock ends with this block, before the storage lock is taken, so the two are
        // not held together here.
        std::lock_guard lock(account_->mutex);
        account_->workspaces.push_back({{"id", workspace_id(ws)}, {"folder_name", kWorkspaceNames[ws]}, {"name", kWorkspaceNames[ws]},
                                        {"perm_join", "member"}, {"perm_member_manage", "admin"}, {"intelligence", false},
                                        {"user_status", "joined"}, {"org_domain", "acme.example"}});
    }
    std::lock_guard lock(storage_->mutex);
    // The result is dropped: the call is made so that the workspace has its container before a
    // client first asks for it.
    storage_->container("workspace", workspace_id(ws));
}

// Follows a path by names from the root: for "a/b.txt" it finds "a" under the root, then "b.txt"
// whose parent is the id of "a". An empty path gives the root and a missing name gives null. The
// caller has to hold the storage mutex for the call and for as long as it uses the pointer, which
// leads into the container's own map.
const fake::StorageNode* World::node_at(int ws, const std::string& path) {
    auto& nodes = storage_->container("workspace", workspace_id(ws)).nodes;
    std::string at = "root";
    std::size_t pos = 0;
    while (pos < path.size()) {
        auto slash = path.find('/', pos);
        const auto name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        std::string next;
        // A node with an empty parent counts as lying in the root. Where two nodes in a folder
        // share a name, the first in the map's order is taken.
        for (const auto& [id, n] : nodes)
            if (id != "root" && (n.parent == at || (at == "root" && n.parent.empty())) && n.name == name) {
                next = id;
                break;
            }
        if (next.empty()) return nullptr;
        at = next;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    auto it = nodes.find(at);
    return it == nodes.end() ? nullptr : &it->second;
}

// Climbs from the node to the root and puts each name in front. A parent that is not in the map
// gives an empty path, the same answer as for the root itself, so an empty result does not tell
// the two apart. The caller holds the storage mutex.
std::string World::node_path(int ws, const std::string& id) {
    auto& nodes = storage_->container("workspace", workspace_id(ws)).nodes;
    std::string path;
    for (auto at = id; !at.empty() && at != "root";) {
        auto it = nodes.find(at);
        if (it == nodes.end()) return "";
        path = path.empty() ? it->second.name : it->second.name + "/" + path;
        at = it->second.parent;
    }
    return path;
}

fs::path World::local_path(int ws, const std::string& path) const {
    auto p = home_->root() / "Acme" / kWorkspaceNames[ws];
    // Appending an empty path would add a trailing separator, so the workspace folder itself is
    // returned as it is.
    return path.empty() ? p : p / path;
}

// Reads the bytes from the backing store and not through the served folder, so that looking at a
// file does not fetch it. No value means that there is no engine, the record could not be read, or
// the item is a folder, is not hydrated or does not exist.
std::optional<std::string> World::backing_bytes(int ws, const std::string& path) {
    if (!engine_) return std::nullopt;
    auto rel = local_path(ws, path).lexically_relative(home_->root()).string();
    auto rec = engine_->front->core().store().read(rel);
    // A plain file (not taken in yet) holds its bytes; a placeholder only once hydrated.
    if (!rec || (*rec && ((*rec)->is_directory || !(*rec)->state.hydrated))) return std::nullopt;
    const auto at = engine_->front->core().store().reachable_path(rel);
    if (!*rec && !fs::is_regular_file(at)) return std::nullopt;
    std::ifstream in(at, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finds the content through the identity stored with the placeholder instead of through its path,
// so it still works when the item has a new name locally that the service has not heard of.
std::optional<std::string> World::service_bytes_behind(int ws, const std::string& path) {
    if (!engine_) return std::nullopt;
    auto rec = engine_->front->core().store().read(local_path(ws, path).lexically_relative(home_->root()).string());
    if (!rec || !*rec) return std::nullopt;
    const std::string identity((*rec)->identity.begin(), (*rec)->identity.end());
    if (identity.rfind("wsfile:", 0) != 0) return std::nullopt;
    // For "wsfile:f1" this is "f1", the local id. A file first made here can have another id on
    // the service, so the query prefers server_file_id and falls back to the local one.
    const auto id = identity.substr(7);
    auto rows = query(*engine_->pool, "SELECT COALESCE(server_file_id, file_id) FROM workspace_files WHERE file_id = '" + id + "'");
    if (rows.empty()) return std::nullopt;
    std::lock_guard lock(storage_->mutex);
    auto& nodes = storage_->container("workspace", workspace_id(ws)).nodes;
    auto n = nodes.find(rows.front());
    // A node without stored content gives no value here, while service_tree() makes up generated
    // bytes for such a node.
    if (n == nodes.end() || !n->second.content) return std::nullopt;
    return *n->second.content;
}

// Collects the contents of files at any depth below a folder that is known in two ways: by the
// identity of the local placeholder and by the path on the service. After a rename that has
// reached one side only, the two can name different folders, and files under either count.
std::vector<std::string> World::service_bytes_below(int ws, const std::string& path) {
    std::set<std::string> tops;
    if (engine_) {
        auto rec = engine_->front->core().store().read(local_path(ws, path).lexically_relative(home_->root()).string());
        if (rec && *rec) {
            const std::string identity((*rec)->identity.begin(), (*rec)->identity.end());
            if (identity.rfind("wsf:", 0) == 0) {
                const auto id = identity.substr(4);
                for (const auto& r : query(*engine_->pool, "SELECT COALESCE(server_folder_id, folder_id) FROM workspace_folders "
                                                           "WHERE folder_id = '" + id + "'"))
                    tops.insert(r);
            }
        }
    }
    // Taken after the database query, so the storage lock is not held while waiting for a
    // connection. node_at() below relies on it.
    std::lock_guard lock(storage_->mutex);
    if (const auto* n = node_at(ws, path)) tops.insert(n->id);
    auto& nodes = storage_->container("workspace", workspace_id(ws)).nodes;
    std::vector<std::string> out;
    for (const auto& [id, n] : nodes) {
        if (n.type == "folder" || !n.content) continue;
        // Climbs from the file's parent until it meets one of the folders. The break after a match
        // keeps a file from being listed twice when one of the two folders lies inside the other.
        for (auto at = n.parent; !at.empty() && at != "root";) {
            if (tops.count(at)) {
                out.push_back(*n.content);
                break;
            }
            auto p = nodes.find(at);
            if (p == nodes.end()) break;
            at = p->second.parent;
        }
    }
    return out;
}

// Builds a new engine over what the home and the service hold, and does nothing if one is running.
// The order matters: layer, sync root and front first, then database and state, then the
// process-wide hooks, and the provider last, since its callbacks may use all of these as soon as
// it is connected.
void World::start() {
    if (engine_) return;
    const auto t0 = std::chrono::steady_clock::now();
    auto lap = [&](const char* what) {
        // The times are counted from the beginning of start(), not from the lap before, so the
        // cost of a step is the difference between two lines.
        if (std::getenv("QUILTA_HISTORY_TIMING"))
            fmt::print(stderr, "    start {:>8.1f} ms  {}\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), what);
    };
    auto clock = home_->clock;
    // A restart is not instant: what the last run held in memory for a while is stale by now.
    if (home_->started_once) clock->advance(std::chrono::minutes(2));
    home_->started_once = true;
    auto e = std::make_unique<Engine>();
    e->layer = std::make_shared<cf::Layer>(home_->layer_config());
    cf::Layer::install(e->layer);
    if (!home_->registered) {
        cf::SyncRootInfo info;
        info.id = "com.quilta.desk!S-1-22-1-0!user@example.com";
        info.display_name_resource = "Quilta";
        info.icon_resource = "/icons/quilta.ico,0";
        info.version = "0.6.1";
        info.path = home_->root().string();
        info.hydration_policy = 2;
        info.hydration_policy_modifier = 4;
        info.population_policy = 1;
        info.protection_mode = 1;
        info.in_sync_policy = 0x311;
        info.context = {'u', 's', 'e', 'r', '-', '1'};
        auto reg = e->layer->register_sync_root(info);
        if (!reg) throw std::runtime_error("register_sync_root: " + reg.error().text());
        home_->registered = true;
    }
    auto front = cf::HarnessFront::attach(e->layer, home_->root());
    if (!front) throw std::runtime_error("attach: " + front.error().text());
    e->front.emplace(std::move(*front));
    e->front->set_ticket_timeout(std::chrono::seconds(30));
    lap("layer");
    auto pool = db::init_database(home_->db());
    lap("database");
    if (!pool) throw std::runtime_error("init_database: " + pool.error().message);
    e->pool.emplace(std::move(*pool));
    e->state = std::make_shared<state::AppState>(clock, 2);
    e->state->set_db_pool(*e->pool);
    // The expected old session is nullopt, which fits a state that was just made. The expiry lies
    // a year ahead on the manual clock and both refresh hooks below answer AlreadyRefreshed, so a
    // history does not depend on a login being renewed.
    e->state->replace_auth_session_if_unchanged(
        std::nullopt, state::AuthSession{"tok", clock->wall_now() + std::chrono::hours(24 * 365), "user-1", "user@example.com", "refresh-1"});

    api::ApiConfig config;
    config.api_base_url = fake_->base_url();
    config.web_base_url = fake_->base_url();
    api::install_api_context(std::make_shared<api::ApiContext>(config, clock));
    // The watcher gets the manual clock too, so its delays pass through advance() and drive() and
    // not in real time. stop() sets the defaults again.
    local::set_watcher_timing({200ms, 250ms, clock, 0ms});
    // Stands in front of the usual commit so that stop() can send a marker through the same path
    // as real batches. Only a batch made of the marker alone is dropped; others are committed
    // whole.
    e->previous_applier = stored::set_diff_applier([](state::AppState& st, std::vector<cloud_filter::PlaceholderOp> ops) {
        if (ops.size() == 1 && ops.front() == applier_barrier()) return;
        placeholders::commit_diff(st, std::move(ops));
    });
    // This copy is captured by several hooks and services below. Each of them keeps the state
    // alive, which is why stop() puts hooks back and resets services before it lets go of its own
    // share.
    auto state = e->state;
    e->previous_aside = placeholders::set_moved_aside_dispatcher(
        [state](const fs::path& copy) { local::spawn_dispatch(cloud_filter::ProviderApp{state, nullptr}, copy); });
    e->previous_refresher = sync::set_auth_refresher(
        [](state::AppState&, std::string) -> rt::Task<authorization::RefreshOutcome> { co_return authorization::RefreshOutcome::AlreadyRefreshed; });

    // The cycle's neighbours, as the program's session fills them.
    auto fast = quilta::testing::quick_fast_path();
    fast->long_poll_wait_secs = 2;
    e->fast_path = fast;
    e->services = sync::make_sync_services();
    auto& s = *e->services;
    s.emit = [](std::string_view) {};
    s.retry_in_sync = [](state::AppState&) { cloud_filter::retry_deferred_in_sync_marks(); };
    s.reconcile_placeholders = [](state::AppState& st, db::DbConnection& conn, bool orgs, bool workspaces, bool shares,
                                  sync::Ops& ops) {
        // The callback hands the ops it is given on as a diff straight away, while ops collected
        // in the caller's list are left for the caller to apply.
        sync::reconcile_placeholder_tree(conn, {orgs, workspaces, shares}, ops, [&st](sync::Ops first) {
            stored::notify_filesystem_changed(st, {stored::FilesystemChange::Diff{std::move(first)}});
        });
    };
    s.local_redispatch = [state](state::AppState& st) {
        return sweep_local_items(st, local::sweep_hooks(cloud_filter::ProviderApp{state, nullptr}));
    };
    // The closure below is stored inside the services themselves. A shared pointer would make them
    // own themselves and never be freed, so it holds a weak one and falls back to an empty set of
    // services once they are gone.
    std::weak_ptr<const sync::SyncServices> weak = e->services;
    sync::install_remote_change_services(s, [state, weak, fast] {
        auto services = weak.lock();
        return sync::SyncApp{state, services ? services : std::make_shared<sync::SyncServices>(), rt::Runtime::global().executor(), fast};
    });

    e->mutator = std::make_shared<mutations::MutationProcessor>();
    auto& m = *e->mutator;
    m.app.state = state;
    m.connectivity = state->connectivity;
    m.upload_wake = std::make_shared<rt::WakeSignal>();
    auto services = e->services;
    m.services.run_targeted_sync = [state, services, fast](std::string type, std::string id) -> rt::Task<void> {
        // Any type other than "share" is taken as a workspace, and folder_created below decides in
        // the same way. A third kind of container would need its own case in both.
        auto target = type == "share" ? storage::ContainerRef::share(std::move(id)) : storage::ContainerRef::workspace(std::move(id));
        auto run = sync::run_targeted_sync(sync::SyncApp{state, services, rt::Runtime::global().executor(), fast}, std::move(target));
        co_await std::move(run);
    };
    m.services.notify_filesystem_changed = [state] {
        stored::notify_filesystem_changed(*state, stored::FilesystemChange{stored::FilesystemChange::FullResync{}});
    };
    m.services.refresh_auth = [](std::string) -> rt::Task<authorization::RefreshOutcome> {
        co_return authorization::RefreshOutcome::AlreadyRefreshed;
    };
    m.services.folder_created = [state](const std::string& container_type, std::string temp_folder_id) {
        post_completion(state, std::move(temp_folder_id),
                        container_type == "share" ? cloud_filter::CompletionKind::ShareFolder : cloud_filter::CompletionKind::WorkspaceFolder);
    };

    app::Application application;
    application.state = state;
    application.executor = rt::Runtime::global().executor();
    e->uploader.emplace(app::make_app_upload_processor(
        application, {}, [state](std::string id, upload::CompletionKind kind) { post_completion(state, std::move(id), kind); }));

    cloud_filter::ConnectOptions connect;
    connect.operations = std::make_shared<cloud_filter::ProviderCallbacks>(std::make_shared<placeholders::LocalChangeHandler>(),
                                                                           cloud_filter::HydrationOptions{{}, &e->cache});
    connect.watcher = local::watcher_pipeline();
    connect.serve_with_fuse = options_.fuse;
    lap("wired");
    auto handle = cloud_filter::connect_provider(cloud_filter::ProviderApp{state, nullptr}, connect);
    lap("connected");
    if (!handle) throw std::runtime_error("connect_provider: " + handle.error().message);
    // Kept in the state and not in the Engine: stop() takes it out with take_provider(), which
    // disconnects before the state is cleared.
    state->set_provider(std::move(*handle));
    // Set before the recovery steps, because they reach the mutator and uploader through engine_.
    engine_ = std::move(e);
    local_ = options_.fuse ? mount_files() : harness_files(*engine_->front);

    // What the processors repair once at their start.
    mutations::recover_incomplete_mutation_jobs(*engine_->mutator);
    lap("mutations recovered");
    run_detached("upload recovery", [this](std::shared_ptr<std::atomic<bool>> done) {
        auto up = *engine_->uploader;
        // The processor and the flag are passed as parameters and not captured. A coroutine keeps
        // its parameters in its own frame, while captures live in the lambda object, which is gone
        // once this statement ends, long before a recovery that waits for an answer.
        rt::spawn_detached(rt::Runtime::global().executor(),
                           [](upload::UploadProcessor p, std::shared_ptr<std::atomic<bool>> d) -> rt::Task<void> {
                               auto r = upload::recover_upload_jobs(p);
                               co_await std::move(r);
                               d->store(true);
                           }(up, done),
                           "upload recovery");
    });
}

// Ends the engine in the order in which its parts depend on each other: work that is running, then
// the login and database, then callbacks and detached tasks, then the hooks, and the objects last.
// What does not end within its time is noted in stuck_ and the teardown goes on, so a history can
// report it through take_stuck().
void World::stop() {
    if (!engine_) return;
    auto& e = *engine_;
    local_.reset();
    // As the program's exit stops its background work: the held polls end, a running cycle does
    // not start them again, and the provider goes; a step in the middle of a request finishes it.
    fake_->release_held(true);
    e.state->cadence.stop_incremental_machinery();
    e.upload_token.cancel();
    (void)e.state->take_provider();
    // Flags of finished tasks are dropped on each look. Upload drivers are counted through their
    // claims because they can outlive the batch that dispatched them and have no flag of their
    // own. The result is not used: work that does not finish is caught by the checks below.
    drive([&] {
        std::erase_if(running_, [](const auto& d) { return d->load(); });
        return running_.empty() && e.uploader->claims->size() == 0;
    });
    // Then the process is gone: what still waits for a timer (a retry of failed listings) finds
    // no login when it wakes. Callbacks still running on the layer's threads end first.
    e.state->clear_auth_session();
    e.state->clear_db_pool();
    // On the heap and shared, because the waiting thread is detached when time runs out and may
    // set the flag after this function has returned. The same holds for the barrier's flag below.
    auto idle = std::make_shared<std::atomic<bool>>(false);
    std::thread waiter([front = &*e.front, idle] {
        front->wait_idle();
        idle->store(true);
    });
    // The wait runs on another thread so that this one can keep moving the clock; a callback that
    // waits for a timer would otherwise never end.
    const bool callbacks_ended = wait_real([&] { return idle->load(); });
    if (callbacks_ended) waiter.join();
    else waiter.detach(), stuck_ += "layer callbacks still running after the engine stopped\n";
    if (!wait_real([] { return rt::wait_for_detached_tasks(0ms).empty(); })) {
        std::string names;
        for (const auto& n : rt::wait_for_detached_tasks(0ms)) names += " " + n;
        stuck_ += "tasks still running after the engine stopped:" + names + "\n";
    }
    // The change notice's batches handed in by tasks that ended (cancelled while they waited)
    // are applied before the state they name goes.
    auto applied = std::make_shared<std::atomic<bool>>(false);
    // The notice is sent from its own thread, since the call comes back only when the batch has
    // been applied and this thread has to keep the clock going until then.
    std::thread barrier([state = e.state, applied] {
        stored::notify_filesystem_changed(*state, {stored::FilesystemChange::Diff{{applier_barrier()}}});
        applied->store(true);
    });
    if (wait_real([&] { return applied->load(); })) barrier.join();
    else barrier.detach(), stuck_ += "change notice batches still being applied after the engine stopped\n";
    // Closes the stretch opened by the call with true above, so that faults of the next engine can
    // hold answers again.
    fake_->release_held(false);
    running_.clear();
    sync::set_auth_refresher(std::move(e.previous_refresher));
    placeholders::set_moved_aside_dispatcher(std::move(e.previous_aside));
    stored::set_diff_applier(std::move(e.previous_applier));
    local::set_watcher_timing({});
    api::install_api_context(nullptr);
    // These queues belong to the process and not to the engine, so nothing else would empty them
    // before the next start().
    clear_process_queues();
    // Users go before what they use: uploader, mutator and services before the state, the state
    // before the pool, and the front before the layer it is attached to.
    e.uploader.reset();
    e.mutator.reset();
    e.services.reset();
    e.state.reset();
    e.pool.reset();
    e.front.reset();
    cf::Layer::install(nullptr);
    engine_.reset();
}

// Lets a separate process work on the database and kills it partway, then starts the engine again
// over what it left. The engine is stopped first so that the two do not work on the same files. If
// the child cannot be spawned, this comes down to a plain restart.
void World::kill_child(std::size_t requests) {
    stop();
    const auto before = fake_->requests().size();
    const std::string db = home_->db().string(), url = fake_->base_url();
    // The child cannot share the manual clock, so it gets the current wall time as microseconds
    // since the epoch and takes it from there.
    const std::string wall = std::to_string(
        std::chrono::duration_cast<std::chrono::microseconds>(home_->clock->wall_now().time_since_epoch()).count());
    // The list points into the strings above and has to end with a null pointer. The casts are
    // there because posix_spawn takes char* although it does not change the text.
    std::vector<char*> argv{const_cast<char*>(options_.child.c_str()), const_cast<char*>(db.c_str()), const_cast<char*>(url.c_str()),
                            const_cast<char*>(wall.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, options_.child.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
        // The child has gone as far as asked once the service saw that many of its requests, or once
        // it has been quiet for a while (it may have nothing to send).
        const auto guard = std::chrono::steady_clock::now() + 5s;
        auto last = fake_->requests().size();
        auto last_change = std::chrono::steady_clock::now();
        for (;;) {
            const auto seen = fake_->requests().size();
            if (seen != last) {
                last = seen;
                last_change = std::chrono::steady_clock::now();
            }
            const auto now = std::chrono::steady_clock::now();
            int status = 0;
            // With 40 requests in the log before and 3 asked for, the wait ends when the log holds
            // 43. It also ends after 5 seconds, after 300 ms without a new request, or when the
            // child has exited by itself. These are real times, since the child does not follow
            // the manual clock.
            if (seen - before >= requests || now > guard || now - last_change > 300ms || ::waitpid(pid, &status, WNOHANG) == pid)
                break;
            std::this_thread::sleep_for(1ms);
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Lets go of answers still held for the dead child, then closes that stretch again before the
    // new engine sends its first request.
    fake_->release_held(true);
    fake_->release_held(false);
    start();
}

// Waits up to 20 real seconds for something on another thread. Unlike drive() it has no limit on
// virtual time and does not give up when the service holds an answer, because during a teardown
// the remaining timers have to fire. The condition is looked at once more at the end, in case it
// came true during the last sleep.
bool World::wait_real(const std::function<bool()>& done) {
    auto& clock = *home_->clock;
    for (const auto guard = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < guard;) {
        clock.settle();
        if (done()) return true;
        if (auto next = clock.next_deadline(); next && !busy()) clock.advance(*next - clock.now());
        else std::this_thread::sleep_for(1ms);
    }
    return done();
}

// Empties the text as it hands it over, so one stuck engine is reported once.
std::string World::take_stuck() { return std::exchange(stuck_, {}); }

std::size_t World::requests_seen() const { return fake_->requests().size(); }

// Something is on the wire unless every exchange the client has open is one the service holds:
// a held long poll, or an answer a fault keeps back.
bool World::busy() {
    // The difference between all open exchanges and those left without the long polls. With 3
    // exchanges open, of which 1 is a poll and 1 a held answer, 3 > 2 means busy; once the third
    // is answered, 2 > 2 does not hold and time may move.
    const auto polls = fake_->in_flight() - fake_->in_flight(kHeldByDesign);
    return api::http::exchanges_on_the_wire() > fake_->held() + polls || storage_->reads_in_flight() > 0;
}

// Runs the engine until the condition holds, and answers true only for that. False means that the
// service holds an answer the work may depend on, or that 120 real seconds went by. Timers beyond
// the virtual limit are not fired; the loop then just waits in real time. settle() comes before
// each look, so the condition sees the effect of tasks that were ready to run.
bool World::drive(const std::function<bool()>& done, Duration virtual_limit) {
    auto& clock = *home_->clock;
    const auto until = clock.now() + virtual_limit;
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < guard) {
        clock.settle();
        if (done()) return true;
        if (busy()) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        // Only held answers on the wire: what waits for them goes on in the background.
        if (fake_->held() > 0) return false;
        // Time moves only to a deadline someone waits for; work of other threads (the change
        // notice's applier, a callback) is waited for in real time.
        if (auto next = clock.next_deadline(); next && *next <= until) clock.advance(*next - clock.now());
        else std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Starts a task and drives it. If drive() gives up, for instance on a held answer, the task stays
// in the background and its flag stays in running_, where stop() waits for it. Callers therefore
// cannot take the work as done when this returns.
void World::run_detached(std::string name, std::function<void(std::shared_ptr<std::atomic<bool>>)> spawn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    spawn(done);
    running_.push_back(done);
    drive([done] { return done->load(); });
}

namespace {
// Sets the flag when the task has ended normally; a task that throws leaves it unset. The callable
// is kept in this coroutine's frame while its task runs. queue() needs that, because its lambda is
// itself a coroutine that reads its captures after each wait.
template <class Make>
void spawn_flagged(std::shared_ptr<std::atomic<bool>> done, std::string name, Make make) {
    rt::spawn_detached(rt::Runtime::global().executor(),
                       [](Make m, std::shared_ptr<std::atomic<bool>> d) -> rt::Task<void> {
                           auto t = m();
                           co_await std::move(t);
                           d->store(true);
                       }(std::move(make), std::move(done)),
                       std::move(name));
}
}  // namespace

void World::cycle() {
    auto app = engine_->sync_app();
    run_detached("cycle", [app](auto done) {
        // Asked for before the task is spawned, so that this very cycle finds the request and does
        // not settle for an incremental pass.
        app.state->cadence.request_full_walk("history");
        spawn_flagged(done, "cycle", [app] { return sync::sync_task(app); });
    });
}

void World::targeted(int ws) {
    auto app = engine_->sync_app();
    run_detached("targeted", [app, ws](auto done) {
        spawn_flagged(done, "targeted", [app, ws] { return sync::run_targeted_sync(app, storage::ContainerRef::workspace(workspace_id(ws))); });
    });
}

// Lists one folder, named by its path on the service, and does nothing if there is no folder at
// that path. An empty path stands for the top of the workspace.
void World::folder_listing(int ws, const std::string& path) {
    std::string id = "root";
    if (!path.empty()) {
        std::lock_guard lock(storage_->mutex);
        const auto* n = node_at(ws, path);
        if (!n || n->type != "folder") return;
        // Copied while the lock is held, since the node may be gone once other threads can change
        // the storage again.
        id = n->id;
    }
    auto app = engine_->sync_app();
    run_detached("folder", [app, ws, id](auto done) {
        spawn_flagged(done, "folder", [app, ws, id] { return sync::run_targeted_folder_sync(app, state::workspace_key(workspace_id(ws)), id); });
    });
}

// Wakes the events poll instead of waiting out its interval, then gives it a second of virtual
// time to ask and to act on the answer.
void World::events() {
    engine_->state->events_poll_wake->notify();
    advance(1s);
}

void World::long_poll() {
    // The held polls answer once a change reaches the service; give them a moment on the wire.
    for (int i = 0; i < 5; ++i) {
        home_->clock->settle();
        // A real pause: the answer travels over the wire, which the manual clock does not move.
        // settle() before it runs whatever the last pause has made ready.
        std::this_thread::sleep_for(1ms);
    }
    advance(1s);
}

// Takes the turns one after another in a single task. If a request of one turn is held, the turns
// after it wait too and run in the background once it is released.
void World::queue(int turns) {
    auto m = engine_->mutator;
    run_detached("queue", [m, turns](auto done) {
        spawn_flagged(done, "queue", [m, turns]() -> rt::Task<void> {
            for (int i = 0; i < turns; ++i) {
                auto t = mutations::run_mutation_turn(*m);
                (void)co_await std::move(t);
            }
        });
    });
}

// Runs one dispatch pass or, with until_still, up to 200. It stops when no open job is left or
// when a pass leaves ids and states exactly as the pass before did: if jobs still wait for a
// backoff after pass 2 just as after pass 1, more passes would not help without time moving on.
void World::uploads(bool until_still) {
    auto up = *engine_->uploader;
    auto token = engine_->upload_token;
    // As the processor's loop does when its jobs wake it: passes while they move the queue on.
    std::vector<std::string> before;
    for (int pass = 0; pass < (until_still ? 200 : 1); ++pass) {
        run_detached("uploads", [up, token](auto done) {
            spawn_flagged(done, "uploads", [up, token] { return upload::dispatch_upload_batch(up, token); });
        });
        // The batch task can end while drivers it started are still uploading, so their claims are
        // waited for before the rows are compared.
        if (!drive([up] { return up.claims->size() == 0; })) return;  // held on the wire
        auto now = query(*engine_->pool, "SELECT id, state_json FROM upload_jobs WHERE status_category NOT IN ('failed', 'completed')");
        if (now.empty() || now == before) return;
        before = std::move(now);
    }
}

// Moves virtual time on by d, stopping at each deadline on the way. With d of 5 s and a timer due
// in 2 s it goes 2 s, lets that timer's work run, then goes the other 3 s, so follow-up work
// starts at its proper time. Held answers do not stop it, since busy() leaves them out. After 60
// real seconds it gives up short of the target.
void World::advance(Duration d) {
    auto& clock = *home_->clock;
    const auto target = clock.now() + d;
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (clock.now() < target && std::chrono::steady_clock::now() < guard) {
        clock.settle();
        if (busy()) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        auto next = clock.next_deadline();
        clock.advance((next && *next < target ? *next : target) - clock.now());
    }
    clock.settle();
}

// Lets held answers and upload chunks go, then gives the tasks that waited for them a second to
// carry on.
void World::release() {
    fake_->release_held(false);
    uploads_->release_held_chunks();
    advance(1s);
}

// Arms one fault and says whether anything was armed: an unknown kind or target gives false, as
// does "omit" when there is no item left to hide. "omit" changes what listings show, and the other
// kinds script the answers to requests that match the target's pattern.
bool World::arm(const std::string& kind, const std::string& target, int count, int cooldown_secs) {
    if (kind == "omit") {
        // A listing that lags behind the service: `count` items it still has are left out of
        // every listing until the quiet period, while every other route finds them.
        std::lock_guard lock(storage_->mutex);
        std::vector<std::string> ids;
        for (int ws : workspaces_)
            for (const auto& [id, n] : storage_->container("workspace", workspace_id(ws)).nodes)
                if (id != "root" && !storage_->unlisted.count(id)) ids.push_back(id);
        if (ids.empty()) return false;
        // Seeded from the target and the number of faults armed so far and not from a random
        // source, so a replay that meets the same items in the same order hides the same ones.
        std::uint64_t pick = digest(target) + static_cast<std::uint64_t>(armed_.size());
        for (int i = 0; i < count && !ids.empty(); ++i) {
            pick = pick * 6364136223846793005ull + 1442695040888963407ull;
            // The high bits are used because the low bits of a generator that wraps at 64 bits
            // repeat after short cycles. The chosen id is then erased from the list, so one fault
            // does not pick an item twice.
            const auto at = static_cast<std::size_t>((pick >> 33) % ids.size());
            storage_->unlisted.insert(ids[at]);
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Entered in both counters at once: this kind is not put into armed_, and count_faults()
        // matches requests, which cannot show whether an item was left out.
        counters_.faults["omit list"] += static_cast<std::uint64_t>(count);
        counters_.faults_armed["omit list"] += static_cast<std::uint64_t>(count);
        return true;
    }
    auto path = kTargets.find(target);
    if (path == kTargets.end()) return false;
    fake::Script s;
    if (kind == "5xx") {
        // The count also chooses the status: 1 gives 502, 2 gives 503 and 3 gives 500. A replayed
        // history thus gets the same one each time.
        static const int statuses[] = {500, 502, 503};
        s = fake::Script::answer(fake::FakeResponse::error(statuses[count % 3], 1, "Service unavailable"));
    } else if (kind == "429") {
        s = fake::Script::rate_limited_for(std::chrono::seconds(cooldown_secs));
    } else if (kind == "cut") {
        s = fake::Script::fault_of(fake::Fault::TruncateBody);
    } else if (kind == "reset") {
        s = fake::Script::fault_of(fake::Fault::ResetBeforeHead);
    } else if (kind == "slow") {
        s = fake::Script::fault_of(fake::Fault::Hold);
        // The answer is kept back for at most this long, unless release() or quiet() lets it go
        // earlier.
        s.hold_limit = 3s;
    } else if (kind == "lost") {
        // The service carries the request out and the connection breaks before the client hears of
        // it, so a retry meets its own earlier effect. "reset" breaks off before an answer begins.
        s = fake::Script::fault_of(fake::Fault::ResetAfterAct);
    } else {
        return false;
    }
    s.times = count;
    fake_->script_matching(path->second, s);
    // The size of the log marks where this fault begins, so count_faults() leaves out requests
    // that came earlier.
    armed_.push_back({path->second, fake_->requests().size(), count, kind + " " + target});
    return true;
}

// How many requests each armed fault met: the ones of its kind that came after it, up to its count.
void World::count_faults() {
    const auto log = fake_->requests();
    // Keeps empty pieces, so a trailing slash counts. The rename pattern ends in "update" with 6
    // pieces and the replace pattern in "update/" with 7, the last one empty; dropping empty
    // pieces would mix the two up.
    auto segments = [](const std::string& p) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        for (auto slash = p.find('/'); ; slash = p.find('/', pos)) {
            out.push_back(p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        return out;
    };
    for (const auto& a : armed_) {
        const auto want = segments(a.pattern);
        int met = 0;
        for (std::size_t i = a.from; i < log.size() && met < a.count; ++i) {
            const auto got = segments(log[i].path);
            if (got.size() != want.size()) continue;
            bool match = true;
            // "{}" stands for exactly one piece, whatever it holds; the others have to be equal.
            for (std::size_t k = 0; k < got.size() && match; ++k) match = want[k] == "{}" || want[k] == got[k];
            met += match;
        }
        counters_.faults[a.name] += static_cast<std::uint64_t>(met);
        counters_.faults_armed[a.name] += static_cast<std::uint64_t>(a.count);
    }
    // Cleared so that a second call does not add the same faults again.
    armed_.clear();
}

// Writes one line for each thing that still has to happen and answers whether there was one.
// Mutations are chosen by the states that count as open and uploads by leaving out the finished
// ones, so a new upload state counts as work by itself while a new mutation state has to be added
// to the list.
bool World::work_left(std::string& what) {
    what.clear();
    auto& pool = *engine_->pool;
    for (const auto& r : query(pool, "SELECT id, mutation_type, status_category, state_json FROM mutation_jobs WHERE status_category "
                                     "IN ('active', 'retrying', 'paused', 'executing')"))
        what += "mutation " + r + "\n";
    for (const auto& r : query(pool, "SELECT id, file_name, status_category, state_json FROM upload_jobs WHERE status_category NOT "
                                     "IN ('failed', 'completed')"))
        what += "upload " + r + "\n";
    if (engine_->uploader->claims->size() > 0) what += "upload drivers still running\n";
    // Rows struck once as absent wait for the listing that confirms or clears them.
    if (auto c = engine_->pool->get())
        for (const auto& ws : sync::load_workspaces_with_pending_strikes(*c, home_->clock->wall_now()))
            what += "delete strikes pending in " + ws + "\n";
    return !what.empty();
}

// Brings the world to rest after a history: faults are lifted, then up to 12 rounds give time and
// work to the engine. Each round moves the clock by at least 315 seconds, so 12 come to about an
// hour of virtual time. False means it did not come to rest, and `left` then says what was open.
bool World::quiet(std::string& left) {
    // Has to come first. Armed faults are matched against the log from their start to its end, so
    // requests of the rounds below, which meet no fault, would be counted as hits.
    count_faults();
    fake_->clear_scripts();
    {
        std::lock_guard lock(storage_->mutex);
        storage_->unlisted.clear();
    }
    fake_->release_held(true);
    uploads_->release_held_chunks();
    auto outline = [&] {
        std::string now;
        for (const auto& [it, e] : service_tree().items) now += fmt::format("S {} {} {}\n", it, e.size, e.digest);
        for (const auto& [it, size] : local_outline()) now += fmt::format("L {} {}\n", it, size);
        return now;
    };
    std::string before = outline();
    for (int round = 0; round < 12; ++round) {
        // Past the watch's quiet period, the queue's debounce and any backoff, then what is due.
        advance(std::chrono::seconds(310));
        // The queue and the uploads go before the cycle, so that the cycle compares against a
        // service that has local changes already.
        queue(20);
        uploads(true);
        cycle();
        advance(std::chrono::seconds(5));
        std::string what;
        const bool busy_still = work_left(what);
        // Both trees as they stand, without reading the local files (which would fetch them).
        const std::string now = outline();
        if (std::getenv("QUILTA_HISTORY_TIMING")) fmt::print(stderr, "  quiet round {}: {}\n", round, busy_still ? what : "nothing left");
        // Both are needed: an empty queue can still be followed by a change that the last cycle
        // brought in. The first outline is taken before round 0, so a world at rest passes after
        // one round, and one that round 0 changed needs at least one more.
        if (!busy_still && now == before) {
            fake_->release_held(false);
            return true;
        }
        before = now;
        left = what;
    }
    fake_->release_held(false);
    // The last round left no open work but the outline was still different, so there is no line of
    // work to name.
    if (left.empty()) left = "the trees kept changing";
    return false;
}

// Maps each local item to its size from listings and stat calls alone. An item that goes away
// between the two is left out, and so is what lies below a folder that cannot be listed.
std::map<std::string, std::int64_t> World::local_outline() {
    std::map<std::string, std::int64_t> out;
    std::function<void(int, const std::string&)> walk = [&](int ws, const std::string& rel) {
        auto names = local_->list(local_path(ws, rel));
        if (!names) return;
        for (const auto& name : *names) {
            const auto p = rel.empty() ? name : rel + "/" + name;
            auto st = local_->stat(local_path(ws, p));
            if (!st) continue;
            // Folders get -1, so a folder and an empty file of the same name do not look alike.
            out[item(ws, p)] = st->folder ? -1 : static_cast<std::int64_t>(st->size);
            if (st->folder) walk(ws, p);
        }
    };
    for (int ws : workspaces_) walk(ws, "");
    return out;
}

Tree World::service_tree() {
    Tree t;
    std::lock_guard lock(storage_->mutex);
    for (int ws : workspaces_)
        for (const auto& [id, n] : storage_->container("workspace", workspace_id(ws)).nodes) {
            if (id == "root") continue;
            Tree::Entry e;
            e.folder = n.type == "folder";
            if (!e.folder) {
                // Files whose content is not stored have bytes made from their id and size. The
                // same call gives the same bytes, so the digest can be compared from one look to
                // the next.
                e.bytes = n.content ? *n.content : fake::generated_content(n.id, 0, n.size);
                e.size = e.bytes.size();
                e.digest = digest(e.bytes);
            }
            // Two items of one name in a folder (which no local folder can hold) both show.
            auto at = item(ws, node_path(ws, id));
            // A second item at the same path becomes "name (#2 of that name)", a third "(#3 of
            // that name)". The counter hides the outer n, so the node cannot be used inside this
            // loop.
            for (int n = 2; t.items.count(at); ++n) at = item(ws, node_path(ws, id)) + fmt::format(" (#{} of that name)", n);
            t.items[at] = std::move(e);
        }
    return t;
}

// Reads every file through the served folder, which hydrates placeholders and so changes the state
// of what it looks at. quiet() uses local_outline() for that reason.
Tree World::local_tree() {
    Tree t;
    for (const auto& [it, size] : local_outline()) {
        Tree::Entry e;
        e.folder = size < 0;
        if (!e.folder) {
            auto [ws, path] = split_item(it);
            // A failed read becomes a text of its own, so the file stays in the tree with a digest
            // that shows the trouble and does not pass for an empty or missing one.
            e.bytes = local_->read(local_path(ws, path)).value_or("<unreadable>");
            e.size = e.bytes.size();
            e.digest = digest(e.bytes);
        }
        t.items[it] = std::move(e);
    }
    return t;
}

// Lists what lies in the backing directory itself, whatever the front shows of it. A workspace
// folder that is not there yet, or an error on the way, ends that walk and keeps what was found so
// far.
std::set<std::string> World::backing_items() {
    std::set<std::string> out;
    if (!engine_) return out;
    const auto backing = engine_->front->core().store().backing_dir();
    for (int ws : workspaces_) {
        // The path has to be made relative first: appending an absolute path with "/" would
        // replace the backing directory instead of going below it.
        const auto top = backing / local_path(ws, "").lexically_relative(home_->root());
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            out.insert(item(ws, it->path().lexically_relative(top).string()));
    }
    return out;
}

std::map<std::string, std::string> World::service_ids() {
    std::map<std::string, std::string> out;
    std::lock_guard lock(storage_->mutex);
    for (int ws : workspaces_)
        for (const auto& [id, n] : storage_->container("workspace", workspace_id(ws)).nodes)
            if (id != "root") out.emplace(item(ws, node_path(ws, id)), id);
    return out;
}

// Finds jobs that failed without telling why. The test looks for the word "reason" anywhere in the
// state's text and does not parse it, so renaming that field in the stored state would make each
// failed job turn up here.
std::vector<std::string> World::unlisted_failures() {
    // Every job failed for good carries its reason in its state, which the failed lists show.
    std::vector<std::string> out;
    for (const auto& r : query(*engine_->pool, "SELECT 'mutation ' || id || ' ' || mutation_type FROM mutation_jobs WHERE "
                                               "status_category = 'failed' AND state_json NOT LIKE '%reason%'"))
        out.push_back(r);
    for (const auto& r : query(*engine_->pool, "SELECT 'upload ' || id || ' ' || file_name FROM upload_jobs WHERE "
                                               "status_category = 'failed' AND state_json NOT LIKE '%reason%'"))
        out.push_back(r);
    return out;
}

// Puts the rows of both job tables into text, finished and failed ones too, which work_left()
// leaves out. Without an engine there is no pool to ask and the text is empty.
std::string World::engine_state() {
    std::string out;
    if (!engine_) return out;
    for (const auto& r : query(*engine_->pool, "SELECT id, mutation_type, node_id, status_category, state_json, payload_json FROM mutation_jobs"))
        out += "  mutation " + r + "\n";
    for (const auto& r : query(*engine_->pool, "SELECT id, file_name, status_category, state_json, target_json FROM upload_jobs"))
        out += "  upload " + r + "\n";
    return out;
}

}  // namespace quilta::histories
