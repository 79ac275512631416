/*
 * Plays a history against a world of a fake service, the engine and a local tree, and gives back
 * what went wrong. The run seeds the service, starts the engine, plays the steps in order, waits
 * for quiet, and hands both final trees to the model. Each step either changes something and is
 * noted in the model, or does not fit the present state and is counted as skipped. Local and
 * remote steps share the object numbers and the table of empty files, so both sides' writes to one
 * file count as versions of one object.
 */
#include "tests/random_histories/player.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/logging_pipeline.hpp"
#include "runtime/runtime.hpp"
#include "tests/random_histories/content.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"

namespace quilta::histories {
namespace {

namespace fs = std::filesystem;

std::uint64_t number(const std::vector<std::string>& args, std::size_t i, std::uint64_t fallback = 0) {
    // A missing argument gives the fallback, so "local.append" with no size writes the callers'
    // default of 100 bytes. Text that does not start with a number reads as 0.
    return i < args.size() ? std::strtoull(args[i].c_str(), nullptr, 10) : fallback;
}

// The byte after the first header: a truncation keeps at least that much, so the bytes still say
// which object they are.
std::size_t header_end(const std::string& bytes) {
    auto at = bytes.find(">>");
    // 0 when the bytes hold no header.
    return at == std::string::npos ? 0 : at + 2;
}

// Good for one run: the model, the trash and the tables below are filled as the steps go and are
// not cleared. The history is held by reference and has to outlive the player.
class Player {
public:
    Player(const History& h, const PlayOptions& options) : h_(h), world_({h.fuse, options.child}) {}

    // An exception from a step or from the world becomes a finding, and the world is stopped
    // either way, so the caller gets an Outcome for a broken history too.
    Outcome run() {
        Outcome out;
        // The engine's own lines stay out of the runner's output; its warnings go into a report.
        // QUILTA_HISTORY_LOG=debug (a filter) shows them, to follow a history's road.
        static const bool quiet_logs = [] {
            // Read once in the process, at the first run; the filter replaced here is shared by
            // the histories played after it.
            const char* wanted = std::getenv("QUILTA_HISTORY_LOG");
            log::detail::filter_slot()->replace(log::detail::Filter::parse(wanted ? wanted : "off"));
            return true;
        }();
        (void)quiet_logs;
        log::Capture warnings(log::Level::Warn);
        std::vector<std::string> panics;
        std::mutex panics_mutex;
        // The hook refers to locals of this function, so it is taken out again before the return,
        // and after the world has stopped. The mutex is there because a panic may come on another
        // thread.
        rt::set_panic_hook([&](const rt::Panic& p) {
            std::lock_guard lock(panics_mutex);
            panics.push_back(fmt::format("{} ({}:{})", p.message.value_or("no message"), p.file, p.line));
        });
        const bool timing = std::getenv("QUILTA_HISTORY_TIMING") != nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        auto lap = [&](const char* what) {
            if (timing)
                fmt::print(stderr, "{:>8.1f} ms  {}\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), what);
        };
        try {
            for (int ws = 1; ws <= h_.workspaces; ++ws) world_.add_workspace(ws);
            // After the workspaces, because seed looks up each item's parent in them, and before
            // the start, so that the first cycle finds the whole account.
            seed();
            lap("seeded");
            world_.start();
            lap("started");
            world_.cycle();
            lap("first cycle");
            for (const auto& i : h_.tree)
                if (i.hydrated) {
                    // The read is made for its effect on the local file, so its result is dropped.
                    auto [ws, path] = split_item(i.path);
                    (void)world_.local().read(world_.local_path(ws, path));
                }
            // Nothing was seen before this call, so it reports nothing; it notes what stands on
            // both sides for the first step to be compared with.
            watch_removals(0, Step{"start", {}});
            for (std::size_t i = 0; i < h_.steps.size(); ++i) {
                const auto began = std::chrono::steady_clock::now();
                // Steps count from 1, because the model keeps step 0 for the starting account.
                step(i + 1, h_.steps[i]);
                watch_removals(i + 1, h_.steps[i]);
                if (timing)
                    fmt::print(stderr, "      {:>7.1f} ms  step {} {}\n",
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(), i + 1,
                               h_.steps[i].op);
            }
            // A program still holding a file open has not finished its change, so the quiet period
            // starts with the writers closed.
            close_writers();
            lap("steps");
            std::string left;
            const bool quiet = world_.quiet(left);
            lap("quiet");
            if (!quiet) out.findings.push_back({"no quiet", "work was left after the quiet period:\n" + left});
            const auto service = world_.service_tree();
            const auto local = world_.local_tree();
            for (auto& f : model_.judge(service, local)) out.findings.push_back(std::move(f));
            for (const auto& r : refusals_) out.findings.push_back({"refused", r});
            // These go in front of the model's findings, and each later kind goes before the
            // earlier: the list ends up with crashes first, then corrupt reads, then local
            // deletes.
            for (const auto& r : removals_) out.findings.insert(out.findings.begin(), {"deleted locally", r});
            for (const auto& r : reads_) out.findings.insert(out.findings.begin(), {"corrupt read", r});
            for (const auto& u : world_.unlisted_failures()) out.findings.push_back({"unlisted failure", u});
            if (!out.ok()) out.report = report(service, local, warnings.lines());
            lap("judged");
        } catch (const std::exception& e) {
            // An unknown step or a missing argument ends here as well, with the steps before it
            // already played.
            out.findings.push_back({"player", e.what()});
        }
        {
            std::lock_guard lock(panics_mutex);
            for (const auto& p : panics) out.findings.insert(out.findings.begin(), {"crash", p});
        }
        world_.stop();
        lap("stopped");
        if (auto stuck = world_.take_stuck(); !stuck.empty()) out.findings.push_back({"stuck", stuck});
        rt::set_panic_hook(nullptr);
        out.counters = world_.counters();
        return out;
    }

private:
    // The starting account at the service; its versions are the ones both sides share.
    void seed() {
        // Held for the whole seeding: node_at gives a pointer into the storage that the lines
        // below read.
        std::lock_guard lock(world_.storage().mutex);
        for (const auto& i : h_.tree) {
            auto [ws, path] = split_item(i.path);
            const auto* parent = world_.node_at(ws, parent_of(path));
            // Folders have to come before their contents in the tree; an item whose parent is not
            // there yet is left out.
            if (!parent || parent->type != "folder") continue;
            // Copied, so that nothing below depends on `parent` once the storage is being added
            // to.
            const std::string pid = parent->id;
            const std::string word = "workspace", wid = World::workspace_id(ws);
            model_.named(name_of(path));
            if (i.kind == StartItem::Kind::Folder) {
                world_.storage().add_folder(word, wid, pid, fmt::format("S{}", next_id_++), name_of(path));
                continue;
            }
            std::string bytes;
            const int object = model_.new_object();
            if (i.size > 0) {
                bytes = segment(object, model_.next_version(object), Side::Remote, i.size);
                // Step 0 and no base mark this as the version both sides start from.
                model_.wrote(0, Side::Remote, object, bytes, std::nullopt);
            } else {
                // An empty file has no header to tell its object by, so its place stands in for it
                // until the first write.
                empty_[i.path] = object;
            }
            auto& n = world_.storage().add_file(word, wid, pid, fmt::format("S{}", next_id_++), name_of(path), bytes.size(),
                                                fake::sha256_of(bytes), bytes);
            if (i.kind == StartItem::Kind::Note) n.type = "note";
        }
    }

    // Sends the step to its side by the prefix of its name ("local.append" goes to local_step as
    // "append") and counts it under the full name as played or skipped.
    void step(std::size_t index, const Step& s) {
        const auto& a = s.args;
        bool played = true;
        const auto& op = s.op;
        if (op.rfind("local.", 0) == 0) played = local_step(index, op.substr(6), a);
        else if (op.rfind("remote.", 0) == 0) played = remote_step(index, op.substr(7), a);
        else if (op == "engine.cycle") world_.cycle();
        else if (op == "engine.targeted") world_.targeted(split_item(a.at(0) + ":").ws);
        else if (op == "engine.folder") {
            auto [ws, path] = split_item(a.at(0));
            world_.folder_listing(ws, path);
        } else if (op == "engine.events") world_.events();
        else if (op == "engine.longpoll") world_.long_poll();
        else if (op == "engine.queue") world_.queue(static_cast<int>(number(a, 0, 1)));
        else if (op == "engine.uploads") world_.uploads();
        else if (op == "engine.time") world_.advance(std::chrono::milliseconds(number(a, 0, 1000)));
        else if (op == "engine.release") world_.release();
        else if (op == "fault") played = world_.arm(a.at(0), a.at(1), static_cast<int>(number(a, 2, 1)), static_cast<int>(number(a, 3, 5)));
        else if (op == "restart") {
            // The writers hold files of the local tree that is about to be stopped, so they are
            // closed while it still runs. The kill below does the same.
            close_writers();
            world_.stop();
            world_.start();
        } else if (op == "kill") {
            close_writers();
            world_.kill_child(number(a, 0, 3));
        } else {
            // Thrown and not skipped, so a misspelt step shows as a finding of the run.
            throw std::runtime_error("unknown step " + op);
        }
        ++(played ? world_.counters().steps : world_.counters().skipped)[op];
    }

    std::optional<LocalFiles::Stat> local_stat(int ws, const std::string& path) { return world_.local().stat(world_.local_path(ws, path)); }
    bool local_folder(int ws, const std::string& path) {
        // The top of a workspace is not looked up and counts as a folder, which lets items be made
        // directly in it.
        if (path.empty()) return true;
        auto st = local_stat(ws, path);
        return st && st->folder;
    }
    // The object whose bytes a local file holds: read from disk when they are there, else from
    // the service's copy the placeholder names.
    std::optional<int> local_object(int ws, const std::string& path) {
        // Neither way goes through LocalFiles::read, so a delete made without looking stays one:
        // asking for the object does not read the file as a user would.
        if (auto b = world_.backing_bytes(ws, path)) return object_of(*b);
        if (auto b = world_.service_bytes_behind(ws, path)) return object_of(*b);
        return std::nullopt;
    }

    // Gives false when the step does not fit what stands here now, or the file system refuses it.
    // Verbs that act without reading the file come first; the rest share the read further down and
    // use what it showed as the base.
    bool local_step(std::size_t index, const std::string& verb, const std::vector<std::string>& a) {
        auto& files = world_.local();
        auto [ws, path] = split_item(a.at(0));
        const auto lp = world_.local_path(ws, path);
        auto st = local_stat(ws, path);
        if (verb == "create" || verb == "mkdir") {
            if (st || !local_folder(ws, parent_of(path))) return false;
            // Noted before the outcome is known. A name whose create then fails does no more than
            // widen the names the judge accepts.
            model_.named(name_of(path));
            if (verb == "mkdir") return files.mkdir(lp) == 0;
            const auto size = number(a, 1);
            const int object = model_.new_object();
            const std::string bytes = size > 0 ? segment(object, model_.next_version(object), Side::Local, size) : std::string();
            if (files.create(lp, bytes) != 0) return false;
            // Noted after the create succeeded, so the model is not left waiting for bytes that
            // were not written.
            if (size > 0) model_.wrote(index, Side::Local, object, bytes, std::nullopt);
            else empty_[a.at(0)] = object;
            return true;
        }
        if (!st) return false;
        if (verb == "rename" || verb == "move" || verb == "transfer") {
            auto [ws2, to] = split_item(a.at(1));
            // A target that exists already skips the step, so no rename here replaces another
            // file.
            if (local_stat(ws2, to) || !local_folder(ws2, parent_of(to))) return false;
            model_.named(name_of(to));
            const int e = files.rename(lp, world_.local_path(ws2, to));
            const bool moved = e == 0;
            // A local disk never refuses to rename a file in its folder, and the service can always carry that.
            if (e == EACCES && verb == "rename" && !st->folder && ws2 == ws)
                refusals_.push_back(fmt::format("step {}: renaming {} to {} was refused (Permission denied)", index, a.at(0), a.at(1)));
            if (moved) moved_empty(a.at(0), a.at(1));
            // The record of the open writer takes the new place: with "Docs" renamed to "Old", a
            // writer on "Docs/a.txt" becomes "Old" plus "/a.txt". The slash in the prefix keeps
            // "Docs2" out.
            if (moved && writer_ && writer_->ws == ws && (writer_->path == path || writer_->path.rfind(path + "/", 0) == 0))
                *writer_ = Writer{ws2, to + writer_->path.substr(path.size()), writer_->object, writer_->bytes};
            return moved;
        }
        if (verb == "rmdir" || verb == "rmr") {
            if (!st->folder) return false;
            // The folder's delete reaches the service, and takes whatever is in it there, seen
            // here or not.
            const auto below = world_.service_bytes_below(ws, path);
            const bool removed = verb == "rmdir" ? files.remove(lp) == 0 : remove_tree(index, ws, path);
            // remove_tree notes the files it meets itself, so a file can be noted twice in one
            // step. The two deletes are equal, and judge the same as one.
            if (removed)
                for (const auto& b : below)
                    if (auto object = object_of(b)) model_.deleted(index, Side::Local, *object, std::nullopt);
            return removed;
        }
        if (st->folder) return false;
        if (verb == "delete_blind") {
            // Asked before the remove, because afterwards the bytes that name the object are gone.
            const auto object = local_object(ws, path);
            if (files.remove(lp) != 0) return false;
            if (object) model_.deleted(index, Side::Local, *object, std::nullopt);
            return true;
        }
        if (verb == "close") {
            if (!writer_ || writer_->ws != ws || writer_->path != path) return false;
            close_writers();
            return true;
        }
        if (verb == "write") {
            if (!writer_ || writer_->ws != ws || writer_->path != path) return false;
            auto& w = *writer_;
            const auto more = segment(w.object, model_.next_version(w.object), Side::Local, number(a, 1, 100));
            if (files.writer_write(lp, w.bytes.size(), more) != 0) return false;
            // The base is what this writer believes the file holds, not a fresh read: a program
            // with a file open does not look again. The size of those bytes is also the offset it
            // writes at.
            model_.wrote(index, Side::Local, w.object, w.bytes + more, w.bytes);
            w.bytes += more;
            return true;
        }
        // The rest start from what the user sees in the file, which must be a version some side wrote.
        auto base = files.read(lp);
        if (!base) return false;
        // The step goes on after the finding. Empty bytes pass, since empty files are not recorded
        // as versions.
        if (!base->empty() && !model_.knows(*base))
            reads_.push_back(fmt::format("step {}: {} showed bytes no side wrote: {}", index, a.at(0), describe(*base)));
        auto known = object_of(*base);
        const int object = object_for(a.at(0), *base);
        const bool held = writer_ && writer_->ws == ws && writer_->path == path;
        // A held writer's descriptor would go on writing to the file a delete or a save by rename
        // took away; its program is done with the file first.
        if (held && (verb == "delete" || verb == "save")) close_writers();
        if (verb == "delete") {
            if (files.remove(lp) != 0) return false;
            // The user read the file just before, so this delete has a base and takes exactly that
            // version.
            model_.deleted(index, Side::Local, object, *base);
            empty_.erase(a.at(0));
            return true;
        }
        if (verb == "open") {
            // One writer at a time, whichever file it is on.
            if (writer_ || files.open_writer(lp) != 0) return false;
            writer_ = Writer{ws, path, object, *base};
            return true;
        }
        // A number of bytes for append, overwrite and save, but a percentage for truncate.
        const auto size = number(a, 1, 100);
        std::string bytes;
        int e = 0;
        if (verb == "append") {
            const auto more = segment(object, model_.next_version(object), Side::Local, size);
            bytes = *base + more;
            e = files.write(lp, base->size(), more);
        } else if (verb == "overwrite") {
            bytes = segment(object, model_.next_version(object), Side::Local, size);
            e = files.replace_all(lp, bytes);
        } else if (verb == "truncate") {
            // With 1000 bytes and an argument of 40, 400 are kept; with 0, the first header alone.
            // An argument of 100 or more cuts nothing, and the step is skipped.
            const auto keep = std::max<std::size_t>(header_end(*base), base->size() * size / 100);
            if (!known || keep >= base->size()) return false;
            bytes = base->substr(0, keep);
            // The bytes left show an old header, but the count still moves on, so the next write
            // gets a number of its own.
            model_.next_version(object);
            e = files.truncate(lp, keep);
        } else if (verb == "save") {
            // An editor's save: the new bytes in a temporary beside the file, renamed over it.
            bytes = segment(object, model_.next_version(object), Side::Local, size);
            // The temporary's name is not given to the model, so one that still stands at the
            // service at the end is reported as invented, unless a step gave that same name.
            const auto temp = lp.parent_path() / (lp.filename().string() + ".tmp");
            e = files.create(temp, bytes);
            if (e == 0) e = files.rename(temp, lp);
            // Run whether the create or the rename failed, so that a temporary is not left beside
            // the file.
            if (e != 0) (void)files.remove(temp);
        } else {
            throw std::runtime_error("unknown local step " + verb);
        }
        if (e != 0) return false;
        model_.wrote(index, Side::Local, object, bytes, *base);
        // The held writer writes on after what another program wrote to the same file.
        if (held && writer_) writer_->bytes = bytes;
        return true;
    }

    // rm -r: the files go without being read, then the folders, deepest first.
    bool remove_tree(std::size_t index, int ws, const std::string& path) {
        auto& files = world_.local();
        auto names = files.list(world_.local_path(ws, path));
        // A failure stops the whole removal. Files removed up to then stay deleted and have been
        // noted one by one.
        if (!names) return false;
        for (const auto& name : *names) {
            const auto child = path + "/" + name;
            auto st = local_stat(ws, child);
            if (!st) continue;
            if (st->folder) {
                if (!remove_tree(index, ws, child)) return false;
                continue;
            }
            // The writer is closed before its file goes, as its descriptor would otherwise keep
            // writing to a file with no name.
            if (writer_ && writer_->ws == ws && writer_->path == child) close_writers();
            const auto object = local_object(ws, child);
            if (files.remove(world_.local_path(ws, child)) != 0) return false;
            if (object) model_.deleted(index, Side::Local, *object, std::nullopt);
        }
        // Last, since remove takes a folder when it is empty.
        return files.remove(world_.local_path(ws, path)) == 0;
    }

    // Nothing deleted without a delete, locally: an item that stood on both sides, still stands
    // at the service as the same node at the same place, and went from here without a local step
    // that removed or moved it, was taken by the engine on no evidence.
    void watch_removals(std::size_t index, const Step& s) {
        // Compares this step's end with the one before in two stages: an item newly gone goes into
        // `missing_`, and one still gone at the next step end becomes a finding. Gone after step 4
        // and after step 5, it is reported under step 4.
        auto local = world_.backing_items();
        auto service = world_.service_ids();
        const bool local_step = s.op.rfind("local.", 0) == 0;
        auto touched = [&](const std::string& it) {
            // The item the step names, or anything below it: "local.rmr W1:Docs" accounts for
            // "W1:Docs/a.txt" too. Engine and remote steps account for nothing here.
            return local_step && !s.args.empty() && (it == s.args[0] || it.rfind(s.args[0] + "/", 0) == 0);
        };
        // Gone for two step ends in a row: a refresh that makes a file again is not a removal.
        std::map<std::string, std::string> still;
        for (const auto& [it, when] : missing_) {
            auto now = service.find(it);
            // Each of these clears the suspicion: the item is back, this step touched it, the
            // service no longer has it, or another node stands in its place there.
            if (local.count(it) || touched(it) || now == service.end() || now->second != seen_service_[it]) continue;
            removals_.push_back(fmt::format("{}: {} went from the local tree, though the service still has it there and "
                                            "no one removed or moved it",
                                            when, it));
        }
        for (const auto& it : seen_local_) {
            if (local.count(it) || touched(it)) continue;
            auto was = seen_service_.find(it);
            auto now = service.find(it);
            // An item that was not on both sides before, or is gone or replaced at the service,
            // had a reason to go from here.
            if (was == seen_service_.end() || now == service.end() || was->second != now->second) continue;
            if (!missing_.count(it)) still[it] = fmt::format("step {} ({})", index, s.op);
        }
        missing_ = std::move(still);
        // Ids are renewed while the item stands here too, so a missing item keeps its last shared
        // id for the comparison at the next step end. The last line drops items the service no
        // longer has.
        for (const auto& [it, id] : service)
            if (local.count(it)) seen_service_[it] = id;
        seen_local_ = std::move(local);
        for (auto i = seen_service_.begin(); i != seen_service_.end();) i = service.count(i->first) ? std::next(i) : seen_service_.erase(i);
    }

    // The object of a file's bytes; an empty file is known by where it stands, so both sides'
    // first writes to it are versions of one object.
    int object_for(const std::string& at, const std::string& bytes) {
        if (auto o = object_of(bytes)) return *o;
        // The first write to an empty file finds the object made with it; a place not in the table
        // gets a new object, which later empty reads there share.
        auto [it, made] = empty_.try_emplace(at, 0);
        if (made) it->second = model_.new_object();
        return it->second;
    }
    void moved_empty(const std::string& from, const std::string& to) {
        // Collected apart and merged at the end, so that an entry put under its new name is not
        // met again by the loop.
        std::map<std::string, int> moved;
        for (auto it = empty_.begin(); it != empty_.end();) {
            // The item itself or what lies below it: moving "W1:Docs" to "W1:Old" turns
            // "W1:Docs/a.txt" into "W1:Old/a.txt" and leaves "W1:Docs2" alone.
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = empty_.erase(it);
            } else {
                ++it;
            }
        }
        empty_.merge(moved);
    }

    void close_writers() {
        if (!writer_) return;
        (void)world_.local().close_writer(world_.local_path(writer_->ws, writer_->path));
        writer_.reset();
    }

    // Another device's changes, made at the service as its own routes would make them.
    bool remote_step(std::size_t index, const std::string& verb, const std::vector<std::string>& a) {
        auto& storage = world_.storage();
        // Held until the return, so the nodes and ids looked up below are still there when the
        // change is made. remote_transfer runs under this lock as well.
        std::lock_guard lock(storage.mutex);
        auto [ws, path] = split_item(a.at(0));
        const std::string word = "workspace", wid = World::workspace_id(ws);
        auto& container = storage.container(word, wid);
        const auto* found = world_.node_at(ws, path);
        if (verb == "create" || verb == "mkdir" || verb == "note") {
            const auto* parent = world_.node_at(ws, parent_of(path));
            if (found || !parent || parent->type != "folder") return false;
            // The id is copied out before the storage grows. The same counter numbers the starting
            // items, so no two nodes get one number.
            const std::string pid = parent->id, id = fmt::format("R{}", next_id_++);
            model_.named(name_of(path));
            if (verb == "mkdir") {
                storage.add_folder(word, wid, pid, id, name_of(path));
                return true;
            }
            std::string bytes;
            const int object = model_.new_object();
            if (const auto size = number(a, 1); size > 0) {
                bytes = segment(object, model_.next_version(object), Side::Remote, size);
                model_.wrote(index, Side::Remote, object, bytes, std::nullopt);
            } else {
                empty_[a.at(0)] = object;
            }
            auto& n = storage.add_file(word, wid, pid, id, name_of(path), bytes.size(), fake::sha256_of(bytes), bytes);
            if (verb == "note") n.type = "note";
            return true;
        }
        if (verb == "restore") {
            auto t = trash_.find(a.at(0));
            // Restores when something was deleted at this very path and the place is free again.
            if (t == trash_.end() || found) return false;
            const auto* parent = world_.node_at(ws, parent_of(path));
            if (!parent || parent->type != "folder") return false;
            for (auto n : t->second) {
                // The top item goes under whatever folder stands at the old place now, which may
                // have another id. Items below keep their parent ids, and they were saved after
                // their parents, so each parent is back first.
                if (n.id == t->second.front().id) n.parent = parent->id;
                storage.restore_node(word, wid, n);
                if (n.type != "folder" && n.content && object_of(*n.content)) model_.restored(index, *object_of(*n.content), *n.content);
            }
            trash_.erase(t);
            return true;
        }
        if (!found || found->id == "root") return false;
        const std::string id = found->id;
        auto& node = container.nodes.at(id);
        if (verb == "transfer") return remote_transfer(node, a.at(1));
        if (verb == "rename" || verb == "move") {
            auto [ws2, to] = split_item(a.at(1));
            const auto* parent = world_.node_at(ws2, parent_of(to));
            if (ws2 != ws || !parent || parent->type != "folder" || world_.node_at(ws, to)) return false;
            // Climbs from the new parent to the root. Moving "Docs" to "Docs/sub/Docs" meets
            // "Docs" on the way up and is skipped.
            for (auto at = parent->id; !at.empty() && at != "root"; at = container.nodes.at(at).parent)
                if (at == id) return false;  // into itself
            model_.named(name_of(to));
            const std::string pid = parent->id;
            // An empty parent id counts as the root, so an item already at the top is not moved
            // there again. A step that changes both folder and name makes two changes at the
            // service.
            if (node.parent != pid && !(node.parent.empty() && pid == "root")) storage.move_node(word, wid, id, pid);
            if (node.name != name_of(to)) storage.rename_node(word, wid, id, name_of(to));
            moved_empty(a.at(0), a.at(1));
            return true;
        }
        if (verb == "delete" || verb == "rmdir" || verb == "rmr") {
            const bool folder = node.type == "folder";
            // One test for both mismatches: "delete" on a folder compares true with true, "rmdir"
            // on a file false with false, and both are skipped.
            if (folder == (verb == "delete")) return false;
            std::vector<std::string> doomed{id};
            // The list grows while it is walked, adding each folder's children behind it, so
            // parents stand before what is in them. Indexing stays valid as the vector grows.
            for (std::size_t i = 0; i < doomed.size(); ++i)
                for (const auto& [cid, c] : container.nodes)
                    if (c.parent == doomed[i] && cid != "root") doomed.push_back(cid);
            if (verb == "rmdir" && doomed.size() > 1) return false;
            std::vector<fake::StorageNode> saved;
            for (const auto& d : doomed) {
                const auto& n = container.nodes.at(d);
                saved.push_back(n);
                if (n.type != "folder" && n.content)
                    if (auto object = object_of(*n.content)) model_.deleted(index, Side::Remote, *object, *n.content);
            }
            // Backwards, so items go before the folders that hold them.
            for (auto d = doomed.rbegin(); d != doomed.rend(); ++d) storage.delete_node(word, wid, *d);
            trash_[a.at(0)] = std::move(saved);
            return true;
        }
        if (node.type == "folder") return false;
        // Notes change through "note_edit" alone, and that verb does not touch other files.
        if ((verb == "note_edit") != (node.type == "note")) return false;
        const std::string base = node.content.value_or("");
        auto known = object_of(base);
        const int object = object_for(a.at(0), base);
        const auto size = number(a, 1, 100);
        std::string bytes;
        if (verb == "append") {
            bytes = base + segment(object, model_.next_version(object), Side::Remote, size);
        } else if (verb == "overwrite" || verb == "note_edit") {
            bytes = segment(object, model_.next_version(object), Side::Remote, size);
        } else if (verb == "truncate") {
            const auto keep = std::max<std::size_t>(header_end(base), base.size() * size / 100);
            if (!known || keep >= base.size()) return false;
            bytes = base.substr(0, keep);
            model_.next_version(object);
        } else {
            throw std::runtime_error("unknown remote step " + verb);
        }
        // The node is changed in place, so its size, hash, version, the container's change count
        // and the noted update are all brought along by hand.
        node.content = bytes;
        node.size = bytes.size();
        node.hash = fake::sha256_of(bytes);
        ++node.version;
        ++container.changes;
        storage.note(word, wid, node, "updated");
        model_.wrote(index, Side::Remote, object, bytes, base);
        return true;
    }

    // Another device's move into another workspace, as the service's transfer makes it: the
    // items leave their workspace (gone there) and stand in the other under new ids.
    bool remote_transfer(const fake::StorageNode& top, const std::string& to_item) {
        auto& storage = world_.storage();
        auto [ws2, to] = split_item(to_item);
        const auto* parent = world_.node_at(ws2, parent_of(to));
        if (!parent || parent->type != "folder" || world_.node_at(ws2, to)) return false;
        // The id is copied because `top` refers to a node that the deletes below remove.
        const std::string pid = parent->id, top_id = top.id;
        int ws = 0;
        // The caller passes the node without its workspace, so the containers are searched for the
        // id, up to the first that has it.
        for (int w = 1; w <= h_.workspaces && !ws; ++w)
            if (storage.container("workspace", World::workspace_id(w)).nodes.count(top_id)) ws = w;
        if (!ws || ws == ws2) return false;
        auto& from = storage.container("workspace", World::workspace_id(ws));
        std::vector<std::string> moving{top_id};
        for (std::size_t i = 0; i < moving.size(); ++i)
            for (const auto& [id, n] : from.nodes)
                if (n.parent == moving[i] && id != "root") moving.push_back(id);
        // New ids are given to all the items first, so that a child can be pointed at its parent's
        // new id. The nodes are copied next, before the deletes take the originals.
        std::map<std::string, std::string> renamed;
        for (const auto& id : moving) renamed[id] = fmt::format("R{}", next_id_++);
        std::vector<fake::StorageNode> nodes;
        for (const auto& id : moving) nodes.push_back(from.nodes.at(id));
        model_.named(name_of(to));
        for (auto d = moving.rbegin(); d != moving.rend(); ++d) storage.delete_node("workspace", World::workspace_id(ws), *d);
        for (auto n : nodes) {
            const bool first = n.id == top_id;
            // The top item goes under the target folder; the others follow their old parent to its
            // new id.
            n.parent = first ? pid : renamed.at(n.parent);
            if (first) n.name = name_of(to);
            n.id = renamed.at(n.id);
            auto& dest = storage.container("workspace", World::workspace_id(ws2));
            // Put straight into the container, so the change count and the note are made here too.
            // The model is told of no new version or delete: the bytes are the same, and the judge
            // accepts them in whichever workspace they stand.
            dest.nodes[n.id] = n;
            ++dest.changes;
            storage.note("workspace", World::workspace_id(ws2), n, n.type == "folder" ? "created" : "added");
        }
        return true;
    }

    std::string report(const Tree& service, const Tree& local, const std::vector<std::string>& warnings) {
        std::string out;
        auto tree = [](const Tree& t) {
            std::string s;
            for (const auto& [it, e] : t.items) s += fmt::format("  {} {}\n", it, e.folder ? "/" : describe(e.bytes));
            return s;
        };
        out += "service:\n" + tree(service) + "local:\n" + tree(local) + "engine:\n" + world_.engine_state();
        out += "engine warnings (last 30):\n";
        // With 42 warnings it starts at index 12 and prints the last 30; with 30 or fewer it
        // prints them all.
        for (std::size_t i = warnings.size() > 30 ? warnings.size() - 30 : 0; i < warnings.size(); ++i) out += "  " + warnings[i] + "\n";
        return out;
    }

    // The program that holds a file open: where the file stands, its object, and the bytes the
    // program takes it to hold.
    struct Writer {
        int ws;
        std::string path;
        int object;
        std::string bytes;
    };
    const History& h_;
    World world_;
    Model model_;
    std::optional<Writer> writer_;
    // Deleted items by the path they were deleted from, the top one first and then what was below
    // it. A later delete at the same path replaces the entry.
    std::map<std::string, std::vector<fake::StorageNode>> trash_;
    std::map<std::string, int> empty_;  // empty files by item, and their objects
    std::vector<std::string> refusals_;
    std::vector<std::string> reads_;
    std::vector<std::string> removals_;
    std::set<std::string> seen_local_;
    std::map<std::string, std::string> seen_service_;  // item -> node id, of items seen on both sides
    std::map<std::string, std::string> missing_;       // items gone from here at the last step end
    int next_id_ = 1;
};

}  // namespace

Outcome play(const History& h, const PlayOptions& options) { return Player(h, options).run(); }

}  // namespace quilta::histories
