#include "placeholders/commit.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/quarantine.hpp"
#include "placeholders/adds.hpp"
#include "placeholders/local_fs.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "state/app_state.hpp"

namespace quilta::placeholders {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::AddOp;
using cfo::DeleteOp;
using cfo::RenameOp;
using cfo::UpdateOp;

namespace {

const log::Logger logger("quilta_desktop_lib::placeholders::commit");

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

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
        if (present && *present) {
            self_refresh_marks().record(op.identifier, app_.clock().now());
            auto removed = cf::RemoveItemOwn(op.path.string());
            if (!removed) {
                take_self_refresh(op.identifier, app_.clock().now());
                logger.debug("apply_updates: remove for refresh failed; deferring",
                             {{"path", op.path.string()}, {"error", removed.error().text()}});
                cfo::defer_placeholder_op(std::move(op), removed.error().text());
                return;
            }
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

void commit_diff(state::AppState& app, std::vector<PlaceholderOp> ops) {
    const auto root = base::default_sync_root_path();
    const std::size_t fresh = ops.size();
    auto batch = cfo::take_ready_deferred_ops(app.clock().now());
    batch.reserve(batch.size() + ops.size());
    for (auto& op : ops) batch.push_back(std::move(op));
    const std::size_t before = batch.size();
    std::erase_if(batch, [&](const PlaceholderOp& op) { return !op_within_sync_root(op, root); });
    if (batch.size() < before)
        logger.error("commit_diff: refused placeholder ops that resolve outside the sync root",
                     {{"refused", before - batch.size()}});
    if (batch.empty()) return;
    logger.debug("commit_diff: applying placeholder diff",
                 {{"new", fresh}, {"deferred", batch.size() > fresh ? batch.size() - fresh : 0}});

    std::vector<PlaceholderOp> adds;
    std::vector<UpdateOp> updates;
    std::vector<DeleteOp> deletes;
    std::vector<RenameOp> renames;
    for (auto& op : batch) {
        switch (op.index()) {
            case 0: adds.push_back(std::move(op)); break;
            case 1: updates.push_back(std::get<UpdateOp>(std::move(op))); break;
            case 2: deletes.push_back(std::get<DeleteOp>(std::move(op))); break;
            default: renames.push_back(std::get<RenameOp>(std::move(op))); break;
        }
    }
    const AddSummary s = apply_adds(app, std::move(adds));
    Committer c(app);
    for (auto& op : renames) c.rename(std::move(op));
    for (auto& op : updates) c.update(std::move(op));
    std::stable_sort(deletes.begin(), deletes.end(),
                     [](const DeleteOp& a, const DeleteOp& b) { return depth(a.path) > depth(b.path); });
    // Deletes of one depth never hold one another: those of each folder go to the layer at once.
    for (std::size_t i = 0; i < deletes.size();) {
        const auto d = depth(deletes[i].path);
        std::map<fs::path, std::vector<DeleteOp>> by_parent;
        for (; i < deletes.size() && depth(deletes[i].path) == d; ++i)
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
