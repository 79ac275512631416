#include "placeholders/adds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/names.hpp"
#include "cloud_filter/quarantine.hpp"
#include "local/tree.hpp"
#include "placeholders/local_fs.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "runtime/blocking.hpp"
#include "state/app_state.hpp"

namespace quilta::placeholders {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using cfo::AddOp;
using cfo::PlaceholderIdentity;

namespace {

const log::Logger logger("quilta_desktop_lib::placeholders::adds");

constexpr const char* kOperationFailed = "operation failed";

// The Adds into one parent, in a row.
struct Batch {
    fs::path parent;
    std::vector<cf::PlaceholderCreateInfo> records;
    std::vector<AddOp> ops;
    cf::CfVoid made;  // the create's outcome once made
};

// Makes batches on a pool of their own: each batch is one folder's items on disk, and the
// filesystem makes items in different folders at once (a first sync's million files take a
// single thread over a minute). What a made batch means is settled by the pass, on its thread.
class Makers {
public:
    explicit Makers(unsigned threads) : pool_(threads) {}

    void submit(std::unique_ptr<Batch> batch) {
        {
            std::lock_guard lock(mu_);
            ++in_flight_;
        }
        pool_.post([this, raw = batch.release()] {
            std::unique_ptr<Batch> b(raw);
            try {
                b->made = cfo::create_placeholders_in_dir(b->parent, b->records);
            } catch (const std::exception& e) {
                b->made = tl::unexpected(cf::CfError{cf::hr::kFail, e.what()});
            }
            std::lock_guard lock(mu_);
            made_.push_back(std::move(b));
            --in_flight_;
            made_cv_.notify_one();
        });
    }
    std::size_t in_flight() const {
        std::lock_guard lock(mu_);
        return in_flight_;
    }
    // The batches made so far; with `wait`, at least one unless none is in flight.
    std::vector<std::unique_ptr<Batch>> take(bool wait) {
        std::unique_lock lock(mu_);
        if (wait) made_cv_.wait(lock, [&] { return !made_.empty() || in_flight_ == 0; });
        std::vector<std::unique_ptr<Batch>> out;
        out.swap(made_);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable made_cv_;
    std::vector<std::unique_ptr<Batch>> made_;
    std::size_t in_flight_ = 0;
    rt::BlockingPool pool_;  // last: its threads end before what they hand back to
};

class Adder {
public:
    explicit Adder(state::AppState& app) : app_(app), root_(base::default_sync_root_path()) {}

    // The first pass takes the Adds from `next` a slice at a time (an empty one when none is
    // left), each let go once its operations are taken: a first sync's hold one record per item
    // of the account, and a copy of the whole list in slices beside it made the program's peak.
    // A later pass takes what an earlier one carried.
    AddSummary run(const std::function<std::vector<AddOp>()>& next) {
        std::vector<AddOp> carried;
        for (bool first = true;; first = false) {
            Batch batch;
            std::vector<AddOp> carry;
            std::string looked_at;  // the parent of the Adds being looked at
            bool batched = false;
            parents_.clear();  // this pass's batches make folders the later ones add into
            parent_fd_.reset();
            auto take = [&](std::vector<AddOp>& slice) {
                for (auto& op : slice) {
                    // The Adds come folder by folder (a first sync's hold every item of the
                    // account): each folder's batch is made as the next folder's begins, so one
                    // folder's records are held at a time, not the whole pass's.
                    if (const fs::path& parent = op.parent_path; parent.native() != looked_at) {
                        if (!batch.ops.empty()) make(batch);
                        wait_for_makers_of(parent);
                        looked_at = parent.native();
                    }
                    batched |= visit(std::move(op), batch, carry);
                }
                std::vector<AddOp>().swap(slice);  // every operation moved into a batch or the carry
            };
            if (first) {
                for (auto slice = next(); !slice.empty(); slice = next()) take(slice);
            } else {
                take(carried);
            }
            if (!batch.ops.empty()) make(batch);
            settle_all();  // the next pass looks for the folders this one made
            if (carry.empty()) break;
            if (!batched) {
                for (auto& op : carry) defer(std::move(op), kOperationFailed);
                break;
            }
            carried = std::move(carry);
        }
        return summary_;
    }

private:
    // A commit's first batch is made here; later ones on the makers, at most two each waiting.
    void make(Batch& batch) {
        if (batches_++ == 0 || kMakers < 2) {
            batch.made = cfo::create_placeholders_in_dir(batch.parent, batch.records);
            settle(batch);
            batch.records.clear();
            batch.ops.clear();
            return;
        }
        if (!makers_) makers_ = std::make_unique<Makers>(kMakers);
        while (makers_->in_flight() >= 2 * kMakers) settle_made(true);
        settle_made(false);
        ++busy_[batch.parent.native()];
        makers_->submit(std::make_unique<Batch>(std::move(batch)));
        batch = Batch{};
    }

    // Before the Adds into `parent` are looked at, the batches that may make it or hold names in
    // it are made: else a name being made would look like a plain local item.
    void wait_for_makers_of(const fs::path& parent) {
        if (busy_.empty()) return;
        if (busy_.count(parent.native()) || busy_.count(parent.parent_path().native())) settle_all();
    }

    void settle_made(bool wait) {
        for (auto& batch : makers_->take(wait)) {
            settle(*batch);
            if (auto it = busy_.find(batch->parent.native()); it != busy_.end() && --it->second == 0) busy_.erase(it);
        }
    }

    void settle_all() {
        while (makers_ && makers_->in_flight() > 0) settle_made(true);
        if (makers_) settle_made(false);
    }

    void defer(AddOp op, const std::string& reason) {
        cfo::defer_placeholder_op(std::move(op), reason);
        ++summary_.deferred;
    }

    // True when the operation went into the batch.
    bool visit(AddOp op, Batch& batch, std::vector<AddOp>& carry) {
        const auto* parent_backing = backing_of_parent(op.parent_path);
        if (!parent_backing) {
            carry.push_back(std::move(op));
            return false;
        }
        if (!known_.count(static_cast<const fs::path&>(op.parent_path).native())) {
            if (auto reason = repair_ancestry(op.parent_path)) {
                logger.warn("apply_adds: parent is not a placeholder and its ancestry could not be repaired; deferring",
                            {{"parent", op.parent_path.string()}, {"name", op.metadata.name}, {"reason", *reason}});
                defer(std::move(op), kOperationFailed);
                return false;
            }
        }
        const auto target = op.parent_path / op.metadata.name;
        if (auto why = cfo::check_windows_name(op.metadata.name)) {
            cfo::quarantine_item(target, op.identifier, cfo::Unrepresentable{op.metadata.name, *why});
            ++summary_.unrepresentable;
            return false;
        }
        // Nothing by that name, the usual case: no placeholder to look for, nothing to adopt.
        struct stat st{};
        if (::fstatat(parent_fd_.get(*parent_backing), op.metadata.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            add_to_batch(batch, std::move(op));
            return true;
        }
        auto probed = cfo::probe_placeholder_identity(target);
        if (!probed) {
            logger.warn("apply_adds: cannot read target's placeholder state; deferring",
                        {{"target", target.string()}, {"error", probed.error().message()}});
            defer(std::move(op), kOperationFailed);
            return false;
        }
        if (*probed) {
            auto found = cfo::fmt_placeholder_identity(**probed);
            if (found == op.identifier) {
                ++summary_.already_present;
                logger.trace("apply_adds: placeholder already present; skipping",
                             {{"parent", op.parent_path.string()}, {"name", op.metadata.name}});
                return false;
            }
            logger.warn("apply_adds: another placeholder holds this name; deferring",
                        {{"target", target.string()}, {"wanted", op.identifier}, {"found", found}});
            defer(std::move(op), kOperationFailed);
            return false;
        }
        auto local = stat_local(target);
        if (local && *local) {
            switch (adopt(op, target, **local)) {
                case Adoption::Adopted: ++summary_.adopted; return false;
                case Adoption::Blocked: return false;
                case Adoption::Deferred: defer(std::move(op), kOperationFailed); return false;
                case Adoption::MovedAside: ++summary_.moved_aside; break;
            }
        }
        add_to_batch(batch, std::move(op));
        return true;
    }

    static void add_to_batch(Batch& batch, AddOp op) {
        if (batch.ops.empty()) batch.parent = op.parent_path;
        batch.records.push_back(cfo::build_placeholder_create_info(op.identifier, op.metadata));
        batch.ops.push_back(std::move(op));
    }

    // The backing folder of `parent`, looked up once a pass; null when it does not exist (yet).
    const fs::path* backing_of_parent(const fs::path& parent) {
        auto [it, fresh] = parents_.try_emplace(parent.native());
        if (fresh) {
            auto present = stat_local(parent);
            if (present && *present) {
                if (auto backing = cf::BackingPathOf(parent.string())) it->second = std::move(*backing);
            }
        }
        return it->second ? &*it->second : nullptr;
    }

    void settle(Batch& batch) {
        const auto& parent = batch.parent;
        auto& records = batch.records;
        auto& ops = batch.ops;
        const auto& made = batch.made;
        if (!made) {
            logger.warn("CfCreatePlaceholders batch failed; deferring all",
                        {{"parent", parent.string()}, {"count", records.size()}, {"error", made.error().text()}});
            for (auto& op : ops) defer(std::move(op), made.error().text());
            return;
        }
        std::vector<std::pair<std::size_t, std::string>> failed;
        std::size_t present = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].result == cf::hr::kOk) continue;
            // The same item made meanwhile (a listing of the folder, or the same add twice in
            // this commit) is what was asked for: waiting to retry it would only delay the rest.
            if (records[i].result == cf::hr::kAlreadyExists && holds_identity(parent / ops[i].metadata.name, ops[i].identifier)) {
                ++present;
                continue;
            }
            auto text = fmt::format("CfCreatePlaceholders item failed (0x{:08X})", static_cast<std::uint32_t>(records[i].result));
            logger.debug("CfCreatePlaceholders item failed; deferring", {{"parent", parent.string()}, {"error", text}});
            failed.emplace_back(i, std::move(text));
        }
        summary_.created += records.size() - failed.size() - present;
        summary_.already_present += present;
        std::size_t f = 0;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (f < failed.size() && failed[f].first == i) {
                ++f;
                continue;
            }
            cfo::clear_materialised_quarantine(ops[i]);
        }
        for (auto& [i, text] : failed) defer(std::move(ops[i]), text);
        if (failed.empty())
            logger.debug("CfCreatePlaceholders batch succeeded", {{"parent", parent.string()}, {"count", records.size()}});
    }

    static bool holds_identity(const fs::path& target, const std::string& identifier) {
        auto probed = cfo::probe_placeholder_identity(target);
        return probed && *probed && cfo::fmt_placeholder_identity(**probed) == identifier;
    }

    // None when every folder from the root to `parent` is a placeholder (some converted now).
    std::optional<std::string> repair_ancestry(const fs::path& parent) {
        auto parts = local::components_below(root_, parent);
        if (!parts) return std::nullopt;
        auto conn = app_.get_db_connection();
        if (!conn) return std::string("no database connection");
        auto container = local::resolve_local_container(*conn, parent);
        const bool in_shares = container && container->is_shares();
        fs::path dir = root_;
        for (std::size_t i = 0; i <= parts->size(); ++i) {
            if (i > 0) dir /= (*parts)[i - 1];
            if (known_.count(dir.native())) continue;
            auto is = local::is_path_placeholder(dir);
            if (!is) return fmt::format("cannot read placeholder state of {}: {}", dir.string(), is.error().message());
            if (*is) {
                known_.insert(dir.native());
                continue;
            }
            if (in_shares)
                return fmt::format("{} is a plain directory in the shares tree, where two shares can still present the "
                                   "same name; refusing to guess its identity",
                                   dir.string());
            auto identity = local::resolve_local_path_identity(*conn, dir);
            if (!identity) return fmt::format("{} holds no row we can name it by", dir.string());
            using K = PlaceholderIdentity::Kind;
            if (identity->kind != K::Org && identity->kind != K::Workspace && identity->kind != K::WorkspaceFolder)
                return fmt::format("{} resolves to {}, which is not a container directory", dir.string(),
                                   cfo::fmt_placeholder_identity(*identity));
            auto converted = local::convert_dir_to_placeholder(dir, *identity, true);
            if (!converted) return fmt::format("converting {} failed: {}", dir.string(), converted.error().message());
            logger.info("apply_adds: converted a plain ancestor directory so its subtree can be materialised",
                        {{"path", dir.string()}, {"identifier", cfo::fmt_placeholder_identity(*identity)}});
            known_.insert(dir.native());
        }
        known_.insert(parent.native());
        return std::nullopt;
    }

    enum class Adoption { Adopted, Blocked, MovedAside, Deferred };

    Adoption blocked(const fs::path& target, const AddOp& op, const std::string& reason) {
        logger.warn("apply_adds: local item blocks a cloud item and cannot be adopted",
                    {{"target", target.string()}, {"identifier", op.identifier}, {"reason", reason}});
        ++summary_.blocked;
        return Adoption::Blocked;
    }

    Adoption adopt(const AddOp& op, const fs::path& target, const struct stat& local) {
        const auto identity = cfo::parse_placeholder_identity(op.identifier);
        const bool local_dir = S_ISDIR(local.st_mode);
        if (op.metadata.kind == cfo::ItemKind::Directory) {
            if (!local_dir) return blocked(target, op, "cloud item is a directory, local item is a file");
            auto converted = local::convert_dir_to_placeholder(target, identity, op.metadata.in_sync);
            if (!converted) return blocked(target, op, fmt::format("directory conversion failed: {}", converted.error().message()));
            logger.info("apply_adds: adopted a plain directory as its cloud placeholder",
                        {{"target", target.string()}, {"identifier", op.identifier}});
            return Adoption::Adopted;
        }
        if (local_dir) return blocked(target, op, "cloud item is a file, local item is a directory");
        auto row = load_stored_file(app_, identity);
        auto same = row ? holds_stored_content(*row, target) : std::nullopt;
        if (!same) return blocked(target, op, "local file's content cannot be compared with the server's");
        if (*same) {
            auto converted = cfo::convert_file_to_placeholder(target, identity);
            if (!converted) return blocked(target, op, fmt::format("file conversion failed: {}", converted.error().message()));
            if (op.metadata.in_sync) cfo::mark_placeholder_in_sync(target, 0);
            logger.info("apply_adds: adopted a plain file whose content matches the server",
                        {{"target", target.string()}, {"identifier", op.identifier}});
            return Adoption::Adopted;
        }
        auto aside = move_aside(target, app_.clock().wall_now());
        if (!aside) {
            // Never over another copy: a name taken in the same second waits for the next commit.
            if (aside.error().kind == AsideFailure::NameTaken) {
                logger.warn("apply_adds: conflicted copy name is taken; deferring",
                            {{"target", target.string()}, {"error", aside.error().text}});
                return Adoption::Deferred;
            }
            return blocked(target, op, fmt::format("move aside failed: {}", aside.error().text));
        }
        logger.warn("apply_adds: local file differs from the server's — moved aside so the cloud version can take the "
                    "name; the copy uploads as a new file",
                    {{"target", target.string()}, {"moved_to", aside->string()}, {"identifier", op.identifier}});
        return Adoption::MovedAside;
    }

    static inline const unsigned kMakers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);

    state::AppState& app_;
    fs::path root_;
    std::size_t batches_ = 0;
    std::unique_ptr<Makers> makers_;
    std::map<std::string, int> busy_;  // parents of the batches the makers hold, by path
    std::unordered_set<std::string> known_;                          // placeholder folders, by path
    std::unordered_map<std::string, std::optional<fs::path>> parents_;  // backing folders, by path
    // The backing folder the Adds being looked at go into, open: a name is looked up in it alone.
    struct ParentFd {
        int get(const fs::path& backing) {
            if (backing.native() != path) {
                reset();
                fd = ::open(backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                path = backing.native();
            }
            return fd;
        }
        void reset() {
            if (fd >= 0) ::close(fd);
            fd = -1;
            path.clear();
        }
        ~ParentFd() { reset(); }
        std::string path;
        int fd = -1;
    } parent_fd_;
    AddSummary summary_;
};

}  // namespace

AddSummary apply_adds(state::AppState& app, std::vector<cfo::PlaceholderOp> ops, std::size_t slice) {
    // Shallower parents first, each depth in the order given. A list in that order already (a
    // first sync's, listed folder by folder) is taken as it comes; another is ordered through
    // its (depth, position) pairs.
    std::size_t count = 0, deepest = 0;
    bool in_order = true;
    for (const auto& op : ops)
        if (const auto* add = std::get_if<AddOp>(&op)) {
            const auto depth = path_depth(add->parent_path);
            in_order = in_order && depth >= deepest;
            deepest = std::max(deepest, depth);
            ++count;
        }
    if (count == 0) return {};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    if (!in_order) {
        order.reserve(count);
        for (std::size_t i = 0; i < ops.size(); ++i)
            if (const auto* add = std::get_if<AddOp>(&ops[i]))
                order.emplace_back(static_cast<std::uint32_t>(path_depth(add->parent_path)), static_cast<std::uint32_t>(i));
        std::sort(order.begin(), order.end());
    }
    slice = std::max<std::size_t>(slice, 1);
    std::size_t taken = 0, at = 0;  // Adds handed on; the next place in `ops`, or in `order`
    auto next = [&] {
        std::vector<AddOp> out;
        out.reserve(std::min(slice, count - taken));
        while (out.size() < slice && taken < count) {
            auto& op = in_order ? ops[at] : ops[order[at].second];
            ++at;
            if (op.index() != 0) continue;  // not an Add: dropped
            out.push_back(std::get<AddOp>(std::move(op)));
            ++taken;
        }
        return out;
    };
    return Adder(app).run(next);
}

}  // namespace quilta::placeholders
