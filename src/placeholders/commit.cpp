#include "placeholders/commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/provider/hydration.hpp"
#include "cloud_filter/quarantine.hpp"
#include "base/ascii.hpp"
#include "db/helpers/diverted_edits.hpp"
#include "db/sql.hpp"
#include "history/records.hpp"
#include "placeholders/adds.hpp"
#include "placeholders/local_fs.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/digest.hpp"

namespace quilta::placeholders {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::AddOp;
using cfo::DeleteOp;
using cfo::RenameOp;
using cfo::UpdateOp;

namespace {

const log::Logger logger("quilta_desktop_lib::placeholders::commit");

// The components of `p` without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
        if (!part.empty()) out.push_back(part);
    return out;
}

// The last name of `p`, also when it ends in a separator.
fs::path item_name(const fs::path& p) { return p.has_filename() ? p.filename() : p.parent_path().filename(); }
fs::path item_parent(const fs::path& p) { return p.has_filename() ? p.parent_path() : p.parent_path().parent_path(); }

std::mutex g_fetcher_mutex;
ServiceContentFetcher g_fetcher;

tl::expected<fs::path, std::string> fetch_service_content(state::AppState& app, const cfo::PlaceholderIdentity& identity) {
    ServiceContentFetcher fetch;
    {
        std::lock_guard lock(g_fetcher_mutex);
        fetch = g_fetcher;
    }
    if (fetch) return fetch(app, identity);
    // The download runs on the runtime; waiting for it from one of its workers would stop it.
    if (rt::on_runtime_worker()) return tl::unexpected(std::string("the service's version is fetched off the runtime"));
    return rt::block_on(cfo::fetch_current_content(app, identity));
}

// Copies `from` to the new file `to` (never over another); the error text on failure, with no
// partial file left.
std::optional<std::string> copy_new_file(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fmt::format("open({}): {}", from.string(), std::strerror(errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return fmt::format("create({}): {}", to.string(), std::strerror(e));
    }
    std::optional<std::string> error;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = fmt::format("read({}): {}", from.string(), std::strerror(errno));
            break;
        }
        for (ssize_t done = 0; done < n && !error;) {
            const auto w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) error = fmt::format("write({}): {}", to.string(), std::strerror(errno));
            else done += w;
        }
        if (error) break;
    }
    if (!error && ::fsync(out) != 0) error = fmt::format("fsync({}): {}", to.string(), std::strerror(errno));
    ::close(out);
    ::close(in);
    if (error) ::unlink(to.c_str());
    return error;
}

bool is_placeholder(const fs::path& path) {
    auto probed = cfo::probe_placeholder_identity(path);
    return !probed || probed->has_value();  // unreadable counts as one: never move it aside
}

class Committer {
public:
    explicit Committer(state::AppState& app) : app_(app) {}

    void rename(RenameOp op) {
        auto source = stat_local(op.old_path);
        if (!source || !*source) {
            logger.debug("commit_diff: rename source missing — skipping (next Add will materialise)",
                         {{"old", op.old_path.string()}, {"identifier", op.identifier}});
            return;
        }
        if (op.new_path.has_parent_path()) {
            auto parent = stat_local(op.new_path.parent_path());
            if (!parent || !*parent) {
                cfo::defer_placeholder_op(std::move(op), "destination parent does not exist yet");
                return;
            }
        }
        // Never over another item: a plain one is moved aside first, a placeholder waits.
        auto taken = stat_local(op.new_path);
        if (!taken) return defer(std::move(op), taken.error(), "commit_diff: rename failed; deferring");
        if (*taken) {
            if (is_placeholder(op.new_path))
                return defer(std::move(op), fmt::format("{} is held by another placeholder", op.new_path.string()),
                             "commit_diff: rename failed; deferring");
            auto aside = move_aside(op.new_path, app_.clock().wall_now());
            if (!aside) return defer(std::move(op), aside.error().text, "commit_diff: rename failed; deferring");
            logger.warn("commit_diff: a local item held the rename's destination — moved aside",
                        {{"path", op.new_path.string()}, {"moved_to", aside->string()}});
        }
        auto moved = cf::MoveItemOwn(op.old_path.string(), op.new_path.string());
        if (!moved) {
            logger.debug("commit_diff: rename failed; deferring", {{"old", op.old_path.string()},
                                                                    {"new", op.new_path.string()},
                                                                    {"error", moved.error().text()}});
            cfo::defer_placeholder_op(std::move(op), moved.error().text());
            return;
        }
        cfo::clear_materialised_quarantine(op);
    }

    void update(UpdateOp op) {
        if (op.metadata.kind == cfo::ItemKind::Directory) {
            logger.debug("apply_updates: ignoring directory update (no content to refresh)", {{"path", op.path.string()}});
            return;
        }
        if (!op.path.has_parent_path() || op.path.parent_path() == op.path) {
            logger.warn("apply_updates: file has no parent; skipping refresh", {{"path", op.path.string()}});
            return;
        }
        auto present = stat_local(op.path);
        // A file whose local work turns out to be at the service already is removed once more.
        for (int pass = 0; present && *present; ++pass) {
            self_refresh_marks().record(op.identifier, app_.clock().now());
            // The layer removes the file only when it is in sync and no program writes it, in
            // one look: a write that begins while the refresh runs keeps it too.
            std::vector<cf::RemoveEntry> entry(1);
            entry[0].name = item_name(op.path).string();
            auto removed = cf::RemoveFilesOwn(op.path.parent_path().string(), entry, true);
            std::optional<std::string> failure;
            if (!removed) failure = removed.error().text();
            else if (entry[0].outcome == cf::Removal::Failed) failure = entry[0].error.text();
            else if (entry[0].outcome == cf::Removal::Folder) failure = fmt::format("{} is a folder", op.path.string());
            if (failure || entry[0].outcome == cf::Removal::Kept) take_self_refresh(op.identifier, app_.clock().now());
            if (failure) {
                logger.debug("apply_updates: remove for refresh failed; deferring",
                             {{"path", op.path.string()}, {"error", *failure}});
                cfo::defer_placeholder_op(std::move(op), *failure);
                return;
            }
            if (entry[0].outcome != cf::Removal::Kept) break;
            if (pass > 0) {
                cfo::defer_placeholder_op(std::move(op), "the file was changed again while it was refreshed");
                return;
            }
            if (keep_local_version(op) == Kept::Stays) return;
        }
        std::vector<cf::PlaceholderCreateInfo> records{cfo::build_placeholder_create_info(op.identifier, op.metadata)};
        auto made = cfo::create_placeholders_in_dir(op.path.parent_path(), records);
        take_self_refresh(op.identifier, app_.clock().now());
        std::optional<std::string> error;
        if (!made) error = made.error().text();
        else if (records[0].result != cf::hr::kOk)
            error = fmt::format("CfCreatePlaceholders item failed (0x{:08X})", static_cast<std::uint32_t>(records[0].result));
        if (!error) {
            logger.debug("apply_updates: refreshed placeholder via delete + recreate", {{"path", op.path.string()}});
            cfo::clear_materialised_quarantine(op);
            return;
        }
        logger.debug("apply_updates: recreate placeholder failed; deferring", {{"path", op.path.string()}, {"error", *error}});
        cfo::defer_placeholder_op(std::move(op), *error);
    }

    // Deletes of items in one folder, in one call of the layer; a folder among them is emptied
    // first. Local work stays (see remove_folder).
    void remove_in(const fs::path& parent, std::vector<DeleteOp>& ops) {
        std::vector<cf::RemoveEntry> entries(ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) entries[i].name = item_name(ops[i].path).string();
        auto done = cf::RemoveFilesOwn(parent.string(), entries, true);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            auto& op = ops[i];
            if (!done) {
                logger.debug("commit_diff: stat failed before delete; deferring",
                             {{"path", op.path.string()}, {"error", done.error().text()}});
                cfo::defer_placeholder_op(std::move(op), done.error().text());
                continue;
            }
            std::vector<std::string> kept;
            switch (entries[i].outcome) {
                case cf::Removal::Removed:
                case cf::Removal::Missing: break;
                case cf::Removal::Kept: kept.push_back(op.path.string()); break;
                case cf::Removal::Folder:
                    if (auto removed = remove_folder(op.path, kept); !removed) {
                        logger.debug("commit_diff: delete failed; deferring",
                                     {{"path", op.path.string()}, {"error", removed.error()}});
                        cfo::defer_placeholder_op(std::move(op), removed.error());
                        continue;
                    }
                    break;
                case cf::Removal::Failed:
                    logger.debug("commit_diff: delete failed; deferring",
                                 {{"path", op.path.string()}, {"error", entries[i].error.text()}});
                    cfo::defer_placeholder_op(std::move(op), entries[i].error.text());
                    continue;
            }
            if (!kept.empty()) {
                std::string names;
                for (const auto& k : kept) names += (names.empty() ? "" : ", ") + k;
                logger.warn("commit_diff: kept local items the service never had; their folders stay",
                            {{"path", op.path.string()}, {"kept", names}});
            }
            cfo::clear_materialised_quarantine(op);
        }
    }

private:
    enum class Kept { Stays, TakesServiceVersion };

    // The file holds bytes the service does not have yet (or a program is writing it): they stay
    // the file the user edits, and the service's version is saved beside them as a conflicted
    // copy, which uploads as a new file. The edit's upload then replaces a version that is kept.
    // Bytes the service has already (its version, or an edit of this file that went up as a
    // conflicted copy) are no local work: the file is marked in sync, in one step with the check
    // that no program changed it since it was compared, and then takes the service's version.
    Kept keep_local_version(UpdateOp& op) {
        const auto identity = cfo::parse_placeholder_identity(op.identifier);
        auto row = load_stored_file(app_, identity);
        if (!row) {
            logger.debug("apply_updates: local work kept; its stored row cannot be read; deferring", {{"path", op.path.string()}});
            cfo::defer_placeholder_op(std::move(op), "the stored row of the file cannot be read");
            return Kept::Stays;
        }
        // Read before the bytes are compared: a program's change after it voids the mark below.
        const auto number = cfo::placeholder_change_number(op.path);
        if (holds_stored_content(*row, op.path).value_or(false)) {
            // The local bytes are the service's version already: nothing to bring beside them.
            if (number) (void)cfo::mark_placeholder_in_sync_if_unchanged(op.path, *number);
            logger.debug("apply_updates: local file already holds the service's version", {{"path", op.path.string()}});
            cfo::clear_materialised_quarantine(op);
            return Kept::Stays;
        }
        if (auto copy = saved_as_copy(*row, op.path)) {
            if (number && cfo::mark_placeholder_in_sync_if_unchanged(op.path, *number)) {
                forget_saved_copies(*row);
                logger.info("apply_updates: the local changes went up as a conflicted copy already; the file takes the "
                            "service's version",
                            {{"path", op.path.string()}, {"copy", *copy}});
                return Kept::TakesServiceVersion;
            }
            cfo::defer_placeholder_op(std::move(op), "the file changed while it was compared with its saved copy");
            return Kept::Stays;
        }
        auto copy = bring_service_copy(identity, op.path);
        if (!copy) {
            logger.warn("apply_updates: kept local changes; the service's version could not be saved beside them yet",
                        {{"path", op.path.string()}, {"error", copy.error()}});
            cfo::defer_placeholder_op(std::move(op), copy.error());
            return Kept::Stays;
        }
        settle_conflict(*row, op, *copy);
        logger.warn("apply_updates: local file holds changes the service does not have — kept it, and saved the "
                    "service's version beside it; the copy uploads as a new file",
                    {{"path", op.path.string()}, {"copy", copy->string()}, {"identifier", op.identifier}});
        cfo::clear_materialised_quarantine(op);
        if (auto dispatch = moved_aside_dispatcher()) dispatch(*copy);
        return Kept::Stays;
    }

    static const char* container_word(const StoredFile& row) { return row.share ? "share" : "workspace"; }

    // The name of the conflicted copy the local bytes already went up as, if they did.
    std::optional<std::string> saved_as_copy(const StoredFile& row, const fs::path& path) {
        if (!row.server_file_id) return std::nullopt;
        std::vector<db::DivertedEdit> saved;
        {
            auto conn = app_.get_db_connection();
            if (!conn) return std::nullopt;
            auto loaded = db::load_diverted_edits(*conn, container_word(row), *row.server_file_id);
            if (!loaded || loaded->empty()) return std::nullopt;
            saved = std::move(*loaded);
        }
        auto backing = cf::BackingPathOf(path.string());
        if (!backing) return std::nullopt;
        auto local = state::hash_local_file(*backing, "sha384");
        if (!local) return std::nullopt;
        const std::string digest = base::lower_ascii(*local);
        for (const auto& s : saved)
            if (s.sha384 == digest) return s.copy_name;
        return std::nullopt;
    }

    void forget_saved_copies(const StoredFile& row) {
        if (!row.server_file_id) return;
        if (auto conn = app_.get_db_connection()) (void)db::forget_diverted_edits(*conn, container_word(row), *row.server_file_id);
    }

    // The service's version of `identity` as a new plain file at the conflicted-copy name beside
    // `path`: written under a scratch name, then moved in with the layer's own move, never over
    // another item.
    tl::expected<fs::path, std::string> bring_service_copy(const cfo::PlaceholderIdentity& identity, const fs::path& path) {
        auto fetched = fetch_service_content(app_, identity);
        if (!fetched) return tl::unexpected(fetched.error());
        const auto aside = conflicted_copy_path(path, app_.clock().wall_now());
        const auto scratch = path.parent_path() / ("." + aside.filename().string() + ".part");
        auto scratch_backing = cf::BackingPathOf(scratch.string());
        if (!scratch_backing) return tl::unexpected(scratch_backing.error().text());
        if (auto failed = copy_new_file(*fetched, *scratch_backing)) return tl::unexpected(*failed);
        if (auto moved = cf::MoveItemOwn(scratch.string(), aside.string()); !moved) {
            ::unlink(scratch_backing->c_str());
            if (moved.error().code == cf::hr::kAlreadyExists) return tl::unexpected(fmt::format("{} is taken", aside.string()));
            return tl::unexpected(moved.error().text());
        }
        return aside;
    }

    // The edit's queued uploads now start from the service's version (saved beside it), and the
    // history says what happened. An edit made on an earlier edit still queued keeps its base: it
    // follows that edit, which now starts from the service's version.
    void settle_conflict(const StoredFile& row, const UpdateOp& op, const fs::path& copy) {
        auto conn = app_.get_db_connection();
        if (!conn) return;
        if (row.server_file_id) {
            const char* key = row.share ? "$.ReplaceInShare.file_id" : "$.ReplaceInWorkspace.file_id";
            auto rebased = db::exec_changes(
                *conn,
                fmt::format("UPDATE upload_jobs SET base_hash = ?, base_hash_algo = ? WHERE json_extract(target_json, '{0}') = ? "
                            "AND status_category IN ('active', 'retrying', 'paused') AND NOT EXISTS (SELECT 1 FROM upload_jobs "
                            "AS earlier WHERE json_extract(earlier.target_json, '{0}') = ? AND earlier.id < upload_jobs.id AND "
                            "earlier.pending_hash <> '' AND earlier.pending_hash = upload_jobs.base_hash AND "
                            "earlier.status_category IN ('active', 'retrying', 'paused'))",
                            key),
                {row.hash, row.hash_algo, *row.server_file_id, *row.server_file_id});
            if (!rebased)
                logger.warn("apply_updates: queued uploads of the kept file could not be rebased",
                            {{"path", op.path.string()}, {"error", rebased.error().message}});
            (void)db::forget_diverted_edits(*conn, container_word(row), *row.server_file_id);
        }
        history::HistoryTarget subject;
        subject.local_id = row.file_id;
        subject.server_id = row.server_file_id;
        (row.share ? subject.share_id : subject.workspace_id) = row.container_id;
        subject.current_path = op.path.string();
        history::ConflictResolvedData data;
        data.resolution = history::ConflictResolution::KeptLocal;
        data.reasons = {history::ConflictReason::ContentChangedRemotely};
        data.note = fmt::format(
            "This file was changed in the cloud while it held changes of yours that were not uploaded yet. Your version "
            "was kept here and the cloud version was saved beside it as \"{}\".",
            copy.filename().string());
        history::record_file_history(*conn, subject, history::Origin::Remote, history::ChangeData{std::move(data)},
                                     app_.clock().wall_now());
    }

    void defer(auto op, const std::string& reason, std::string_view line) {
        logger.debug(line, {{"old", op.old_path.string()}, {"new", op.new_path.string()}, {"error", reason}});
        cfo::defer_placeholder_op(std::move(op), reason);
    }

    // Removes the placeholders below the folder `path`, each folder emptied before it goes, then
    // the folder itself if that left it empty. Local work (plain items: created here, conflicted copies, names the service
    // cannot hold; files not in sync) stays, with the folders that hold it; its paths are added
    // to `kept`. Whether the folder went.
    tl::expected<bool, std::string> remove_folder(const fs::path& path, std::vector<std::string>& kept) {
        auto backing = cf::BackingPathOf(path.string());
        if (!backing) return tl::unexpected(backing.error().text());
        std::error_code ec;
        std::vector<cf::RemoveEntry> children;
        for (auto it = fs::directory_iterator(*backing, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            children.push_back(cf::RemoveEntry{it->path().filename().string()});
        if (ec) return tl::unexpected(fmt::format("list({}): {}", path.string(), ec.message()));
        if (auto done = cf::RemoveFilesOwn(path.string(), children, true); !done) return tl::unexpected(done.error().text());
        bool emptied = true;
        for (const auto& child : children) {
            switch (child.outcome) {
                case cf::Removal::Removed:
                case cf::Removal::Missing: break;
                case cf::Removal::Kept:
                    kept.push_back((path / child.name).string());
                    emptied = false;
                    break;
                case cf::Removal::Folder: {
                    auto removed = remove_folder(path / child.name, kept);
                    if (!removed) return removed;
                    emptied = emptied && *removed;
                    break;
                }
                case cf::Removal::Failed: return tl::unexpected(child.error.text());
            }
        }
        if (!emptied) return false;
        auto removed = cf::RemoveItemOwn(path.string());
        if (!removed) return tl::unexpected(removed.error().text());
        return true;
    }

    state::AppState& app_;
};

}  // namespace

bool path_under_sync_root(const fs::path& path, const fs::path& root) {
    const auto p = components(path), r = components(root);
    if (std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == "." || c == ".."; })) return false;
    return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool op_within_sync_root(const PlaceholderOp& op, const fs::path& root) {
    auto item_ok = [&](const fs::path& p) { return path_under_sync_root(p, root) && components(p).size() > components(root).size(); };
    bool ok = std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, AddOp>) return path_under_sync_root(o.parent_path, root);
            else if constexpr (std::is_same_v<T, RenameOp>) return item_ok(o.old_path) && item_ok(o.new_path);
            else return item_ok(o.path);
        },
        op);
    if (!ok)
        logger.error("commit_diff: op resolves outside the sync root — refusing it",
                     {{"op", cfo::debug_string(op)}, {"root", root.string()}});
    return ok;
}

void SelfRefreshMarks::record(const std::string& identifier, rt::Clock::Mono now) {
    auto marks = marks_.lock();
    std::erase_if(*marks, [&](const auto& m) { return now - m.second >= kSelfRefreshFreshFor; });
    (*marks)[identifier] = now;
}

bool SelfRefreshMarks::take(std::string_view identifier, rt::Clock::Mono now) {
    auto marks = marks_.lock();
    auto it = marks->find(identifier);
    if (it == marks->end()) return false;
    const bool fresh = now - it->second < kSelfRefreshFreshFor;
    marks->erase(it);
    return fresh;
}

std::size_t SelfRefreshMarks::size() { return marks_.lock()->size(); }

SelfRefreshMarks& self_refresh_marks() {
    static SelfRefreshMarks marks;
    return marks;
}

bool take_self_refresh(std::string_view identifier, rt::Clock::Mono now) { return self_refresh_marks().take(identifier, now); }

ServiceContentFetcher set_service_content_fetcher(ServiceContentFetcher fetcher) {
    std::lock_guard lock(g_fetcher_mutex);
    std::swap(g_fetcher, fetcher);
    return fetcher;
}

void commit_diff(state::AppState& app, std::vector<PlaceholderOp> ops) {
    const auto root = base::default_sync_root_path();
    const std::size_t fresh = ops.size();
    auto batch = cfo::take_ready_deferred_ops(app.clock().now());
    // A first sync's list holds one operation per item of the account: it is taken as it is
    // when nothing waits before it, not copied, and an emptied list is let go at once.
    if (batch.empty()) {
        batch = std::move(ops);
    } else {
        batch.reserve(batch.size() + ops.size());
        for (auto& op : ops) batch.push_back(std::move(op));
    }
    std::vector<PlaceholderOp>().swap(ops);
    const std::size_t before = batch.size();
    // A first sync's Adds share their folder's path: a folder found inside is not checked again.
    const fs::path* inside = nullptr;
    std::erase_if(batch, [&](const PlaceholderOp& op) {
        const auto* add = std::get_if<AddOp>(&op);
        if (add && &static_cast<const fs::path&>(add->parent_path) == inside) return false;
        if (!op_within_sync_root(op, root)) return true;
        if (add) inside = &static_cast<const fs::path&>(add->parent_path);
        return false;
    });
    if (batch.size() < before)
        logger.error("commit_diff: refused placeholder ops that resolve outside the sync root",
                     {{"refused", before - batch.size()}});
    if (batch.empty()) return;
    logger.debug("commit_diff: applying placeholder diff",
                 {{"new", fresh}, {"deferred", batch.size() > fresh ? batch.size() - fresh : 0}});

    std::vector<UpdateOp> updates;
    std::vector<DeleteOp> deletes;
    std::vector<RenameOp> renames;
    for (auto& op : batch) {
        switch (op.index()) {
            case 0: break;
            case 1: updates.push_back(std::get<UpdateOp>(std::move(op))); break;
            case 2: deletes.push_back(std::get<DeleteOp>(std::move(op))); break;
            default: renames.push_back(std::get<RenameOp>(std::move(op))); break;
        }
    }
    // The Adds stay where they are, in their order; the others' moved-from husks go.
    std::erase_if(batch, [](const PlaceholderOp& op) { return op.index() != 0; });
    const AddSummary s = apply_adds(app, std::move(batch));
    Committer c(app);
    for (auto& op : renames) c.rename(std::move(op));
    for (auto& op : updates) c.update(std::move(op));
    std::stable_sort(deletes.begin(), deletes.end(),
                     [](const DeleteOp& a, const DeleteOp& b) { return path_depth(a.path) > path_depth(b.path); });
    // Deletes of one depth never hold one another: those of each folder go to the layer at once.
    for (std::size_t i = 0; i < deletes.size();) {
        const auto d = path_depth(deletes[i].path);
        std::map<fs::path, std::vector<DeleteOp>> by_parent;
        for (; i < deletes.size() && path_depth(deletes[i].path) == d; ++i)
            by_parent[item_parent(deletes[i].path)].push_back(std::move(deletes[i]));
        for (auto& [parent, ops] : by_parent) c.remove_in(parent, ops);
    }

    if (s.blocked != 0 || s.unrepresentable != 0) {
        std::size_t quarantined = cfo::lock_quarantine()->size();
        logger.warn("commit_diff: some cloud items could not be materialised",
                    {{"created", s.created}, {"already_present", s.already_present}, {"adopted", s.adopted},
                     {"moved_aside", s.moved_aside}, {"deferred", s.deferred}, {"blocked", s.blocked},
                     {"unrepresentable", s.unrepresentable}, {"quarantined", quarantined}});
    } else if (s.deferred != 0 || s.adopted != 0 || s.moved_aside != 0) {
        logger.info("commit_diff: placeholder diff applied",
                    {{"created", s.created}, {"already_present", s.already_present}, {"adopted", s.adopted},
                     {"moved_aside", s.moved_aside}, {"deferred", s.deferred}});
    } else {
        logger.debug("commit_diff: placeholder diff applied", {{"created", s.created}, {"already_present", s.already_present}});
    }
}

}  // namespace quilta::placeholders
